// The encrypted file header: the bytes written for a program key, validation of headers read from
// disk (including headers whose own length fields point outside the 4096 bytes), the writer's
// refusals, the older KEK ID form, and the extension round trip.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fl/fl_crypto.h>
#include <fl/fl_file_header.h>
#include <fl/fl_keys.h>

#include "../../encryption-base/src/crypto_tables.h"
#include "test_support.h"

namespace {

using fltest::LogCapture;
using Bytes = std::vector<uint8_t>;

// Log lines are captured process-wide, so the tests compare this module name to pick out the lines
// of the header code.
constexpr const char* kModule = "EncryptedFileHeader";

// The deleter uses free(), so a header from fl_file_header_create must not be handed to delete or
// delete[]. unique_ptr skips the deleter for null, which lets a failed create be held in a
// HeaderPtr too.
struct FreeHeader {
    void operator()(uint8_t* header) const { std::free(header); }
};
using HeaderPtr = std::unique_ptr<uint8_t, FreeHeader>;

// Extensions have their own destroy call, so they need a deleter different from the header's. Both
// the extensions a test creates and those a getter hands out end up in this type.
struct DestroyExtension {
    void operator()(fl_kek_extension* extension) const { fl_kek_extension_destroy(extension); }
};
using ExtensionPtr = std::unique_ptr<fl_kek_extension, DestroyExtension>;

// Widens each character to one little-endian UTF-16 unit by adding a zero byte: "A1" becomes 41 00
// 31 00. This holds for ASCII only. No terminator is appended, so the result compares directly
// with the lengths the getters return.
Bytes Utf16(const std::string& ascii) {
    Bytes units;
    for (char c : ascii) {
        units.push_back(static_cast<uint8_t>(c));
        units.push_back(0);
    }
    return units;
}

// Fills a buffer with a repeatable sequence, reduced modulo 256. Seed 0x31 gives 0x31, 0x3E, 0x4B
// and so on. Different seeds keep checksum, wrapped DEK and salt distinguishable, so a field
// copied to the wrong place shows up.
Bytes Pattern(size_t size, uint8_t seed) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13);
    return bytes;
}

// Names each case of a table after its `name`, in test names and in failure messages.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& test) {
    // GoogleTest accepts only letters, digits and underscores here and needs unique names within a
    // suite, so a new table row has to follow both rules.
    return test.param.name;
}

// The constraint limits this printer to types with a `name` member. The non-template PrintTo
// overloads further down are preferred for their own types, since overload resolution favours a
// non-template on an equal match.
template <typename Case>
    requires requires(const Case& test) { test.name; }
void PrintTo(const Case& test, std::ostream* out) {
    *out << test.name;
}

// Copies the bytes so that vectors can be compared and printed. Nothing checks the bounds: offset
// + size has to stay within the header.
Bytes Range(const uint8_t* header, size_t offset, size_t size) { return Bytes(header + offset, header + offset + size); }

// What a key created by this program puts into the header of a file: a 64-byte XTS DEK wrapped to 72
// bytes, the braced-GUID ID, the derived name, and Argon2id with a 16-byte salt.
struct ProgramKey {
    Bytes id = Utf16("{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
    Bytes name = Utf16("Derived_Report@2024-05-06T07:08:09Z");
    Bytes checksum = Pattern(8, 0x31);
    Bytes wrapped = Pattern(72, 0x52);
    Bytes salt = Pattern(FL_ARGON2_SALT_SIZE, 0x73);
    // Built from `salt`, so it must stay declared after it: members are initialized in declaration
    // order. A test that replaces `salt` later has to create the extension again, because the
    // existing one still states a 16-byte salt.
    ExtensionPtr extension{fl_kek_extension_create(32, FL_ARGON2ID, FL_ARGON2_VERSION, FL_ARGON2_MEMORY_KIB,
                                                   FL_ARGON2_PASSES, FL_ARGON2_LANES, salt.data(), salt.size())};

    // The returned struct only borrows: its pointers lead into this key's vectors and its
    // extension. The key must outlive it, and a vector replaced after the call leaves a stale
    // pointer and length behind. Change the key first and then call Info(), or set the affected
    // pointers again.
    fl_dek_info Info() const {
        fl_dek_info info{};
        info.wrapped_dek = wrapped.data();
        info.wrapped_dek_length = wrapped.size();
        info.key_length = 64;
        info.kek_id = id.data();
        info.kek_id_length = id.size();
        info.kek_name = name.data();
        info.kek_name_length = name.size();
        info.kek_checksum = checksum.data();
        info.kek_checksum_length = checksum.size();
        info.cipher = FL_HDR_ENGINE_CIPHER_AES;
        info.mode = FL_MODE_XTS;
        info.extension = extension.get();
        return info;
    }
};

class FileHeaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        fltest::InstallLogCapture();
        // The capture is a singleton that outlives a single test, so lines logged by an earlier
        // test would otherwise be counted here.
        LogCapture::Instance().Clear();
    }

    // A created and filled header of type 5, as the file manager writes it before the body.
    HeaderPtr FilledHeader(const ProgramKey& key) {
        HeaderPtr header(fl_file_header_create(FL_HEADER_TYPE_DERIVED_KEK));
        EXPECT_NE(header, nullptr);
        // The ASSERT macros return without a value and cannot be used in a function that returns a
        // pointer. The failure is recorded by EXPECT and null is passed on, which is why callers
        // check the result with ASSERT_NE.
        if (header == nullptr) return header;
        const fl_dek_info info = key.Info();
        EXPECT_EQ(fl_file_header_set_dek_info(header.get(), &info), 0);
        return header;
    }

    // The same header once the integrity hash is written, as it is read back from a finished file.
    HeaderPtr FinishedHeader(const ProgramKey& key) {
        HeaderPtr header = FilledHeader(key);
        // Only the tag is written, no hash. Validation of a version 700, type 5 header asks for
        // this tag, so a header straight from FilledHeader would be refused.
        if (header != nullptr) fl_put_le32(header.get() + FL_HDR_HASH_BLOCK, FL_HDR_TAG_HASH);
        return header;
    }

    // Returns the texts in the order they were logged and drops lines from other modules, so
    // comparing with a one-element vector proves both the message and that it came only once.
    static std::vector<std::string> HeaderLogLines() {
        std::vector<std::string> texts;
        for (const auto& line : LogCapture::Instance().Lines()) {
            if (line.module == kModule) texts.push_back(line.text);
        }
        return texts;
    }
};

// ---- The header of a program key ----

struct FieldCase {
    const char* field;
    size_t offset;
    size_t size;  // 1, 2 or 4
    uint32_t expected;
};

