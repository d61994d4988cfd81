// Digests, HMAC and Argon2 key derivation, reached through the provider tables, against published
// vectors (RFC 1321, FIPS 180, RFC 4231) and values of the reference argon2 command.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fl/fl_crypto.h>

#include "../../encryption-base/src/crypto_tables.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;
using fltest::FromHex;
using fltest::LogCapture;

// Names each instantiated case after its table entry.
struct CaseName {
    // googletest uses the returned string as the suffix of the test name, so within one suite the
    // table names must be unique, non-empty and made of letters, digits and underscores. Being a
    // template, it serves any case struct that has a name member.
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& case_info) const {
        return case_info.param.name;
    }
};

// The log capture is one shared instance, so lines left by an earlier test would satisfy or spoil
// a later check; clearing it here makes each test see only its own. It runs before every test, so
// installing the capture must bear repetition within one process.
void PrepareCrypto() {
    fltest::InstallLogCapture();
    LogCapture::Instance().Clear();
}

// The pointer is valid only as long as the string. A literal argument such as "abc" creates a
// temporary that lives until the end of the full expression, which is long enough for the call it
// is passed to but not for storing the pointer.
const unsigned char* BytesOf(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

struct DigestDeleter {
    // The object is released through its own ops table, not with delete. unique_ptr does not call
    // its deleter for null, so a failed create can be wrapped first and checked afterwards.
    void operator()(fl_digest* digest) const {
        if (digest != nullptr) digest->ops->destroy(digest);
    }
};
using DigestPtr = std::unique_ptr<fl_digest, DigestDeleter>;

struct HmacDeleter {
    // Same ownership rule as DigestDeleter: whatever create returned goes back through destroy
    // exactly once, also when an ASSERT leaves the test early.
    void operator()(fl_hmac* hmac) const {
        if (hmac != nullptr) hmac->ops->destroy(hmac);
    }
};
using HmacPtr = std::unique_ptr<fl_hmac, HmacDeleter>;

// ---- Digests -------------------------------------------------------------------------------------------

struct DigestCase {
    const char* name;
    // Handed unchanged to both compute and create, so each entry exercises the two routes with one
    // selector.
    int index;
    std::string message;
    // Hex text. Its decoded length also sizes the output buffer: 32 digits give 16 bytes for MD5,
    // 64 digits give 32 bytes for SHA-256.
    std::string digest;
};

// googletest finds this overload by argument-dependent lookup and uses it to show the parameter;
// without it a failing case would be printed as raw bytes.
void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.name; }

class DigestVectorTest : public ::testing::TestWithParam<DigestCase> {
protected:
    void SetUp() override { PrepareCrypto(); }
};

TEST_P(DigestVectorTest, ComputeInOneCall) {
    const auto& c = GetParam();
    const Bytes expected = FromHex(c.digest);
    // compute is given no output length, so the buffer must already have the full digest size;
    // taking it from the expected value ties the two together.
    Bytes output(expected.size());
    ASSERT_EQ(fl_hash_provider->compute(c.index, BytesOf(c.message), c.message.size(), output.data()), 0);
    EXPECT_EQ(output, expected);
}

