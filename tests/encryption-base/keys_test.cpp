// Keys: derived names and KEK IDs, Argon2 derivation, KEK checksums, DEK wrapping, the extension blob,
// the refusals of KEK creation, and the KEK storage (references, order, renames, threads).
// Expected values come from outside the engine: Botan's C interface called directly, Python's hashlib
// and Debian's argon2 command.
#include <botan/ffi.h>
#include <fl/fl_keys.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// The KEK record, to reach the operations that have no public wrapper (wrap a given DEK, unwrap with
// the raw bytes handed over, key length).
#include "../../encryption-base/src/kek_internal.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using fltest::FromHex;
using fltest::LogCapture;

// Expected names and a KEK ID further down are spelled out for this second, so changing it means
// recomputing them.
constexpr int64_t k20240305T070809 = 1709622489;  // 2024-03-05 07:08:09 UTC

// Installs the capture before the engine logs anything and clears it, so that Logged finds only
// messages of the current test.
void PrepareEngine() {
    fltest::InstallLogCapture();
    LogCapture::Instance().Clear();
}

// True when the module logged exactly this text at this level.
bool Logged(const std::string& module, fl_logger_level level, const std::string& text) {
    for (const auto& line : LogCapture::Instance().Lines()) {
        // All three must match on the same line, and the text must match as a whole, so the
        // numbers inside a message are checked too.
        if (line.module == module && line.level == level && line.text == text) return true;
    }
    return false;
}

// Writes each unit low byte first, the form in which the engine takes names and IDs: U+00FC
// becomes FC 00. Characters beyond U+FFFF are already two units in a u16string and need no special
// care.
Bytes Utf16le(const std::u16string& text) {
    Bytes bytes;
    for (char16_t unit : text) {
        bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
    return bytes;
}

// Widens each char to one unit, which is right for ASCII only; text with other characters has to
// use the u16string overload.
Bytes Utf16le(const std::string& ascii) {
    return Utf16le(std::u16string(ascii.begin(), ascii.end()));
}

// Takes over a buffer the engine allocated: copies it, frees it and returns the copy. The caller's
// pointer is dangling afterwards, so each buffer may be passed in once.
Bytes Take(uint8_t* data, size_t length) {
    Bytes bytes(data, data + length);
    std::free(data);
    return bytes;
}

// Values wrap at 256: a start of 7 runs up to 255 and goes on with 0. Different starts give the
// tests distinct but repeatable keys.
Bytes CountingBytes(size_t length, uint8_t start = 0) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(start + i);
    return bytes;
}

// Gives back one reference rather than destroying the KEK outright, so a KEK that the storage
// still holds lives on.
struct KekReleaser {
    void operator()(fl_kek* kek) const { fl_kek_release(kek); }
};
using KekPtr = std::unique_ptr<fl_kek, KekReleaser>;

// The extension isn't reference counted: its single owner destroys it.
struct ExtensionDestroyer {
    void operator()(fl_kek_extension* extension) const { fl_kek_extension_destroy(extension); }
};
using ExtensionPtr = std::unique_ptr<fl_kek_extension, ExtensionDestroyer>;

// For a DEK returned on its own by an unwrap. A DEK inside a DekRecord belongs to that record and
// must not be wrapped in this as well.
struct DekDestroyer {
    void operator()(fl_dek* dek) const { fl_dek_destroy(dek); }
};
using DekPtr = std::unique_ptr<fl_dek, DekDestroyer>;

// A derived-key record that is destroyed with the test.
struct DerivedKey : fl_derived_key {
    // Zeroes all fields, so that a test can check for null after a failed call and the destructor
    // can run on a record that was never filled.
    DerivedKey() : fl_derived_key{} {}
    ~DerivedKey() { fl_derived_key_destroy(this); }
    // A copy would hold the same pointers, and both destructors would destroy them.
    DerivedKey(const DerivedKey&) = delete;
    DerivedKey& operator=(const DerivedKey&) = delete;
    // Valid only after a successful derivation, as it reads through the key pointer.
    Bytes Key() const { return Bytes(key, key + key_length); }
};

// The same arrangement for a DEK together with its wrapped bytes: zeroed at the start, destroyed
// once, not copyable.
struct DekRecord : fl_dek_record {
    DekRecord() : fl_dek_record{} {}
    ~DekRecord() { fl_dek_record_destroy(this); }
    DekRecord(const DekRecord&) = delete;
    DekRecord& operator=(const DekRecord&) = delete;
};

// Returns null when the engine refuses the parameters. The UTF-16 buffers are gone when this
// returns, so it works only because the KEK keeps its own copies of ID and name.
KekPtr MakeKek(const Bytes& key, uint16_t qualities = FL_QUALITIES_AES256, const std::string& id = "{ID}",
               const std::string& name = "Key", const fl_kek_extension* extension = nullptr) {
    const Bytes id16 = Utf16le(id);
    const Bytes name16 = Utf16le(name);
    return KekPtr(memory_kek_create(id16.data(), id16.size(), name16.data(), name16.size(), qualities,
                                    extension, key.data(), key.size()));
}

Bytes Checksum(fl_kek* kek, int mode) {
    Bytes checksum(FL_KEK_CHECKSUM_SIZE);
    // A failure gives an empty result, which can't equal a real checksum.
    if (fl_kek_get_checksum(kek, mode, checksum.data()) != 0) return {};
    return checksum;
}

// Reads the name through the copying call, so the result stays valid after a rename or after the
// KEK is released. A failure gives an empty name.
Bytes CopyName(fl_kek* kek) {
    uint8_t* name = nullptr;
    size_t length = 0;
    if (fl_kek_copy_name(kek, &name, &length) != 0) return {};
    return Take(name, length);
}

// ---- Independent computations through Botan's C interface ---------------------------------------

Bytes BotanMd5Repeated(const Bytes& data, int times) {
    botan_hash_t hash = nullptr;
    EXPECT_EQ(botan_hash_init(&hash, "MD5", 0), 0);
    // Feeding the same bytes several times hashes their concatenation, so no long buffer has to be
    // built.
    for (int i = 0; i < times; ++i) botan_hash_update(hash, data.data(), data.size());
    Bytes digest(16);
    botan_hash_final(hash, digest.data());
    botan_hash_destroy(hash);
    return digest;
}

// One AES block: CBC with a zero IV over a single block is the block cipher itself.
Bytes BotanAesBlock(const Bytes& key, uint8_t fill) {
    // The key's length picks the variant: 32 bytes times 8 gives "AES-256".
    const std::string name = "AES-" + std::to_string(key.size() * 8);
    botan_block_cipher_t cipher = nullptr;
    EXPECT_EQ(botan_block_cipher_init(&cipher, name.c_str()), 0);
    botan_block_cipher_set_key(cipher, key.data(), key.size());
    const Bytes block(16, fill);
    Bytes out(16);
    botan_block_cipher_encrypt_blocks(cipher, block.data(), out.data(), 1);
    botan_block_cipher_destroy(cipher);
    return out;
}

// AES key wrap (RFC 3394) has no random part, so the same key and KEK give the same bytes here as
// in the engine, and the tests can compare them directly. The output is 8 bytes longer than the
// key.
Bytes BotanKeyWrap(const Bytes& key, const Bytes& kek) {
    Bytes wrapped(key.size() + 8);
    // In and out: holds the room in the buffer before the call and the bytes written after it.
    size_t length = wrapped.size();
    EXPECT_EQ(botan_key_wrap3394(key.data(), key.size(), kek.data(), kek.size(), wrapped.data(), &length), 0);
    return wrapped;
}