// Reads the field at its own width, little-endian for 2 and 4 bytes. Reading a 2-byte field as 4
// would pull its neighbour into the value. Any size other than 1 or 2 is read as 4 bytes.
uint32_t ReadField(const uint8_t* header, const FieldCase& field) {
    switch (field.size) {
        case 1:
            return header[field.offset];
        case 2:
            return fl_le16(header + field.offset);
        default:
            return fl_le32(header + field.offset);
    }
}

// Several values follow from ProgramKey. The DEK info length 96 is 24 fixed bytes plus the 72-byte
// wrapped DEK, and 512 key bits are the 64-byte key. The Argon2 entry has a 20-byte head and a
// 16-byte salt, so it is 36 bytes long, and its container states 44, which is 8 more. The entry's
// literal offsets count from 0x358: the salt length sits 18 bytes in, at 0x36A, and the salt 20
// bytes in, at 0x36C.
const std::vector<FieldCase> kProgramKeyFields = {
    {"eof_mark", FL_HDR_EOF_MARK, 1, 0x1A},
    {"const_a", FL_HDR_CONST_A, 4, 16},
    {"const_b", FL_HDR_CONST_B, 4, 32},
    {"version", FL_HDR_VERSION, 4, 700},
    {"header_type", FL_HDR_HEADER_TYPE, 4, 5},
    {"mode", FL_HDR_MODE, 4, 6},
    {"const_c", FL_HDR_CONST_C, 4, 16},
    {"const_d", FL_HDR_CONST_D, 4, 32},
    {"const_e", FL_HDR_CONST_E, 4, 688},
    {"dek_info_set", FL_HDR_DEK_INFO_SET, 2, 1},
    {"extension_offset", FL_HDR_EXTENSION_OFFSET, 2, 0x358},
    {"dek_info_length", FL_HDR_DEK_INFO_LENGTH, 4, 96},
    {"dek_info_magic", FL_HDR_DEK_INFO_MAGIC, 4, 0x77FF22CD},
    {"dek_info_const", FL_HDR_DEK_INFO_CONST, 4, 1},
    {"cipher_id", FL_HDR_CIPHER_ID, 4, 0x2000C},
    {"key_bits", FL_HDR_KEY_BITS, 4, 512},
    {"block_bits", FL_HDR_BLOCK_BITS, 4, 128},
    {"ext_container_tag", FL_HDR_EXT_CONTAINER_TAG, 4, 0x41534B58},
    {"ext_container_length", FL_HDR_EXT_CONTAINER_LENGTH, 4, 44},
    {"argo_tag", 0x358, 4, 0x4F475241},
    {"argo_length", 0x35C, 2, 36},
    {"key_length", 0x35E, 2, 32},
    {"argon2_variant", 0x360, 1, 2},
    {"argon2_version", 0x361, 1, 19},
    {"memory_kib", 0x362, 4, 262144},
    {"passes", 0x366, 2, 5},
    {"lanes", 0x368, 2, 1},
    {"salt_length", 0x36A, 2, 16},
    {"padding_const", FL_HDR_PADDING_CONST, 4, 64},
    {"padding_size", FL_HDR_PADDING_SIZE, 4, 0},
    {"hash_tag (written with the hash)", FL_HDR_HASH_BLOCK, 4, 0},
};

// Uses a filled header without the hash tag, so the table can expect zero there. Fields are
// compared with EXPECT, so one run reports each wrong field rather than stopping at the first.
TEST_F(FileHeaderTest, ProgramKeyHeaderHasEveryField) {
    const ProgramKey key;
    HeaderPtr header = FilledHeader(key);
    ASSERT_NE(header, nullptr);
    const uint8_t* h = header.get();
    for (const auto& field : kProgramKeyFields) {
        EXPECT_EQ(ReadField(h, field), field.expected) << field.field;
    }
    const std::string magic = "tarvex(R) Ferrolock encrypted file\r\n";
    EXPECT_EQ(Range(h, FL_HDR_MAGIC, magic.size()), Bytes(magic.begin(), magic.end()));
    EXPECT_EQ(Range(h, FL_HDR_KEK_ID, key.id.size()), key.id);
    EXPECT_EQ(Range(h, FL_HDR_KEK_NAME, key.name.size()), key.name);
    EXPECT_EQ(Range(h, FL_HDR_KEK_CHECKSUM, 8), key.checksum);
    EXPECT_EQ(Range(h, FL_HDR_WRAPPED_DEK, 72), key.wrapped);
    EXPECT_EQ(Range(h, 0x36C, 16), key.salt);
    // The IV is random, so no exact value can be expected. All zeros would mean it was never
    // filled, as a random result of that kind is too unlikely to matter.
    EXPECT_NE(Range(h, FL_HDR_IV, FL_HDR_IV_SIZE), Bytes(FL_HDR_IV_SIZE, 0)) << "IV not filled";

    // Every byte that no field claims stays zero.
    struct Claimed {
        size_t offset, size;
    };
    // Neighbouring fields are claimed as one range: 37 bytes are the 36 characters of the magic
    // and the end-of-file mark, 24 are six 4-byte fields, and 26 are the 2-byte extension offset
    // with six 4-byte fields. The padding size and the hash tag are left out on purpose, since
    // both must still be zero. A new header field needs an entry here.
    const std::vector<Claimed> claimed = {
        {FL_HDR_MAGIC, 37},           {FL_HDR_CONST_A, 24},           {FL_HDR_CONST_D, 8},
        {FL_HDR_IV, FL_HDR_IV_SIZE},  {FL_HDR_DEK_INFO_SET, 2},       {FL_HDR_KEK_ID, key.id.size()},
        {FL_HDR_EXTENSION_OFFSET, 26}, {FL_HDR_WRAPPED_DEK, 72},      {FL_HDR_KEK_CHECKSUM, 8},
        {FL_HDR_KEK_NAME, key.name.size()}, {FL_HDR_EXT_CONTAINER_TAG, 8}, {FL_HDR_ARGO_ENTRY, 36},
        {FL_HDR_PADDING_CONST, 4},
    };
    // Works on a copy: the claimed ranges are blanked, so whatever is still non-zero was written
    // outside the known fields. ASSERT stops at the first stray byte, where a longer stray run
    // would otherwise give a failure for each byte.
    Bytes unclaimed(h, h + FL_HEADER_SIZE);
    for (const auto& range : claimed) std::memset(unclaimed.data() + range.offset, 0, range.size);
    for (size_t offset = 0; offset < FL_HEADER_SIZE; ++offset) {
        ASSERT_EQ(unclaimed[offset], 0) << "stray byte at 0x" << std::hex << offset;
    }
    EXPECT_TRUE(HeaderLogLines().empty());
}

