// The encrypted body: sector layout and tail block, the integrity hash, and writes and truncation
// through an encrypted handle.
#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "engine_fixture.h"

namespace {

using fltest::EngineFixture;
using fltest::ReadFileBytes;
using fltest::WriteFileBytes;

// Encrypts patterned plaintexts into files with a derived key, then checks the stored bytes, or
// changes the file and looks at what decryption makes of it. Changes come in two ways: bytes
// altered directly on disk, or writes and truncations through an encrypted handle built from the
// file's own header and unwrapped DEK. The tests of writing and truncating keep a plain in-memory
// copy that undergoes the same change and must equal the decrypted result. Whether the key was
// made with the extension decides the file type: a type 5 file carries an integrity hash and is
// refused once altered, while a type 2 file still decrypts.
struct RoundTripCase {
    size_t size;
    int mode;
    bool with_extension;
};

// GoogleTest finds this overload by argument type and uses it when it prints the parameter. The
// suite below gives no name generator, so this text is what tells its numbered cases apart.
void PrintTo(const RoundTripCase& c, std::ostream* os) {
    *os << "P=" << c.size << (c.mode == FL_MODE_XTS ? " XTS" : " CBC") << (c.with_extension ? " type5" : " type2");
}

class BodyRoundTripTest : public EngineFixture, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(BodyRoundTripTest, StoresPlaintextLengthAndDecryptsBack) {
    const auto& c = GetParam();
    const auto key = AddDerivedKey("correct horse", "body", c.with_extension);
    const auto plain = Pattern(c.size);
    const std::string encrypted = MakeEncrypted(plain, key, c.mode);

    const auto stored = ReadFileBytes(encrypted);
    // The body is exactly as long as the plaintext, without padding. What is needed to decrypt a
    // cut-short last sector is held in the header instead.
    ASSERT_EQ(stored.size(), FL_HEADER_SIZE + c.size);
    const uint8_t* header = stored.data();
    EXPECT_EQ(fl_file_header_get_type(header), c.with_extension ? 5u : 2u);
    EXPECT_EQ(fl_file_header_get_mode(header), c.mode);
    // For 1000 bytes and 512-byte sectors, partial is 488, so the padding size must be 24 and the
    // padding offset 512, where the last sector begins. A length of 0 or 512 leaves no partial
    // sector and a padding size of 0.
    const size_t partial = c.size % FL_SECTOR_SIZE;
    if (partial == 0) {
        EXPECT_EQ(fl_le32(header + FL_HDR_PADDING_SIZE), 0u);
    } else {
        EXPECT_EQ(fl_le32(header + FL_HDR_PADDING_SIZE), FL_SECTOR_SIZE - partial);
        EXPECT_EQ(fl_le64(header + FL_HDR_PADDING_OFFSET), c.size - partial);
        // The body's cut-short last sector is the start of the tail block.
        EXPECT_TRUE(std::equal(stored.end() - static_cast<long>(partial), stored.end(), header + FL_HDR_TAIL_BLOCK));
    }
    // Encryption changed every full sector.
    if (c.size >= FL_SECTOR_SIZE) {
        // The size condition also keeps the range valid: a shorter plaintext does not have a whole
        // sector to compare.
        EXPECT_FALSE(std::equal(plain.begin(), plain.begin() + FL_SECTOR_SIZE, stored.begin() + FL_HEADER_SIZE));
    }

