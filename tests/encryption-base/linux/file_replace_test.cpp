// How an output reaches its target: always through a temporary file in the target's folder and a rename,
// never through a symbolic link planted at a new target, keeping what a replaced file was (its mode,
// owner, extended attributes, the link that led to it), and in place through the staging folder where a
// rename cannot serve (a folder that takes no new file, a file with several hard links).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../../../encryption-base/src/posix/file_output.h"
#include "../engine_fixture.h"
#include "../folder_listing.h"

namespace {

using fltest::Names;
using fltest::Temporaries;

namespace fs = std::filesystem;
using fltest::ReadFileBytes;
using fltest::WriteFileBytes;
using Bytes = std::vector<unsigned char>;

// ---- Helpers -------------------------------------------------------------------------------------

struct stat Lstat(const std::string& path) {
    // Zeroed first, so that after a failed lstat the caller compares zeros and not leftover stack
    // bytes; the EXPECT records the failure and the test goes on. A link in the last path part is
    // not followed, which is how the link tests see the link itself.
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
    return st;
}

// True for a symbolic link that points to nothing as well, because lstat looks at the entry
// itself. An lstat error of whatever kind counts as "not there".
bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Runs an action at the first progress call, while the output is half written; the copy goes on.
struct FirstCall {
    // May be left empty; RunAtFirstCall tests it before the call.
    std::function<void()> action;
    int calls = 0;
};

// The context must be a FirstCall that outlives the run. The counter goes up before the action is
// looked at, so the action runs at most once, and the 0 returned lets the operation go on.
int RunAtFirstCall(int64_t, int64_t, void* context) {
    auto* first = static_cast<FirstCall*>(context);
    if (first->calls++ == 0 && first->action) first->action();
    return 0;
}

// A nonzero return asks the operation to stop; the cancelled case of InPlaceTest expects rc 1 with
// ECANCELED and an untouched target.
int CancelAtFirstCall(int64_t, int64_t, void*) { return 1; }

// Sets the umask for one test and puts the old one back.
class UmaskScope {
public:
    // umask() sets the new mask and returns the old one in the same call. The mask belongs to the
    // whole process, so without the destructor it would change the modes of files that later tests
    // create.
    explicit UmaskScope(mode_t mask) : saved_(umask(mask)) {}
    ~UmaskScope() { umask(saved_); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    mode_t saved_;
};

// A folder that takes no new file while its files stay writable: mode 0555, or, for root (whom modes do
// not stop), the immutable attribute. Unavailable when neither stops a new file.
class FolderLock {
public:
    // Tries the mode first and probes whether it worked. If the probe is refused, the work is done
    // and fd_ stays -1; if the probe still gets its file, as it does for root, the immutable
    // attribute is tried. The caller has to ask locked() afterwards, since both ways can fail.
    explicit FolderLock(std::string folder) : folder_(std::move(folder)) {
        chmod(folder_.c_str(), 0555);
        if (!TakesNewFiles()) {
            locked_ = true;
            return;
        }
        fd_ = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        // The flags are read before the new one is added, so the folder's other attributes survive
        // the write. On a file system without these ioctls immutable_ stays false and so does
        // locked_.
        if (fd_ >= 0 && ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            immutable_ = ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
        }
        // A successful ioctl is not taken as proof: the folder is probed again, and only a refused
        // file counts as locked.
        locked_ = immutable_ && !TakesNewFiles();
    }
    // The attribute has to go before the chmod, because an immutable folder refuses a mode change
    // with EPERM even from root. The descriptor stays open from the constructor for this purpose.
    // The folder ends with mode 0755, whatever it had before.
    ~FolderLock() {
        if (immutable_) {
            int flags = 0;
            if (ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_IMMUTABLE_FL;
                ioctl(fd_, FS_IOC_SETFLAGS, &flags);
            }
        }
        if (fd_ >= 0) close(fd_);
        chmod(folder_.c_str(), 0755);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    bool locked() const { return locked_; }

private:
    // Finds out by creating a file, not by reading the mode bits, which say nothing about root.
    // The folder must not hold an entry named "probe": O_EXCL would fail on it and that would read
    // as a refusal. A probe that succeeds is unlinked at once, so folder listings stay as they
    // were.
    bool TakesNewFiles() const {
        const std::string probe = folder_ + "/probe";
        const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        close(fd);
        unlink(probe.c_str());
        return true;
    }

    std::string folder_;
    // Stays -1 unless the attribute way was tried.
    int fd_ = -1;
    // Set only when the constructor put the attribute on, which tells the destructor to take it
    // off again.
    bool immutable_ = false;
    bool locked_ = false;
};

// Shared ground for the tests below. The helpers take an encrypt flag, so one test body serves
// both directions: MakeSource prepares the input, Run does the operation and OutputContent brings
// the result back to plaintext for comparison.
class FileReplaceTest : public fltest::EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        key_ = AddDerivedKey("pw", "replace");
    }