// Reads back through the getters what the previous test checked as raw bytes, so writer and reader
// are held to the same layout. The literal offsets for IV, hash block and padding block pin the
// layout independently of the header constants.
TEST_F(FileHeaderTest, GettersReadTheProgramKeyHeader) {
    const ProgramKey key;
    HeaderPtr header = FinishedHeader(key);
    ASSERT_NE(header, nullptr);
    uint8_t* h = header.get();
    ASSERT_EQ(fl_file_header_is_valid(h), 1);

    const uint8_t* bytes = nullptr;
    size_t length = 0;
    ASSERT_EQ(fl_file_header_get_kek_id(h, &bytes, &length), 0);
    EXPECT_EQ(Bytes(bytes, bytes + length), key.id);
    ASSERT_EQ(fl_file_header_get_kek_name(h, &bytes, &length), 0);
    EXPECT_EQ(Bytes(bytes, bytes + length), key.name);
    ASSERT_EQ(fl_file_header_get_checksum(h, &bytes, &length), 0);
    EXPECT_EQ(Bytes(bytes, bytes + length), key.checksum);
    ASSERT_EQ(fl_file_header_get_wrapped_dek(h, &bytes, &length), 0);
    EXPECT_EQ(Bytes(bytes, bytes + length), key.wrapped);
    EXPECT_EQ(fl_file_header_get_cipher(h), FL_HDR_ENGINE_CIPHER_AES);
    EXPECT_EQ(fl_file_header_get_mode(h), FL_MODE_XTS);
    EXPECT_EQ(fl_file_header_get_type(h), 5u);
    EXPECT_EQ(fl_file_header_get_version(h), 700u);
    EXPECT_EQ(fl_file_header_get_iv(h), h + 0xA8);
    EXPECT_EQ(fl_file_header_get_hash_block(h), h + 0xDA4);
    EXPECT_EQ(fl_file_header_get_padding_block(h), h + 0xDE8);

    ASSERT_EQ(fl_file_header_has_extension(h), 1);
    fl_kek_extension* raw = nullptr;
    ASSERT_EQ(fl_file_header_get_extension(h, &raw), 0);
    // The getter hands over an extension that the caller must destroy. It is put into the owner
    // before the first assertion on it, so a failing ASSERT does not leak it.
    const ExtensionPtr extension(raw);
    ASSERT_NE(extension, nullptr);
    EXPECT_EQ(extension->type, static_cast<uint32_t>(FL_KEK_EXTENSION_ARGON2));
    EXPECT_EQ(extension->key_length, 32);
    EXPECT_EQ(extension->argon2_variant, FL_ARGON2ID);
    EXPECT_EQ(extension->argon2_version, FL_ARGON2_VERSION);
    EXPECT_EQ(extension->memory_kib, 262144u);
    EXPECT_EQ(extension->passes, 5);
    EXPECT_EQ(extension->lanes, 1);
    EXPECT_EQ(Bytes(extension->salt, extension->salt + extension->salt_length), key.salt);
}

TEST_F(FileHeaderTest, HeaderWithoutExtensionGivesNone) {
    ProgramKey key;
    key.extension.reset();
    HeaderPtr header(fl_file_header_create(FL_HEADER_TYPE_PLAIN_KEK));
    ASSERT_NE(header, nullptr);
    const fl_dek_info info = key.Info();
    ASSERT_EQ(fl_file_header_set_dek_info(header.get(), &info), 0);
    // An extension offset of 0 is how a header says that it has none. The getter then reports
    // success with a null extension, unlike a non-zero offset that leads to something unreadable,
    // where it returns 1.
    EXPECT_EQ(fl_le16(header.get() + FL_HDR_EXTENSION_OFFSET), 0);
    EXPECT_EQ(fl_file_header_has_extension(header.get()), 0);
    fl_kek_extension placeholder{};
    fl_kek_extension* extension = &placeholder;  // must be overwritten with null
    EXPECT_EQ(fl_file_header_get_extension(header.get(), &extension), 0);
    EXPECT_EQ(extension, nullptr);
}

// ---- Creating a header ----

int FailToGenerate(uint8_t*, size_t) { return 1; }
// The generator reports failure through a non-zero result and leaves the buffer untouched.
const fl_random_generator_provider kFailingRandom = {FailToGenerate};

TEST_F(FileHeaderTest, CreateFailsWithoutRandomIv) {
    const fl_random_generator_provider* working = fl_random_provider;
    fl_random_provider = &kFailingRandom;
    HeaderPtr header(fl_file_header_create(FL_HEADER_TYPE_DERIVED_KEK));
    // The provider is a global used by later tests as well, so it is restored before anything is
    // checked. Header creation must fail as a whole here: a header without a random IV may not be
    // returned.
    fl_random_provider = working;
    EXPECT_EQ(header, nullptr);
    EXPECT_EQ(HeaderLogLines(), std::vector<std::string>{"could not generate an initialization vector"});
}

TEST_F(FileHeaderTest, EachHeaderGetsItsOwnIv) {
    HeaderPtr first(fl_file_header_create(FL_HEADER_TYPE_PLAIN_KEK));
    HeaderPtr second(fl_file_header_create(FL_HEADER_TYPE_PLAIN_KEK));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Both headers are created with the same arguments, so a difference can only come from the
    // generator being asked anew for each one.
    EXPECT_NE(Range(first.get(), FL_HDR_IV, FL_HDR_IV_SIZE), Range(second.get(), FL_HDR_IV, FL_HDR_IV_SIZE));
    EXPECT_EQ(fl_le32(first.get() + FL_HDR_HEADER_TYPE), 2u);
}

// ---- Validation ----

struct ValidityCase {
    const char* name;
    // Applied to a header that is valid before the change, so the expected result depends on this
    // change alone.
    std::function<void(uint8_t*)> change;
    bool valid;
};

void PrintTo(const ValidityCase& testCase, std::ostream* out) { *out << testCase.name; }

// Overwrites one little-endian field without any check, which is how the tables below produce
// headers that the writer itself would not.
void Put32(uint8_t* header, size_t offset, uint32_t value) { fl_put_le32(header + offset, value); }
void Put16(uint8_t* header, size_t offset, uint16_t value) { fl_put_le16(header + offset, value); }