// ---- Derived names ------------------------------------------------------------------------------

struct DerivedNameCase {
    const char* label;
    const char* name;  // UTF-8, or null
    int64_t utc_seconds;
    // Given in UTF-16, since the engine returns the name in that form.
    std::u16string expected;
};

void PrintTo(const DerivedNameCase& testCase, std::ostream* out) { *out << testCase.label; }

class KeysDerivedNameTest : public ::testing::TestWithParam<DerivedNameCase> {};

// The comparison covers the length as well, so a terminator counted into the result would fail it.
TEST_P(KeysDerivedNameTest, FormatsNameAndUtcTime) {
    const auto& c = GetParam();
    uint8_t* out = nullptr;
    size_t length = 0;
    ASSERT_EQ(fl_derived_kek_name_at(c.name, c.utc_seconds, &out, &length), 0);
    EXPECT_EQ(Take(out, length), Utf16le(c.expected));
}

// Besides plain text this covers a null name, which gets a placeholder, a two-byte and a four-byte
// UTF-8 character, and times at and before 1970, which are negative. LastSecondOf1900 is the last
// moment at which the cut to 1900 and the true year agree.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeysDerivedNameTest,
    ::testing::Values(
        DerivedNameCase{"Plain", "x", k20240305T070809, u"Derived_x@2024-03-05T07:08:09Z"},
        DerivedNameCase{"NullName", nullptr, k20240305T070809, u"Derived_Unnamed Key@2024-03-05T07:08:09Z"},
        DerivedNameCase{"Umlaut",
                        "Schl\xC3\xBC"
                        "ssel",
                        k20240305T070809, u"Derived_Schl\u00FCssel@2024-03-05T07:08:09Z"},
        DerivedNameCase{"Emoji", "\xF0\x9F\x98\x80", k20240305T070809,
                        u"Derived_\U0001F600@2024-03-05T07:08:09Z"},
        DerivedNameCase{"Epoch", "e", 0, u"Derived_e@1970-01-01T00:00:00Z"},
        // Years up to 1900 are written as 1900; the rest of the date stays.
        DerivedNameCase{"Year1850", "old", -3772532370, u"Derived_old@1900-06-15T10:20:30Z"},
        DerivedNameCase{"LastSecondOf1900", "old", -2177452801, u"Derived_old@1900-12-31T23:59:59Z"}),
    [](const ::testing::TestParamInfo<DerivedNameCase>& param_info) {
        return std::string(param_info.param.label);
    });

// Holds both outcomes: a length for names that fit, an errno for those refused.
struct NameLengthCase {
    const char* label;
    std::string name;
    size_t expected_units;  // 0: refused
    int expected_errno;
};

void PrintTo(const NameLengthCase& testCase, std::ostream* out) { *out << testCase.label; }

class KeysDerivedNameLengthTest : public ::testing::TestWithParam<NameLengthCase> {};

// "Derived_" and "@YYYY-MM-DDTHH:MM:SSZ" take 29 units, so a name of 99 units is the longest that fits.
TEST_P(KeysDerivedNameLengthTest, CountsUtf16Units) {
    const auto& c = GetParam();
    uint8_t* out = nullptr;
    size_t length = 0;
    // Cleared so that the value checked below was set by this call.
    errno = 0;
    const int result = fl_derived_kek_name_at(c.name.c_str(), k20240305T070809, &out, &length);
    if (c.expected_units > 0) {
        ASSERT_EQ(result, 0);
        // The engine reports bytes, and each UTF-16 unit takes two: 128 units are 256 bytes, the
        // longest name a KEK accepts.
        EXPECT_EQ(length, c.expected_units * 2);
        std::free(out);
    } else {
        EXPECT_EQ(result, 1);
        EXPECT_EQ(errno, c.expected_errno);
    }
}

const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600: 4 UTF-8 bytes, 2 UTF-16 units

// The emoji takes two units, so 97 letters and one emoji make 99 and fit, while 98 letters and one
// emoji make 100 and don't. A character counted as one unit would let the second through. Bad
// UTF-8 is told apart from a long name by its errno.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeysDerivedNameLengthTest,
    ::testing::Values(NameLengthCase{"Ascii99Fits", std::string(99, 'a'), 128, 0},
                      NameLengthCase{"Ascii100TooLong", std::string(100, 'a'), 0, ENAMETOOLONG},
                      NameLengthCase{"SurrogatePairFits", std::string(97, 'a') + kEmoji, 128, 0},
                      NameLengthCase{"SurrogatePairTooLong", std::string(98, 'a') + kEmoji, 0, ENAMETOOLONG},
                      // 198 UTF-8 bytes but 99 units: the limit is in units, not in UTF-8 bytes.
                      NameLengthCase{"TwoByteUtf8Fits",
                                     [] {
                                         std::string s;
                                         for (int i = 0; i < 99; ++i) s += "\xC3\xA4";
                                         return s;
                                     }(),
                                     128, 0},
                      NameLengthCase{"InvalidUtf8", "bad\xFF", 0, EILSEQ}),
    [](const ::testing::TestParamInfo<NameLengthCase>& param_info) {
        return std::string(param_info.param.label);
    });

// The clock can't be fixed here, so the test notes the second before and after the call and
// accepts any name that belongs to one of the seconds in between.
TEST(KeysDerivedNameNowTest, UsesTheCurrentUtcTime) {
    const int64_t before = std::time(nullptr);
    uint8_t* out = nullptr;
    size_t length = 0;
    ASSERT_EQ(fl_derived_kek_name("x", &out, &length), 0);
    const Bytes now_name = Take(out, length);
    const int64_t after = std::time(nullptr);

    bool matches_a_second_in_between = false;
    // Normally one or two rounds; the second may turn over while the name is made.
    for (int64_t t = before; t <= after; ++t) {
        ASSERT_EQ(fl_derived_kek_name_at("x", t, &out, &length), 0);
        // Take runs in each round, even after a match, so each allocated name is freed.
        matches_a_second_in_between |= Take(out, length) == now_name;
    }
    EXPECT_TRUE(matches_a_second_in_between);
}

// ---- KEK IDs ------------------------------------------------------------------------------------

class KeysKekIdTest : public ::testing::Test {
protected:
    void SetUp() override { PrepareEngine(); }

    // Returns an empty result on failure. Tests that compare two IDs for equality must first check
    // that one of them isn't empty.
    static Bytes IdOf(const Bytes& name) {
        uint8_t* id = nullptr;
        size_t length = 0;
        if (fl_kek_id_from_name(name.data(), name.size(), &id, &length) != 0) return {};
        return Take(id, length);
    }

    // The name as bytes for a chosen second, which makes IDs repeatable. On failure it is empty.
    static Bytes NameAt(const char* name, int64_t utc_seconds) {
        uint8_t* out = nullptr;
        size_t length = 0;
        if (fl_derived_kek_name_at(name, utc_seconds, &out, &length) != 0) return {};
        return Take(out, length);
    }
};

TEST_F(KeysKekIdTest, KnownValue) {
    // python3: m = hashlib.md5("Derived_x@2024-03-05T07:08:09Z".encode("utf-16-le") * 10).hexdigest().upper()
    EXPECT_EQ(IdOf(Utf16le("Derived_x@2024-03-05T07:08:09Z")),
              Utf16le("{7966D47B-1BB5-71BD-D9B5-14927FE29149}"));
}