    // Calling it again for a folder that exists is no error, so tests also use it just to get the
    // path, as in Folder("out") after the run.
    std::string Folder(const std::string& name) {
        const std::string folder = dir_.File(name);
        fs::create_directories(folder);
        return folder;
    }

    // Hands back the engine's return code and leaves errno to the caller, who clears it beforehand
    // where its value matters. The key and the mode go to encryption only; the decrypt call takes
    // neither.
    int Run(bool encrypt, const std::string& source, const std::string& target, int overwrite = 1,
            fl_progress_callback progress = nullptr, void* context = nullptr) {
        return encrypt ? fl_encrypted_file_manager_encrypt(manager_, source.c_str(), target.c_str(), overwrite,
                                                           key_.id.data(), key_.id.size(), FL_MODE_XTS, progress,
                                                           context)
                       : fl_encrypted_file_manager_decrypt(manager_, source.c_str(), target.c_str(), overwrite,
                                                           progress, context);
    }

    // An encrypted file at path holding plain.
    void EncryptInto(const Bytes& plain, const std::string& path) {
        // The plaintext lies beside the result for a moment, e.g. "doc.ferrox.in" next to
        // "doc.ferrox", and is removed again so that a later listing of the folder shows the
        // encrypted file alone. A failed ASSERT leaves only this helper, not the test that called
        // it.
        const std::string plain_path = path + ".in";
        WriteFileBytes(plain_path, plain);
        ASSERT_EQ(Encrypt(plain_path, path, key_), 0) << std::strerror(errno);
        fs::remove(plain_path);
    }

    // The plaintext of an encrypted file.
    Bytes DecryptedContent(const std::string& path) {
        // Any earlier check file is removed first, so that old bytes cannot pass for this result.
        // If decryption leaves no file, the empty vector makes the caller's comparison fail. The
        // file lies beside "out", not in it, and does not disturb listings of that folder.
        const std::string out = dir_.File("check.out");
        fs::remove(out);
        EXPECT_EQ(Decrypt(path, out), 0) << path << ": " << std::strerror(errno);
        Bytes bytes = Exists(out) ? ReadFileBytes(out) : Bytes{};
        fs::remove(out);
        return bytes;
    }

    // A source for one direction and what its target must hold afterwards. The source lies in "in/".
    std::string MakeSource(bool encrypt, const Bytes& plain) {
        // Source and target get separate folders, so that a temporary file made on the wrong side
        // would show up in "in".
        const std::string source = Folder("in") + (encrypt ? "/doc.txt" : "/doc.ferrox");
        if (encrypt) {
            WriteFileBytes(source, plain);
        } else {
            EncryptInto(plain, source);
        }
        return source;
    }

    // The target's content as plaintext: decrypted when it is an encrypted output.
    Bytes OutputContent(bool encrypt, const std::string& target) {
        return encrypt ? DecryptedContent(target) : ReadFileBytes(target);
    }

