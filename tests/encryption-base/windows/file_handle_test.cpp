// Plain file handles on Windows HANDLEs: positional I/O, the handle's own position, sharing with other
// openers, the identity of an open file, attributes, UTF-8 paths as UTF-16 names, and offsets past 4 GiB.
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fl/fl_file_handle.h>

#include "test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The module name that the engine's plain file handles log under; Logged and LoggedAnyAt compare
// it, so that lines from other modules do not count.
constexpr const char* kModule = "WindowsPlainFileHandle";

// unique_ptr calls this for non-null pointers only, so a failed Open needs no special care. The
// tests use scopes and reset() to decide when the file closes, which matters wherever sharing is
// checked.
struct HandleRelease {
    void operator()(fl_file_handle* handle) const { fl_file_handle_release(handle); }
};
using HandlePtr = std::unique_ptr<fl_file_handle, HandleRelease>;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The cast holds only for handles made by the plain file implementation, which is where factory_
// and everything opened through it come from.
HANDLE OsHandle(fl_file_handle* handle) { return reinterpret_cast<fl_plain_file_handle*>(handle)->handle; }

// Moving by zero from the current position reports that position and leaves it unchanged, so a
// test may call this between operations.
int64_t Position(fl_file_handle* handle) {
    LARGE_INTEGER zero{}, position{};
    SetFilePointerEx(OsHandle(handle), zero, &position, FILE_CURRENT);
    return position.QuadPart;
}

// The length -1 makes the call convert the terminating null as well, and UTF-16 takes at most one
// unit for a UTF-8 byte, so size + 1 units are enough. For "a.txt" it returns 6 and the string is
// cut to 5. A failed conversion returns 0 and gives an empty string.
std::wstring Wide(const std::string& utf8) {
    std::wstring wide(utf8.size() + 1, L'\0');
    const int units = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
    wide.resize(units > 0 ? static_cast<size_t>(units) - 1 : 0);
    return wide;
}

class WindowsFileHandleTest : public ::testing::Test {
protected:
    void SetUp() override {
        fltest::InstallLogCapture();
        // The capture is a single instance that outlives a test, so lines left by an earlier one
        // could satisfy Logged or spoil a check that nothing was logged.
        fltest::LogCapture::Instance().Clear();
        factory_.reset(fl_plain_file_factory_create());
        ASSERT_NE(factory_, nullptr);
    }

    // Gives a null pointer when the open fails, with the reason in errno; the tests set errno to 0
    // before an open whose error they check.
    HandlePtr Open(const std::string& path, int flags) {
        return HandlePtr(fl_file_handle_openat(factory_.get(), path.c_str(), flags, 0));
    }

    static bool Logged(fl_logger_level level, const std::string& text) {
        return fltest::LogCapture::Instance().Contains(kModule, level, text);
    }

    // For proving that a whole level stayed silent, where Logged would need to know the text to
    // look for.
    static bool LoggedAnyAt(fl_logger_level level) {
        for (const auto& line : fltest::LogCapture::Instance().Lines()) {
            if (line.module == kModule && line.level == level) return true;
        }
        return false;
    }

    // A UTF-8 path in the scratch folder (whose own path is ASCII): ScratchDir::File would read the name
    // in the ANSI code page.
    std::string Utf8File(const std::string& name) const { return dir_.path().string() + "\\" + name; }

    // Members are destroyed in reverse order, so the factory is released before the scratch folder
    // goes. Handles that a test holds in local variables are closed earlier still, when its body
    // ends.
    fltest::ScratchDir dir_;
    HandlePtr factory_;
};