// Runs one object through clear, a split message, final and a second message, to show that neither
// discarded input nor a finished digest leaks into what follows.
TEST_P(DigestVectorTest, ObjectTakesTheMessageInPiecesAndCanBeCleared) {
    const auto& c = GetParam();
    const Bytes expected = FromHex(c.digest);
    const DigestPtr digest(fl_hash_provider->create(c.index));
    ASSERT_NE(digest, nullptr);

    // Whatever was fed before clear must not count.
    const std::string noise = "noise before clear";
    ASSERT_EQ(digest->ops->update(digest.get(), BytesOf(noise), noise.size()), 0);
    ASSERT_EQ(digest->ops->clear(digest.get()), 0);

    // An odd length splits unevenly: "abc" is fed as "a" and "bc". For the one-character message
    // half is 0, so the first update carries no bytes, and for the empty message both do; each
    // must still report success.
    const size_t half = c.message.size() / 2;
    ASSERT_EQ(digest->ops->update(digest.get(), BytesOf(c.message), half), 0);
    ASSERT_EQ(digest->ops->update(digest.get(), BytesOf(c.message) + half, c.message.size() - half), 0);
    Bytes output(expected.size());
    ASSERT_EQ(digest->ops->final(digest.get(), output.data()), 0);
    EXPECT_EQ(output, expected);

    // final starts the next message afresh.
    ASSERT_EQ(digest->ops->update(digest.get(), BytesOf(c.message), c.message.size()), 0);
    // This time the message goes in as one piece and without a clear in between, so equality shows
    // both that final reset the object and that the split does not influence the digest.
    ASSERT_EQ(digest->ops->final(digest.get(), output.data()), 0);
    EXPECT_EQ(output, expected);
}