TEST_F(KeysKekIdTest, IsMd5OverTenCopiesAsBracedUpperCaseGuid) {
    // Holds a two-byte character and a surrogate pair, so hashing UTF-8 or dropping a surrogate
    // would give another ID.
    const Bytes name = Utf16le(u"Derived_Schl\u00FCssel \U0001F600@2031-12-24T18:00:00Z");
    const std::string hex = fltest::ToHex(BotanMd5Repeated(name, 10).data(), 16);
    std::string upper = hex;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char ch) { return static_cast<char>(toupper(ch)); });
    // The digest is cut into groups of 8, 4, 4, 4 and 12 digits in the order of its bytes. No
    // group is byte-swapped, as a GUID kept in its binary structure would be on a little-endian
    // machine.
    const std::string guid = "{" + upper.substr(0, 8) + "-" + upper.substr(8, 4) + "-" + upper.substr(12, 4) +
                             "-" + upper.substr(16, 4) + "-" + upper.substr(20, 12) + "}";

    const Bytes id = IdOf(name);
    // 32 digits, four hyphens and two braces are 38 characters, or 76 bytes in UTF-16, with no
    // terminator.
    EXPECT_EQ(id.size(), 76u);
    EXPECT_EQ(id, Utf16le(guid));
}

// The ID depends on the name alone, and the name holds the time to the second. Two keys of the
// same name made in one second therefore share an ID, and one second later the ID is another.
TEST_F(KeysKekIdTest, SameSecondSameIdNextSecondAnother) {
    const Bytes first = IdOf(NameAt("Work", k20240305T070809));
    const Bytes again = IdOf(NameAt("Work", k20240305T070809));
    const Bytes later = IdOf(NameAt("Work", k20240305T070809 + 1));
    // Needed because two failed lookups would both be empty and would count as equal.
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first, again);
    EXPECT_NE(first, later);
}

// ---- Checksums ----------------------------------------------------------------------------------

struct ChecksumCase {
    const char* label;
    uint16_t qualities;
    size_t key_length;
    int mode;
    uint8_t block_fill;
};

void PrintTo(const ChecksumCase& testCase, std::ostream* out) { *out << testCase.label; }

class KeysChecksumTest : public ::testing::TestWithParam<ChecksumCase> {
protected:
    void SetUp() override { PrepareEngine(); }
};

// The expected value comes from Botan's plain AES over one block, so the engine's checksum isn't
// measured against itself. The checksum is stored beside files to recognise the right KEK, so a
// change in its bytes would make existing keys look wrong.
TEST_P(KeysChecksumTest, IsFirstEightBytesOfAesOverTheModesBlock) {
    const auto& c = GetParam();
    const Bytes key = CountingBytes(c.key_length, 0x40);
    KekPtr kek = MakeKek(key, c.qualities);
    ASSERT_NE(kek, nullptr);

    const Bytes ciphertext = BotanAesBlock(key, c.block_fill);
    const Bytes expected(ciphertext.begin(), ciphertext.begin() + FL_KEK_CHECKSUM_SIZE);
    EXPECT_EQ(Checksum(kek.get(), c.mode), expected);
    EXPECT_EQ(Checksum(kek.get(), c.mode), expected);  // the cached value is the same
}

// The key length has to fit the algorithm in the qualities, or the KEK isn't created. Together the
// rows cover the three AES sizes and both modes.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeysChecksumTest,
    ::testing::Values(
        ChecksumCase{"Aes256Cbc", FL_QUALITIES_AES256, 32, FL_MODE_CBC, 0x00},
        ChecksumCase{"Aes256Xts", FL_QUALITIES_AES256, 32, FL_MODE_XTS, 0xFF},
        ChecksumCase{"Aes192Cbc", FL_QUALITIES_MARK | FL_ALGORITHM_AES192, 24, FL_MODE_CBC, 0x00},
        ChecksumCase{"Aes128Xts", FL_QUALITIES_MARK | FL_ALGORITHM_AES128, 16, FL_MODE_XTS, 0xFF}),
    [](const ::testing::TestParamInfo<ChecksumCase>& param_info) {
        return std::string(param_info.param.label);
    });

// The two modes must give different values for the same key, which shows that they are calculated
// and cached apart.
TEST(KeysChecksumRefusalTest, ModesDifferAndOnlyAesCbcXtsHaveChecksums) {
    PrepareEngine();
    KekPtr aes = MakeKek(CountingBytes(32));
    ASSERT_NE(aes, nullptr);
    EXPECT_NE(Checksum(aes.get(), FL_MODE_CBC), Checksum(aes.get(), FL_MODE_XTS));

    uint8_t checksum[FL_KEK_CHECKSUM_SIZE];
    EXPECT_EQ(fl_kek_get_checksum(aes.get(), FL_MODE_NONE, checksum), 1);
    // The numbers are algorithm and mode: here AES is 1 and "no mode" is 3; in the DES-EDE message
    // below the algorithm is 3 and CBC is 1.
    EXPECT_TRUE(Logged("KeyEncryptionKey", FL_LOG_ERROR, "unsupported algorithm or mode (1 -- 3)"));

    // Such a KEK can be created; it is only the checksum that is refused.
    KekPtr des_ede = MakeKek(CountingBytes(24), FL_QUALITIES_MARK | FL_ALGORITHM_DES_EDE3);
    ASSERT_NE(des_ede, nullptr);
    EXPECT_EQ(fl_kek_get_checksum(des_ede.get(), FL_MODE_CBC, checksum), 1);
    EXPECT_TRUE(Logged("KeyEncryptionKey", FL_LOG_ERROR, "unsupported algorithm or mode (3 -- 1)"));
}

// ---- Derivation ---------------------------------------------------------------------------------

const Bytes kSalt16 = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

// 64 KiB, one pass and one lane keep each derivation short, so that tests not concerned with the
// cost can derive several times.
ExtensionPtr SmallExtension(uint16_t key_length, uint8_t variant = FL_ARGON2ID,
                            uint8_t version = FL_ARGON2_VERSION) {
    return ExtensionPtr(
        fl_kek_extension_create(key_length, variant, version, 64, 1, 1, kSalt16.data(), kSalt16.size()));
}

// The length of the expected key also sets the length that is asked for, so the two can't disagree
// within a row.
struct ArgonCase {
    const char* label;
    const char* password;
    uint8_t variant;
    uint16_t passes;
    uint32_t memory_kib;
    uint16_t lanes;
    int family;
    // Two digits for each byte: 64 digits ask for a 32-byte key.
    const char* expected_key;  // hex
    uint16_t expected_qualities;
};

void PrintTo(const ArgonCase& testCase, std::ostream* out) { *out << testCase.label; }

class KeysDeriveReferenceTest : public ::testing::TestWithParam<ArgonCase> {
protected:
    void SetUp() override { PrepareEngine(); }
};

