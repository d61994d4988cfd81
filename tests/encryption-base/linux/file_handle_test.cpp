// Plain file handles and the handle factory on POSIX descriptors: opening, positional I/O, truncation,
// rename and delete, attributes and file identity, and 64-bit offsets.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fl/fl_crypto.h>
#include <fl/fl_file_handle.h>
#include <fl/fl_file_manager.h>
#include <fl/fl_keys.h>

#include "test_support.h"

namespace {

using fltest::ReadFileBytes;
using fltest::WriteFileBytes;
using Bytes = std::vector<unsigned char>;

// LinesAt and Logged look only at log lines under this module name, so a test that expects zero
// errors says nothing about lines from other modules.
constexpr const char* kModule = "WindowsPlainFileHandle";

// unique_ptr does not call its deleter on null, so a failed open or dup can be put in a HandlePtr
// without a check. Several tests call reset() on the handle by hand, so that it is released before
// they read the file back by its path.
struct HandleRelease {
    void operator()(fl_file_handle* handle) const { fl_file_handle_release(handle); }
};
using HandlePtr = std::unique_ptr<fl_file_handle, HandleRelease>;

// The bytes carry no terminating zero, so they compare equal to a file's exact content.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Each byte depends on its position: 3, 10, 17 and so on, wrapping from 255 at index 36 to 6 at
// index 37. Since 7 is odd, the sequence repeats only after 256 bytes, so data shifted by anything
// but a multiple of 256 no longer matches.
Bytes Pattern(size_t size) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 3);
    return bytes;
}

// The cast holds only for a handle that really is an fl_plain_file_handle. The descriptor still
// belongs to the handle: callers may query it but must not close it.
int DescriptorOf(fl_file_handle* handle) { return reinterpret_cast<fl_plain_file_handle*>(handle)->fd; }

// The mask can only be read by setting another one, so it is zero for a moment and then put back.
// It applies to the whole process, so no other thread should create files meanwhile.
mode_t CurrentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

class FileHandleTest : public ::testing::Test {
protected:
    // The log capture is a single instance shared by the tests, so lines from an earlier test are
    // dropped before this one counts any. A fatal failure here keeps the test body from running
    // without a factory.
    void SetUp() override {
        fltest::InstallLogCapture();
        fltest::LogCapture::Instance().Clear();
        factory_.reset(fl_plain_file_factory_create());
        ASSERT_NE(factory_, nullptr);
    }

    // Answers null when the open fails. Nothing runs after the call that would change errno, so a
    // test can check the reason straight afterwards.
    HandlePtr Open(const std::string& path, int flags, int mode = 0) {
        return HandlePtr(fl_file_handle_openat(factory_.get(), path.c_str(), flags, mode));
    }

    // Counts lines of exactly this level; more severe ones are not included.
    static size_t LinesAt(fl_logger_level level) {
        size_t count = 0;
        for (const auto& line : fltest::LogCapture::Instance().Lines()) {
            if (line.module == kModule && line.level == level) ++count;
        }
        return count;
    }

    static bool Logged(fl_logger_level level, const std::string& text) {
        return fltest::LogCapture::Instance().Contains(kModule, level, text);
    }

    // Members are destroyed in reverse order, so the factory goes before the scratch folder.
    // Handles held by a test body are gone before both.
    fltest::ScratchDir dir_;
    HandlePtr factory_;
};

TEST_F(FileHandleTest, ReadReturnsWhatLiesBeforeTheEnd) {
    const std::string path = dir_.File("data.bin");
    WriteFileBytes(path, Text("abcdef"));
    HandlePtr file = Open(path, FL_O_RDONLY);
    ASSERT_NE(file, nullptr);

    struct Case {
        int64_t offset;
        size_t size;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {0, 6, "abcdef"},  // the whole file
        {4, 10, "ef"},     // a read across the end stops there
        {6, 4, ""},        // at the end
        {100, 4, ""},      // beyond the end: 0, not a failure
        {2, 0, ""},        // nothing asked
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset));
        // The extra byte keeps data() pointing at real storage when nothing is asked for.
        Bytes buffer(c.size + 1, 0xEE);
        const int64_t got = fl_file_handle_read(file.get(), buffer.data(), c.size, c.offset);
        // This has to be fatal: the next line uses `got` as a length, and -1 would build a string
        // from an invalid range. For offset 4 and size 10 only two of the six bytes remain, so
        // `got` is 2 and the text is "ef".
        ASSERT_EQ(got, static_cast<int64_t>(c.expected.size()));
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + got), c.expected);
    }
    EXPECT_EQ(LinesAt(FL_LOG_ERROR), 0u);
}

