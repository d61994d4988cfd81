// How an output reaches an existing target on Windows: replaced so that it keeps what the old file was,
// written in place through the staging folder where a replace would split its hard links, and left as it
// was when the replace fails.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "../engine_fixture.h"
#include "../folder_listing.h"

namespace {

using fltest::Temporaries;

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

std::wstring Wide(const std::string& path) { return fs::path(path).wstring(); }

// Asking for attributes alone and sharing everything lets this work while others have the file
// open. The function returns a value, so it uses EXPECT and not ASSERT; after a failure it returns
// a zeroed structure.
BY_HANDLE_FILE_INFORMATION Information(const std::string& path) {
    BY_HANDLE_FILE_INFORMATION info = {};
    const HANDLE file = CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    0, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE) << path << ": error " << GetLastError();
    if (file != INVALID_HANDLE_VALUE) {
        EXPECT_TRUE(GetFileInformationByHandle(file, &info));
        CloseHandle(file);
    }
    return info;
}

// Joins the two halves of the file's number: a high part of 1 and a low part of 2 give
// 0x0000000100000002. The same number before and after an operation means that the file was
// written in place and not exchanged for another.
uint64_t FileIndex(const std::string& path) {
    const BY_HANDLE_FILE_INFORMATION info = Information(path);
    return (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

class WindowsFileReplaceTest : public fltest::EngineFixture {
protected:
    // The base fixture is set up first because the key is added through it. Output and staging get
    // separate folders, so that leftovers can be looked for in each.
    void SetUp() override {
        EngineFixture::SetUp();
        key_ = AddDerivedKey("pw", "replace");
        fs::create_directories(dir_.path() / "out");
        fs::create_directories(dir_.path() / "staging");
    }

    std::string Out(const std::string& name) const { return (dir_.path() / "out" / name).string(); }
    std::string Staging() const { return (dir_.path() / "staging").string(); }

    // An encrypted original holding `plain`.
    std::string MakeOriginal(const Bytes& plain, const std::string& name = "report.txt.ferrox") {
        // The plain input is removed once it is encrypted, so the scratch folder keeps just the
        // original.
        const std::string in = dir_.File("original.in");
        fltest::WriteFileBytes(in, plain);
        const std::string original = Out(name);
        EXPECT_EQ(Encrypt(in, original, key_), 0) << std::strerror(errno);
        fs::remove(in);
        return original;
    }

    Bytes Decrypted(const std::string& path) {
        const std::string out = dir_.File("check.out");
        // Clears the way first, so that decryption creates a new file and does not take the route
        // for an existing target that these tests examine. When decryption fails and leaves no
        // file, the result is empty.
        fs::remove(out);
        EXPECT_EQ(Decrypt(path, out), 0) << path << ": " << std::strerror(errno);
        Bytes bytes = fs::exists(out) ? fltest::ReadFileBytes(out) : Bytes{};
        fs::remove(out);
        return bytes;
    }

    // A write-back of `saved` into `original`.
    int WriteBack(const Bytes& saved, const std::string& original) {
        const std::string copy = dir_.File("saved.txt");
        fltest::WriteFileBytes(copy, saved);
        // Encrypt is the last call, so its errno reaches the caller untouched.
        return Encrypt(copy, original, key_);
    }

    fltest::TestKey key_;
};

// The replaced file's attributes stay, and its creation time where the file system keeps one.
TEST_F(WindowsFileReplaceTest, AWriteBackKeepsTheOriginalsAttributesAndCreationTime) {
    const std::string original = MakeOriginal(Pattern(3000, 1));
    const DWORD attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    ASSERT_TRUE(SetFileAttributesW(Wide(original).c_str(), attributes));
    // A fixed time in the past, which a file created during the test cannot have by chance.
    const FILETIME created = {0x12345600, 0x01d80000};
    {
        const HANDLE file = CreateFileW(Wide(original).c_str(), FILE_WRITE_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        SetFileTime(file, &created, nullptr, nullptr);
        CloseHandle(file);
    }
    // What the file system keeps of them (Wine: no creation time, and not every attribute).
    const BY_HANDLE_FILE_INFORMATION before = Information(original);
    // The comparison is made against what was really stored and not against what was asked for.
    // The hidden attribute must have survived, or the test would prove nothing about attributes.
    const DWORD kept_attributes = before.dwFileAttributes & attributes;
    ASSERT_NE(kept_attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
    const bool keeps_creation_time = CompareFileTime(&before.ftCreationTime, &created) == 0;

    // Takes more than two chunks where the original held 3000 bytes, so the write-back changes the
    // size as well as the content.
    const Bytes saved = Pattern(2 * FL_CHUNK_SIZE + 10, 2);
    ASSERT_EQ(WriteBack(saved, original), 0) << std::strerror(errno);
    const BY_HANDLE_FILE_INFORMATION info = Information(original);
    EXPECT_EQ(info.dwFileAttributes & attributes, kept_attributes);
    if (keeps_creation_time) {
        EXPECT_EQ(CompareFileTime(&info.ftCreationTime, &created), 0);
    }
    EXPECT_EQ(Decrypted(original), saved);
    EXPECT_TRUE(Temporaries(Out("")).empty());
    // The log line confirms that the file was replaced and not written in place.
    EXPECT_TRUE(fltest::LogCapture::Instance().Contains("EncryptedFileManager", FL_LOG_DEBUG, "replaced "));
}

// `encrypt` chooses between a write-back and a decryption over a plain file, `staging` whether a
// staging folder is set; `error` is compared only when `rc` is not 0.
struct HardLinkCase {
    const char* name;
    bool encrypt;
    bool staging;
    int rc;
    int error;
};

// Lets a failing test print the case's name in place of the structure's raw bytes.
void PrintTo(const HardLinkCase& c, std::ostream* os) { *os << c.name; }

class WindowsHardLinkTest : public WindowsFileReplaceTest, public ::testing::WithParamInterface<HardLinkCase> {};

// A replace would leave the other name with the old content: the output is checked in the staging
// folder and written into the same file.
TEST_P(WindowsHardLinkTest, AnOriginalWithSeveralLinksIsWrittenInPlace) {
    const auto& c = GetParam();
    const Bytes old_plain = Pattern(2 * FL_CHUNK_SIZE + 3000, 1);
    const Bytes saved = Pattern(FL_CHUNK_SIZE + 700, 2);  // shorter: the file must be cut
    std::string source, target;
    if (c.encrypt) {
        target = MakeOriginal(old_plain);
        source = dir_.File("saved.txt");
        fltest::WriteFileBytes(source, saved);
    } else {
        source = MakeOriginal(saved);
        target = Out("report.txt");
        fltest::WriteFileBytes(target, old_plain);
    }
    // The second name lies in the same scratch folder tree, since a hard link cannot cross
    // volumes.
    const std::string second = dir_.File("second-name");
    ASSERT_TRUE(CreateHardLinkW(Wide(second).c_str(), Wide(target).c_str(), nullptr));
    const Bytes before = fltest::ReadFileBytes(target);
    const uint64_t index = FileIndex(target);
    // Without a staging folder the output cannot be checked before it overwrites the target, and
    // the call is expected to refuse with EMLINK.
    if (c.staging) fl_encrypted_file_manager_set_staging_dir(manager_, Staging().c_str());

    errno = 0;
    const int rc = c.encrypt ? Encrypt(source, target, key_) : Decrypt(source, target);
    // Saved at once, because the checks that follow make calls which may change errno.
    const int error = errno;
    EXPECT_EQ(rc, c.rc);
    // Holds for success and refusal alike: in neither case may another file take over the target's
    // name.
    EXPECT_EQ(FileIndex(target), index);
    if (c.rc == 0) {
        EXPECT_EQ(c.encrypt ? Decrypted(target) : fltest::ReadFileBytes(target), saved);
        // Both names must give the same bytes; after a replace the second one would still show the
        // old content.
        EXPECT_EQ(fltest::ReadFileBytes(second), fltest::ReadFileBytes(target));
        EXPECT_EQ(Information(target).nNumberOfLinks, 2u);
        EXPECT_TRUE(fltest::LogCapture::Instance().Contains("EncryptedFileManager", FL_LOG_DEBUG, "in place"));
    } else {
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(fltest::ReadFileBytes(target), before);
    }
    EXPECT_TRUE(Temporaries(Staging()).empty());
    EXPECT_TRUE(Temporaries(Out("")).empty());
}

// The middle case is the same write-back as the first without a staging folder: it returns 1 and
// leaves the target byte for byte as it was.
INSTANTIATE_TEST_SUITE_P(Cases, WindowsHardLinkTest,
                         ::testing::Values(HardLinkCase{"WriteBack", true, true, 0, 0},
                                           HardLinkCase{"WriteBackWithoutStaging", true, false, 1, EMLINK},
                                           HardLinkCase{"DecryptOverAPlainFile", false, true, 0, 0}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A target that cannot be replaced now (another program has it open without letting it be deleted)
// stays as it was, and no temporary is left.
TEST_F(WindowsFileReplaceTest, AFailedReplaceLeavesTheOriginalAsItWas) {
    const std::string original = MakeOriginal(Pattern(3000, 1));
    const Bytes before = fltest::ReadFileBytes(original);
    // FILE_SHARE_READ alone lets the engine read the original but refuses anyone who wants to
    // write, rename or delete it, so the replace fails with EACCES for as long as this handle is
    // open.
    const HANDLE holder = CreateFileW(Wide(original).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    errno = 0;
    EXPECT_EQ(WriteBack(Pattern(5000, 2), original), 1);
    EXPECT_EQ(errno, EACCES);
    CloseHandle(holder);
    EXPECT_EQ(fltest::ReadFileBytes(original), before);
    EXPECT_TRUE(Temporaries(Out("")).empty());
}

}  // namespace