// Reference values from Debian's argon2 command (package argon2), for example:
//   echo -n "correct horse" | argon2 0123456789abcdef -id -t 2 -k 64 -p 1 -l 32 -r
//   echo -n "correct horse" | argon2 0123456789abcdef -d -t 1 -k 128 -p 2 -l 16 -r
//   echo -n "correct horse" | argon2 0123456789abcdef -i -t 1 -k 64 -p 1 -l 24 -r
TEST_P(KeysDeriveReferenceTest, MatchesArgon2Command) {
    // Also checks the rest of the record: qualities chosen from family and length, and ID and name
    // carried over as given.
    const auto& c = GetParam();
    const Bytes expected = FromHex(c.expected_key);
    ExtensionPtr extension(fl_kek_extension_create(static_cast<uint16_t>(expected.size()), c.variant,
                                                   FL_ARGON2_VERSION, c.memory_kib, c.passes, c.lanes,
                                                   kSalt16.data(), kSalt16.size()));
    const Bytes id = Utf16le("{ID}");
    const Bytes name = Utf16le("Derived_n@2024-03-05T07:08:09Z");
    DerivedKey derived;
    ASSERT_EQ(fl_kek_derive(c.password, id.data(), id.size(), name.data(), name.size(), c.family,
                            extension.get(), &derived),
              0);
    EXPECT_EQ(derived.Key(), expected);
    EXPECT_EQ(derived.qualities, c.expected_qualities);
    EXPECT_EQ(Bytes(derived.id, derived.id + derived.id_length), id);
    EXPECT_EQ(Bytes(derived.name, derived.name + derived.name_length), name);
    // The record has its own extension with the same parameters.
    ASSERT_NE(derived.extension, nullptr);
    // Two separate objects are required because each owner destroys its own: the test through the
    // unique_ptr, the record through its destructor.
    EXPECT_NE(derived.extension, extension.get());
    uint8_t *ours = nullptr, *theirs = nullptr;
    size_t ours_size = 0, theirs_size = 0;
    // Comparing the blobs compares all stored parameters and the salt in one step.
    ASSERT_EQ(fl_kek_extension_to_blob(extension.get(), &ours, &ours_size), 0);
    ASSERT_EQ(fl_kek_extension_to_blob(derived.extension, &theirs, &theirs_size), 0);
    EXPECT_EQ(Take(ours, ours_size), Take(theirs, theirs_size));
}

// The rows vary variant, passes, memory, lanes and key length together, so that a mix-up of two
// parameters shows. The 24-byte row also shows that the DES-EDE family changes only the qualities,
// not the derived bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeysDeriveReferenceTest,
    ::testing::Values(ArgonCase{"Argon2idAes256", "correct horse", FL_ARGON2ID, 2, 64, 1, FL_FAMILY_AES,
                                "74fb6b1d311ac0bb4c891f7efd79680245d9f84b72ad8f9bbe61c86e2b9f864d",
                                FL_QUALITIES_AES256},
                      ArgonCase{"Argon2dAes128TwoLanes", "correct horse", FL_ARGON2D, 1, 128, 2,
                                FL_FAMILY_AES, "c8c3914e00e48484c42ce8948b3949cb",
                                FL_QUALITIES_MARK | FL_ALGORITHM_AES128},
                      ArgonCase{"Argon2iDesEde3", "correct horse", FL_ARGON2I, 1, 64, 1, FL_FAMILY_DES_EDE,
                                "3dc8343eacbf48cca4f960b3d065065e78192d7a6da3e5e1",
                                FL_QUALITIES_MARK | FL_ALGORITHM_DES_EDE3}),
    [](const ::testing::TestParamInfo<ArgonCase>& param_info) {
        return std::string(param_info.param.label);
    });

// A family with a key length; together they must name an algorithm that exists.
struct FamilyCase {
    const char* label;
    int family;
    uint16_t key_length;
    uint16_t expected_qualities;  // 0: refused
};

void PrintTo(const FamilyCase& testCase, std::ostream* out) { *out << testCase.label; }

class KeysDeriveFamilyTest : public ::testing::TestWithParam<FamilyCase> {
protected:
    void SetUp() override { PrepareEngine(); }
};

// On refusal all parts of the record must still be null, so that a caller can destroy it without
// knowing how far the derivation got.
TEST_P(KeysDeriveFamilyTest, ChoosesAlgorithmFromFamilyAndLength) {
    const auto& c = GetParam();
    ExtensionPtr extension = SmallExtension(c.key_length);
    const Bytes id = Utf16le("{ID}");
    DerivedKey derived;
    const int result =
        fl_kek_derive("pw", id.data(), id.size(), id.data(), id.size(), c.family, extension.get(), &derived);
    if (c.expected_qualities != 0) {
        ASSERT_EQ(result, 0);
        EXPECT_EQ(derived.qualities, c.expected_qualities);
        EXPECT_EQ(derived.key_length, c.key_length);
    } else {
        EXPECT_EQ(result, 1);
        EXPECT_EQ(derived.key, nullptr);
        EXPECT_EQ(derived.id, nullptr);
        EXPECT_EQ(derived.extension, nullptr);
    }
}

// 24 bytes are valid for AES but 8 are not, while DES takes 8 and not 16. The number 5 belongs to
// no family and is refused at a length that others accept.
INSTANTIATE_TEST_SUITE_P(Cases, KeysDeriveFamilyTest,
                         ::testing::Values(FamilyCase{"Aes24", FL_FAMILY_AES, 24, 0x4718},
                                           FamilyCase{"Des8", FL_FAMILY_DES, 8, 0x4702},
                                           FamilyCase{"DesEde16", FL_FAMILY_DES_EDE, 16, 0x4709},
                                           FamilyCase{"Idea16", FL_FAMILY_IDEA, 16, 0x4703},
                                           FamilyCase{"Aes8", FL_FAMILY_AES, 8, 0},
                                           FamilyCase{"Des16", FL_FAMILY_DES, 16, 0},
                                           FamilyCase{"Idea32", FL_FAMILY_IDEA, 32, 0},
                                           FamilyCase{"UnknownFamily", 5, 16, 0}),
                         [](const ::testing::TestParamInfo<FamilyCase>& param_info) {
                             return std::string(param_info.param.label);
                         });

// Deriving succeeds with any password, so the derivation itself can't report a wrong one. Only the
// checksum of the resulting KEK tells the two apart.
TEST(KeysDeriveTest, WrongPasswordGivesAnotherChecksum) {
    PrepareEngine();
    ExtensionPtr extension = SmallExtension(32);
    const Bytes id = Utf16le("{ID}");
    DerivedKey right, again, wrong;
    ASSERT_EQ(fl_kek_derive("right", id.data(), id.size(), id.data(), id.size(), FL_FAMILY_AES,
                            extension.get(), &right),
              0);
    ASSERT_EQ(fl_kek_derive("right", id.data(), id.size(), id.data(), id.size(), FL_FAMILY_AES,
                            extension.get(), &again),
              0);
    ASSERT_EQ(fl_kek_derive("wrong", id.data(), id.size(), id.data(), id.size(), FL_FAMILY_AES,
                            extension.get(), &wrong),
              0);

    KekPtr right_kek = MakeKek(right.Key());
    KekPtr again_kek = MakeKek(again.Key());
    KekPtr wrong_kek = MakeKek(wrong.Key());
    // Both modes are compared, as a file may carry the checksum of either.
    for (int mode : {FL_MODE_CBC, FL_MODE_XTS}) {
        EXPECT_EQ(Checksum(right_kek.get(), mode), Checksum(again_kek.get(), mode));
        EXPECT_NE(Checksum(right_kek.get(), mode), Checksum(wrong_kek.get(), mode));
    }
}

TEST(KeysDeriveTest, UnsupportedArgonVersionFails) {
    PrepareEngine();
    // Version 16 (0x10) is the older Argon2 version; the engine's own is 0x13. The extension can
    // be created with it, and the refusal comes only when a key is derived.
    ExtensionPtr extension = SmallExtension(32, FL_ARGON2ID, 16);
    const Bytes id = Utf16le("{ID}");
    DerivedKey derived;
    EXPECT_EQ(fl_kek_derive("pw", id.data(), id.size(), id.data(), id.size(), FL_FAMILY_AES, extension.get(),
                            &derived),
              1);
    // The key stays null, so a caller can't go on with a half-filled record.
    EXPECT_EQ(derived.key, nullptr);
    EXPECT_TRUE(Logged("KeyEncryptionKey", FL_LOG_ERROR, "fl_kdf_derive failed"));
}