// The lengths reach the padding edges. A message is followed by one marker byte and an 8-byte
// length, so the 56-byte SHA-256 input needs 56 + 9 = 65 bytes and spills into a second 64-byte
// block, as do the 62- and 80-byte MD5 inputs.
INSTANTIATE_TEST_SUITE_P(
    Published, DigestVectorTest,
    ::testing::Values(
        DigestCase{"Md5_Empty", FL_DIGEST_MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        DigestCase{"Md5_a", FL_DIGEST_MD5, "a", "0cc175b9c0f1b6a831c399e269772661"},
        DigestCase{"Md5_abc", FL_DIGEST_MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        DigestCase{"Md5_MessageDigest", FL_DIGEST_MD5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        DigestCase{"Md5_Alphabet", FL_DIGEST_MD5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        DigestCase{"Md5_AlphaNumeric", FL_DIGEST_MD5,
                   "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                   "d174ab98d277d9f5a5611c2c9f419d9f"},
        DigestCase{"Md5_EightyDigits", FL_DIGEST_MD5,
                   "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
                   "57edf4a22be3c955ac49da2e2107b67a"},
        DigestCase{"Sha256_abc", FL_DIGEST_SHA256, "abc",
                   "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        DigestCase{"Sha256_448Bits", FL_DIGEST_SHA256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                   "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        DigestCase{"Sha256_Empty", FL_DIGEST_SHA256, "",
                   "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}),
    CaseName());

class DigestTest : public ::testing::Test {
protected:
    void SetUp() override { PrepareCrypto(); }
};

TEST_F(DigestTest, IndexWithoutAlgorithmFails) {
    for (const int index : {0, 3}) {
        // Clearing inside the loop ties the logged line to the current index; otherwise the line
        // from index 0 would also satisfy the check for index 3.
        LogCapture::Instance().Clear();
        EXPECT_EQ(fl_hash_provider->create(index), nullptr);
        unsigned char output[32] = {};
        EXPECT_EQ(fl_hash_provider->compute(index, BytesOf("abc"), 3, output), 1);
        EXPECT_TRUE(LogCapture::Instance().Contains("Digest", FL_LOG_ERROR, "botan_hash_init failed"));
    }
}

// A null pointer is acceptable as long as the length is 0, and the result is the ordinary digest
// of the empty message rather than an error.
TEST_F(DigestTest, EmptyMessageMayComeWithoutABuffer) {
    unsigned char output[16];
    // The array starts uninitialised, so this has to be an ASSERT: after a failure the comparison
    // below would read indeterminate bytes.
    ASSERT_EQ(fl_hash_provider->compute(FL_DIGEST_MD5, nullptr, 0, output), 0);
    EXPECT_EQ(Bytes(output, output + 16), FromHex("d41d8cd98f00b204e9800998ecf8427e"));
}

// ---- HMAC-SHA-256 (RFC 4231) ---------------------------------------------------------------------------

struct HmacCase {
    const char* name;
    // Key and data are byte vectors rather than hex text, so that repeated and counting patterns
    // can be built directly in the table.
    Bytes key;
    Bytes data;
    std::string mac;  // case 5 publishes only the first 128 bits
};

void PrintTo(const HmacCase& c, std::ostream* os) { *os << c.name; }

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Builds ascending bytes: Counting(0x01, 25) yields 01, 02 up to 19 hex. The cast keeps the low
// eight bits, so a run passing FF would go on at 00.
Bytes Counting(unsigned char from, size_t count) {
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(from + i);
    return bytes;
}

class HmacVectorTest : public ::testing::TestWithParam<HmacCase> {
protected:
    void SetUp() override { PrepareCrypto(); }
};

// Order matters throughout: the key is set before the first update, and again after clear. The
// first pass feeds the data in two halves, the second in one piece, and both must give the same
// MAC.
TEST_P(HmacVectorTest, MatchesPublishedMac) {
    const auto& c = GetParam();
    const Bytes expected = FromHex(c.mac);
    const HmacPtr hmac(fl_mac_provider->create(FL_HMAC_SHA256));
    ASSERT_NE(hmac, nullptr);
    ASSERT_EQ(hmac->ops->set_key(hmac.get(), c.key.data(), c.key.size()), 0);
    const size_t half = c.data.size() / 2;
    ASSERT_EQ(hmac->ops->update(hmac.get(), c.data.data(), half), 0);
    ASSERT_EQ(hmac->ops->update(hmac.get(), c.data.data() + half, c.data.size() - half), 0);
    // final delivers the full 32-byte MAC whatever the table publishes, so the buffer has a fixed
    // size and does not follow the expected length.
    Bytes output(32);
    ASSERT_EQ(hmac->ops->final(hmac.get(), output.data()), 0);
    // Only the published prefix is compared. For case 5 that is the first 16 of 32 bytes; for the
    // others the prefix is the whole MAC.
    EXPECT_EQ(Bytes(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);

    // clear drops the key and any half-fed input; with the key set again the same MAC comes out.
    const Bytes noise = Text("noise");
    // This update succeeds without a new set_key, which shows that final keeps the key and only
    // ends the message.
    ASSERT_EQ(hmac->ops->update(hmac.get(), noise.data(), noise.size()), 0);
    ASSERT_EQ(hmac->ops->clear(hmac.get()), 0);
    ASSERT_EQ(hmac->ops->set_key(hmac.get(), c.key.data(), c.key.size()), 0);
    ASSERT_EQ(hmac->ops->update(hmac.get(), c.data.data(), c.data.size()), 0);
    Bytes again(32);
    ASSERT_EQ(hmac->ops->final(hmac.get(), again.data()), 0);
    // Comparing with the first output instead of the table value covers all 32 bytes, so the half
    // of case 5 that has no published value is at least checked for repeatability.
    EXPECT_EQ(again, output);
}

// The 131-byte keys of cases 6 and 7 exceed the 64-byte block of SHA-256, so HMAC first hashes
// them to 32 bytes; the shorter keys are padded with zeros instead.
INSTANTIATE_TEST_SUITE_P(
    Rfc4231, HmacVectorTest,
    ::testing::Values(
        HmacCase{"Case1", Bytes(20, 0x0b), Text("Hi There"),
                 "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        HmacCase{"Case2_ShortKey", Text("Jefe"), Text("what do ya want for nothing?"),
                 "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        HmacCase{"Case3", Bytes(20, 0xaa), Bytes(50, 0xdd),
                 "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        HmacCase{"Case4", Counting(0x01, 25), Bytes(50, 0xcd),
                 "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        HmacCase{"Case5_TruncatedTo128Bits", Bytes(20, 0x0c), Text("Test With Truncation"),
                 "a3b6167473100ee06e0c796c2955552b"},
        HmacCase{"Case6_KeyLongerThanBlock", Bytes(131, 0xaa),
                 Text("Test Using Larger Than Block-Size Key - Hash Key First"),
                 "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        HmacCase{"Case7_KeyAndDataLongerThanBlock", Bytes(131, 0xaa),
                 Text("This is a test using a larger than block-size key and a larger than block-size data. "
                      "The key needs to be hashed before being used by the HMAC algorithm."),
                 "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"}),
    CaseName());

// An unsupported index yields null at creation, so no half-built object has to be destroyed. The
// values 0 and 2 lie on either side of the one index used in these tests.
TEST(HmacTest, IndexWithoutAlgorithmFails) {
    PrepareCrypto();
    EXPECT_EQ(fl_mac_provider->create(0), nullptr);
    EXPECT_EQ(fl_mac_provider->create(2), nullptr);
    EXPECT_TRUE(LogCapture::Instance().Contains("Hmac", FL_LOG_ERROR, "botan_mac_init failed"));
}

// Creation succeeds without a key; the missing key shows up only at the first update, which
// returns 1 and logs the failing Botan call.
TEST(HmacTest, UpdateWithoutKeyFailsAndLogs) {
    PrepareCrypto();
    const HmacPtr hmac(fl_mac_provider->create(FL_HMAC_SHA256));
    ASSERT_NE(hmac, nullptr);
    const Bytes data = Text("abc");
    EXPECT_EQ(hmac->ops->update(hmac.get(), data.data(), data.size()), 1);
    EXPECT_TRUE(LogCapture::Instance().Contains("Hmac", FL_LOG_ERROR, "botan_mac_update failed"));
}

// ---- Argon2 --------------------------------------------------------------------------------------------

struct Argon2Case {
    const char* name;
    // Never run by the test; PrintTo shows it so that a failing value can be reproduced by hand.
    const char* command;  // the reference command that produced the value
    std::string password;
    int variant;
    // Listed in the order derive takes them. Memory is in KiB, whereas the command's -m option is
    // an exponent: -m 10 becomes 1024. With -k the number is the same in both.
    uint32_t memory_kib, passes, lanes;
    std::string salt;
    // Hex text whose decoded length is also the length requested from derive, so it must agree
    // with -l in the command: 64 digits for -l 32, 128 for -l 64. Argon2 mixes the output length
    // into its hash, so a longer result is not an extension of a shorter one.
    std::string derived;
};

void PrintTo(const Argon2Case& c, std::ostream* os) { *os << c.name << ": " << c.command; }

class Argon2Test : public ::testing::TestWithParam<Argon2Case> {
protected:
    void SetUp() override { PrepareCrypto(); }
};

TEST_P(Argon2Test, MatchesReferenceCommand) {
    const auto& c = GetParam();
    const Bytes expected = FromHex(c.derived);
    Bytes output(expected.size());
    // The password travels as a C string with no length beside it, so a table password cannot
    // contain a NUL; salt and output carry explicit lengths.
    ASSERT_EQ(fl_key_derivation_provider->derive(c.password.c_str(), c.variant, FL_ARGON2_VERSION, c.memory_kib,
                                                 c.passes, c.lanes, BytesOf(c.salt), c.salt.size(), output.data(),
                                                 output.size()),
              0);
    EXPECT_EQ(output, expected);
}

// Values from Debian's argon2 command (the reference implementation); -m N means 2^N KiB.
INSTANTIATE_TEST_SUITE_P(
    ReferenceCommand, Argon2Test,
    ::testing::Values(
        Argon2Case{"Argon2id_OneLane",
                   "echo -n \"password\" | argon2 somesalt16bytes! -id -t 3 -m 10 -p 1 -l 32 -r", "password",
                   FL_ARGON2ID, 1024, 3, 1, "somesalt16bytes!",
                   "7d0422579c1cfc4f1e79cb2d7ec5a68ec3ca721c6dd5bb0b27f291d877ea51a6"},
        Argon2Case{"Argon2id_TwoLanes",
                   "echo -n \"correct horse\" | argon2 \"saltsaltsaltsalt\" -id -t 2 -m 10 -p 2 -l 32 -r",
                   "correct horse", FL_ARGON2ID, 1024, 2, 2, "saltsaltsaltsalt",
                   "fd92de78476f518a4f8663557da6993c35a52619f9e8d7d125e904866a44de95"},
        Argon2Case{"Argon2id_Utf8Password_64Bytes",
                   "echo -n \"p\xC3\xA4ssw\xC3\xB6rd\" | argon2 \"Vix-salt-16-byte\" -id -t 1 -k 64 -p 1 -l 64 -r",
                   "p\xC3\xA4ssw\xC3\xB6rd", FL_ARGON2ID, 64, 1, 1, "Vix-salt-16-byte",
                   "627d985bbac10af103878e24f6465be0f80c207dfd2248738050b73b6bdd9d2c"
                   "44fc2e617dfbf0b8fe01bd227f16d34b41d28e4e8482a6722216aae7675ec208"},
        Argon2Case{"Argon2i", "echo -n \"password\" | argon2 somesalt16bytes! -i -t 3 -m 10 -p 1 -l 32 -r",
                   "password", FL_ARGON2I, 1024, 3, 1, "somesalt16bytes!",
                   "9d41ba7f47493586a1302a5f44b801051e8f87fa3e48c97ad4158ad8ab4569a9"},
        Argon2Case{"Argon2d", "echo -n \"password\" | argon2 somesalt16bytes! -d -t 3 -m 10 -p 1 -l 32 -r",
                   "password", FL_ARGON2D, 1024, 3, 1, "somesalt16bytes!",
                   "ee3cc24b53d99a097955c2b1b0b0cec1ce363457ba819c41ac8685c87dc0a921"}),
    CaseName());

// An unsupported version or variant must be turned down silently, unlike the digest and HMAC
// selectors, which leave an error line.
TEST(KdfTest, OtherVersionOrVariantFailsWithoutOutputOrLog) {
    PrepareCrypto();
    const std::string salt = "somesalt16bytes!";
    struct Refused {
        int variant;
        int version;
    };
    // Each entry spoils just one of the two values and keeps the other valid, so a refusal can be
    // traced to it. The variants 3 and -1 also probe both ends of the range.
    for (const Refused refused : {Refused{FL_ARGON2ID, 16}, Refused{FL_ARGON2ID, 0}, Refused{3, FL_ARGON2_VERSION},
                                  Refused{-1, FL_ARGON2_VERSION}}) {
        // The filler makes a write visible: any byte that derive touched, even one set to zero,
        // would almost surely differ from 0xAA.
        Bytes output(32, 0xAA);
        EXPECT_EQ(fl_key_derivation_provider->derive("password", refused.variant, refused.version, 1024, 3, 1,
                                                     BytesOf(salt), salt.size(), output.data(), output.size()),
                  1)
            << "variant " << refused.variant << " version " << refused.version;
        EXPECT_EQ(output, Bytes(32, 0xAA));
    }
    // The log is cleared once before the loop, so this one check covers all four refusals.
    EXPECT_TRUE(LogCapture::Instance().Lines().empty());
}

TEST(KdfTest, ParametersBotanRefusesFail) {
    PrepareCrypto();
    const std::string salt = "somesalt16bytes!";
    Bytes output(32);
    // Zero passes is not a valid Argon2 parameter.
    EXPECT_EQ(fl_key_derivation_provider->derive("password", FL_ARGON2ID, FL_ARGON2_VERSION, 1024, 0, 1,
                                                 BytesOf(salt), salt.size(), output.data(), output.size()),
              1);
    // All numeric parameters are valid here, which leaves the null password as the only reason for
    // the failure; it must come back as 1 instead of being dereferenced.
    EXPECT_EQ(fl_key_derivation_provider->derive(nullptr, FL_ARGON2ID, FL_ARGON2_VERSION, 1024, 3, 1, BytesOf(salt),
                                                 salt.size(), output.data(), output.size()),
              1);
}

}  // namespace