// The rows mark the borders of what is accepted. Types 1, 2 and 5 pass and 0, 3, 4 and 6 do not;
// version 700 passes and 701 does not; a padding size of 511 passes and 512 does not. 0x1D2 and
// 0x346 are the last units of the ID and name fields, which must stay zero so that the text always
// has a terminator. The hash tag is required for version 700 with type 5, but not once the version
// is 600 or the type is 2.
const std::vector<ValidityCase> kValidityCases = {
    // The checks in their order, each broken alone.
    {"Check1ConstA", [](uint8_t* h) { Put32(h, FL_HDR_CONST_A, 17); }, false},
    {"Check2ConstB", [](uint8_t* h) { Put32(h, FL_HDR_CONST_B, 31); }, false},
    {"Check3Version", [](uint8_t* h) { Put32(h, FL_HDR_VERSION, 701); }, false},
    {"Check4Type0", [](uint8_t* h) { Put32(h, FL_HDR_HEADER_TYPE, 0); }, false},
    {"Check5ConstD", [](uint8_t* h) { Put32(h, FL_HDR_CONST_D, 16); }, false},
    {"Check6ConstE", [](uint8_t* h) { Put32(h, FL_HDR_CONST_E, 689); }, false},
    {"Check7KekIdUnterminated", [](uint8_t* h) { Put16(h, 0x1D2, 'A'); }, false},
    {"Check8KekNameUnterminated", [](uint8_t* h) { Put16(h, 0x346, 'A'); }, false},
    {"Check9DekInfoMagic", [](uint8_t* h) { Put32(h, FL_HDR_DEK_INFO_MAGIC, 0x77FF22CE); }, false},
    {"Check10UnknownCipher", [](uint8_t* h) { Put32(h, FL_HDR_CIPHER_ID, 0x20002); }, false},
    {"Check10AesWith64BitBlocks", [](uint8_t* h) { Put32(h, FL_HDR_BLOCK_BITS, 64); }, false},
    {"Check11PaddingConst", [](uint8_t* h) { Put32(h, FL_HDR_PADDING_CONST, 65); }, false},
    {"Check12PaddingSize512", [](uint8_t* h) { Put32(h, FL_HDR_PADDING_SIZE, 512); }, false},
    {"Check12PaddingSizeHuge", [](uint8_t* h) { Put32(h, FL_HDR_PADDING_SIZE, 0xFFFFFFFF); }, false},
    {"Check13Version700Type5WithoutHash", [](uint8_t* h) { Put32(h, FL_HDR_HASH_BLOCK, 0); }, false},
    // What the reader does not look at, and the values at the edges of what it accepts.
    {"Unchanged", [](uint8_t*) {}, true},
    {"AlteredMagic", [](uint8_t* h) { std::memset(h, 'x', 36); }, true},
    {"AlteredEofMarkAndConstC", [](uint8_t* h) { h[FL_HDR_EOF_MARK] = 0; Put32(h, FL_HDR_CONST_C, 99); }, true},
    {"ModeNotChecked", [](uint8_t* h) { Put32(h, FL_HDR_MODE, 0); }, true},
    {"Version600Type2", [](uint8_t* h) { Put32(h, FL_HDR_VERSION, 600); Put32(h, FL_HDR_HEADER_TYPE, 2); }, true},
    {"Version600Type5WithoutHash", [](uint8_t* h) { Put32(h, FL_HDR_VERSION, 600); Put32(h, FL_HDR_HASH_BLOCK, 0); },
     true},
    {"Version700Type2WithoutHash", [](uint8_t* h) { Put32(h, FL_HDR_HEADER_TYPE, 2); Put32(h, FL_HDR_HASH_BLOCK, 0); },
     true},
    {"Type1", [](uint8_t* h) { Put32(h, FL_HDR_HEADER_TYPE, 1); }, true},
    {"Type3", [](uint8_t* h) { Put32(h, FL_HDR_HEADER_TYPE, 3); }, false},
    {"Type4", [](uint8_t* h) { Put32(h, FL_HDR_HEADER_TYPE, 4); }, false},
    {"Type6", [](uint8_t* h) { Put32(h, FL_HDR_HEADER_TYPE, 6); }, false},
    {"PaddingSize511", [](uint8_t* h) { Put32(h, FL_HDR_PADDING_SIZE, 511); }, true},
    {"DesEdeWith128BitBlocks", [](uint8_t* h) { Put32(h, FL_HDR_CIPHER_ID, 0x20003); }, false},
    {"DesEdeWith64BitBlocks", [](uint8_t* h) { Put32(h, FL_HDR_CIPHER_ID, 0x20003); Put32(h, FL_HDR_BLOCK_BITS, 64); },
     true},
    {"IdeaWith128BitBlocks", [](uint8_t* h) { Put32(h, FL_HDR_CIPHER_ID, 0x20004); }, true},
    {"AesCbc", [](uint8_t* h) { Put32(h, FL_HDR_CIPHER_ID, 0x20001); }, true},
};

class HeaderValidityTest : public FileHeaderTest, public ::testing::WithParamInterface<ValidityCase> {};