TEST_F(WindowsFileHandleTest, ReadsAndWritesAtTheirOffsetAndLeaveThePositionAlone) {
    const std::string path = dir_.File("data.bin");
    fltest::WriteFileBytes(path, Text("0123456789"));
    // FL_O_APPEND puts the position at 10, away from every offset used below, so an operation that
    // moved it would show.
    HandlePtr handle = Open(path, FL_O_RDWR | FL_O_APPEND);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Position(handle.get()), 10);  // an append handle starts at the end

    // Writing "AB" at 3 turns the content into "012AB56789", so the four bytes from offset 2 are
    // "2AB5".
    EXPECT_EQ(fl_file_handle_write(handle.get(), "AB", 2, 3), 2);
    unsigned char buffer[16] = {};
    EXPECT_EQ(fl_file_handle_read(handle.get(), buffer, 4, 2), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "2AB5");
    // ReadFile and WriteFile on a synchronous handle move its position even when they are given an
    // offset, so keeping it at 10 is a promise of the handle code and does not come from Windows
    // by itself.
    EXPECT_EQ(Position(handle.get()), 10);

    // At and beyond the end there is nothing, which is no failure.
    EXPECT_EQ(fl_file_handle_read(handle.get(), buffer, sizeof buffer, 10), 0);
    EXPECT_EQ(fl_file_handle_read(handle.get(), buffer, sizeof buffer, 1000), 0);
    // Sixteen bytes are asked for, but only two lie between offset 8 and the end at 10: a short
    // read returns its count and is no error.
    EXPECT_EQ(fl_file_handle_read(handle.get(), buffer, sizeof buffer, 8), 2);
    EXPECT_FALSE(LoggedAnyAt(FL_LOG_ERROR));
}

TEST_F(WindowsFileHandleTest, TruncateLeavesExactlyTheFirstBytesOrZeroFills) {
    const std::string path = dir_.File("cut.bin");
    Bytes content(10000);
    // The pattern makes leftovers visible: the old byte at 4096 is 1 (4096 * 13 + 1, modulo 256),
    // whereas after cutting and growing again it has to be 0.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<unsigned char>(i * 13 + 1);
    fltest::WriteFileBytes(path, content);
    HandlePtr handle = Open(path, FL_O_RDWR);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(fl_file_handle_truncate(handle.get(), 4096), 0);
    fl_stat st;
    ASSERT_EQ(fl_file_handle_fgetattr(handle.get(), &st), 0);
    EXPECT_EQ(st.st_size, 4096);
    // Growing past the cut at 4096 must expose 904 zero bytes, not the old content that lay there.
    ASSERT_EQ(fl_file_handle_truncate(handle.get(), 5000), 0);
    // Closes the file before it is read by path, because a reader that does not share writing
    // could not open it while a handle with write access exists.
    handle.reset();
    Bytes expected(content.begin(), content.begin() + 4096);
    expected.resize(5000, 0);
    EXPECT_EQ(fltest::ReadFileBytes(path), expected);
}