// Creating a key does three things that must agree: it makes the name with the current time, takes
// the ID from that name, and derives the key with the given parameters.
TEST(KeysDerivedKekCreateTest, NameIdExtensionAndKeyBelongTogether) {
    PrepareEngine();
    DerivedKey created;
    ASSERT_EQ(fl_derived_kek_create("pw", "Work", FL_FAMILY_AES, 32, FL_ARGON2ID, FL_ARGON2_VERSION, 64, 1, 1,
                                    kSalt16.data(), kSalt16.size(), &created),
              0);
    const Bytes name(created.name, created.name + created.name_length);
    // Only the part before the time can be compared, since the rest depends on the clock.
    const Bytes prefix = Utf16le("Derived_Work@");
    ASSERT_GE(name.size(), prefix.size());
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), name.begin()));
    EXPECT_EQ(created.qualities, FL_QUALITIES_AES256);

    uint8_t* id = nullptr;
    size_t id_length = 0;
    // Worked out again from the name in the record, not from the name passed in: the ID covers the
    // full name with its time.
    ASSERT_EQ(fl_kek_id_from_name(created.name, created.name_length, &id, &id_length), 0);
    EXPECT_EQ(Take(id, id_length), Bytes(created.id, created.id + created.id_length));

    // Deriving again from the stored parameters gives the same key: what opening a file relies on.
    DerivedKey again;
    ASSERT_EQ(fl_kek_derive("pw", created.id, created.id_length, created.name, created.name_length,
                            FL_FAMILY_AES, created.extension, &again),
              0);
    EXPECT_EQ(again.Key(), created.Key());
}

// 100 letters and the 29 fixed units make 129, one more than fits. The errno of the name step must
// reach the caller unchanged.
TEST(KeysDerivedKekCreateTest, TooLongNameFailsWithEnametoolong) {
    PrepareEngine();
    DerivedKey created;
    errno = 0;
    EXPECT_EQ(fl_derived_kek_create("pw", std::string(100, 'n').c_str(), FL_FAMILY_AES, 32, FL_ARGON2ID,
                                    FL_ARGON2_VERSION, 64, 1, 1, kSalt16.data(), kSalt16.size(), &created),
              1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(created.key, nullptr);
}

// ---- DEKs ---------------------------------------------------------------------------------------

class KeysDekTest : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running, so the tests may use kek_ without
    // a check of their own.
    void SetUp() override {
        PrepareEngine();
        kek_ = MakeKek(kek_key_);
        ASSERT_NE(kek_, nullptr);
    }

    // Encrypts a sector with one DEK and decrypts it with the other.
    static void ExpectSameKey(fl_dek* encrypting, fl_dek* decrypting) {
        // 512 bytes hold many cipher blocks, so the comparison covers the chaining or tweaking
        // between blocks and not just the first one.
        const Bytes plain = CountingBytes(512, 7);
        const Bytes iv = CountingBytes(16, 0x90);
        Bytes buffer = plain;
        // Works in place and returns the number of bytes processed, which stays 512 because no
        // padding is added.
        ASSERT_EQ(fl_dek_encrypt(encrypting, buffer.data(), buffer.size(), iv.data(), iv.size()), 512);
        // Without this a cipher that did nothing would pass the round trip.
        EXPECT_NE(buffer, plain);
        ASSERT_EQ(fl_dek_decrypt(decrypting, buffer.data(), buffer.size(), iv.data(), iv.size()), 512);
        EXPECT_EQ(buffer, plain);
    }

    // Kept in the clear beside the KEK so that Botan can wrap with the same key.
    const Bytes kek_key_ = CountingBytes(32, 0xA0);
    KekPtr kek_;
};

struct DekLengthCase {
    const char* label;
    int mode;
    // Length of the unwrapped DEK; the wrapped length follows from it: 64 gives 72, 32 gives 40.
    size_t raw_length;
};

void PrintTo(const DekLengthCase& testCase, std::ostream* out) { *out << testCase.label; }

class KeysCreateDekTest : public KeysDekTest, public ::testing::WithParamInterface<DekLengthCase> {};

// A 32-byte KEK gives a 64-byte XTS DEK (two AES-256 keys) or a 32-byte CBC DEK; wrapping adds 8 bytes.
TEST_P(KeysCreateDekTest, LengthFollowsModeAndUnwrapGivesTheSameKey) {
    const auto& c = GetParam();
    DekRecord record;
    ASSERT_EQ(fl_kek_create_dek(kek_.get(), c.mode, &record), 0);
    EXPECT_EQ(record.raw_length, c.raw_length);
    EXPECT_EQ(record.wrapped_length, c.raw_length + 8);
    EXPECT_EQ(record.cipher, FL_CIPHER_AES);
    EXPECT_EQ(fl_dek_get_mode(record.dek), c.mode);

    // Receives the raw DEK, which fl_kek_unwrap_dek doesn't return; this is why the test goes
    // through the KEK's operations table.
    uint8_t* raw = nullptr;
    size_t raw_length = 0;
    DekPtr unwrapped(
        kek_->ops->unwrap_dek(kek_.get(), c.mode, record.wrapped, record.wrapped_length, &raw, &raw_length));
    ASSERT_NE(unwrapped, nullptr);
    const Bytes raw_bytes = Take(raw, raw_length);
    EXPECT_EQ(raw_bytes.size(), c.raw_length);
    // Wrapping the raw bytes again with Botan has to give what the record holds. It proves the
    // wrapped form against a second implementation, where unwrapping alone would only prove that
    // the engine agrees with itself.
    EXPECT_EQ(Bytes(record.wrapped, record.wrapped + record.wrapped_length),
              BotanKeyWrap(raw_bytes, kek_key_));
    ExpectSameKey(record.dek, unwrapped.get());

    // A new DEK is made for each call. As wrapping is repeatable, different wrapped bytes mean
    // different keys.
    DekRecord second;
    ASSERT_EQ(fl_kek_create_dek(kek_.get(), c.mode, &second), 0);
    EXPECT_NE(Bytes(second.wrapped, second.wrapped + second.wrapped_length),
              Bytes(record.wrapped, record.wrapped + record.wrapped_length));
}

INSTANTIATE_TEST_SUITE_P(Cases, KeysCreateDekTest,
                         ::testing::Values(DekLengthCase{"Xts", FL_MODE_XTS, 64},
                                           DekLengthCase{"Cbc", FL_MODE_CBC, 32}),
                         [](const ::testing::TestParamInfo<DekLengthCase>& param_info) {
                             return std::string(param_info.param.label);
                         });

// Wraps a key with known bytes, so the expected result can be calculated without unwrapping first.
TEST_F(KeysDekTest, WrapGivenDekRoundTrip) {
    const Bytes raw = CountingBytes(64, 0x11);
    DekRecord record;
    ASSERT_EQ(kek_->ops->wrap_dek(kek_.get(), FL_MODE_XTS, raw.data(), raw.size(), &record), 0);
    EXPECT_EQ(Bytes(record.wrapped, record.wrapped + record.wrapped_length), BotanKeyWrap(raw, kek_key_));

    // Uses the public call this time; the DEK it returns must do the same work as the one in the
    // record.
    DekPtr unwrapped(fl_kek_unwrap_dek(kek_.get(), FL_MODE_XTS, record.wrapped, record.wrapped_length));
    ASSERT_NE(unwrapped, nullptr);
    ExpectSameKey(record.dek, unwrapped.get());
}