    const std::string decrypted = dir_.File("out.bin");
    ASSERT_EQ(Decrypt(encrypted, decrypted), 0) << std::strerror(errno);
    EXPECT_EQ(ReadFileBytes(decrypted), plain);
}

// The sizes cover an empty body, less than one sector, exactly one, a cut-short second one, and
// bodies ending on, just past and well past a chunk boundary.
INSTANTIATE_TEST_SUITE_P(Sizes, BodyRoundTripTest,
                         ::testing::Values(RoundTripCase{0, FL_MODE_XTS, true}, RoundTripCase{1, FL_MODE_XTS, true},
                                           RoundTripCase{512, FL_MODE_XTS, true},
                                           RoundTripCase{1000, FL_MODE_XTS, true},
                                           RoundTripCase{1000, FL_MODE_CBC, true},
                                           RoundTripCase{1000, FL_MODE_XTS, false},
                                           RoundTripCase{FL_CHUNK_SIZE, FL_MODE_XTS, true},
                                           RoundTripCase{FL_CHUNK_SIZE + 1, FL_MODE_CBC, true},
                                           RoundTripCase{2 * FL_CHUNK_SIZE + 700, FL_MODE_XTS, true},
                                           RoundTripCase{2 * FL_CHUNK_SIZE + 700, FL_MODE_CBC, false}));

// One bit flipped somewhere in a stored file.
struct FlipCase {
    const char* name;
    bool with_extension;
    size_t offset;  // in the file
    int expected_errno;  // 0: decrypts anyway
};

void PrintTo(const FlipCase& c, std::ostream* os) { *os << c.name; }

class BitFlipTest : public EngineFixture, public ::testing::WithParamInterface<FlipCase> {};

// The flip is made in the raw file after encryption, so the stored hash value no longer fits. Type
// 5 cases must fail before leaving any output behind; the type 2 case has no hash to fail and must
// give a file of the right length with wrong content.
TEST_P(BitFlipTest, IntegrityHashCatchesChangesOfTypeFiveFiles) {
    const auto& c = GetParam();
    const auto key = AddDerivedKey("pw", "flip", c.with_extension);
    const auto plain = Pattern(1000);
    const std::string encrypted = MakeEncrypted(plain, key);
    auto stored = ReadFileBytes(encrypted);
    stored[c.offset] ^= 0x04;
    WriteFileBytes(encrypted, stored);

    const std::string out = dir_.File("out.bin");
    // Cleared so that the value checked below comes from this decryption and not from an earlier
    // call.
    errno = 0;
    const int rc = Decrypt(encrypted, out);
    if (c.expected_errno == 0) {
        ASSERT_EQ(rc, 0);
        const auto decrypted = ReadFileBytes(out);
        ASSERT_EQ(decrypted.size(), plain.size());
        EXPECT_NE(decrypted, plain);  // the sector concerned became garbage
        return;
    }
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(errno, c.expected_errno);
    EXPECT_TRUE(fltest::LogCapture::Instance().Contains("EncryptedFileHash", FL_LOG_WARNING, "integrity hash is corrupt"));
    EXPECT_FALSE(std::filesystem::exists(out));
}

// With 1000 bytes of plaintext, body offset 600 lies in the cut-short last sector, which starts at
// 512. That sector is stored both in the body and in the header's tail block, and the hash has to
// cover both copies. The KEK name case shows that other header fields are covered too.
INSTANTIATE_TEST_SUITE_P(Places, BitFlipTest,
                         ::testing::Values(FlipCase{"Body", true, FL_HEADER_SIZE + 10, EILSEQ},
                                           FlipCase{"StoredTail", true, FL_HEADER_SIZE + 600, EILSEQ},
                                           FlipCase{"TailBlock", true, FL_HDR_TAIL_BLOCK + 5, EILSEQ},
                                           FlipCase{"KekName", true, FL_HDR_KEK_NAME + 2, EILSEQ},
                                           FlipCase{"TypeTwoBody", false, FL_HEADER_SIZE + 10, 0}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Needs a type 2 file, since in a type 5 file the changed header would already fail the integrity
// hash. The right offset follows from the body length, 1000 - 488 = 512, so the wrong stored one
// costs a warning and the content still comes out intact.
TEST_F(EngineFixture, ChangedPaddingOffsetOnlyWarns) {
    const auto key = AddDerivedKey("pw", "pad", false);
    const auto plain = Pattern(1000);
    const std::string encrypted = MakeEncrypted(plain, key);
    auto stored = ReadFileBytes(encrypted);
    fl_put_le64(stored.data() + FL_HDR_PADDING_OFFSET, 4096);
    WriteFileBytes(encrypted, stored);
    ASSERT_EQ(Decrypt(encrypted, dir_.File("out")), 0);
    EXPECT_EQ(ReadFileBytes(dir_.File("out")), plain);
    EXPECT_TRUE(fltest::LogCapture::Instance().Contains("EncryptedFile", FL_LOG_WARNING,
                                                        "unexpected padding offset in file header. Expected 512, found 4096"));
}

// Opens an existing type-2 file for writing through an encrypted handle, as the file manager would.
class EncryptedHandleTest : public EngineFixture {
protected:
    // Builds the handle in the order its parts depend on each other: the header gives the wrapped
    // DEK and the mode, the KEK unwraps it, and device and inode identify the file for the shared
    // state. The KEK can be released straight after unwrapping. Callers release only the returned
    // handle; header, DEK and the plain handle are not freed separately.
    fl_file_handle* OpenForWriting(const std::string& path, const fltest::TestKey& key) {
        fl_file_handle* plain = fl_file_handle_openat(factory_, path.c_str(), FL_O_RDWR, 0);
        EXPECT_NE(plain, nullptr);
        auto* header = static_cast<uint8_t*>(std::malloc(FL_HEADER_SIZE));
        EXPECT_EQ(fl_file_handle_read(plain, header, FL_HEADER_SIZE, 0), FL_HEADER_SIZE);
        fl_kek* kek = fl_kek_storage_get(storage_, key.id.data(), key.id.size());
        const uint8_t* wrapped = nullptr;
        size_t wrapped_length = 0;
        fl_file_header_get_wrapped_dek(header, &wrapped, &wrapped_length);
        fl_dek* dek = fl_kek_unwrap_dek(kek, fl_file_header_get_mode(header), wrapped, wrapped_length);
        fl_kek_release(kek);
        fl_stat st;
        fl_file_handle_fgetattr(plain, &st);
        // FL_HASH_NONE fits the type 2 files used with this helper, which have no integrity value
        // to check.
        fl_encrypted_file* state = fl_encrypted_file_create(header, dek, {st.st_dev, st.st_ino}, FL_HASH_NONE);
        EXPECT_NE(state, nullptr);
        return fl_encrypted_file_handle_create(fl_encrypted_file_register(state), plain);
    }

    // Decrypts to a fixed name and removes the result again, so that repeated calls, as in the
    // truncation loop, do not meet the output of the one before.
    std::vector<unsigned char> DecryptedContent(const std::string& path) {
        const std::string out = dir_.File("check.out");
        EXPECT_EQ(Decrypt(path, out), 0) << std::strerror(errno);
        auto bytes = ReadFileBytes(out);
        std::filesystem::remove(out);
        return bytes;
    }
};

// Offset and length count plaintext bytes in a 1000-byte file; the header is not included in the
// offset.
struct WriteCase {
    const char* name;
    size_t offset;
    size_t length;
};

void PrintTo(const WriteCase& testCase, std::ostream* out) { *out << testCase.name; }

class EncryptedWriteTest : public EncryptedHandleTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(EncryptedWriteTest, WritesInsideAndPastTheEnd) {
    const auto& c = GetParam();
    const auto key = AddDerivedKey("pw", "write", false);
    auto expected = Pattern(1000);
    const std::string path = MakeEncrypted(expected, key);

    const auto data = Pattern(c.length, 99);
    fl_file_handle* handle = OpenForWriting(path, key);
    ASSERT_EQ(fl_file_handle_write(handle, data.data(), data.size(), static_cast<int64_t>(c.offset)),
              static_cast<int64_t>(c.length));
    // Released before the checks, so that size and content are read from a file this test no
    // longer holds open.
    fl_file_handle_release(handle);

    // Grows the copy first, as std::copy does not extend a vector. Writing 100 bytes at 990 makes
    // it 1090 long, while 10 bytes at 100 leave it at 1000. No case starts beyond 1000, so a write
    // never leaves a gap.
    if (expected.size() < c.offset + c.length) expected.resize(c.offset + c.length);
    std::copy(data.begin(), data.end(), expected.begin() + static_cast<long>(c.offset));
    EXPECT_EQ(std::filesystem::file_size(path), FL_HEADER_SIZE + expected.size());
    EXPECT_EQ(DecryptedContent(path), expected);
}

// The old end at 1000 is inside the second sector, so appending has to complete a sector that was
// stored cut short. Adding 24 bytes reaches 1024 exactly and leaves no partial sector; 500 + 300
// crosses the boundary at 512.
INSTANTIATE_TEST_SUITE_P(Places, EncryptedWriteTest,
                         ::testing::Values(WriteCase{"InsideFirstSector", 100, 10},
                                           // Inside the partial last sector, short of its end.
                                           WriteCase{"InsideLastPartialSector", 600, 10},
                                           WriteCase{"AcrossSectors", 500, 300},
                                           WriteCase{"OverTheEnd", 990, 100},
                                           WriteCase{"AppendToSectorBoundary", 1000, 24},
                                           WriteCase{"AppendManyChunks", 1000, 3 * FL_CHUNK_SIZE + 5}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(EncryptedHandleTest, TruncatesUpAndDown) {
    const auto key = AddDerivedKey("pw", "truncate", false);
    const auto original = Pattern(1000);
    // Each size starts from a fresh 1000-byte file. 5000 grows it, 1000 keeps its length, 700
    // shortens the partial last sector, 512 ends on a sector boundary, 300 cuts into the first
    // sector, and 0 and 1 leave nothing or a single byte.
    for (const int64_t size : {5000, 1000, 700, 512, 300, 0, 1}) {
        const std::string path = MakeEncrypted(original, key, FL_MODE_XTS, "t" + std::to_string(size));
        fl_file_handle* handle = OpenForWriting(path, key);
        ASSERT_EQ(fl_file_handle_truncate(handle, size), 0) << size;
        fl_file_handle_release(handle);
        auto expected = original;
        // When growing, bytes 1000 to 4999 must decrypt to zeros, as the added range of a
        // truncated-up plain file would read.
        expected.resize(static_cast<size_t>(size), 0);
        EXPECT_EQ(DecryptedContent(path), expected) << size;
    }
}

TEST_F(EncryptedHandleTest, ReadsAtAndBeyondTheEndGiveNothing) {
    const auto key = AddDerivedKey("pw", "ends", false);
    const std::string path = MakeEncrypted(Pattern(1000), key);
    fl_file_handle* handle = OpenForWriting(path, key);
    unsigned char buffer[64];
    EXPECT_EQ(fl_file_handle_read(handle, buffer, sizeof buffer, 1000), 0);
    EXPECT_EQ(fl_file_handle_read(handle, buffer, sizeof buffer, 5000), 0);
    // A read that straddles the end is shortened: 64 bytes are asked for at 990, and the 10 that
    // remain are returned.
    EXPECT_EQ(fl_file_handle_read(handle, buffer, sizeof buffer, 990), 10);
    fl_stat st;
    ASSERT_EQ(fl_file_handle_fgetattr(handle, &st), 0);
    // The handle reports the plaintext length, without the header that the file on disk also
    // contains.
    EXPECT_EQ(st.st_size, 1000);
    fl_file_handle_release(handle);
}

TEST_F(EngineFixture, WritingIntoATypeFiveFileBreaksItsIntegrityValue) {
    const auto key = AddDerivedKey("pw", "stale");
    const std::string path = MakeEncrypted(Pattern(1000), key);
    // Same steps as a writer would take, with the hash left as it was stored.
    fl_file_handle* plain = fl_file_handle_openat(factory_, path.c_str(), FL_O_RDWR, 0);
    auto* header = static_cast<uint8_t*>(std::malloc(FL_HEADER_SIZE));
    ASSERT_EQ(fl_file_handle_read(plain, header, FL_HEADER_SIZE, 0), FL_HEADER_SIZE);
    fl_kek* kek = fl_kek_storage_get(storage_, key.id.data(), key.id.size());
    const uint8_t* wrapped = nullptr;
    size_t wrapped_length = 0;
    fl_file_header_get_wrapped_dek(header, &wrapped, &wrapped_length);
    // The mode is fixed here instead of being taken from the header, so the file above has to be
    // an XTS one.
    fl_dek* dek = fl_kek_unwrap_dek(kek, FL_MODE_XTS, wrapped, wrapped_length);
    fl_kek_release(kek);
    fl_stat st;
    fl_file_handle_fgetattr(plain, &st);
    fl_encrypted_file* state = fl_encrypted_file_create(header, dek, {st.st_dev, st.st_ino}, FL_HASH_VERIFY);
    fl_file_handle* handle = fl_encrypted_file_handle_create(fl_encrypted_file_register(state), plain);
    const unsigned char change[10] = {1, 2, 3};
    // The write itself succeeds, even though the state was created with FL_HASH_VERIFY. The
    // mismatch shows only when the whole file is decrypted below, which fails with EILSEQ.
    ASSERT_EQ(fl_file_handle_write(handle, change, sizeof change, 100), 10);
    fl_file_handle_release(handle);

    errno = 0;
    EXPECT_EQ(Decrypt(path, dir_.File("out")), 1);
    EXPECT_EQ(errno, EILSEQ);
}

}  // namespace