TEST_F(FileHandleTest, MissingFileIsEnoentAndOnlyDebugNews) {
    // A missing file, a missing parent folder and an empty path all end in the same error.
    const std::vector<std::string> paths = {dir_.File("missing.bin"), dir_.File("no-folder/missing.bin"), ""};
    for (const auto& path : paths) {
        SCOPED_TRACE("path '" + path + "'");
        fltest::LogCapture::Instance().Clear();
        errno = 0;
        EXPECT_EQ(Open(path, FL_O_RDONLY), nullptr);
        EXPECT_EQ(errno, ENOENT);
        // The 2 is the value of ENOENT on Linux. The failure is logged at debug level only, as a
        // missing file is an ordinary answer.
        EXPECT_TRUE(Logged(FL_LOG_DEBUG, "posix openat (open) failed: 2"));
        EXPECT_EQ(LinesAt(FL_LOG_ERROR), 0u);

        fl_stat st;
        // Cleared again so that the ENOENT below must come from getattr and not from the open
        // before it.
        errno = 0;
        EXPECT_EQ(fl_file_handle_getattr(factory_.get(), path.c_str(), &st), -1);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(LinesAt(FL_LOG_ERROR), 0u);
    }
}

TEST_F(FileHandleTest, OpenFlagsOnExistingAndNewFiles) {
    struct Case {
        const char* name;
        bool exists;
        int flags;
        bool opens;
        std::string content_after;  // of the file on disk
    };
    const std::vector<Case> cases = {
        {"read only keeps the content", true, FL_O_RDONLY, true, "old content"},
        {"read-write keeps the content", true, FL_O_RDWR, true, "old content"},
        {"create empties an existing file", true, FL_O_WRONLY | FL_O_CREAT | FL_O_TRUNC, true, ""},
        {"create with excl refuses an existing file", true, FL_O_RDWR | FL_O_CREAT | FL_O_TRUNC | FL_O_EXCL, false,
         "old content"},
        {"create with excl makes a new file", false, FL_O_RDWR | FL_O_CREAT | FL_O_TRUNC | FL_O_EXCL, true, ""},
    };
    // A file of its own for each case, so that what one case leaves behind cannot decide the next.
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fltest::LogCapture::Instance().Clear();
        const std::string path = dir_.File("flags" + std::to_string(index++));
        if (c.exists) WriteFileBytes(path, Text("old content"));
        HandlePtr file = Open(path, c.flags);
        EXPECT_EQ(file != nullptr, c.opens);
        if (!c.opens) {
            EXPECT_EQ(errno, EEXIST);
            EXPECT_TRUE(Logged(FL_LOG_ERROR, "posix openat (open) failed: "));
        }
        // Releases the handle before the file is read back by path; after a refused open it is
        // null and this does nothing. For the refused case the check below also shows that the
        // truncate flag did not empty the file before the exclusive flag rejected it.
        file.reset();
        EXPECT_EQ(ReadFileBytes(path), Text(c.content_after));
    }
}

TEST_F(FileHandleTest, NewFileTakesPermissionBitsFromMode) {
    struct Case {
        int mode;
        mode_t expected;
    };
    const std::vector<Case> cases = {
        {S_IFREG | 0640, 0640},  // a source's st_mode: only its permission bits count
        {0, 0600},               // no mode: private to the owner
        {S_IFREG, 0600},         // a mode without permission bits: likewise
    };
    // The system removes the umask's bits from the mode of a new file, so the expectation must do
    // the same to hold under any mask.
    const mode_t mask = CurrentUmask();
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        const std::string path = dir_.File("mode" + std::to_string(index++));
        // The handle is a temporary and is released at the end of this statement; only the file's
        // mode matters here.
        ASSERT_NE(Open(path, FL_O_RDWR | FL_O_CREAT | FL_O_TRUNC, c.mode), nullptr);
        struct stat info;
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        // 07777 strips the file type from st_mode. With a umask of 077, for example, the expected
        // 0640 becomes 0600.
        EXPECT_EQ(info.st_mode & 07777, c.expected & ~mask);
    }
}