    fltest::TestKey key_;
};

// ---- The temporary file's name -------------------------------------------------------------------

TEST(TemporaryNameTest, OnlyTheExactPatternIsATemporaryName) {
    struct Case {
        const char* name;
        int expected;
    };
    // A match needs ".flvx-", exactly ten ASCII letters or digits, and ".tmp", with nothing before
    // or after. The rejected names mostly break one part each: nine or eleven characters, a "-" or
    // "_" among the ten, another case, a folder in front. The name with the UTF-8 letter has 5 + 2
    // + 3 = 10 bytes in the middle, so its length is right and only the kind of character rules it
    // out. Its literal is split because the hex escape would otherwise swallow the digits 678.
    const std::vector<Case> cases = {
        {".flvx-0123456789.tmp", 1},  {".flvx-abcXYZ0189.tmp", 1},  {".flvx-ZZZZZZZZZZ.tmp", 1},
        {".flvx-012345678.tmp", 0},   {".flvx-0123456789a.tmp", 0}, {".flvx-01234-6789.tmp", 0},
        {".flvx-0123_56789.tmp", 0},  {".flvx-0123456789.TMP", 0},  {".flvx-0123456789.tmp~", 0},
        {"flvx-0123456789.tmp", 0},   {"..flvx-0123456789.tmp", 0}, {".FLVX-0123456789.tmp", 0},
        {"dir/.flvx-0123456789.tmp", 0}, {".flvx-01234\xC3\xA4" "678.tmp", 0}, {"", 0},
        {"report.docx.ferrox.AbC123", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fl_is_temporary_name(c.name), c.expected);
    }
    // A null name must get the same answer as a name outside the pattern.
    EXPECT_EQ(fl_is_temporary_name(nullptr), 0);
}

// ---- Every output goes through a temporary file and a rename ----------------------------------------

struct RoadCase {
    const char* name;
    bool encrypt;
    bool existing;  // the target exists and is replaced
};

// gtest finds this by argument type and prints the case's name in its messages; without it the
// struct would be shown as raw bytes.
void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

class OutputRoadTest : public FileReplaceTest, public ::testing::WithParamInterface<RoadCase> {};

// Half way, the target is not there yet (or still the old one) and a private temporary file with the
// engine's name is in the target's folder; a kill at that moment leaves no partial target.
TEST_P(OutputRoadTest, HalfWayThereIsOnlyAPrivateTemporaryInTheTargetsFolder) {
    const auto& c = GetParam();
    // Three whole chunks and a short last one of 100 bytes, so both kinds of chunk are written and
    // compared.
    const Bytes plain = Pattern(3 * FL_CHUNK_SIZE + 100, 3);
    const std::string source = MakeSource(c.encrypt, plain);
    const std::string out = Folder("out");
    const std::string target = out + (c.encrypt ? "/doc.ferrox" : "/doc.txt");
    Bytes old_bytes;
    if (c.existing) {
        if (c.encrypt) {
            EncryptInto(Pattern(700, 9), target);
        } else {
            WriteFileBytes(target, Pattern(700, 9));
        }
        old_bytes = ReadFileBytes(target);
    }

    // Without this flag a run that made no progress call would pass although none of the checks in
    // the action had been done.
    bool looked = false;
    FirstCall first{[&] {
        looked = true;
        const auto temporaries = Temporaries(out);
        ASSERT_EQ(temporaries.size(), 1u) << "names: " << ::testing::PrintToString(Names(out));
        // The listing must be exactly the one temporary file, plus the old target when one is
        // being replaced. The list is sorted again after the push so that the comparison does not
        // depend on which name was added last.
        std::vector<std::string> expected = temporaries;
        if (c.existing) expected.push_back(fs::path(target).filename().string());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Names(out), expected);
        const struct stat st = Lstat(out + "/" + temporaries[0]);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // Only a new encrypted file is left out of the mode check. Plaintext, and the replacement
        // of an existing encrypted file, must be closed to other accounts while they are written,
        // whatever mode they end up with.
        if (!(c.encrypt && !c.existing)) {
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        }
        if (c.existing) {
            EXPECT_EQ(ReadFileBytes(target), old_bytes);
        }
        // The temporary file belongs in the target's folder, not the source's: rename() cannot
        // move a file from one file system to another.
        EXPECT_TRUE(Temporaries(Folder("in")).empty());
    }};
    ASSERT_EQ(Run(c.encrypt, source, target, 1, RunAtFirstCall, &first), 0) << std::strerror(errno);
    EXPECT_TRUE(looked);
    EXPECT_EQ(Names(out), std::vector<std::string>{fs::path(target).filename().string()});
    EXPECT_EQ(OutputContent(c.encrypt, target), plain);
    // The finished file would look the same had it been written in place, so the log line is what
    // shows that the rename was used.
    EXPECT_TRUE(fltest::LogCapture::Instance().Contains("EncryptedFileManager", FL_LOG_DEBUG,
                                                        "renamed temporary file " + out + "/.flvx-"));
}

