// Whole-file operations: status, passwords and checksums, cancel, in-place decryption, and that a
// failed copy never touches an existing target.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine_fixture.h"

namespace {

using fltest::EngineFixture;
using fltest::ReadFileBytes;
using fltest::WriteFileBytes;

using fltest::PasswordContext;
using fltest::ProvidePassword;

// Most tests here make an encrypted file with MakeEncrypted and a key from AddDerivedKey, change
// one thing (the stored keys, the file's bytes or the target), and then check the return code,
// errno, fl_last_error and the names left in the folder. ForgetKeys empties the key storage
// between making a file and opening it, so the key must come from a password or be missing. The
// cancel tests pass CancelAtCall a pointer to their own int, which it lowers on each progress
// call: a start of 1 cancels on the first call, 2 on the second.
int CancelAtCall(int64_t, int64_t, void* context) {
    auto* countdown = static_cast<int*>(context);
    return --*countdown <= 0 ? 1 : 0;
}

class FileManagerTest : public EngineFixture {
protected:
    // A second engine that knows no key: what another start of the program sees.
    void ForgetKeys() { fl_kek_storage_clear(storage_); }
};

TEST_F(FileManagerTest, StatusReportsKeyAndCipher) {
    const auto key = AddDerivedKey("pw", "status");
    const std::string path = MakeEncrypted(Pattern(100), key);
    fl_file_status_info info;
    ASSERT_EQ(fl_encrypted_file_manager_status(manager_, path.c_str(), &info), 1);
    // The ID and name are byte arrays with a length, not C strings. An ID may hold zero bytes, as
    // the one in OldHeadersWithHexKekIdsOpen does, so a string comparison would stop early.
    EXPECT_EQ(std::vector<uint8_t>(info.kek_id, info.kek_id + info.kek_id_length), key.id);
    EXPECT_EQ(std::vector<uint8_t>(info.kek_name, info.kek_name + info.kek_name_length), key.name);
    EXPECT_EQ(info.cipher, FL_CIPHER_AES);
    EXPECT_EQ(info.mode, FL_MODE_XTS);
    EXPECT_EQ(info.cipher_supported, 1);
    EXPECT_EQ(info.kek_known, 1);
    EXPECT_EQ(info.password_derived, 1);
    // kek_known depends on the storage and not on the file: the same file still gives status 1,
    // but its key is now unknown.
    ForgetKeys();
    ASSERT_EQ(fl_encrypted_file_manager_status(manager_, path.c_str(), &info), 1);
    EXPECT_EQ(info.kek_known, 0);
}

TEST_F(FileManagerTest, PlainAndShortFilesAreNotEncrypted) {
    const auto key = AddDerivedKey("pw", "plain");
    const std::string encrypted = MakeEncrypted(Pattern(0), key);  // exactly 4096 bytes
    auto header = ReadFileBytes(encrypted);
    const std::string short_file = dir_.File("short");
    // Dropping the last byte leaves 4095 bytes of an otherwise valid header, so only the length
    // can make the status 0.
    WriteFileBytes(short_file, std::vector<unsigned char>(header.begin(), header.end() - 1));
    const std::string plain = dir_.File("notes.txt");
    WriteFileBytes(plain, Pattern(5000));

    // With a null info the return value alone is the answer: 1 for encrypted, 0 for not encrypted,
    // -1 for a missing file.
    EXPECT_EQ(fl_encrypted_file_manager_status(manager_, encrypted.c_str(), nullptr), 1);
    EXPECT_EQ(fl_encrypted_file_manager_status(manager_, short_file.c_str(), nullptr), 0);
    EXPECT_EQ(fl_encrypted_file_manager_status(manager_, plain.c_str(), nullptr), 0);
    EXPECT_EQ(fl_encrypted_file_manager_status(manager_, dir_.File("missing").c_str(), nullptr), -1);

    // Decrypting a plain file succeeds and does nothing.
    EXPECT_EQ(Decrypt(plain, dir_.File("out")), 0);
    // A return value of 0 from Decrypt therefore does not prove that an output file exists.
    EXPECT_FALSE(std::filesystem::exists(dir_.File("out")));
    EXPECT_TRUE(fltest::LogCapture::Instance().Contains("EncryptedFileManager", FL_LOG_DEBUG, "is not encrypted"));
}

// One password attempt and its outcome. expected_errno is compared only when rc is not 0;
// key_stored says whether the storage must hold the key afterwards.
struct PasswordCase {
    const char* name;
    const char* password;
    int rc;
    int expected_errno;
    bool key_stored;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PasswordCase; without it a failing case is printed as raw bytes.
void PrintTo(const PasswordCase& c, std::ostream* os) { *os << c.name; }

class PasswordTest : public FileManagerTest, public ::testing::WithParamInterface<PasswordCase> {};

TEST_P(PasswordTest, DerivesTheKeyFromThePasswordOnlyWhenItFits) {
    const auto& c = GetParam();
    const auto key = AddDerivedKey("right password", "pw");
    const auto plain = Pattern(3000);
    const std::string path = MakeEncrypted(plain, key);
    ForgetKeys();

    // The provider receives this object's address, so it has to outlive the Decrypt call. Its call
    // count must end at 1: a wrong password is not asked for again.
    PasswordContext context{c.password};
    fl_encrypted_file_manager_set_password_provider(manager_, ProvidePassword, &context);
    // Cleared so that a value left by an earlier call cannot satisfy the errno check below.
    errno = 0;
    const std::string out = dir_.File("out");
    EXPECT_EQ(Decrypt(path, out), c.rc);
    EXPECT_EQ(context.calls, 1);
    if (c.rc == 0) {
        EXPECT_EQ(ReadFileBytes(out), plain);
    } else {
        EXPECT_EQ(errno, c.expected_errno);
        EXPECT_EQ(*fl_last_error(), FL_ERROR_KEK_NOT_DERIVED);
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    // After a right password the derived key stays in the storage; after a wrong or empty one
    // nothing is added under this ID.
    EXPECT_EQ(fl_kek_storage_contains(storage_, key.id.data(), key.id.size()) != 0, c.key_stored);
}

INSTANTIATE_TEST_SUITE_P(Passwords, PasswordTest,
                         ::testing::Values(PasswordCase{"Right", "right password", 0, 0, true},
                                           PasswordCase{"Wrong", "wrong password", 1, FL_ENOKEK, false},
                                           PasswordCase{"Empty", "", 1, FL_ENOKEK, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Both failures give return code 1 and errno FL_ENOKEK; only fl_last_error tells a key that is not
// found from one that does not fit.
TEST_F(FileManagerTest, MissingKeyWithoutProviderAndWrongStoredKey) {
    const auto key = AddDerivedKey("pw", "missing");
    const std::string path = MakeEncrypted(Pattern(10), key);
    ForgetKeys();
    errno = 0;
    EXPECT_EQ(Decrypt(path, dir_.File("out")), 1);
    EXPECT_EQ(errno, FL_ENOKEK);
    EXPECT_EQ(*fl_last_error(), FL_ERROR_KEK_NOT_FOUND);

    // A stored key under the right ID but with other bytes: the checksum tells.
    std::vector<uint8_t> other(32, 0x5A);
    ASSERT_EQ(fl_kek_storage_add_checked(storage_, key.id.data(), key.id.size(), key.name.data(), key.name.size(),
                                         FL_QUALITIES_AES256, nullptr, other.data(), other.size()),
              0);
    // errno still holds FL_ENOKEK from the first attempt, so without this reset the second check
    // would prove nothing.
    errno = 0;
    EXPECT_EQ(Decrypt(path, dir_.File("out")), 1);
    EXPECT_EQ(errno, FL_ENOKEK);
    EXPECT_EQ(*fl_last_error(), FL_ERROR_KEK_CHECKSUM);
    EXPECT_TRUE(fltest::LogCapture::Instance().Contains("EncryptedFileManager", FL_LOG_ERROR, "invalid checksum"));
    EXPECT_FALSE(std::filesystem::exists(dir_.File("out")));
}

TEST_F(FileManagerTest, OldHeadersWithHexKekIdsOpen) {
    // The key's ID in its braced form; the file carries it the old way, as 0x and 32 digits.
    const auto key = AddDerivedKey("pw", "legacy", false);
    const std::string guid = "{33221100-5544-7766-8899-AABBCCDDEEFF}";
    std::vector<uint8_t> guid_id;
    // Each character is followed by a zero byte, which is UTF-16 little-endian for ASCII: '{'
    // becomes 7B 00, and the 38 characters become 76 bytes.
    for (char ch : guid) guid_id.insert(guid_id.end(), {static_cast<uint8_t>(ch), 0});
    ASSERT_EQ(fl_kek_storage_add_checked(storage_, guid_id.data(), guid_id.size(), key.name.data(), key.name.size(),
                                         FL_QUALITIES_AES256, nullptr, key.key.data(), key.key.size()),
              0);
    const auto plain = Pattern(2000);
    fltest::TestKey legacy_key = key;
    legacy_key.id = guid_id;
    const std::string path = MakeEncrypted(plain, legacy_key);
    auto stored = ReadFileBytes(path);
    // The file is made in the current form and only its header is patched, so the body and the key
    // stay those that MakeEncrypted used.
    fl_put_le32(stored.data() + FL_HDR_VERSION, 600);
    fl_put_le32(stored.data() + FL_HDR_HEADER_TYPE, 1);
    // The digits are the GUID's bytes in memory order. The braced form reverses the first three
    // groups, 00112233 to 33221100, 4455 to 5544 and 6677 to 7766, and keeps the rest in order.
    const std::string hex_id = "0x00112233445566778899AABBCCDDEEFF";
    // The new ID takes 68 bytes and the old one 76, so without clearing the field the last 8 bytes
    // of the old ID would remain. The zeros also serve as the high bytes that the next loop skips.
    std::fill(stored.begin() + FL_HDR_KEK_ID, stored.begin() + FL_HDR_KEK_ID + 256, 0);
    for (size_t i = 0; i < hex_id.size(); ++i) stored[FL_HDR_KEK_ID + 2 * i] = static_cast<uint8_t>(hex_id[i]);
    WriteFileBytes(path, stored);

    fl_file_status_info info;
    ASSERT_EQ(fl_encrypted_file_manager_status(manager_, path.c_str(), &info), 1);
    // Status reports the converted, braced ID and not the text in the header; that form is also
    // the one found in the storage.
    EXPECT_EQ(std::vector<uint8_t>(info.kek_id, info.kek_id + info.kek_id_length), guid_id);
    EXPECT_EQ(info.kek_known, 1);
    ASSERT_EQ(Decrypt(path, dir_.File("out")), 0) << std::strerror(errno);
    EXPECT_EQ(ReadFileBytes(dir_.File("out")), plain);
}

TEST_F(FileManagerTest, DecryptingOntoTheSourceLeavesPlaintextUnderItsName) {
    const auto key = AddDerivedKey("pw", "inplace");
    const auto plain = Pattern(140000);
    const std::string path = MakeEncrypted(plain, key);
    ASSERT_EQ(Decrypt(path, path), 0) << std::strerror(errno);
    EXPECT_EQ(ReadFileBytes(path), plain);
    // The source's name is the only one left, so the temporary file is gone.
    EXPECT_EQ(FolderNames(), std::vector<std::string>{"doc.ferrox"});
    // The separator is a wchar_t on Windows, hence the cast before it joins a narrow string.
    const std::string separator(1, static_cast<char>(std::filesystem::path::preferred_separator));
    // The temporary file must lie in the target's own folder: a rename there stays within one file
    // system and needs no second copy.
    EXPECT_TRUE(fltest::LogCapture::Instance().Contains(
        "EncryptedFileManager", FL_LOG_DEBUG, "renamed temporary file " + dir_.path().string() + separator + ".flvx-"));
}

TEST_F(FileManagerTest, CancelInTheFirstProgressCallLeavesNoOutput) {
    const auto key = AddDerivedKey("pw", "cancel");
    const std::string path = MakeEncrypted(Pattern(3 * FL_CHUNK_SIZE), key);
    int countdown = 1;
    errno = 0;
    EXPECT_EQ(Decrypt(path, dir_.File("out"), CancelAtCall, &countdown), 1);
    EXPECT_EQ(errno, ECANCELED);
    // Neither the output nor a temporary file may remain, only the encrypted source.
    EXPECT_EQ(FolderNames(), std::vector<std::string>{"doc.ferrox"});
}

// Writing a saved plain copy back into its encrypted original: the original must survive any failure.
struct WriteBackFailure {
    const char* name;
    int cancel_at_call;           // 0: no cancel
    bool damage_source;           // the re-encrypted source is an encrypted file whose body is corrupt
};

void PrintTo(const WriteBackFailure& c, std::ostream* os) { *os << c.name; }

class WriteBackFailureTest : public FileManagerTest, public ::testing::WithParamInterface<WriteBackFailure> {};

TEST_P(WriteBackFailureTest, ExistingTargetStaysAsItWas) {
    const auto& c = GetParam();
    const auto key = AddDerivedKey("pw", "writeback");
    const std::string original = MakeEncrypted(Pattern(1000), key, FL_MODE_XTS, "report.docx.ferrox");
    const auto before = ReadFileBytes(original);

    std::string source = dir_.File("report.docx");
    if (c.damage_source) {
        source = MakeEncrypted(Pattern(3 * FL_CHUNK_SIZE, 3), key, FL_MODE_XTS, "damaged.ferrox");
        auto bytes = ReadFileBytes(source);
        bytes[bytes.size() - 3] ^= 1;  // noticed only at the end, after most data was written
        WriteFileBytes(source, bytes);
    } else {
        WriteFileBytes(source, Pattern(3 * FL_CHUNK_SIZE, 5));
    }
    // Taken after the source is written, so that any difference later comes from Encrypt alone.
    const auto names_before = FolderNames();
    int countdown = c.cancel_at_call;
    // The callback must be null when cancel_at_call is 0: CancelAtCall would lower 0 to -1 and
    // cancel on its first call. In CancelMidway the count goes from 2 to 1, which continues, and
    // then to 0, which cancels.
    EXPECT_EQ(Encrypt(source, original, key, FL_MODE_XTS, c.cancel_at_call ? CancelAtCall : nullptr, &countdown), 1);
    EXPECT_EQ(ReadFileBytes(original), before);
    EXPECT_EQ(FolderNames(), names_before);  // no temporary file left
}

INSTANTIATE_TEST_SUITE_P(Failures, WriteBackFailureTest,
                         ::testing::Values(WriteBackFailure{"CancelFirstChunk", 1, false},
                                           WriteBackFailure{"CancelMidway", 2, false},
                                           WriteBackFailure{"CorruptSourceAtTheEnd", 0, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(FileManagerTest, WriteBackReplacesTheOriginalAndKeepsItsAccessRights) {
    const auto key = AddDerivedKey("pw", "replace");
    const std::string original = MakeEncrypted(Pattern(1000), key, FL_MODE_XTS, "report.docx.ferrox");
#ifndef _WIN32  // Windows keeps no such permission bits: a new file takes its folder's access rights
    // The original gets 0640 and the copy 0600, so the final check can tell whose rights the
    // replaced file carries.
    std::filesystem::permissions(original, std::filesystem::perms(0640));
#endif
    const std::string copy = dir_.File("report.docx");
    const auto saved = Pattern(5000, 11);
    WriteFileBytes(copy, saved);
#ifndef _WIN32
    std::filesystem::permissions(copy, std::filesystem::perms(0600));
#endif

    ASSERT_EQ(Encrypt(copy, original, key), 0) << std::strerror(errno);
#ifndef _WIN32
    EXPECT_EQ(std::filesystem::status(original).permissions(), std::filesystem::perms(0640));
#endif
    ASSERT_EQ(Decrypt(original, dir_.File("check")), 0);
    EXPECT_EQ(ReadFileBytes(dir_.File("check")), saved);
}

TEST_F(FileManagerTest, ReEncryptingAnEncryptedFileUsesItsOwnKeyFirst) {
    const auto first = AddDerivedKey("one", "first");
    const auto second = AddDerivedKey("two", "second");
    const auto plain = Pattern(7000);
    const std::string path = MakeEncrypted(plain, first);
    const std::string out = dir_.File("re.ferrox");
    ASSERT_EQ(Encrypt(path, out, second), 0) << std::strerror(errno);
    fl_file_status_info info;
    ASSERT_EQ(fl_encrypted_file_manager_status(manager_, out.c_str(), &info), 1);
    EXPECT_EQ(std::vector<uint8_t>(info.kek_id, info.kek_id + info.kek_id_length), second.id);
    // If the source's encrypted bytes had been encrypted again as they are, this would return
    // those bytes and not the plain text.
    ASSERT_EQ(Decrypt(out, dir_.File("plain")), 0);
    EXPECT_EQ(ReadFileBytes(dir_.File("plain")), plain);
}

// Files past 2 GiB: sizes, offsets and the hashed byte count are 64-bit. One sparse file, run once.
TEST_F(FileManagerTest, FileLargerThanTwoGibibytesRoundTrips) {
    const auto key = AddDerivedKey("pw", "large");
    const std::string plain = dir_.File("large.img");
    // This is 2147484648, just above the largest signed 32-bit value, 2147483647; cut to 32 bits
    // it would turn negative.
    const int64_t size = (int64_t{1} << 31) + 1000;
    {
        std::filesystem::path p(plain);
        WriteFileBytes(plain, {'s', 't', 'a', 'r', 't'});
        // Growing the file fills it with zeros, which need no disk space where the file system
        // supports sparse files. The inner block closes the stream before Encrypt reads the file.
        std::filesystem::resize_file(p, static_cast<uintmax_t>(size));
        // A stream's offsets are 64-bit on every system (a long is not: 32 bits on Windows).
        std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
        // Starting 3 bytes before the end puts "end" in the last bytes and leaves the size as it
        // is.
        ASSERT_TRUE(f.seekp(static_cast<std::streamoff>(size - 3)));
        ASSERT_TRUE(f.write("end", 3));
    }
    const std::string encrypted = dir_.File("large.img.ferrox");
    ASSERT_EQ(Encrypt(plain, encrypted, key), 0) << std::strerror(errno);
    // Removed so that Decrypt has to create the file anew; the marks read below cannot be those
    // written above.
    std::filesystem::remove(plain);
    EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(encrypted)), FL_HEADER_SIZE + size);
    ASSERT_EQ(Decrypt(encrypted, plain), 0) << std::strerror(errno);
    std::filesystem::remove(encrypted);
    EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(plain)), size);
    std::ifstream f(plain, std::ios::binary);
    // Each array has one zeroed byte more than is read, which ends the string for the comparisons
    // below.
    char head[6] = {}, tail[4] = {};
    ASSERT_TRUE(f.read(head, 5));
    ASSERT_TRUE(f.seekg(static_cast<std::streamoff>(size - 3)));
    ASSERT_TRUE(f.read(tail, 3));
    EXPECT_STREQ(head, "start");
    EXPECT_STREQ(tail, "end");
}

}  // namespace