TEST_F(FileHandleTest, AppendHandleKeepsItsPositionAtTheEnd) {
    const std::string path = dir_.File("append.bin");
    WriteFileBytes(path, Text("0123456789"));
    HandlePtr file = Open(path, FL_O_RDWR | FL_O_APPEND);
    ASSERT_NE(file, nullptr);
    const int fd = DescriptorOf(file.get());
    // Seeking by zero from the current position only asks for it. An append handle starts at the
    // end, here 10.
    ASSERT_EQ(lseek(fd, 0, SEEK_CUR), 10);

    // On Linux, pwrite on a descriptor opened with O_APPEND appends whatever the offset. This
    // write must replace bytes 2 and 3 instead, so the append flag may set the starting position
    // but must not redirect positional writes.
    ASSERT_EQ(fl_file_handle_write(file.get(), "AB", 2, 2), 2);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 10);
    char buffer[4] = {};
    ASSERT_EQ(fl_file_handle_read(file.get(), buffer, 4, 0), 4);
    EXPECT_EQ(std::string(buffer, 4), "01AB");
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 10);

    // The write landed at its offset, not appended.
    file.reset();
    EXPECT_EQ(ReadFileBytes(path), Text("01AB456789"));
}

TEST_F(FileHandleTest, TruncateCutsOrZeroFills) {
    const Bytes original = Pattern(10000);
    // Cuts to 4096 bytes, empties the file, and grows it from 10000 to 12000 bytes, which adds
    // 2000 zeros.
    for (const int64_t new_size : {int64_t{4096}, int64_t{0}, int64_t{12000}}) {
        SCOPED_TRACE("new size " + std::to_string(new_size));
        const std::string path = dir_.File("truncate.bin");
        WriteFileBytes(path, original);
        HandlePtr file = Open(path, FL_O_RDWR);
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(fl_file_handle_truncate(file.get(), new_size), 0);
        fl_stat st;
        ASSERT_EQ(fl_file_handle_fgetattr(file.get(), &st), 0);
        EXPECT_EQ(st.st_size, new_size);
        file.reset();

        // resize gives the same result in memory: it keeps the first bytes and fills any growth
        // with zeros.
        Bytes expected = original;
        expected.resize(static_cast<size_t>(new_size), 0);
        EXPECT_EQ(ReadFileBytes(path), expected);
    }
}