TEST_F(WindowsFileHandleTest, MissingFilesAreEnoentAndOnlyDebugNews) {
    const std::string missing = dir_.File("missing.bin");
    errno = 0;
    EXPECT_EQ(Open(missing, FL_O_RDONLY), nullptr);
    EXPECT_EQ(errno, ENOENT);
    fl_stat st;
    errno = 0;
    EXPECT_EQ(fl_file_handle_getattr(factory_.get(), missing.c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(fl_file_handle_unlinkat(factory_.get(), missing.c_str(), 0), -1);
    EXPECT_EQ(errno, ENOENT);
    // Error 2 is ERROR_FILE_NOT_FOUND. Looking for a file that is absent is an ordinary event for
    // openat and stays at debug level, while deleting one is reported as an error.
    EXPECT_TRUE(Logged(FL_LOG_DEBUG, "windows openat (CreateFile) failed: 2"));
    EXPECT_TRUE(Logged(FL_LOG_ERROR, "windows unlinkat (DeleteFile) failed: 2"));
    // The text stops before the error number, so an openat line at error level fails the test
    // whatever its code.
    EXPECT_FALSE(Logged(FL_LOG_ERROR, "windows openat"));
}

TEST_F(WindowsFileHandleTest, CreatingEmptiesAnExistingFileUnlessExclusive) {
    const std::string path = dir_.File("existing.txt");
    fltest::WriteFileBytes(path, Text("old content"));
    errno = 0;
    // FL_O_EXCL has to win over FL_O_TRUNC: the open is refused before anything is emptied, as the
    // unchanged content shows.
    EXPECT_EQ(Open(path, FL_O_RDWR | FL_O_CREAT | FL_O_TRUNC | FL_O_EXCL), nullptr);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(fltest::ReadFileBytes(path), Text("old content"));
    // The handle is a temporary that is released at the end of this statement, so the file is
    // closed again when its content is read.
    EXPECT_NE(Open(path, FL_O_WRONLY | FL_O_CREAT | FL_O_TRUNC), nullptr);
    EXPECT_TRUE(fltest::ReadFileBytes(path).empty());
}

// While the engine writes a file, nobody else may write it (another engine handle included), but
// others may read it; while the engine only reads it, others may also write it.
TEST_F(WindowsFileHandleTest, AWriterKeepsOtherWritersOut) {
    const std::string path = dir_.File("shared.bin");
    fltest::WriteFileBytes(path, Text("shared"));
    const std::wstring wide = Wide(path);
    // This opener shares reading, writing and deleting, so a refusal comes from what the engine's
    // handle denies and not from its own demands.
    auto other_opens = [&](DWORD access) {
        HANDLE other = CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (other == INVALID_HANDLE_VALUE) return false;
        CloseHandle(other);
        return true;
    };
    {
        // The enclosing block ends the writer's life before the reader is opened, so the second
        // half of the test sees the reader's sharing alone.
        HandlePtr writer = Open(path, FL_O_RDWR);
        ASSERT_NE(writer, nullptr);
        EXPECT_FALSE(other_opens(GENERIC_WRITE));
        EXPECT_TRUE(other_opens(GENERIC_READ));
        // Emptied here so that the sharing violation found below belongs to the engine's second
        // open.
        fltest::LogCapture::Instance().Clear();
        errno = 0;
        EXPECT_EQ(Open(path, FL_O_RDWR), nullptr);
        EXPECT_EQ(errno, EACCES);
        EXPECT_TRUE(Logged(FL_LOG_ERROR, "windows openat (CreateFile) failed: 32"));  // a sharing violation
    }
    HandlePtr reader = Open(path, FL_O_RDONLY);
    ASSERT_NE(reader, nullptr);
    EXPECT_TRUE(other_opens(GENERIC_WRITE));
    // Sharing is checked in both directions: the reader must allow writing, and the new writer
    // must allow the reading that is already going on.
    EXPECT_NE(Open(path, FL_O_RDWR), nullptr);
}

// (st_dev, st_ino) names the file, not the path or the handle: it follows a file that is renamed while
// open, and two files never share it.
TEST_F(WindowsFileHandleTest, IdentityNamesTheOpenFile) {
    const std::string first = dir_.File("first.txt");
    const std::string second = dir_.File("second.txt");
    fltest::WriteFileBytes(first, Text("1"));
    fltest::WriteFileBytes(second, Text("2"));
    HandlePtr a = Open(first, FL_O_RDONLY);
    HandlePtr b = Open(first, FL_O_RDONLY);
    HandlePtr c = Open(second, FL_O_RDONLY);
    ASSERT_TRUE(a && b && c);
    // `b` is a second open of the same path and `copy` a duplicate of `a`; both must report the
    // identity of `a`.
    HandlePtr copy(fl_file_handle_dup(a.get()));
    ASSERT_NE(copy, nullptr);

    fl_stat sa, sb, sc, scopy, by_path;
    ASSERT_EQ(fl_file_handle_fgetattr(a.get(), &sa), 0);
    ASSERT_EQ(fl_file_handle_fgetattr(b.get(), &sb), 0);
    ASSERT_EQ(fl_file_handle_fgetattr(c.get(), &sc), 0);
    ASSERT_EQ(fl_file_handle_fgetattr(copy.get(), &scopy), 0);
    EXPECT_EQ(sa.st_dev, sb.st_dev);
    EXPECT_EQ(sa.st_ino, sb.st_ino);
    EXPECT_EQ(sa.st_ino, scopy.st_ino);
    // Both files lie in one folder and may well share st_dev, so only the pair as a whole has to
    // differ.
    EXPECT_FALSE(sa.st_dev == sc.st_dev && sa.st_ino == sc.st_ino);

    const std::string moved = dir_.File("moved.txt");
    // Three handles to the file are still open. Windows lets it be renamed only if they all share
    // deletion, so this line also checks the sharing mode of engine readers.
    ASSERT_TRUE(MoveFileW(Wide(first).c_str(), Wide(moved).c_str()));
    // The lookup goes by the new path and is compared with the identity taken from the open handle
    // before the move.
    ASSERT_EQ(fl_file_handle_getattr(factory_.get(), moved.c_str(), &by_path), 0);
    EXPECT_EQ(by_path.st_dev, sa.st_dev);
    EXPECT_EQ(by_path.st_ino, sa.st_ino);
    EXPECT_EQ(by_path.st_size, 1);
    EXPECT_EQ(by_path.st_nlink, 1u);
}

// One file to create and the mode expected for it. The permission bits are synthesized: 0444 for a
// read-only file and 0666 otherwise, with 0111 added for an executable extension; 0x8000 is the
// regular-file type.
struct ModeCase {
    const char* name;
    bool read_only;
    uint32_t expected_mode;
};

class WindowsModeTest : public WindowsFileHandleTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(WindowsModeTest, ModeComesFromTheReadOnlyAttributeAndTheExtension) {
    const ModeCase& c = GetParam();
    const std::string path = dir_.File(c.name);
    fltest::WriteFileBytes(path, Text("x"));
    if (c.read_only) {
        // Set after the content is written, since Windows refuses write access to a file that has
        // this attribute.
        ASSERT_TRUE(SetFileAttributesW(Wide(path).c_str(), FILE_ATTRIBUTE_READONLY));
    }
    HandlePtr handle = Open(path, FL_O_RDONLY);
    ASSERT_NE(handle, nullptr);
    fl_stat st;
    ASSERT_EQ(fl_file_handle_fgetattr(handle.get(), &st), 0);
    EXPECT_EQ(st.st_mode, c.expected_mode);
    EXPECT_EQ(fl_file_handle_is_readonly(handle.get()), c.read_only ? 1 : 0);
    handle.reset();
    SetFileAttributesW(Wide(path).c_str(), FILE_ATTRIBUTE_NORMAL);  // so that the folder can go
}

// The upper-case "tool.EXE" shows that case does not matter, giving 0555 when read-only. In
// "archive.exe.txt" the last extension decides, so it stays 0666. Tests are named by index because
// test names must be unique and may not contain dots, and "notes.txt" occurs twice.
INSTANTIATE_TEST_SUITE_P(Cases, WindowsModeTest,
                         ::testing::Values(ModeCase{"notes.txt", false, 0x8000 | 0666},
                                           ModeCase{"notes.txt", true, 0x8000 | 0444},
                                           ModeCase{"tool.EXE", true, 0x8000 | 0444 | 0111},
                                           ModeCase{"run.cmd", false, 0x8000 | 0666 | 0111},
                                           ModeCase{"archive.exe.txt", false, 0x8000 | 0666}),
                         [](const auto& param) { return std::to_string(param.index); });

TEST_F(WindowsFileHandleTest, AFolderOpensOnlyWhenAskedFor) {
    const std::string folder = dir_.File("sub");
    std::filesystem::create_directory(folder);
    errno = 0;
    EXPECT_EQ(Open(folder, FL_O_RDONLY), nullptr);
    // CreateFile refuses a folder unless it is asked for backup semantics; the engine's callers
    // ask for a folder through FL_O_OBTAIN_DIR, and without it the same path fails above.
    HandlePtr handle = Open(folder, FL_O_RDONLY | FL_O_OBTAIN_DIR);
    ASSERT_NE(handle, nullptr);
    fl_stat st;
    ASSERT_EQ(fl_file_handle_fgetattr(handle.get(), &st), 0);
    // The mask leaves the type bits, so the test says nothing about a folder's permissions.
    EXPECT_EQ(st.st_mode & FL_S_IFMT, static_cast<uint32_t>(FL_S_IFDIR));
}

// Paths are UTF-8 and become UTF-16 names: the name on disk is the one meant. Invalid UTF-8 and the
// empty path are refused before the system sees them.
TEST_F(WindowsFileHandleTest, Utf8PathsBecomeTheirUtf16Names) {
    // The name mixes UTF-8 sequences of one to four bytes; the last one becomes a surrogate pair
    // in UTF-16. The literal is split before the "e" because a hexadecimal escape would otherwise
    // swallow that letter as another digit.
    const std::string name = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xD0\x9F\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C \xF0\x9F\x98\x80.txt";
    const std::string path = Utf8File(name);
    {
        HandlePtr handle = Open(path, FL_O_RDWR | FL_O_CREAT | FL_O_TRUNC);
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(fl_file_handle_write(handle.get(), "utf", 3, 0), 3);
    }
    // Spelled as a wide literal, so the engine's conversion is compared with a name that did not
    // pass through any conversion from UTF-8.
    const std::filesystem::path expected =
        dir_.path() / L"Gr\u00FC\u00DFe \u20AC \u041F\u0430\u0440\u043E\u043B\u044C \U0001F600.txt";
    EXPECT_EQ(std::filesystem::file_size(expected), 3u);

    const std::string renamed = Utf8File("\xD0\xBD\xD0\xBE\xD0\xB2\xD1\x8B\xD0\xB9.txt");
    // renameat needs a target that exists, as RenameReplacesOnlyAnExistingTarget shows. A one-byte
    // file is therefore made under an ASCII name and moved to the Cyrillic one by Windows itself.
    // The size of 3 found there afterwards proves that the engine put the "utf" file in its place.
    fltest::WriteFileBytes(dir_.File("plain-target.txt"), Text("t"));
    ASSERT_TRUE(MoveFileW((dir_.path() / L"plain-target.txt").c_str(), (dir_.path() / L"\u043D\u043E\u0432\u044B\u0439.txt").c_str()));
    EXPECT_EQ(fl_file_handle_renameat(factory_.get(), path.c_str(), renamed.c_str()), 0);
    EXPECT_EQ(std::filesystem::file_size(dir_.path() / L"\u043D\u043E\u0432\u044B\u0439.txt"), 3u);
    EXPECT_FALSE(std::filesystem::exists(expected));
    EXPECT_EQ(fl_file_handle_unlinkat(factory_.get(), renamed.c_str(), 0), 0);

    struct Case {
        const char* what;
        std::string path;
        int expected_errno;
    };
    // The first two are byte sequences that UTF-8 forbids and give EILSEQ; the empty path has
    // nothing to convert and gives ENOENT.
    const std::vector<Case> refused = {
        {"an overlong form", Utf8File("bad\xC0\xAF.txt"), EILSEQ},
        {"an encoded surrogate", Utf8File("bad\xED\xA0\x80.txt"), EILSEQ},
        {"the empty path", "", ENOENT},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        fltest::LogCapture::Instance().Clear();
        errno = 0;
        // FL_O_CREAT is set, so the refusal cannot be explained by the file simply not being
        // there.
        EXPECT_EQ(Open(c.path, FL_O_RDWR | FL_O_CREAT), nullptr);
        EXPECT_EQ(errno, c.expected_errno);
        EXPECT_TRUE(Logged(FL_LOG_ERROR, "windows openat (createWstrFromStr) failed."));
    }
}

TEST_F(WindowsFileHandleTest, RenameReplacesOnlyAnExistingTarget) {
    const std::string from = dir_.File("from.txt");
    const std::string to = dir_.File("to.txt");
    fltest::WriteFileBytes(from, Text("new"));
    // ReplaceFile needs an existing target. The failed attempt must leave the source intact as
    // well, since the second rename below still finds "new" in it.
    EXPECT_EQ(fl_file_handle_renameat(factory_.get(), from.c_str(), to.c_str()), -1);
    EXPECT_TRUE(Logged(FL_LOG_ERROR, "windows renameat (ReplaceFile) failed: "));
    EXPECT_FALSE(std::filesystem::exists(to));
    fltest::WriteFileBytes(to, Text("old"));
    EXPECT_EQ(fl_file_handle_renameat(factory_.get(), from.c_str(), to.c_str()), 0);
    EXPECT_EQ(fltest::ReadFileBytes(to), Text("new"));
    EXPECT_FALSE(std::filesystem::exists(from));
}

// Offsets and sizes are 64-bit: a write 5 GiB into a file (sparse where the file system allows) reads
// back there, and the size is the whole of it.
TEST_F(WindowsFileHandleTest, OffsetsPastFourGibibytesWork) {
    const std::string path = dir_.File("far.bin");
    // This is 5368709127. Cut to 32 bits it would be 1073741831, and a write and a read that were
    // both cut would still agree with each other; the size check, which expects 5368709130, is
    // what tells them apart.
    const int64_t distant = (int64_t{5} << 30) + 7;
    HandlePtr handle = Open(path, FL_O_RDWR | FL_O_CREAT | FL_O_TRUNC);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(fl_file_handle_write(handle.get(), "far", 3, distant), 3);
    char back[4] = {};
    ASSERT_EQ(fl_file_handle_read(handle.get(), back, 3, distant), 3);
    EXPECT_STREQ(back, "far");
    fl_stat st;
    ASSERT_EQ(fl_file_handle_fgetattr(handle.get(), &st), 0);
    EXPECT_EQ(st.st_size, distant + 3);
    // Opened without FL_O_APPEND, the handle starts at 0 and stays there, even after I/O this far
    // into the file.
    EXPECT_EQ(Position(handle.get()), 0);
}

// The factory has the type of a file handle but no file behind it, so every file operation must
// notice that and fail instead of passing an invalid HANDLE to Windows.
TEST_F(WindowsFileHandleTest, FileOperationsOnTheFactoryFail) {
    char buffer[4];
    fl_stat st;
    errno = 0;
    EXPECT_EQ(fl_file_handle_read(factory_.get(), buffer, sizeof buffer, 0), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(fl_file_handle_write(factory_.get(), buffer, sizeof buffer, 0), -1);
    EXPECT_EQ(fl_file_handle_truncate(factory_.get(), 0), -1);
    EXPECT_EQ(fl_file_handle_flush(factory_.get()), -1);
    // fgetattr reports this failure as 1, unlike the -1 of the calls around it and of getattr by
    // path.
    EXPECT_EQ(fl_file_handle_fgetattr(factory_.get(), &st), 1);
    // 0 is also the answer for a writable file, so here the log line checked below is the only
    // sign of the failure.
    EXPECT_EQ(fl_file_handle_is_readonly(factory_.get()), 0);
    EXPECT_EQ(fl_file_handle_dup(factory_.get()), nullptr);
    for (const char* text : {"windows read failed (no handle)", "windows write failed (no handle)",
                             "windows truncate failed (no handle)", "windows flush failed (no handle)",
                             "windows fgetattr failed (no handle)", "windows is_readonly failed (no handle)",
                             "windows dup failed (no handle)"}) {
        EXPECT_TRUE(Logged(FL_LOG_ERROR, text)) << text;
    }
    EXPECT_EQ(fl_plain_file_handle_create(FL_INVALID_OS_FILE, 1), nullptr);
}

}  // namespace