TEST_F(KeysDekTest, UnwrapWithAnotherKekOrShortInputFails) {
    DekRecord record;
    ASSERT_EQ(fl_kek_create_dek(kek_.get(), FL_MODE_XTS, &record), 0);
    // Key wrap carries a check value, so unwrapping with another KEK is noticed and gives null,
    // not a DEK with wrong bytes.
    KekPtr other = MakeKek(CountingBytes(32, 0x01));
    EXPECT_EQ(fl_kek_unwrap_dek(other.get(), FL_MODE_XTS, record.wrapped, record.wrapped_length), nullptr);
    EXPECT_TRUE(Logged("MemoryKEK", FL_LOG_ERROR, "fl_key_wrapper_unwrap failed"));

    // 8 bytes are just the length that wrapping adds, which leaves no key at all.
    EXPECT_EQ(fl_kek_unwrap_dek(kek_.get(), FL_MODE_XTS, record.wrapped, 8), nullptr);
}

// 24 bytes wrap fine, but as an XTS key they would be two 12-byte AES keys, which do not exist.
TEST_F(KeysDekTest, KeyThatFitsNoCipherIsRefused) {
    const Bytes raw = CountingBytes(24);
    EXPECT_EQ(fl_dek_create(FL_CIPHER_AES, FL_MODE_XTS, raw.data(), raw.size()), nullptr);
    EXPECT_TRUE(Logged("DEK", FL_LOG_ERROR, "fl_symmetric_cryptor_create failed"));

    DekRecord record;
    // The DEK is created as part of wrapping, so its refusal fails the whole call, and the record
    // must stay empty even though key wrap itself accepts 24 bytes.
    EXPECT_EQ(kek_->ops->wrap_dek(kek_.get(), FL_MODE_XTS, raw.data(), raw.size(), &record), 1);
    EXPECT_TRUE(Logged("MemoryKEK", FL_LOG_ERROR, "fl_dek_create failed"));
    EXPECT_EQ(record.wrapped, nullptr);
}

// ---- Extension blob ------------------------------------------------------------------------------

TEST(KeysExtensionBlobTest, ProductKeyBlobRoundTrip) {
    // Fixes the stored layout byte for byte, then reads it back. The layout is part of what is
    // written to disk, so a change here would affect the reading of existing keys.
    const Bytes salt = CountingBytes(16, 0xC0);
    ExtensionPtr extension(fl_kek_extension_create(32, FL_ARGON2ID, FL_ARGON2_VERSION, FL_ARGON2_MEMORY_KIB,
                                                   FL_ARGON2_PASSES, FL_ARGON2_LANES, salt.data(),
                                                   salt.size()));
    uint8_t* blob = nullptr;
    size_t blob_size = 0;
    ASSERT_EQ(fl_kek_extension_to_blob(extension.get(), &blob, &blob_size), 0);
    const Bytes bytes = Take(blob, blob_size);
    // Numbers are stored low byte first: type 0 in four bytes, key length 0x0020 = 32, variant 2,
    // version 0x13, memory 0x00040000 = 262144 KiB, 5 passes, 1 lane. The salt takes the rest and
    // has no length field.
    EXPECT_EQ(bytes, FromHex("00000000"
                             "2000"
                             "02"
                             "13"
                             "00000400"
                             "0500"
                             "0100"
                             "C0C1C2C3C4C5C6C7C8C9CACBCCCDCECF"));

    ExtensionPtr parsed(fl_kek_extension_from_blob(bytes.data(), bytes.size()));
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(parsed->type, 0u);
    EXPECT_EQ(parsed->key_length, 32);
    EXPECT_EQ(parsed->argon2_variant, FL_ARGON2ID);
    EXPECT_EQ(parsed->argon2_version, FL_ARGON2_VERSION);
    EXPECT_EQ(parsed->memory_kib, 262144u);
    EXPECT_EQ(parsed->passes, 5);
    EXPECT_EQ(parsed->lanes, 1);
    // The salt's length comes from the size of the blob: 32 bytes less the 16 of the head.
    EXPECT_EQ(Bytes(parsed->salt, parsed->salt + parsed->salt_length), salt);
}

struct BlobCase {
    const char* label;
    const char* hex;
    bool parses;
};

void PrintTo(const BlobCase& testCase, std::ostream* out) { *out << testCase.label; }

class KeysExtensionParseTest : public ::testing::TestWithParam<BlobCase> {};

// Short input must be refused before the head is read, and an unknown type must not be read as if
// it had this layout.
TEST_P(KeysExtensionParseTest, NeedsSixteenBytesAndTypeZero) {
    const auto& c = GetParam();
    const Bytes blob = FromHex(c.hex);
    ExtensionPtr parsed(fl_kek_extension_from_blob(blob.data(), blob.size()));
    EXPECT_EQ(parsed != nullptr, c.parses);
}

// FifteenBytes is one byte short of the head. HeadWithoutSalt has exactly 16 and parses with an
// empty salt: parsing checks the form only, and whether the salt is long enough for Argon2 is a
// matter for fl_kek_extension_check_limits.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeysExtensionParseTest,
    ::testing::Values(BlobCase{"FifteenBytes", "000000002000021300000400050001", false},
                      BlobCase{"TypeOne", "010000002000021300000400050001000102", false},
                      BlobCase{"HeadWithoutSalt", "00000000200002130000040005000100", true}),
    [](const ::testing::TestParamInfo<BlobCase>& param_info) { return std::string(param_info.param.label); });

// ---- Creating KEKs --------------------------------------------------------------------------------

struct KekCreateCase {
    // Lengths are in bytes. The contents are filler, since only sizes and qualities decide whether
    // a KEK is created.
    const char* label;
    size_t id_length;
    size_t name_length;
    uint16_t qualities;
    size_t key_length;
    const char* module;         // null: created
    const char* expected_line;  // the refusal's message
    bool initialize_failed;     // also "fl_kek_initialize failed"
};

void PrintTo(const KekCreateCase& testCase, std::ostream* out) { *out << testCase.label; }

class KeysKekCreateTest : public ::testing::TestWithParam<KekCreateCase> {
protected:
    void SetUp() override { PrepareEngine(); }
};

// Two layers can refuse. memory_kek_create checks the key and name sizes itself; ID, cipher and
// matching key size are checked in fl_kek_initialize, whose failure is then logged a second time
// under "MemoryKEK".
TEST_P(KeysKekCreateTest, RefusesBadParametersWithTheirMessage) {
    const auto& c = GetParam();
    const Bytes id(c.id_length, 'i');
    const Bytes name(c.name_length, 'n');
    const Bytes key(c.key_length, 'k');
    KekPtr kek(memory_kek_create(id.data(), id.size(), name.data(), name.size(), c.qualities, nullptr,
                                 key.data(), key.size()));
    if (c.module == nullptr) {
        ASSERT_NE(kek, nullptr);
        // The longest permitted name has to come back whole, not cut.
        EXPECT_EQ(CopyName(kek.get()), name);
        return;
    }
    EXPECT_EQ(kek, nullptr);
    EXPECT_TRUE(Logged(c.module, FL_LOG_ERROR, c.expected_line));
    // Compares instead of only requiring the line, so that it must also be absent when the first
    // layer refused.
    EXPECT_EQ(Logged("MemoryKEK", FL_LOG_ERROR, "fl_kek_initialize failed"), c.initialize_failed);
}