TEST_F(FileHandleTest, RenameReplacesOnlyAnExistingTarget) {
    const std::string source = dir_.File("source.tmp");
    const std::string missing = dir_.File("missing.bin");
    WriteFileBytes(source, Text("new"));

    // A plain POSIX rename would succeed when the target does not exist. Here that is a failure
    // with ENOENT, and it must leave the source in place and create nothing.
    errno = 0;
    EXPECT_EQ(fl_file_handle_renameat(factory_.get(), source.c_str(), missing.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(Logged(FL_LOG_ERROR, "posix renameat (rename) failed: 2"));
    EXPECT_TRUE(std::filesystem::exists(source));
    EXPECT_FALSE(std::filesystem::exists(missing));

    const std::string target = dir_.File("target.bin");
    WriteFileBytes(target, Text("old content"));
    ASSERT_EQ(fl_file_handle_renameat(factory_.get(), source.c_str(), target.c_str()), 0);
    EXPECT_EQ(ReadFileBytes(target), Text("new"));
    EXPECT_FALSE(std::filesystem::exists(source));
}

TEST_F(FileHandleTest, UnlinkDeletesAndReportsAMissingFile) {
    const std::string path = dir_.File("doomed.bin");
    WriteFileBytes(path, Text("x"));
    ASSERT_EQ(fl_file_handle_unlinkat(factory_.get(), path.c_str(), 0), 0);
    EXPECT_FALSE(std::filesystem::exists(path));

    // The second delete of the same path must fail, and unlike a missing file on open it is logged
    // as an error.
    errno = 0;
    EXPECT_EQ(fl_file_handle_unlinkat(factory_.get(), path.c_str(), 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(Logged(FL_LOG_ERROR, "posix unlinkat (unlink) failed: 2"));
}

TEST_F(FileHandleTest, IdentityRecognisesTheSameFile) {
    const std::string first_path = dir_.File("first.bin");
    const std::string other_path = dir_.File("other.bin");
    // Both files get the same content and size, so only device and inode can tell them apart.
    WriteFileBytes(first_path, Pattern(300));
    WriteFileBytes(other_path, Pattern(300));

    HandlePtr first = Open(first_path, FL_O_RDONLY);
    HandlePtr again = Open(first_path, FL_O_RDWR);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(again, nullptr);
    HandlePtr duplicate(fl_file_handle_dup(first.get()));
    ASSERT_NE(duplicate, nullptr);
    // A duplicate has a descriptor of its own, so either handle can be released without closing
    // the other's, yet both refer to one file.
    EXPECT_NE(DescriptorOf(duplicate.get()), DescriptorOf(first.get()));
    HandlePtr other = Open(other_path, FL_O_RDONLY);
    ASSERT_NE(other, nullptr);

    fl_stat reference, st;
    ASSERT_EQ(fl_file_handle_fgetattr(first.get(), &reference), 0);
    EXPECT_EQ(reference.st_mode & FL_S_IFMT, static_cast<uint32_t>(FL_S_IFREG));
    EXPECT_EQ(reference.st_size, 300);
    EXPECT_EQ(reference.st_nlink, 1u);

    // Both fields are needed, because an inode number is unique only within its device.
    const auto same_file = [&](const fl_stat& s) { return s.st_dev == reference.st_dev && s.st_ino == reference.st_ino; };
    ASSERT_EQ(fl_file_handle_fgetattr(again.get(), &st), 0);
    EXPECT_TRUE(same_file(st));
    ASSERT_EQ(fl_file_handle_fgetattr(duplicate.get(), &st), 0);
    EXPECT_TRUE(same_file(st));
    // Asking by path through the factory must give the same identity as asking through an open
    // handle, or the two could not be compared.
    ASSERT_EQ(fl_file_handle_getattr(factory_.get(), first_path.c_str(), &st), 0);
    EXPECT_TRUE(same_file(st));
    EXPECT_EQ(st.st_size, 300);
    ASSERT_EQ(fl_file_handle_fgetattr(other.get(), &st), 0);
    EXPECT_FALSE(same_file(st));
}

TEST_F(FileHandleTest, PermissionBitsAndReadOnly) {
    struct Case {
        mode_t permissions;
        int readonly;
    };
    const std::vector<Case> cases = {
        {0444, 1},  // no write bit at all
        {0464, 1},  // we own it and the owner may not write (the group bit does not apply to us)
        {0644, 0},
        {0600, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("permissions " + std::to_string(c.permissions));
        // std::to_string prints the mode in decimal, so 0444 appears as 292 in the file name and
        // in the trace.
        const std::string path = dir_.File("perm" + std::to_string(c.permissions));
        WriteFileBytes(path, Text("x"));
        // chmod sets the bits exactly, without the umask that applies at creation, which is why
        // the mode below can be compared in full.
        ASSERT_EQ(chmod(path.c_str(), c.permissions), 0);
        HandlePtr file = Open(path, FL_O_RDONLY);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(fl_file_handle_is_readonly(file.get()), c.readonly);
        fl_stat st;
        ASSERT_EQ(fl_file_handle_fgetattr(file.get(), &st), 0);
        EXPECT_EQ(st.st_mode, FL_S_IFREG | c.permissions);
    }
}

TEST_F(FileHandleTest, DirectoryOpensOnlyWhenAsked) {
    HandlePtr folder = Open(dir_.path().string(), FL_O_OBTAIN_DIR);
    ASSERT_NE(folder, nullptr);
    fl_stat st;
    ASSERT_EQ(fl_file_handle_fgetattr(folder.get(), &st), 0);
    EXPECT_EQ(st.st_mode & FL_S_IFMT, static_cast<uint32_t>(FL_S_IFDIR));
    // Attributes by path need no flag for a folder; only opening one does.
    ASSERT_EQ(fl_file_handle_getattr(factory_.get(), dir_.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & FL_S_IFMT, static_cast<uint32_t>(FL_S_IFDIR));

    const std::string file_path = dir_.File("plain.bin");
    WriteFileBytes(file_path, Text("x"));
    // The flag demands a folder rather than merely allowing one, so a regular file is refused with
    // ENOTDIR.
    errno = 0;
    EXPECT_EQ(Open(file_path, FL_O_OBTAIN_DIR), nullptr);
    EXPECT_EQ(errno, ENOTDIR);
}

// Runs an open that may block on a FIFO. When it has not come back after a few seconds a writer opens
// the FIFO, which lets a blocked reader go on, and the run reports that it blocked.
struct GuardedRun {
    bool blocked = false;
    // The errno left by the guarded call, kept here because later calls may overwrite the real
    // one.
    int error = 0;
};

// The guarded call runs on the calling thread and the watchdog on a second one. They share `done`
// and `run`, and joining before the return makes it safe to read `blocked` and to let the captured
// locals go.
template <typename Open>
GuardedRun RunWithFifoWatchdog(const std::string& fifo, Open open_it) {
    GuardedRun run;
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        // wait_for answers the predicate's value, so a call that finishes within three seconds
        // ends the watchdog here with `blocked` still false.
        if (changed.wait_for(lock, std::chrono::seconds(3), [&] { return done; })) return;
        run.blocked = true;
        while (!done) {
            // The lock is let go while the FIFO is opened, so the calling thread can set `done` in
            // the meantime.
            lock.unlock();
            // A non-blocking open for writing fails at once when no reader has the FIFO open, so
            // the watchdog cannot get stuck itself. When it succeeds, the blocked reader's open
            // returns.
            const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // only while a reader waits
            if (fd >= 0) close(fd);
            lock.lock();
            // Tries again every 50 ms until the call is done, since it may open the FIFO more than
            // once.
            changed.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; });
        }
    });
    errno = 0;
    open_it();
    // Taken before the lock and the join, which might change errno. errno is separate for each
    // thread, so the watchdog's own failed opens do not show up here.
    run.error = errno;
    {
        // `done` changes under the mutex so that the watchdog cannot test it, miss the
        // notification and then sleep on.
        std::lock_guard lock(mutex);
        done = true;
    }
    changed.notify_all();
    watchdog.join();
    return run;
}

// A FIFO, a device or a folder given as a file is refused at once: opening never waits for a writer.
TEST_F(FileHandleTest, OnlyRegularFilesOpenAndNothingBlocks) {
    const std::string fifo = dir_.File("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string regular = dir_.File("regular.bin");
    WriteFileBytes(regular, Text("data"));
    struct Case {
        const char* name;
        std::string path;
        int flags;
        bool opens;
    };
    // On Linux a read-only open of a FIFO waits for a writer, while a read-write open returns at
    // once. The second case therefore fails only if the type of the file is checked after opening
    // or before it.
    const std::vector<Case> cases = {
        {"FIFO read-only", fifo, FL_O_RDONLY, false},
        {"FIFO read-write", fifo, FL_O_RDWR, false},
        {"FIFO created over", fifo, FL_O_WRONLY | FL_O_CREAT | FL_O_TRUNC, false},
        {"character device", "/dev/null", FL_O_RDONLY, false},
        {"folder as a file", dir_.path().string(), FL_O_RDONLY, false},
        {"folder asked for", dir_.path().string(), FL_O_OBTAIN_DIR, true},
        {"regular file", regular, FL_O_RDONLY, true},
        {"regular file read-write", regular, FL_O_RDWR, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fltest::LogCapture::Instance().Clear();
        // Declared outside the lambda so that the handle outlives the guarded run and its
        // descriptor can be examined below.
        HandlePtr file;
        // The watchdog is always given the FIFO, even when the case opens another path; if nothing
        // blocks it never touches it.
        const GuardedRun run = RunWithFifoWatchdog(fifo, [&] { file = Open(c.path, c.flags); });
        EXPECT_FALSE(run.blocked);
        EXPECT_EQ(file != nullptr, c.opens);
        if (!c.opens) {
            EXPECT_EQ(run.error, EINVAL);
            EXPECT_TRUE(Logged(FL_LOG_ERROR, "not a regular file"));
        } else {
            // The descriptor blocks again like any other.
            EXPECT_EQ(fcntl(DescriptorOf(file.get()), F_GETFL) & O_NONBLOCK, 0);
        }
    }
    // None of the opens of the regular file may have changed it, the read-write one included.
    EXPECT_EQ(ReadFileBytes(regular), Text("data"));
}

// The file manager meets the same FIFO when a user hands one over as the file to open.
TEST_F(FileHandleTest, TheFileManagerRefusesAFifoWithoutBlocking) {
    const std::string fifo = dir_.File("document.ferrox");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fl_kek_storage* storage = fl_kek_storage_create();
    fl_encrypted_file_manager* manager = fl_encrypted_file_manager_create(factory_.get(), storage);
    ASSERT_NE(manager, nullptr);
    // Starts at 2 so that the -1 expected for the status can only come from the call.
    int status = 2, decrypted = 2;
    const GuardedRun status_run = RunWithFifoWatchdog(fifo, [&] {
        status = fl_encrypted_file_manager_status(manager, fifo.c_str(), nullptr);
    });
    const GuardedRun decrypt_run = RunWithFifoWatchdog(fifo, [&] {
        decrypted = fl_encrypted_file_manager_decrypt(manager, fifo.c_str(), dir_.File("out").c_str(), 1, nullptr,
                                                      nullptr);
    });
    EXPECT_FALSE(status_run.blocked);
    EXPECT_EQ(status, -1);
    EXPECT_FALSE(decrypt_run.blocked);
    EXPECT_NE(decrypted, 0);
    EXPECT_EQ(decrypt_run.error, EINVAL);
    // The refusal must come before an output appears under the target's name.
    EXPECT_FALSE(std::filesystem::exists(dir_.File("out")));
    // The manager goes first, then the storage it was created with; the factory it also uses is
    // released by the fixture after the test body.
    fl_encrypted_file_manager_release(manager);
    fl_object_release(storage);
}

TEST_F(FileHandleTest, OffsetsBeyond32BitsWork) {
    const std::string path = dir_.File("sparse.bin");
    // 2^31 + 1 does not fit a signed 32-bit offset. 2^32 + 7 cut to 32 bits would become 7, so the
    // write would land near the start and the size check would see 11 bytes.
    for (const int64_t offset : {(int64_t{1} << 31) + 1, (int64_t{1} << 32) + 7}) {
        SCOPED_TRACE("offset " + std::to_string(offset));
        HandlePtr file = Open(path, FL_O_RDWR | FL_O_CREAT | FL_O_TRUNC);
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(fl_file_handle_write(file.get(), "tail", 4, offset), 4);

        // Filled with 'x' so that the zeros expected below must have been read from the file.
        char buffer[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
        // Starts two bytes before the data: the unwritten gap reads as zeros, followed by "tail".
        ASSERT_EQ(fl_file_handle_read(file.get(), buffer, sizeof buffer, offset - 2), 6);
        // The length is given because a string built from the literal alone would end at its first
        // zero byte.
        EXPECT_EQ(std::string(buffer, 6), std::string("\0\0tail", 6));
        fl_stat st;
        ASSERT_EQ(fl_file_handle_fgetattr(file.get(), &st), 0);
        EXPECT_EQ(st.st_size, offset + 4);
        // Cutting at the offset removes just the four bytes written, so the size must equal the
        // offset, which tests large values in truncate as well.
        ASSERT_EQ(fl_file_handle_truncate(file.get(), offset), 0);
        ASSERT_EQ(fl_file_handle_getattr(factory_.get(), path.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, offset);
    }
}

// Paths go to the system as they are: UTF-8 names work, and an absolute path stays absolute.
TEST_F(FileHandleTest, PathsAreUsedAsGiven) {
    for (const std::string name : {"plain.txt", "Grüße €.txt"}) {
        SCOPED_TRACE(name);
        const std::string path = dir_.File(name);
        ASSERT_EQ(path.front(), '/');
        HandlePtr file = Open(path, FL_O_RDWR | FL_O_CREAT | FL_O_TRUNC);
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(fl_file_handle_write(file.get(), "hello", 5, 0), 5);
        ASSERT_EQ(fl_file_handle_flush(file.get()), 0);
        ASSERT_EQ(fl_file_handle_fsync(file.get()), 0);
        file.reset();

        EXPECT_EQ(ReadFileBytes(path), Text("hello"));
        fl_stat st;
        ASSERT_EQ(fl_file_handle_getattr(factory_.get(), path.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 5);
        EXPECT_EQ(fl_file_handle_unlinkat(factory_.get(), path.c_str(), 0), 0);
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

// The factory has no descriptor: every operation on a file fails cleanly, logs once and says EBADF.
TEST_F(FileHandleTest, FileOperationsOnTheFactoryFail) {
    fl_file_handle* factory = factory_.get();
    char buffer[4] = {};
    fl_stat st;
    struct Case {
        const char* message;
        // Turns each operation's own failure value into a yes or no, since they differ: -1, any
        // nonzero value, zero or a null handle.
        std::function<bool()> fails;
    };
    const std::vector<Case> cases = {
        {"posix read failed (no handle)", [&] { return fl_file_handle_read(factory, buffer, 4, 0) == -1; }},
        {"posix write failed (no handle)", [&] { return fl_file_handle_write(factory, buffer, 4, 0) == -1; }},
        {"posix truncate failed (no handle)", [&] { return fl_file_handle_truncate(factory, 0) == -1; }},
        {"posix flush failed (no handle)", [&] { return fl_file_handle_flush(factory) == -1; }},
        {"posix flush failed (no handle)", [&] { return fl_file_handle_fsync(factory) == -1; }},
        {"posix fgetattr failed (no handle)", [&] { return fl_file_handle_fgetattr(factory, &st) != 0; }},
        {"posix is_readonly failed (no handle)", [&] { return fl_file_handle_is_readonly(factory) == 0; }},
        {"posix dup failed (no handle)", [&] { return HandlePtr(fl_file_handle_dup(factory)) == nullptr; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        fltest::LogCapture::Instance().Clear();
        errno = ENOENT;  // a stale reason must not survive
        EXPECT_TRUE(c.fails());
        EXPECT_EQ(errno, EBADF);
        EXPECT_TRUE(Logged(FL_LOG_ERROR, c.message));
        // Exactly one line: a failure reported at two levels of the call would count twice.
        EXPECT_EQ(LinesAt(FL_LOG_ERROR), 1u);
    }
    EXPECT_EQ(fl_plain_file_handle_create(-1, 1), nullptr);
}

// Kinds of handle that leave slots empty answer through the dispatchers as failures.
TEST(FileHandleDispatchTest, EmptySlotsAndNullHandlesFail) {
    // Only the first slot is filled, with a function that does nothing; the remaining ones are
    // null, so each dispatcher has to check its slot before calling it.
    static const fl_file_handle_ops kOnlyDestroy = {[](void*) {}, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr, nullptr, nullptr};
    // Lives on the stack and is not released here, so no reference to it may be kept beyond the
    // test.
    fl_file_handle empty = {&kOnlyDestroy, 1};
    char buffer[4] = {};
    fl_stat st;
    // The same expectations run for both handles: a null handle must give the answers that a
    // handle with empty slots gives.
    for (fl_file_handle* handle : {&empty, static_cast<fl_file_handle*>(nullptr)}) {
        SCOPED_TRACE(handle == nullptr ? "null handle" : "empty slots");
        EXPECT_EQ(fl_file_handle_openat(handle, "/", FL_O_RDONLY, 0), nullptr);
        EXPECT_EQ(fl_file_handle_dup(handle), nullptr);
        EXPECT_EQ(fl_file_handle_renameat(handle, "a", "b"), -1);
        EXPECT_EQ(fl_file_handle_unlinkat(handle, "a", 0), -1);
        EXPECT_EQ(fl_file_handle_read(handle, buffer, 4, 0), -1);
        EXPECT_EQ(fl_file_handle_write(handle, buffer, 4, 0), -1);
        EXPECT_EQ(fl_file_handle_truncate(handle, 0), -1);
        EXPECT_EQ(fl_file_handle_flush(handle), -1);
        EXPECT_EQ(fl_file_handle_fsync(handle), -1);
        EXPECT_NE(fl_file_handle_fgetattr(handle, &st), 0);
        EXPECT_EQ(fl_file_handle_getattr(handle, "/", &st), -1);
        EXPECT_EQ(fl_file_handle_is_readonly(handle), 0);
    }
    // Releasing null must simply return; there is no result to compare, so the test passes by
    // getting past this line.
    fl_file_handle_release(nullptr);
}

}  // namespace