TEST_P(HeaderValidityTest, AcceptsOrRefusesWithoutLogging) {
    const ProgramKey key;
    HeaderPtr header = FinishedHeader(key);
    ASSERT_NE(header, nullptr);
    // Building the header may log, so the capture is emptied afterwards. What is left must come
    // from validation, which has to stay silent even when it refuses a header.
    LogCapture::Instance().Clear();
    GetParam().change(header.get());
    EXPECT_EQ(fl_file_header_is_valid(header.get()), GetParam().valid ? 1 : 0);
    EXPECT_TRUE(HeaderLogLines().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, HeaderValidityTest, ::testing::ValuesIn(kValidityCases), CaseName<ValidityCase>);

// ---- Headers whose own length fields point outside the 4096 bytes ----

// The reader must refuse these without reading past the buffer: validation answers "invalid", and
// the getter that would read the field refuses too, so a caller that skipped validation stays safe.
struct StatedSizeCase {
    const char* name;
    std::function<void(uint8_t*)> change;
    bool valid;
    // The two getters are judged separately: a bad DEK length must not stop the extension from
    // being read, nor the other way round. In each row the header is valid exactly when both
    // expected results are 0.
    int wrapped_dek_rc;
    int extension_rc;
};

void PrintTo(const StatedSizeCase& testCase, std::ostream* out) { *out << testCase.name; }

// Moves the program key's ARGO entry (16-byte salt) to another offset with another salt length.
void MoveArgoEntry(uint8_t* h, size_t offset, uint16_t salt_length) {
    Bytes head(h + FL_HDR_ARGO_ENTRY, h + FL_HDR_ARGO_ENTRY + FL_HDR_ARGO_HEAD_SIZE);
    std::memset(h + FL_HDR_ARGO_ENTRY, 0, FL_HDR_ARGO_HEAD_SIZE + 16);
    // Near the end of the header only part of the head fits. At offset 4090 just 6 bytes are
    // copied, enough for the tag and the entry length, so the reader finds a matching tag whose
    // remaining fields would lie outside.
    const size_t copied = std::min<size_t>(head.size(), FL_HEADER_SIZE - offset);
    std::memcpy(h + offset, head.data(), copied);
    Put16(h, FL_HDR_EXTENSION_OFFSET, static_cast<uint16_t>(offset));
    // The salt length can be set only if the whole 20-byte head fits: 4076 + 20 is exactly 4096,
    // while 4090 + 20 is not inside and the argument is ignored.
    if (offset + 20 <= FL_HEADER_SIZE) Put16(h, offset + 18, salt_length);
}

// The wrapped DEK is the stated length minus 24 and may have 1 to 76 bytes, hence the borders 25
// and 100; below 24 the unsigned subtraction would wrap to a huge size. A salt at offset 4000
// starts at 4020, so 76 bytes end exactly at 4096 and 77 do not. Salt1025 is refused for another
// reason: from 0x36C it would end far inside the header, but 1024 is the most a salt may have.
const std::vector<StatedSizeCase> kStatedSizeCases = {
    {"DekInfoLength0", [](uint8_t* h) { Put32(h, FL_HDR_DEK_INFO_LENGTH, 0); }, false, 1, 0},
    {"DekInfoLength23", [](uint8_t* h) { Put32(h, FL_HDR_DEK_INFO_LENGTH, 23); }, false, 1, 0},
    {"DekInfoLength24", [](uint8_t* h) { Put32(h, FL_HDR_DEK_INFO_LENGTH, 24); }, false, 1, 0},
    {"DekInfoLength25", [](uint8_t* h) { Put32(h, FL_HDR_DEK_INFO_LENGTH, 25); }, true, 0, 0},
    {"DekInfoLength100", [](uint8_t* h) { Put32(h, FL_HDR_DEK_INFO_LENGTH, 100); }, true, 0, 0},
    {"DekInfoLength101", [](uint8_t* h) { Put32(h, FL_HDR_DEK_INFO_LENGTH, 101); }, false, 1, 0},
    {"DekInfoLengthMax", [](uint8_t* h) { Put32(h, FL_HDR_DEK_INFO_LENGTH, 0xFFFFFFFF); }, false, 1, 0},
    {"ExtensionAt4090", [](uint8_t* h) { MoveArgoEntry(h, 4090, 0); }, false, 0, 1},
    {"ExtensionAt0xFFFF", [](uint8_t* h) { Put16(h, FL_HDR_EXTENSION_OFFSET, 0xFFFF); }, false, 0, 1},
    {"ExtensionEndingAtBufferEnd", [](uint8_t* h) { MoveArgoEntry(h, 4076, 0); }, true, 0, 0},
    {"Salt1024", [](uint8_t* h) { Put16(h, 0x36A, 1024); }, true, 0, 0},
    {"Salt1025", [](uint8_t* h) { Put16(h, 0x36A, 1025); }, false, 0, 1},
    {"SaltEndingAtBufferEnd", [](uint8_t* h) { MoveArgoEntry(h, 4000, 76); }, true, 0, 0},
    {"SaltPastBufferEnd", [](uint8_t* h) { MoveArgoEntry(h, 4000, 77); }, false, 0, 1},
    {"SaltLengthMaxAtEnd", [](uint8_t* h) { MoveArgoEntry(h, 4076, 0xFFFF); }, false, 0, 1},
};

class StatedSizeTest : public FileHeaderTest, public ::testing::WithParamInterface<StatedSizeCase> {};

TEST_P(StatedSizeTest, RefusedWithoutReadingOutside) {
    const ProgramKey key;
    HeaderPtr header = FinishedHeader(key);  // exactly 4096 heap bytes: the sanitizer sees any overread
    ASSERT_NE(header, nullptr);
    const StatedSizeCase& test = GetParam();
    test.change(header.get());

    EXPECT_EQ(fl_file_header_is_valid(header.get()), test.valid ? 1 : 0);

    const uint8_t* wrapped = nullptr;
    size_t wrapped_length = 0;
    EXPECT_EQ(fl_file_header_get_wrapped_dek(header.get(), &wrapped, &wrapped_length), test.wrapped_dek_rc);
    if (test.wrapped_dek_rc == 0) {
        // Subtracting 24 is sound only after the getter has succeeded, because that means the
        // stated length is at least 25.
        EXPECT_EQ(wrapped_length, fl_le32(header.get() + FL_HDR_DEK_INFO_LENGTH) - 24);
    }

    fl_kek_extension* raw = nullptr;
    EXPECT_EQ(fl_file_header_get_extension(header.get(), &raw), test.extension_rc);
    const ExtensionPtr extension(raw);
    // The result code and the pointer must agree: an extension exists exactly when the getter
    // returned 0. A caller may then test either of them.
    EXPECT_EQ(extension != nullptr, test.extension_rc == 0);
    if (extension != nullptr) {
        // The offset comes from the header itself, so it is followed only once the getter has
        // accepted it. For the refused offset 0xFFFF this read would leave the buffer.
        const size_t offset = fl_le16(header.get() + FL_HDR_EXTENSION_OFFSET);
        EXPECT_EQ(extension->salt_length, fl_le16(header.get() + offset + 18));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StatedSizeTest, ::testing::ValuesIn(kStatedSizeCases), CaseName<StatedSizeCase>);

// The offset still points to the entry and only its tag is wrong. The header then counts as having
// no extension, yet asking for it is an error (1), whereas offset 0 gives success with null. A
// caller can thus tell a damaged entry from an absent one.
TEST_F(FileHeaderTest, ExtensionWithoutArgoTagIsNotReadable) {
    const ProgramKey key;
    HeaderPtr header = FinishedHeader(key);
    ASSERT_NE(header, nullptr);
    Put32(header.get(), FL_HDR_ARGO_ENTRY, 0x4F475242);  // "BRGO"
    EXPECT_EQ(fl_file_header_has_extension(header.get()), 0);
    fl_kek_extension* extension = nullptr;
    EXPECT_EQ(fl_file_header_get_extension(header.get(), &extension), 1);
    EXPECT_EQ(extension, nullptr);
}

// ---- Reading the text fields ----

TEST_F(FileHeaderTest, TextWithoutTerminatorReadsAsEmpty) {
    const ProgramKey key;
    HeaderPtr header = FinishedHeader(key);
    ASSERT_NE(header, nullptr);
    // Every unit of both fields, including the ones a valid header keeps zero, is non-zero.
    for (size_t offset = 0x0D4; offset <= 0x1D4; offset += 2) Put16(header.get(), offset, 'I');
    for (size_t offset = 0x248; offset <= 0x346; offset += 2) Put16(header.get(), offset, 'N');
    const uint8_t* text = nullptr;
    // Starting from 99 shows that the getter really stores 0. A field without a zero unit is not
    // an error for the getters: they return success and an empty text, although validation refuses
    // a header whose last unit is not zero.
    size_t length = 99;
    ASSERT_EQ(fl_file_header_get_kek_id(header.get(), &text, &length), 0);
    EXPECT_EQ(length, 0u);
    length = 99;
    ASSERT_EQ(fl_file_header_get_kek_name(header.get(), &text, &length), 0);
    EXPECT_EQ(length, 0u);
}

TEST_F(FileHeaderTest, TextEndsAtFirstZeroUnitOnEvenPosition) {
    const ProgramKey key;
    HeaderPtr header = FinishedHeader(key);
    ASSERT_NE(header, nullptr);
    // "A" then the unit 0x4100, whose low byte is 0: a zero byte at an odd position does not end the text.
    const Bytes id = {'A', 0, 0, 'A', 'B', 0, 0, 0};
    std::memset(header.get() + FL_HDR_KEK_ID, 0, 254);
    std::memcpy(header.get() + FL_HDR_KEK_ID, id.data(), id.size());
    const uint8_t* text = nullptr;
    size_t length = 0;
    ASSERT_EQ(fl_file_header_get_kek_id(header.get(), &text, &length), 0);
    // Three units of 2 bytes. Bytes 1 and 2 are both zero but belong to different units, so a
    // search for two zero bytes in a row at any position would stop too early. The real end is the
    // pair at bytes 6 and 7.
    EXPECT_EQ(length, 6u);
}

TEST_F(FileHeaderTest, GettersRefuseNullArguments) {
    const ProgramKey key;
    HeaderPtr header = FinishedHeader(key);
    ASSERT_NE(header, nullptr);
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    using Getter = int (*)(const uint8_t*, const uint8_t**, size_t*);
    // The four getters share one signature and one rule: a null header or either null output gives
    // 1. Validation has no error code and answers 0, not valid, for null.
    for (Getter get : {fl_file_header_get_kek_id, fl_file_header_get_kek_name, fl_file_header_get_checksum,
                       fl_file_header_get_wrapped_dek}) {
        EXPECT_EQ(get(nullptr, &bytes, &length), 1);
        EXPECT_EQ(get(header.get(), nullptr, &length), 1);
        EXPECT_EQ(get(header.get(), &bytes, nullptr), 1);
    }
    EXPECT_EQ(fl_file_header_get_extension(header.get(), nullptr), 1);
    EXPECT_EQ(fl_file_header_is_valid(nullptr), 0);
}

// ---- Cipher and mode ----

struct CipherCase {
    uint32_t cipher_id;
    uint32_t block_bits;
    int engine_cipher;
};

// The reader decides by the pair of cipher id and block size, and 0 stands for no known cipher.
// The same id can therefore succeed or fail: 0x20003 is cipher 2 with 64-bit blocks and 0 with
// 128-bit blocks. One header serves for all rows because each row overwrites both fields.
TEST_F(FileHeaderTest, CipherFromIdAndBlockSize) {
    const std::vector<CipherCase> cases = {
        {0x20001, 128, 1}, {0x2000C, 128, 1}, {0x20003, 64, 2}, {0x20004, 128, 3},
        {0x20003, 128, 0}, {0x2000C, 64, 0},  {0x20004, 64, 0}, {0x20002, 128, 0},
    };
    const ProgramKey key;
    HeaderPtr header = FinishedHeader(key);
    ASSERT_NE(header, nullptr);
    for (const auto& test : cases) {
        Put32(header.get(), FL_HDR_CIPHER_ID, test.cipher_id);
        Put32(header.get(), FL_HDR_BLOCK_BITS, test.block_bits);
        EXPECT_EQ(fl_file_header_get_cipher(header.get()), test.engine_cipher)
            << std::hex << test.cipher_id << "/" << std::dec << test.block_bits;
    }
}

// Stored values other than 3 and 6 must read as 0. Validation accepts a header whatever its stored
// mode, so a caller has to check this getter's result as well.
TEST_F(FileHeaderTest, ModeFromStoredValue) {
    const std::vector<std::pair<uint32_t, int>> cases = {{3, FL_MODE_CBC}, {6, FL_MODE_XTS}, {0, 0}, {1, 0}, {2, 0}};
    const ProgramKey key;
    HeaderPtr header = FinishedHeader(key);
    ASSERT_NE(header, nullptr);
    for (const auto& [stored, mode] : cases) {
        Put32(header.get(), FL_HDR_MODE, stored);
        EXPECT_EQ(fl_file_header_get_mode(header.get()), mode) << stored;
    }
}

struct WrittenCipherCase {
    int cipher;
    int mode;
    uint32_t cipher_id;
    uint32_t stored_mode;
};

// The writer's cipher id and mode, and the reader's view of them: a header it writes is one it reads.
TEST_F(FileHeaderTest, WrittenCipherAndModeReadBack) {
    // For cipher 1 the id depends on the mode, 0x20001 with CBC and 0x2000C with XTS, so cipher
    // and mode cannot be written independently of each other.
    const std::vector<WrittenCipherCase> cases = {
        {1, FL_MODE_CBC, 0x20001, 3}, {1, FL_MODE_XTS, 0x2000C, 6}, {2, FL_MODE_CBC, 0x20003, 3},
        {3, FL_MODE_XTS, 0x20004, 6},
    };
    ProgramKey key;
    key.extension.reset();
    for (const auto& test : cases) {
        HeaderPtr header(fl_file_header_create(FL_HEADER_TYPE_PLAIN_KEK));
        ASSERT_NE(header, nullptr);
        fl_dek_info info = key.Info();
        info.cipher = test.cipher;
        info.mode = test.mode;
        ASSERT_EQ(fl_file_header_set_dek_info(header.get(), &info), 0);
        EXPECT_EQ(fl_le32(header.get() + FL_HDR_CIPHER_ID), test.cipher_id);
        EXPECT_EQ(fl_le32(header.get() + FL_HDR_MODE), test.stored_mode);
        EXPECT_EQ(fl_file_header_get_cipher(header.get()), test.cipher) << test.cipher;
        EXPECT_EQ(fl_file_header_get_mode(header.get()), test.mode);
        // No hash tag is added here: version 700 requires it for type 5, and these headers are
        // type 2.
        EXPECT_EQ(fl_file_header_is_valid(header.get()), 1) << test.cipher;
    }
}

// ---- Refusals of the writer ----

struct RefusalCase {
    const char* name;
    // Gets both the info and the key it points into. A row that replaces a key's vector must also
    // set the pointer and length in the info, because those were taken before the change.
    std::function<void(fl_dek_info&, ProgramKey&)> change;
    std::string message;
};

void PrintTo(const RefusalCase& testCase, std::ostream* out) { *out << testCase.name; }

// Rows that break two fields at once fix the order of the checks: missing or empty fields, ID
// length, name length, checksum length, DEK length, cipher, mode, extension type, salt length. The
// message must name the earlier fault. The second fault is often just a length larger than its
// buffer, such as a name length of 300 for a 70-byte name, so these rows also rely on every check
// being made before any field is copied.
const std::vector<RefusalCase> kRefusalCases = {
    {"NoWrappedDek", [](fl_dek_info& i, ProgramKey&) { i.wrapped_dek = nullptr; }, "invalid DEK info"},
    {"EmptyKekId", [](fl_dek_info& i, ProgramKey&) { i.kek_id_length = 0; }, "invalid DEK info"},
    {"NoKekName", [](fl_dek_info& i, ProgramKey&) { i.kek_name = nullptr; }, "invalid DEK info"},
    {"EmptyChecksum", [](fl_dek_info& i, ProgramKey&) { i.kek_checksum_length = 0; }, "invalid DEK info"},
    {"EmptyDekBeforeLongId",
     [](fl_dek_info& i, ProgramKey&) {
         // An empty DEK counts among the missing fields and is reported before the ID length is
         // compared with its limit. The 256 is only stated; the ID behind it still has 76 bytes.
         i.wrapped_dek_length = 0;
         i.kek_id_length = 256;
     },
     "invalid DEK info"},
    {"KekId128Units", [](fl_dek_info& i, ProgramKey& k) { k.id = Utf16(std::string(128, 'I')); i.kek_id = k.id.data(); i.kek_id_length = 256; },
     "KEK ID too long (256)"},
    {"KekIdBeforeName",
     [](fl_dek_info& i, ProgramKey& k) {
         // 128 units are 256 bytes and would fill the field completely, leaving no room for the
         // terminator that validation asks for.
         k.id = Utf16(std::string(128, 'I'));
         i.kek_id = k.id.data();
         i.kek_id_length = 256;
         i.kek_name_length = 300;
     },
     "KEK ID too long (256)"},
    {"KekName128Units",
     [](fl_dek_info& i, ProgramKey& k) {
         k.name = Utf16(std::string(128, 'N'));
         i.kek_name = k.name.data();
         i.kek_name_length = 256;
         i.kek_checksum_length = 9;
     },
     "KEK name too long (256)"},
    {"Checksum9Bytes",
     [](fl_dek_info& i, ProgramKey& k) {
         k.checksum = Pattern(9, 1);
         i.kek_checksum = k.checksum.data();
         i.kek_checksum_length = 9;
         i.wrapped_dek_length = 77;
     },
     "checksum too long (9)"},
    {"Dek77Bytes",
     [](fl_dek_info& i, ProgramKey& k) {
         // The field holds 76 bytes, the same limit the reader applies with its largest DEK info
         // length of 100.
         k.wrapped = Pattern(77, 1);
         i.wrapped_dek = k.wrapped.data();
         i.wrapped_dek_length = 77;
         i.cipher = 4;
     },
     "DEK too long (77)"},
    {"Cipher4", [](fl_dek_info& i, ProgramKey&) { i.cipher = 4; i.mode = 3; }, "invalid cipher in DEK info (4)"},
    {"Cipher0", [](fl_dek_info& i, ProgramKey&) { i.cipher = 0; }, "invalid cipher in DEK info (0)"},
    {"Mode3", [](fl_dek_info& i, ProgramKey&) { i.mode = 3; }, "invalid mode in DEK info (3)"},
    {"ModeBeforeExtension",
     [](fl_dek_info& i, ProgramKey& k) {
         i.mode = 0;
         // Reaches the writer without touching the info, since info.extension points to this same
         // object.
         k.extension->type = 1;
     },
     "invalid mode in DEK info (0)"},
    {"ExtensionType1",
     [](fl_dek_info&, ProgramKey& k) {
         k.extension->type = 1;
         k.extension->salt_length = 1025;  // the type is checked first
     },
     "invalid KEK extension (1)"},
    {"Salt1025",
     [](fl_dek_info& i, ProgramKey& k) {
         k.salt = Pattern(1025, 1);
         // A new extension frees the old one, so info.extension would dangle without the
         // assignment that follows. Creating an extension with 1025 salt bytes works; the limit is
         // applied when it is written into a header.
         k.extension.reset(fl_kek_extension_create(32, FL_ARGON2ID, FL_ARGON2_VERSION, FL_ARGON2_MEMORY_KIB,
                                                   FL_ARGON2_PASSES, FL_ARGON2_LANES, k.salt.data(), k.salt.size()));
         i.extension = k.extension.get();
     },
     "Argon2 salt too long (1025)"},
};

class DekInfoRefusalTest : public FileHeaderTest, public ::testing::WithParamInterface<RefusalCase> {};

// The header is already filled when the refused call comes. A writer that cleared the old fields
// before finishing its checks would therefore be caught by the comparison of all 4096 bytes.
TEST_P(DekInfoRefusalTest, LogsOneMessageAndLeavesHeaderAlone) {
    const ProgramKey written;
    HeaderPtr header = FinishedHeader(written);
    ASSERT_NE(header, nullptr);
    const Bytes before(header.get(), header.get() + FL_HEADER_SIZE);
    LogCapture::Instance().Clear();

    ProgramKey key;
    fl_dek_info info = key.Info();
    GetParam().change(info, key);
    EXPECT_EQ(fl_file_header_set_dek_info(header.get(), &info), 1);

    EXPECT_EQ(HeaderLogLines(), std::vector<std::string>{GetParam().message});
    // The comparison before this one covers only the texts; this one adds that the message was
    // logged as an error.
    EXPECT_TRUE(LogCapture::Instance().Contains(kModule, FL_LOG_ERROR, GetParam().message));
    EXPECT_EQ(Bytes(header.get(), header.get() + FL_HEADER_SIZE), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, DekInfoRefusalTest, ::testing::ValuesIn(kRefusalCases), CaseName<RefusalCase>);

// ---- Text fields at their limit ----

struct TextLimitCase {
    const char* name;
    bool is_id;
};

void PrintTo(const TextLimitCase& testCase, std::ostream* out) { *out << testCase.name; }

class TextLimitTest : public FileHeaderTest, public ::testing::WithParamInterface<TextLimitCase> {};

// 127 units plus the terminator fill the 256-byte field exactly, one unit less than the refused
// 128. The last character differs from the others, so a text cut short or shifted by a unit does
// not pass. Validation is checked too, as it looks at the very unit that follows this text.
TEST_P(TextLimitTest, Text127UnitsWrittenAndReadBack) {
    ProgramKey key;
    const Bytes text = Utf16(std::string(126, 'T') + "Z");  // 254 bytes, the most the field holds
    (GetParam().is_id ? key.id : key.name) = text;
    HeaderPtr header = FinishedHeader(key);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(fl_file_header_is_valid(header.get()), 1);
    const uint8_t* read = nullptr;
    size_t length = 0;
    ASSERT_EQ((GetParam().is_id ? fl_file_header_get_kek_id : fl_file_header_get_kek_name)(header.get(), &read,
                                                                                         &length),
              0);
    EXPECT_EQ(Bytes(read, read + length), text);
}

INSTANTIATE_TEST_SUITE_P(Fields, TextLimitTest, ::testing::Values(TextLimitCase{"KekId", true},
                                                                  TextLimitCase{"KekName", false}), CaseName<TextLimitCase>);

// ---- Refilling a header ----

TEST_F(FileHeaderTest, RefillLeavesNothingOfTheEarlierKey) {
    ProgramKey longer;
    longer.id = Utf16(std::string(127, 'L'));
    longer.name = Utf16(std::string(127, 'M'));
    longer.salt = Pattern(1024, 0x99);
    longer.extension.reset(fl_kek_extension_create(32, FL_ARGON2ID, FL_ARGON2_VERSION, FL_ARGON2_MEMORY_KIB,
                                                   FL_ARGON2_PASSES, FL_ARGON2_LANES, longer.salt.data(),
                                                   longer.salt.size()));
    HeaderPtr header = FinishedHeader(longer);
    ASSERT_NE(header, nullptr);

    ProgramKey shorter;
    shorter.wrapped = Pattern(40, 0x11);
    shorter.checksum = Pattern(4, 0x22);
    shorter.extension.reset();
    // Taken only after the key has its final values, because Info() records pointers and lengths
    // at the time of the call.
    const fl_dek_info info = shorter.Info();
    ASSERT_EQ(fl_file_header_set_dek_info(header.get(), &info), 0);

    const uint8_t* h = header.get();
    const uint8_t* text = nullptr;
    size_t length = 0;
    ASSERT_EQ(fl_file_header_get_kek_id(h, &text, &length), 0);
    EXPECT_EQ(Bytes(text, text + length), shorter.id);
    ASSERT_EQ(fl_file_header_get_kek_name(h, &text, &length), 0);
    EXPECT_EQ(Bytes(text, text + length), shorter.name);

    const auto all_zero = [h](size_t from, size_t to) {
        for (size_t offset = from; offset < to; ++offset) {
            if (h[offset] != 0) return false;
        }
        return true;
    };
    EXPECT_TRUE(all_zero(FL_HDR_KEK_ID + shorter.id.size(), 0x1D4)) << "rest of the old ID";
    EXPECT_TRUE(all_zero(FL_HDR_KEK_NAME + shorter.name.size(), 0x348)) << "rest of the old name";
    EXPECT_TRUE(all_zero(FL_HDR_WRAPPED_DEK + 40, FL_HDR_KEK_CHECKSUM)) << "rest of the old DEK";
    EXPECT_TRUE(all_zero(FL_HDR_KEK_CHECKSUM + 4, FL_HDR_KEK_NAME)) << "rest of the old checksum";
    // The first entry began at 0x358 with a 20-byte head and 1024 bytes of salt, so it reached up
    // to 0x76C. The whole stretch from the container tag on must be blank once no extension is
    // given.
    EXPECT_TRUE(all_zero(FL_HDR_EXT_CONTAINER_TAG, 0x358 + 20 + 1024)) << "old extension and salt";
    EXPECT_EQ(fl_le16(h + FL_HDR_EXTENSION_OFFSET), 0);
    // 24 fixed bytes plus the new 40-byte DEK; the first key had 96 here.
    EXPECT_EQ(fl_le32(h + FL_HDR_DEK_INFO_LENGTH), 64u);
    EXPECT_EQ(fl_file_header_has_extension(h), 0);
    // The header is still version 700 and type 5, so this also shows that refilling leaves the
    // hash tag in place.
    EXPECT_EQ(fl_file_header_is_valid(h), 1);
}

// ---- The older KEK ID form ----

struct LegacyIdCase {
    const char* name;
    uint32_t version;
    uint32_t type;
    std::string stored;
    std::string read;
};

void PrintTo(const LegacyIdCase& testCase, std::ostream* out) { *out << testCase.name; }

// The older form is "0x" with 32 hex digits. The first group of four bytes and the next two groups
// of two bytes are reversed and the last eight bytes keep their order: 00112233 4455 6677 becomes
// 33221100-5544-7766. Digits keep their case. The other rows each miss one condition, namely
// version, type, a lower-case x, hex digits throughout or the exact length, and must be left as
// they are.
const std::vector<LegacyIdCase> kLegacyIdCases = {
    {"Normalised", 600, 1, "0x00112233445566778899AABBCCDDEEFF", "{33221100-5544-7766-8899-AABBCCDDEEFF}"},
    {"LowerCaseDigitsKeepTheirCase", 600, 1, "0x0a1b2c3d4e5f60718293a4b5c6d7e8f9", "{3d2c1b0a-5f4e-7160-8293-a4b5c6d7e8f9}"},
    {"Version700Kept", 700, 1, "0x00112233445566778899AABBCCDDEEFF", "0x00112233445566778899AABBCCDDEEFF"},
    {"Type2Kept", 600, 2, "0x00112233445566778899AABBCCDDEEFF", "0x00112233445566778899AABBCCDDEEFF"},
    {"UpperXKept", 600, 1, "0X00112233445566778899AABBCCDDEEFF", "0X00112233445566778899AABBCCDDEEFF"},
    {"NonHexDigitKept", 600, 1, "0x00112233445566778899AABBCCDDEEFG", "0x00112233445566778899AABBCCDDEEFG"},
    {"ShortIdKept", 600, 1, "0x00112233445566778899AABBCCDDEEF", "0x00112233445566778899AABBCCDDEEF"},
    {"BracedIdKept", 600, 1, "{33221100-5544-7766-8899-AABBCCDDEEFF}", "{33221100-5544-7766-8899-AABBCCDDEEFF}"},
};

class LegacyIdTest : public FileHeaderTest, public ::testing::WithParamInterface<LegacyIdCase> {};

TEST_P(LegacyIdTest, NormalisedOnlyInItsOwnForm) {
    const LegacyIdCase& test = GetParam();
    ProgramKey key;
    key.id = Utf16(test.stored);
    HeaderPtr header = FinishedHeader(key);
    ASSERT_NE(header, nullptr);
    Put32(header.get(), FL_HDR_VERSION, test.version);
    Put32(header.get(), FL_HDR_HEADER_TYPE, test.type);
    // Taken after version and type are set, so the later comparison sees only what the
    // normalisation itself changed.
    const Bytes before(header.get(), header.get() + FL_HEADER_SIZE);

    fl_file_header_normalize_legacy_id(header.get());

    const uint8_t* id = nullptr;
    size_t length = 0;
    ASSERT_EQ(fl_file_header_get_kek_id(header.get(), &id, &length), 0);
    EXPECT_EQ(Bytes(id, id + length), Utf16(test.read));
    // Only the 38 units of the ID change.
    Bytes after(header.get(), header.get() + FL_HEADER_SIZE);
    // The stored form has 34 units and the result 38, so the text grows by 8 bytes to 76. Copying
    // the old bytes back over just that stretch makes any change elsewhere in the header fail the
    // comparison.
    std::memcpy(after.data() + FL_HDR_KEK_ID, before.data() + FL_HDR_KEK_ID, 76);
    EXPECT_EQ(after, before);
    EXPECT_EQ(fl_file_header_is_valid(header.get()), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, LegacyIdTest, ::testing::ValuesIn(kLegacyIdCases), CaseName<LegacyIdCase>);

}  // namespace