// ID and name may have 256 bytes, and 258, one unit more, is refused. In UnknownCipher the message
// shows 0x4701 in decimal, 18177. A 16-byte key is a valid AES key but doesn't fit qualities that
// say AES-256.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeysKekCreateTest,
    ::testing::Values(KekCreateCase{"LongestIdAndName", 256, 256, FL_QUALITIES_AES256, 32, nullptr, nullptr,
                                    false},
                      KekCreateCase{"KeyTooLong", 76, 8, FL_QUALITIES_AES256, 65, "MemoryKEK",
                                    "invalid parameters (data size 65 -- name size 8)", false},
                      KekCreateCase{"NameTooLong", 76, 258, FL_QUALITIES_AES256, 32, "MemoryKEK",
                                    "invalid parameters (data size 32 -- name size 258)", false},
                      KekCreateCase{"GuidTooLong", 258, 8, FL_QUALITIES_AES256, 32, "KeyEncryptionKey",
                                    "could not create KEK: guid too long (258)", true},
                      KekCreateCase{"UnknownCipher", 76, 8, 0x4701, 32, "KeyEncryptionKey",
                                    "could not create KEK: unknown cipher (18177)", true},
                      KekCreateCase{"IncompatibleKeySize", 76, 8, FL_QUALITIES_AES256, 16, "KeyEncryptionKey",
                                    "could not create KEK: incompatible key size (16)", true}),
    [](const ::testing::TestParamInfo<KekCreateCase>& param_info) {
        return std::string(param_info.param.label);
    });

TEST(KeysKekTest, KeepsItsOwnCopyOfTheExtension) {
    PrepareEngine();
    ExtensionPtr extension = SmallExtension(32);
    KekPtr derived = MakeKek(CountingBytes(32), FL_QUALITIES_AES256, "{A}", "a", extension.get());
    KekPtr plain = MakeKek(CountingBytes(32));
    extension.reset();  // the KEK must not depend on the caller's extension

    ASSERT_NE(fl_kek_get_extension(derived.get()), nullptr);
    EXPECT_EQ(fl_kek_get_extension(derived.get())->memory_kib, 64u);
    // Having an extension is what marks a KEK as derived from a password; the plain one below has
    // none and answers 0.
    EXPECT_EQ(fl_kek_is_password_derived(derived.get()), 1);
    EXPECT_EQ(fl_kek_get_extension(plain.get()), nullptr);
    EXPECT_EQ(fl_kek_is_password_derived(plain.get()), 0);
    EXPECT_EQ(fl_kek_get_qualities(derived.get()), FL_QUALITIES_AES256);
    EXPECT_EQ(fl_kek_get_cipher(derived.get()), FL_CIPHER_AES);
}

// ---- Storage ------------------------------------------------------------------------------------

struct StorageReleaser {
    // The storage is a reference-counted engine object, so it is released and not deleted.
    void operator()(fl_kek_storage* storage) const { fl_object_release(storage); }
};
using StoragePtr = std::unique_ptr<fl_kek_storage, StorageReleaser>;

class KeysStorageTest : public ::testing::Test {
protected:
    // Each test starts with an empty storage and an empty log.
    void SetUp() override {
        PrepareEngine();
        storage_.reset(fl_kek_storage_create());
        ASSERT_NE(storage_, nullptr);
    }

    // Adds an AES-256 KEK without an extension. The buffers end with this call, so the storage
    // must copy them. Returns the engine's result, 0 for added.
    int Add(const std::string& id, const std::string& name, uint8_t key_start = 0) {
        const Bytes id16 = Utf16le(id), name16 = Utf16le(name), key = CountingBytes(32, key_start);
        return fl_kek_storage_add_checked(storage_.get(), id16.data(), id16.size(), name16.data(),
                                          name16.size(), FL_QUALITIES_AES256, nullptr, key.data(),
                                          key.size());
    }

    // The returned pointer owns a reference of its own and is null if the ID isn't there.
    KekPtr Get(const std::string& id) {
        const Bytes id16 = Utf16le(id);
        return KekPtr(fl_kek_storage_get(storage_.get(), id16.data(), id16.size()));
    }

    int Remove(const std::string& id) {
        const Bytes id16 = Utf16le(id);
        return fl_kek_storage_remove(storage_.get(), id16.data(), id16.size());
    }

    bool Contains(const std::string& id) {
        const Bytes id16 = Utf16le(id);
        return fl_kek_storage_contains(storage_.get(), id16.data(), id16.size()) != 0;
    }

    // The callback is a plain C function pointer, so the lambda can capture nothing and gets its
    // state through the context. Returning 1 ends the walk: with stop_after 2 that happens right
    // after the second name has been stored. The default is too large to be reached.
    std::vector<Bytes> NamesInOrder(size_t stop_after = SIZE_MAX) {
        struct Walk {
            std::vector<Bytes> names;
            size_t stop_after;
        } walk{{}, stop_after};
        fl_kek_storage_for_each(
            storage_.get(),
            [](fl_kek* kek, void* context) {
                auto* w = static_cast<Walk*>(context);
                w->names.push_back(CopyName(kek));
                return w->names.size() >= w->stop_after ? 1 : 0;
            },
            &walk);
        return walk.names;
    }

    StoragePtr storage_;
};

// An ID may be stored more than once. Lookup finds the oldest entry, and each removal takes one
// entry, so the second comes to light when the first is gone. Removing from an empty storage
// returns 1.
TEST_F(KeysStorageTest, DuplicateIdIsFoundAfterTheFirstIsRemoved) {
    ASSERT_EQ(Add("{A}", "first"), 0);
    ASSERT_EQ(Add("{A}", "second"), 0);
    EXPECT_EQ(CopyName(Get("{A}").get()), Utf16le("first"));

    EXPECT_EQ(Remove("{A}"), 0);
    ASSERT_TRUE(Contains("{A}"));
    EXPECT_EQ(CopyName(Get("{A}").get()), Utf16le("second"));

    EXPECT_EQ(Remove("{A}"), 0);
    EXPECT_FALSE(Contains("{A}"));
    EXPECT_EQ(Get("{A}"), nullptr);
    EXPECT_EQ(Remove("{A}"), 1);
}

// "{AB}x" starts with the stored ID, so comparing only the stored length would wrongly match it.
// "{AC}" has the right length but one differing byte.
TEST_F(KeysStorageTest, LookupComparesLengthAndBytes) {
    ASSERT_EQ(Add("{AB}", "ab"), 0);
    EXPECT_FALSE(Contains("{A}"));
    EXPECT_FALSE(Contains("{AB}x"));
    EXPECT_FALSE(Contains("{AC}"));
    EXPECT_TRUE(Contains("{AB}"));
}

// Removal and the end of the storage give up only the storage's own references; the KEK is still
// usable through the one that Get returned.
TEST_F(KeysStorageTest, GetReturnsAReferenceThatOutlivesRemovalAndStorage) {
    ASSERT_EQ(Add("{A}", "kept"), 0);
    KekPtr kek = Get("{A}");
    ASSERT_NE(kek, nullptr);
    const Bytes checksum = Checksum(kek.get(), FL_MODE_XTS);

    ASSERT_EQ(Remove("{A}"), 0);
    // Releases the storage itself while the KEK is still held, the harder of the two cases.
    storage_.reset();
    EXPECT_EQ(CopyName(kek.get()), Utf16le("kept"));
    EXPECT_EQ(Checksum(kek.get(), FL_MODE_XTS), checksum);
}