// A target name near NAME_MAX must not make the temporary name too long.
TEST_P(OutputRoadTest, TargetNamesNearTheLimitWork) {
    const auto& c = GetParam();
    const Bytes plain = Pattern(5000, 4);
    const std::string source = MakeSource(c.encrypt, plain);
    // NAME_MAX is 255 on Linux, so 250 characters leave room for five more. A temporary name built
    // from the target's name plus a suffix like ".AbC123" would have 257 and fail with
    // ENAMETOOLONG.
    const std::string target = Folder("out") + "/" + std::string(250, 'n');
    // Plain bytes in both directions: for encryption, the replaced target is not an encrypted file
    // here.
    if (c.existing) WriteFileBytes(target, Pattern(10, 1));
    ASSERT_EQ(Run(c.encrypt, source, target), 0) << std::strerror(errno);
    EXPECT_EQ(OutputContent(c.encrypt, target), plain);
    EXPECT_TRUE(Temporaries(Folder("out")).empty());
}

// Both directions, each with and without a file at the target. The case name becomes part of the
// test name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Roads, OutputRoadTest,
                         ::testing::Values(RoadCase{"DecryptNew", false, false},
                                           RoadCase{"DecryptReplacing", false, true},
                                           RoadCase{"EncryptNew", true, false},
                                           RoadCase{"EncryptReplacing", true, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- overwrite 0: an entry that appears while the output is written is never replaced -------------

int RefuseNoReplace(int, const char*, int, const char*, unsigned int flags) {
    errno = flags != 0 ? EINVAL : ENOSYS;  // as a file system without RENAME_NOREPLACE answers
    return -1;
}

struct NoReplaceCase {
    const char* name;
    bool encrypt;
    bool exists_before;
    bool appears_meanwhile;
    bool link_road;  // renameat2 refuses RENAME_NOREPLACE: link() and unlink() instead
    int rc;
    int error;
};

void PrintTo(const NoReplaceCase& c, std::ostream* os) { *os << c.name; }

// fl_output_renameat2 is shared by the whole process, so a replacement left in it would reach
// later tests. TearDown puts it back even when an ASSERT ended the test body early.
class NoReplaceTest : public FileReplaceTest, public ::testing::WithParamInterface<NoReplaceCase> {
protected:
    void TearDown() override {
        fl_output_renameat2 = saved_;
        FileReplaceTest::TearDown();
    }
    // Read when the fixture is constructed, before a test body can change the hook.
    decltype(fl_output_renameat2) saved_ = fl_output_renameat2;
};

TEST_P(NoReplaceTest, AnEntryAtTheTargetIsNeverReplaced) {
    const auto& c = GetParam();
    const Bytes plain = Pattern(2 * FL_CHUNK_SIZE + 10, 5);
    const std::string source = MakeSource(c.encrypt, plain);
    const std::string out = Folder("out");
    const std::string target = out + "/doc.out";
    const Bytes planted = {'p', 'l', 'a', 'n', 't', 'e', 'd'};
    if (c.exists_before) WriteFileBytes(target, planted);
    if (c.link_road) fl_output_renameat2 = RefuseNoReplace;

    // The entry appears after the operation has begun, when a check made at the start would
    // already have passed. Only a final step that itself refuses an existing name can still notice
    // it.
    FirstCall first{[&] {
        if (c.appears_meanwhile) WriteFileBytes(target, planted);
    }};
    errno = 0;
    EXPECT_EQ(Run(c.encrypt, source, target, 0, RunAtFirstCall, &first), c.rc);
    if (c.rc != 0) {
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(ReadFileBytes(target), planted);
    } else {
        EXPECT_EQ(OutputContent(c.encrypt, target), plain);
    }
    // One name, whether the run succeeded or was refused, also shows that the temporary file is
    // gone. With link() the same file has two names for a moment, and the unlink() must have
    // removed the temporary one.
    EXPECT_EQ(Names(out), std::vector<std::string>{"doc.out"});
    if (c.link_road && !c.exists_before) {
        EXPECT_TRUE(fltest::LogCapture::Instance().Contains("EncryptedFileManager", FL_LOG_DEBUG, "link"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoReplaceTest,
    ::testing::Values(NoReplaceCase{"DecryptNoEntry", false, false, false, false, 0, 0},
                      NoReplaceCase{"DecryptEntryBefore", false, true, false, false, 1, EEXIST},
                      NoReplaceCase{"DecryptEntryAppears", false, false, true, false, 1, EEXIST},
                      NoReplaceCase{"EncryptEntryAppears", true, false, true, false, 1, EEXIST},
                      NoReplaceCase{"DecryptNoEntryLinkRoad", false, false, false, true, 0, 0},
                      NoReplaceCase{"DecryptEntryAppearsLinkRoad", false, false, true, true, 1, EEXIST},
                      NoReplaceCase{"EncryptEntryAppearsLinkRoad", true, false, true, true, 1, EEXIST}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- Symbolic links ---------------------------------------------------------------------------------

struct LinkCase {
    const char* name;
    bool encrypt;
    bool dangling;  // the link points to nothing
    int rc;
    int error;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class LinkTargetTest : public FileReplaceTest, public ::testing::WithParamInterface<LinkCase> {};

// A plain output never goes through a link; a write-back through a link replaces the file it points
// to and leaves the link; a link to nothing is never followed to create a file.
TEST_P(LinkTargetTest, LinksAreFollowedOnlyToReplaceAnEncryptedOriginal) {
    const auto& c = GetParam();
    const Bytes plain = Pattern(6000, 6);
    const std::string source = MakeSource(c.encrypt, plain);
    const std::string out = Folder("out");
    const std::string store = Folder("store");
    const std::string pointed = store + "/original";
    Bytes pointed_before;
    // The file behind the link matches the direction: a real encrypted original for a write-back,
    // a plain file for a decryption, which must come out of the refusal byte for byte the same.
    if (!c.dangling) {
        if (c.encrypt) {
            EncryptInto(Pattern(100, 8), pointed);
        } else {
            WriteFileBytes(pointed, {'v', 'i', 'c', 't', 'i', 'm'});
        }
        pointed_before = ReadFileBytes(pointed);
    }
    const std::string link = out + "/target";
    // The link text is relative to the link's own folder, so it leads from "out" to
    // "store/original". The folder "store" exists even for the dangling cases, so following the
    // link could create a file there; the check on pointed below would find it.
    ASSERT_EQ(symlink("../store/original", link.c_str()), 0);

    errno = 0;
    EXPECT_EQ(Run(c.encrypt, source, link), c.rc);
    if (c.rc != 0) {
        EXPECT_EQ(errno, c.error);
    }
    // The link is still the same link.
    EXPECT_TRUE(S_ISLNK(Lstat(link).st_mode));
    // A rename onto the link's own path would have put a regular file in place of the link, so an
    // unchanged link shows that the write-back worked on the path it leads to.
    EXPECT_EQ(fs::read_symlink(link).string(), "../store/original");
    if (c.dangling) {
        EXPECT_FALSE(Exists(pointed));
    } else if (c.rc == 0) {
        EXPECT_TRUE(S_ISREG(Lstat(pointed).st_mode));
        EXPECT_EQ(DecryptedContent(pointed), plain);
    } else {
        EXPECT_EQ(ReadFileBytes(pointed), pointed_before);
    }
    EXPECT_EQ(Names(out), std::vector<std::string>{"target"});
    // For a write-back through the link, "store" is the target's real folder, so leftovers are
    // looked for there as well as in "out".
    EXPECT_TRUE(Temporaries(store).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkTargetTest,
                         ::testing::Values(LinkCase{"DecryptThroughLinkToNothing", false, true, 1, ELOOP},
                                           LinkCase{"DecryptThroughLinkToAFile", false, false, 1, ELOOP},
                                           LinkCase{"WriteBackThroughLinkToNothing", true, true, 1, ELOOP},
                                           LinkCase{"WriteBackThroughLinkToTheOriginal", true, false, 0, 0}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- What a replaced file was ---------------------------------------------------------------------

class WriteBackModeTest : public FileReplaceTest, public ::testing::WithParamInterface<mode_t> {};

// The mode bits are carried over exactly: the umask does not apply to a file that existed.
TEST_P(WriteBackModeTest, ModeBitsAreKeptExactly) {
    const mode_t mode = GetParam();
    // With this mask a mode given only at creation would lose bits: 0666 would become 0644 and
    // 0660 would become 0640. Exact equality below therefore needs the mode to be set apart from
    // the creation.
    const UmaskScope umask_scope(022);
    const std::string original = dir_.File("report.docx.ferrox");
    EncryptInto(Pattern(1000, 1), original);
    ASSERT_EQ(chmod(original.c_str(), mode), 0);
    const std::string copy = dir_.File("report.docx");
    const Bytes saved = Pattern(5000, 2);
    WriteFileBytes(copy, saved);

    ASSERT_EQ(Encrypt(copy, original, key_), 0) << std::strerror(errno);
    EXPECT_EQ(Lstat(original).st_mode & 07777, mode);
    // Reading the file back should not depend on the mode under test, so the owner gets read and
    // write access first.
    chmod(original.c_str(), 0600);
    EXPECT_EQ(DecryptedContent(original), saved);
}

// 0400 is in the list because a rename needs write permission on the folder, not on the file it
// replaces. 0604 and 0751 give group and others different rights, so mixed-up bits would show.
INSTANTIATE_TEST_SUITE_P(Modes, WriteBackModeTest, ::testing::Values(0666, 0640, 0604, 0751, 0400, 0660),
                         [](const auto& param_info) {
                             char name[16];
                             // Four octal digits give names such as "Mode0640", eight characters
                             // and the terminator, which fit the 16 bytes.
                             std::snprintf(name, sizeof name, "Mode%04o", static_cast<unsigned>(param_info.param));
                             return std::string(name);
                         });

struct PlainModeCase {
    const char* name;
    enum Target { kNew, kOwnPlainFile, kTheEncryptedSource, kAnotherAccountsPlainFile } target;
    mode_t existing_mode;  // of the encrypted source, or of the replaced file
    mode_t expected;
};

void PrintTo(const PlainModeCase& c, std::ostream* os) { *os << c.name; }

class PlainOutputModeTest : public FileReplaceTest, public ::testing::WithParamInterface<PlainModeCase> {};

// Plaintext is private whatever the encrypted file's mode; only a plain file of the user's own that it
// replaces keeps its mode.
TEST_P(PlainOutputModeTest, PlaintextIsPrivateUnlessItReplacesTheUsersOwnPlainFile) {
    const auto& c = GetParam();
    if (c.target == PlainModeCase::kAnotherAccountsPlainFile && geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a file to another account";
    }
    const UmaskScope umask_scope(022);
    const Bytes plain = Pattern(3000, 3);
    const std::string source = dir_.File("doc.ferrox");
    EncryptInto(plain, source);
    // Where the source's mode is not the subject it is 0644, which differs from both results
    // expected there (0640 and 0600). A mode wrongly copied from the encrypted file would be
    // noticed.
    ASSERT_EQ(chmod(source.c_str(), c.target == PlainModeCase::kNew || c.target == PlainModeCase::kTheEncryptedSource
                                        ? c.existing_mode
                                        : 0644),
              0);
    std::string target = dir_.File("doc.txt");
    switch (c.target) {
        case PlainModeCase::kNew: break;
        // The output replaces the very file it is read from, so the old content has to stay
        // readable until the plaintext is complete.
        case PlainModeCase::kTheEncryptedSource: target = source; break;
        case PlainModeCase::kOwnPlainFile:
        case PlainModeCase::kAnotherAccountsPlainFile:
            WriteFileBytes(target, {'o', 'l', 'd'});
            ASSERT_EQ(chmod(target.c_str(), c.existing_mode), 0);
            if (c.target == PlainModeCase::kAnotherAccountsPlainFile) {
                ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
            }
            break;
    }
    ASSERT_EQ(Decrypt(source, target), 0) << std::strerror(errno);
    EXPECT_EQ(ReadFileBytes(target), plain);
    const struct stat st = Lstat(target);
    EXPECT_EQ(st.st_mode & 07777, c.expected);
    if (c.target == PlainModeCase::kAnotherAccountsPlainFile) {
        // The new file must belong to the running account. Had the old owner been carried over,
        // mode 0600 would give the plaintext to that other account.
        EXPECT_EQ(st.st_uid, geteuid());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlainOutputModeTest,
    ::testing::Values(PlainModeCase{"NewFromAReadableEncryptedFile", PlainModeCase::kNew, 0644, 0600},
                      PlainModeCase{"NewFromAPrivateEncryptedFile", PlainModeCase::kNew, 0600, 0600},
                      PlainModeCase{"ReplacingTheUsersOwnPlainFile", PlainModeCase::kOwnPlainFile, 0640, 0640},
                      PlainModeCase{"ReplacingTheEncryptedSourceItself", PlainModeCase::kTheEncryptedSource,
                                    0644, 0600},
                      PlainModeCase{"ReplacingAnotherAccountsPlainFile", PlainModeCase::kAnotherAccountsPlainFile,
                                    0666, 0600}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Owner and group of the original stay (root may give them; for others EPERM is no failure).
TEST_F(FileReplaceTest, WriteBackKeepsOwnerAndGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the original to another account";
    const std::string original = dir_.File("report.docx.ferrox");
    EncryptInto(Pattern(1000, 1), original);
    // User and group get different numbers, so a mix-up of the two would show in the checks below.
    ASSERT_EQ(chown(original.c_str(), 65534, 65533), 0);
    ASSERT_EQ(chmod(original.c_str(), 0664), 0);
    const std::string copy = dir_.File("report.docx");
    const Bytes saved = Pattern(4000, 2);
    WriteFileBytes(copy, saved);

    ASSERT_EQ(Encrypt(copy, original, key_), 0) << std::strerror(errno);
    const struct stat st = Lstat(original);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65533u);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    EXPECT_EQ(DecryptedContent(original), saved);
}

TEST_F(FileReplaceTest, WriteBackKeepsExtendedAttributes) {
    const std::string original = dir_.File("report.docx.ferrox");
    EncryptInto(Pattern(1000, 1), original);
    const std::string value = "keep me";
    // The first attribute decides whether the file system supports user attributes at all; once it
    // is accepted, the second one must be accepted too.
    if (setxattr(original.c_str(), "user.flvx.note", value.data(), value.size(), 0) != 0) {
        GTEST_SKIP() << "no user extended attributes here: " << std::strerror(errno);
    }
    // Large beside the 7-byte note, so copying with a small fixed buffer would fail or cut it, yet
    // below the 4096 bytes of the read buffer further down.
    const std::string big(3000, 'x');
    ASSERT_EQ(setxattr(original.c_str(), "user.flvx.big", big.data(), big.size(), 0), 0);
    const std::string copy = dir_.File("report.docx");
    WriteFileBytes(copy, Pattern(4000, 2));

    ASSERT_EQ(Encrypt(copy, original, key_), 0) << std::strerror(errno);
    char buffer[4096];
    const ssize_t got = getxattr(original.c_str(), "user.flvx.note", buffer, sizeof buffer);
    // Checked before the cast: a -1 turned into size_t would ask for a string of enormous length.
    ASSERT_GE(got, 0) << std::strerror(errno);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), value);
    const ssize_t big_got = getxattr(original.c_str(), "user.flvx.big", buffer, sizeof buffer);
    ASSERT_GE(big_got, 0) << std::strerror(errno);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(big_got)), big);
}

// ---- Writing in place through the staging folder ---------------------------------------------------

struct InPlaceCase {
    const char* name;
    // A rename would separate hard links, with the other name keeping the old content; a folder
    // that takes no file has no place for the temporary one.
    enum Obstacle { kHardLink, kFolderTakesNoFile } obstacle;
    bool encrypt;
    enum Staging { kStaging, kNoStaging, kStagingClearedAgain } staging;
    bool cancel;
    int rc;
    int error;  // for a failure; -1: EACCES or EPERM, as the folder answers
};

void PrintTo(const InPlaceCase& c, std::ostream* os) { *os << c.name; }

class InPlaceTest : public FileReplaceTest, public ::testing::WithParamInterface<InPlaceCase> {};

TEST_P(InPlaceTest, WhereARenameCannotServeTheOutputIsCheckedInTheStagingFolderAndWrittenInPlace) {
    const auto& c = GetParam();
    const Bytes old_plain = Pattern(2 * FL_CHUNK_SIZE + 3000, 1);
    const Bytes saved = Pattern(FL_CHUNK_SIZE + 700, 2);  // shorter: the file must be cut
    const std::string source = MakeSource(c.encrypt, saved);
    const std::string out = Folder("out");
    const std::string target = out + (c.encrypt ? "/report.ferrox" : "/report.txt");
    if (c.encrypt) {
        EncryptInto(old_plain, target);
    } else {
        WriteFileBytes(target, old_plain);
    }
    // The second name lies in a folder of its own, so the checks on "out" see only the target's
    // name.
    const std::string other_name = Folder("elsewhere") + "/second-name";
    if (c.obstacle == InPlaceCase::kHardLink) {
        ASSERT_EQ(link(target.c_str(), other_name.c_str()), 0);
    }
    const Bytes before = ReadFileBytes(target);
    // A rename would bring a new inode to the target's path, so an equal number afterwards shows
    // that the file itself was written, or left alone.
    const ino_t inode = Lstat(target).st_ino;
    const std::string staging = Folder("staging");
    if (c.staging != InPlaceCase::kNoStaging) fl_encrypted_file_manager_set_staging_dir(manager_, staging.c_str());
    // Clearing the folder with null must lead to the same refusal as never having set one.
    if (c.staging == InPlaceCase::kStagingClearedAgain) fl_encrypted_file_manager_set_staging_dir(manager_, nullptr);

    // No case expects -2, so a run that did not take place could not pass for one that did.
    int rc = -2, error = 0;
    {
        // The inner block limits the lock to the run itself, and a skip also passes through its
        // destructor. errno is copied inside the block because the unlocking calls may change it.
        std::optional<FolderLock> lock;
        if (c.obstacle == InPlaceCase::kFolderTakesNoFile) {
            lock.emplace(out);
            if (!lock->locked()) GTEST_SKIP() << "cannot make a folder that refuses new files here";
        }
        errno = 0;
        rc = Run(c.encrypt, source, target, 1, c.cancel ? CancelAtFirstCall : nullptr, nullptr);
        error = errno;
    }
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(Lstat(target).st_ino, inode);  // always the same file
    if (c.rc == 0) {
        EXPECT_EQ(OutputContent(c.encrypt, target), saved);
        if (c.obstacle == InPlaceCase::kHardLink) {
            // Both names must show the new content, and the link count of 2 shows that they still
            // are one file.
            EXPECT_EQ(ReadFileBytes(other_name), ReadFileBytes(target));
            EXPECT_EQ(Lstat(other_name).st_nlink, 2u);
        }
        EXPECT_TRUE(fltest::LogCapture::Instance().Contains("EncryptedFileManager", FL_LOG_DEBUG, "in place"));
    } else {
        if (c.error == -1) {
            EXPECT_TRUE(error == EACCES || error == EPERM) << std::strerror(error);
        } else {
            EXPECT_EQ(error, c.error) << std::strerror(error);
        }
        // After a refusal or a cancellation the target holds its old bytes, which requires that
        // writing in place starts only once the staged output is complete.
        EXPECT_EQ(ReadFileBytes(target), before);
    }
    // Applies to success, refusal and cancellation alike: nothing of the output may stay behind in
    // the staging folder.
    EXPECT_TRUE(Names(staging).empty()) << ::testing::PrintToString(Names(staging));
    EXPECT_TRUE(Temporaries(out).empty());
    // No open-file state of the target outlives the operation.
    const struct stat st = Lstat(target);
    // The lookup goes by device and inode, not by path. Writing in place keeps the inode, so a
    // state left over here would be found again by whoever opens the same file next.
    fl_encrypted_file* state = fl_encrypted_file_find({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
    EXPECT_EQ(state, nullptr);
    fl_encrypted_file_release(state);
}

// Without a staging folder the two obstacles fail differently: several hard links give EMLINK,
// while a folder that takes no file passes on its own EACCES or EPERM.
INSTANTIATE_TEST_SUITE_P(
    Cases, InPlaceTest,
    ::testing::Values(
        InPlaceCase{"WriteBackHardLinked", InPlaceCase::kHardLink, true, InPlaceCase::kStaging, false, 0, 0},
        InPlaceCase{"WriteBackHardLinkedWithoutStaging", InPlaceCase::kHardLink, true, InPlaceCase::kNoStaging, false,
                    1, EMLINK},
        InPlaceCase{"WriteBackHardLinkedStagingCleared", InPlaceCase::kHardLink, true,
                    InPlaceCase::kStagingClearedAgain, false, 1, EMLINK},
        InPlaceCase{"WriteBackHardLinkedCancelled", InPlaceCase::kHardLink, true, InPlaceCase::kStaging, true, 1,
                    ECANCELED},
        InPlaceCase{"WriteBackFolderTakesNoFile", InPlaceCase::kFolderTakesNoFile, true, InPlaceCase::kStaging, false,
                    0, 0},
        InPlaceCase{"WriteBackFolderTakesNoFileWithoutStaging", InPlaceCase::kFolderTakesNoFile, true,
                    InPlaceCase::kNoStaging, false, 1, -1},
        InPlaceCase{"DecryptOverOwnHardLinkedPlainFile", InPlaceCase::kHardLink, false, InPlaceCase::kStaging, false,
                    0, 0},
        InPlaceCase{"DecryptOverOwnPlainFileInAFolderTakingNoFile", InPlaceCase::kFolderTakesNoFile, false,
                    InPlaceCase::kStaging, false, 0, 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