TEST_F(KeysStorageTest, ClearEmptiesAndLogs) {
    ASSERT_EQ(Add("{A}", "a"), 0);
    ASSERT_EQ(Add("{B}", "b"), 0);
    // Held across the clear, to show that clearing releases the entries and doesn't wipe a KEK
    // someone still uses.
    KekPtr held = Get("{B}");
    fl_kek_storage_clear(storage_.get());
    EXPECT_TRUE(Logged("MemoryKEKStorage", FL_LOG_DEBUG, "removed all keys"));
    EXPECT_TRUE(NamesInOrder().empty());
    EXPECT_EQ(CopyName(held.get()), Utf16le("b"));
}

// A KEK that is removed and added again goes to the end and doesn't return to its old place: C, A,
// B becomes C, B, A.
TEST_F(KeysStorageTest, ForEachWalksInInsertionOrderAndStops) {
    ASSERT_EQ(Add("{C}", "c"), 0);
    ASSERT_EQ(Add("{A}", "a"), 0);
    ASSERT_EQ(Add("{B}", "b"), 0);
    ASSERT_EQ(Remove("{A}"), 0);
    ASSERT_EQ(Add("{A}", "a2"), 0);
    EXPECT_EQ(NamesInOrder(), (std::vector<Bytes>{Utf16le("c"), Utf16le("b"), Utf16le("a2")}));
    EXPECT_EQ(NamesInOrder(2), (std::vector<Bytes>{Utf16le("c"), Utf16le("b")}));
}

TEST_F(KeysStorageTest, RenameKeepsTheLimitOf256Bytes) {
    ASSERT_EQ(Add("{A}", "old"), 0);
    const Bytes id = Utf16le("{A}");
    // The limit is counted in bytes, so the refused name is just one byte longer than the longest
    // accepted one, although an odd length isn't whole UTF-16.
    const Bytes too_long(257, 'x'), longest(256, 'y');

    errno = 0;
    EXPECT_EQ(fl_kek_storage_rename(storage_.get(), id.data(), id.size(), too_long.data(), too_long.size()),
              1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_TRUE(Logged("MemoryKEKStorage", FL_LOG_ERROR, "invalid parameters (name size 257)"));
    // A refused rename must leave the old name in place.
    EXPECT_EQ(CopyName(Get("{A}").get()), Utf16le("old"));

    EXPECT_EQ(fl_kek_storage_rename(storage_.get(), id.data(), id.size(), longest.data(), longest.size()), 0);
    EXPECT_EQ(CopyName(Get("{A}").get()), longest);

    // The name is valid here, so the failure can only come from the unknown ID.
    const Bytes missing = Utf16le("{B}");
    EXPECT_EQ(
        fl_kek_storage_rename(storage_.get(), missing.data(), missing.size(), longest.data(), longest.size()),
        1);
}

// A key that is too long is accepted and cut, though the message is logged as an error. Callers
// therefore get 0 and can learn of the cut only from the log.
TEST_F(KeysStorageTest, AddCheckedTruncatesLongAes256Keys) {
    const Bytes id = Utf16le("{A}");
    const Bytes key40 = CountingBytes(40, 0x30);
    ASSERT_EQ(fl_kek_storage_add_checked(storage_.get(), id.data(), id.size(), id.data(), id.size(),
                                         FL_QUALITIES_AES256, nullptr, key40.data(), key40.size()),
              0);
    EXPECT_TRUE(Logged("KEKStorage", FL_LOG_ERROR, "key has invalid length, truncating"));

    KekPtr stored = Get("{A}");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->ops->key_length(stored.get()), 32u);
    // A KEK made from the first 32 of the 40 bytes must have the same checksum, which shows that
    // the end was dropped and not the beginning.
    KekPtr first32 = MakeKek(Bytes(key40.begin(), key40.begin() + 32));
    EXPECT_EQ(Checksum(stored.get(), FL_MODE_CBC), Checksum(first32.get(), FL_MODE_CBC));
}

// The name is checked by the storage's own front layer, logged as "KEKStorage", before a KEK is
// built. A bad cipher is found only while building it.
TEST_F(KeysStorageTest, AddCheckedRefusesLongNamesAndReportsOtherRefusals) {
    const Bytes id = Utf16le("{A}");
    const Bytes name(258, 'n');
    const Bytes key = CountingBytes(32);
    errno = 0;
    EXPECT_EQ(fl_kek_storage_add_checked(storage_.get(), id.data(), id.size(), name.data(), name.size(),
                                         FL_QUALITIES_AES256, nullptr, key.data(), key.size()),
              1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_TRUE(Logged("KEKStorage", FL_LOG_ERROR, "invalid parameters (name size 258)"));

    // A refused KEK leaves a reason in errno, which the callers turn into an error code.
    errno = 0;
    EXPECT_EQ(fl_kek_storage_add_checked(storage_.get(), id.data(), id.size(), id.data(), id.size(), 0x4701,
                                         nullptr, key.data(), key.size()),
              1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(Logged("MemoryKEKStorage", FL_LOG_ERROR, "memory_kek_create failed"));
    // Neither attempt may leave an entry behind.
    EXPECT_FALSE(Contains("{A}"));
}

// Readers look up, test and walk while a writer adds, removes and renames. Run under ThreadSanitizer
// to check the locking; here it checks that readers always see the stable entry, intact.
TEST_F(KeysStorageTest, ReadersAndAWriterRunTogether) {
    ASSERT_EQ(Add("{STABLE}", "stable", 0x55), 0);
    // Taken before any thread starts, as the value the readers compare with. The key start 0x55
    // sets this key apart from the churn keys, which start at 0.
    const Bytes stable_checksum = Checksum(Get("{STABLE}").get(), FL_MODE_XTS);
    constexpr int kRounds = 300;
    std::atomic<bool> writer_done{false};
    // Threads only count their failures; the check happens once in the test's own thread after the
    // joins.
    std::atomic<int> failures{0};

    std::thread writer([&] {
        const Bytes stable_id = Utf16le("{STABLE}");
        for (int i = 0; i < kRounds; ++i) {
            // Five IDs are used in turn, so they repeat and the storage also holds duplicates
            // while the readers walk it.
            const std::string churn = "{CHURN" + std::to_string(i % 5) + "}";
            if (Add(churn, "churn") != 0) ++failures;
            const Bytes name = Utf16le("stable" + std::to_string(i % 3));
            if (fl_kek_storage_rename(storage_.get(), stable_id.data(), stable_id.size(), name.data(),
                                      name.size()) != 0) {
                ++failures;
            }
            // Only odd rounds remove what they have just added, so removal must succeed each time.
            // Even rounds leave their entry, and the list grows to 150 churn entries over the 300
            // rounds.
            if (i % 2 == 1 && Remove(churn) != 0) ++failures;
        }
        writer_done = true;
    });

    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            // The condition comes last so that each reader does at least one round even if the
            // writer has already finished.
            do {
                KekPtr stable = Get("{STABLE}");
                // The rename changes the name but not the key, so the checksum must stay equal.
                // The name may be "stable" or "stable0" to "stable2", depending on the moment, so
                // only its least length is checked.
                if (stable == nullptr || Checksum(stable.get(), FL_MODE_XTS) != stable_checksum ||
                    CopyName(stable.get()).size() < Utf16le("stable").size()) {
                    ++failures;
                }
                // The result is ignored because this entry comes and goes; the call is there to
                // look up while the writer changes the list.
                Contains("{CHURN1}");
                // The stable entry is never removed, so a walk must find at least one name.
                if (NamesInOrder().empty()) ++failures;
            } while (!writer_done);
        });
    }
    // All threads must be joined before the test returns, since they use its local variables by
    // reference. The readers stop by themselves once the writer has set the flag.
    writer.join();
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(Contains("{STABLE}"));
}

}  // namespace
