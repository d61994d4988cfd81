// The symmetric cryptor, the key wrapper and the random generator, reached through the provider
// tables as the engine reaches them, against published vectors (IEEE 1619, NIST SP 800-38A, RFC 3394).
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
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
    // The string becomes the suffix of the googletest name, so names must be unique within a suite
    // and hold only letters, digits and underscores. Every case struct below has a name member,
    // which is all the template asks for.
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& case_info) const {
        return case_info.param.name;
    }
};

// Several tests count the captured lines exactly, so lines from earlier tests have to be dropped
// here, before the code under test runs.
void PrepareCrypto() {
    fltest::InstallLogCapture();
    LogCapture::Instance().Clear();
}

// Gives a cryptor back through its own ops table. unique_ptr skips the deleter for null, so the
// result of a refused create can be held in a CryptorPtr as well.
struct CryptorDeleter {
    void operator()(fl_symmetric_cryptor* cryptor) const {
        if (cryptor != nullptr) cryptor->ops->destroy(cryptor);
    }
};
using CryptorPtr = std::unique_ptr<fl_symmetric_cryptor, CryptorDeleter>;

// Returns an empty pointer when create refuses the combination, so callers check before using it.
// The key need only live until create returns: CryptFailureTest passes a temporary, so a cryptor
// must not keep a pointer into it.
CryptorPtr MakeCryptor(int cipher, int mode, int padding, int direction, const Bytes& key) {
    return CryptorPtr(fl_cryptor_provider->create(cipher, mode, padding, direction, key.data(), key.size()));
}

// Runs one crypt call on a copy of input; the result is empty when crypt failed.
Bytes Crypt(fl_symmetric_cryptor* cryptor, const Bytes& input, const Bytes& nonce) {
    // crypt overwrites its buffer, so working on a copy leaves the caller's input intact for later
    // comparisons. The buffer has no room beyond the input, which suits the unpadded cryptors used
    // with this helper; encrypting with PKCS7 would need up to one more block.
    Bytes buffer = input;
    // An empty nonce is turned into a null pointer with length 0, the form in which a caller
    // leaves the nonce out. The return value is a byte count, or negative on failure, hence the
    // signed type.
    const int64_t written =
        cryptor->ops->crypt(cryptor, buffer.data(), buffer.size(), nonce.empty() ? nullptr : nonce.data(), nonce.size());
    // Since failure becomes an empty vector, two failed calls would compare equal. Tests that
    // compare two results therefore check the size of the first one beforehand.
    if (written < 0) return {};
    buffer.resize(static_cast<size_t>(written));
    return buffer;
}

// The XTS tweak: the data unit sequence number as 16 bytes, little-endian.
Bytes Tweak(uint64_t data_unit) {
    // For example 0x123456789a becomes 9a 78 56 34 12 followed by eleven zeros. The number has
    // only 64 bits, so bytes 8 to 15 stay zero, and the largest shift is 56, below the width of
    // the type.
    Bytes tweak(16, 0);
    for (size_t i = 0; i < 8; ++i) tweak[i] = static_cast<unsigned char>(data_unit >> (8 * i));
    return tweak;
}

// 00 01 .. FF twice: the 512-byte plaintext of IEEE 1619 vectors 4 and 10.
Bytes TwoCountingRuns() {
    Bytes data(512);
    // The cast keeps the low eight bits, so index 255 gives FF and index 256 starts again at 00.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i);
    return data;
}

class CryptoTest : public ::testing::Test {
protected:
    void SetUp() override { PrepareCrypto(); }
};

// The tables are set by constant initialisation: no call is needed before the first use.
TEST_F(CryptoTest, ProviderTablesPointAtTheRealFunctionsFromTheStart) {
    // These must be ASSERTs: the lines after them read members through the pointers, and a null
    // table would crash the whole test program instead of failing one test.
    ASSERT_NE(fl_cryptor_provider, nullptr);
    ASSERT_NE(fl_random_provider, nullptr);
    ASSERT_NE(fl_key_wrap_provider, nullptr);
    ASSERT_NE(fl_key_derivation_provider, nullptr);
    ASSERT_NE(fl_hash_provider, nullptr);
    ASSERT_NE(fl_mac_provider, nullptr);
    // Compares function addresses rather than results, so an entry wired to another function with
    // the same signature is noticed, such as wrap and unwrap exchanged.
    EXPECT_EQ(fl_cryptor_provider->create, &fl_symmetric_cryptor_create);
    EXPECT_EQ(fl_random_provider->generate_bytes, &fl_random_generator_generate_bytes);
    EXPECT_EQ(fl_key_wrap_provider->wrap, &fl_key_wrapper_wrap);
    EXPECT_EQ(fl_key_wrap_provider->unwrap, &fl_key_wrapper_unwrap);
    EXPECT_EQ(fl_key_derivation_provider->derive, &fl_kdf_derive);
    EXPECT_EQ(fl_hash_provider->create, &fl_digest_create);
    EXPECT_EQ(fl_hash_provider->compute, &fl_digest_compute);
    EXPECT_EQ(fl_mac_provider->create, &fl_hmac_create);

    // The arrays differ only in the last byte, so a comparison that stopped early would call them
    // equal. The contract is just zero or non-zero; the sign says nothing about order.
    const Bytes a = {1, 2, 3}, b = {1, 2, 4};
    EXPECT_EQ(fl_cryptor_provider->constant_time_compare(a.data(), a.data(), a.size()), 0);
    EXPECT_NE(fl_cryptor_provider->constant_time_compare(a.data(), b.data(), a.size()), 0);
}

// ---- XTS-AES (IEEE 1619) ---------------------------------------------------------------------------

struct XtsCase {
    const char* name;
    // Both halves as one hex string, since create takes them as one key. 64 digits are 32 bytes,
    // two AES-128 keys; 128 digits are 64 bytes, two AES-256 keys.
    std::string key;  // data key then tweak key
    // Given as a number and turned into the 16-byte nonce by Tweak; the cryptor itself knows
    // nothing of sector numbers.
    uint64_t data_unit;
    Bytes plain;
    // Hex text of the same byte length as plain, because XTS does not expand its data.
    std::string cipher;
};

// Prints only the name; the 512-byte vectors would otherwise flood the failure message.
void PrintTo(const XtsCase& c, std::ostream* os) { *os << c.name; }

class XtsVectorTest : public ::testing::TestWithParam<XtsCase> {
protected:
    void SetUp() override { PrepareCrypto(); }
};

// Direction is fixed at creation, so each case needs two cryptors built from the same full key.
// Each runs once with the same tweak.
TEST_P(XtsVectorTest, EncryptsAndDecryptsInPlace) {
    const auto& c = GetParam();
    const Bytes key = FromHex(c.key);
    const Bytes expected = FromHex(c.cipher);
    const Bytes tweak = Tweak(c.data_unit);

    const CryptorPtr encryptor = MakeCryptor(FL_CIPHER_AES, FL_MODE_XTS, FL_PADDING_NONE, FL_DIRECTION_ENCRYPT, key);
    ASSERT_NE(encryptor, nullptr);
    // 16 is the AES block size and the length Tweak produces; crypt cuts longer nonces to this
    // length.
    EXPECT_EQ(encryptor->default_nonce_length, 16u);
    EXPECT_EQ(Crypt(encryptor.get(), c.plain, tweak), expected);

    const CryptorPtr decryptor = MakeCryptor(FL_CIPHER_AES, FL_MODE_XTS, FL_PADDING_NONE, FL_DIRECTION_DECRYPT, key);
    ASSERT_NE(decryptor, nullptr);
    // Decryption starts from the published ciphertext, not from the encryptor's output, so two
    // errors that cancel each other out cannot pass as a round trip.
    EXPECT_EQ(Crypt(decryptor.get(), expected, tweak), c.plain);
}

// Adjacent string literals are joined by the compiler; in the AES-128 entries the gap marks the
// border between data key and tweak key. The 512-byte cases span 32 blocks, so they also check how
// the tweak advances from block to block.
INSTANTIATE_TEST_SUITE_P(
    Ieee1619, XtsVectorTest,
    ::testing::Values(
        XtsCase{"Vector1_Aes128_ZeroKeys", std::string(64, '0'), 0, Bytes(32, 0),
                "917cf69ebd68b2ec9b9fe9a3eadda692cd43d2f59598ed858c02c2652fbf922e"},
        XtsCase{"Vector2_Aes128", "11111111111111111111111111111111" "22222222222222222222222222222222", 0x3333333333,
                Bytes(32, 0x44), "c454185e6a16936e39334038acef838bfb186fff7480adc4289382ecd6d394f0"},
        XtsCase{"Vector4_Aes128_512ByteSector",
                "27182818284590452353602874713526" "31415926535897932384626433832795", 0, TwoCountingRuns(),
                "27a7479befa1d476489f308cd4cfa6e2a96e4bbe3208ff25287dd3819616e89c"
                "c78cf7f5e543445f8333d8fa7f56000005279fa5d8b5e4ad40e736ddb4d35412"
                "328063fd2aab53e5ea1e0a9f332500a5df9487d07a5c92cc512c8866c7e860ce"
                "93fdf166a24912b422976146ae20ce846bb7dc9ba94a767aaef20c0d61ad0265"
                "5ea92dc4c4e41a8952c651d33174be51a10c421110e6d81588ede82103a252d8"
                "a750e8768defffed9122810aaeb99f9172af82b604dc4b8e51bcb08235a6f434"
                "1332e4ca60482a4ba1a03b3e65008fc5da76b70bf1690db4eae29c5f1badd03c"
                "5ccf2a55d705ddcd86d449511ceb7ec30bf12b1fa35b913f9f747a8afd1b130e"
                "94bff94effd01a91735ca1726acd0b197c4e5b03393697e126826fb6bbde8ecc"
                "1e08298516e2c9ed03ff3c1b7860f6de76d4cecd94c8119855ef5297ca67e9f3"
                "e7ff72b1e99785ca0a7e7720c5b36dc6d72cac9574c8cbbc2f801e23e56fd344"
                "b07f22154beba0f08ce8891e643ed995c94d9a69c9f1b5f499027a78572aeebd"
                "74d20cc39881c213ee770b1010e4bea718846977ae119f7a023ab58cca0ad752"
                "afe656bb3c17256a9f6e9bf19fdd5a38fc82bbe872c5539edb609ef4f79c203e"
                "bb140f2e583cb2ad15b4aa5b655016a8449277dbd477ef2c8d6c017db738b18d"
                "eb4a427d1923ce3ff262735779a418f20a282df920147beabe421ee5319d0568"},
        XtsCase{"Vector10_Aes256_512ByteSector",
                "2718281828459045235360287471352662497757247093699959574966967627"
                "3141592653589793238462643383279502884197169399375105820974944592",
                0xff, TwoCountingRuns(),
                "1c3b3a102f770386e4836c99e370cf9bea00803f5e482357a4ae12d414a3e63b"
                "5d31e276f8fe4a8d66b317f9ac683f44680a86ac35adfc3345befecb4bb188fd"
                "5776926c49a3095eb108fd1098baec70aaa66999a72a82f27d848b21d4a741b0"
                "c5cd4d5fff9dac89aeba122961d03a757123e9870f8acf1000020887891429ca"
                "2a3e7a7d7df7b10355165c8b9a6d0a7de8b062c4500dc4cd120c0f7418dae3d0"
                "b5781c34803fa75421c790dfe1de1834f280d7667b327f6c8cd7557e12ac3a0f"
                "93ec05c52e0493ef31a12d3d9260f79a289d6a379bc70c50841473d1a8cc81ec"
                "583e9645e07b8d9670655ba5bbcfecc6dc3966380ad8fecb17b6ba02469a020a"
                "84e18e8f84252070c13e9f1f289be54fbc481457778f616015e1327a02b140f1"
                "505eb309326d68378f8374595c849d84f4c333ec4423885143cb47bd71c5edae"
                "9be69a2ffeceb1bec9de244fbe15992b11b77c040f12bd8f6a975a44a0f90c29"
                "a9abc3d4d893927284c58754cce294529f8614dcd2aba991925fedc4ae74ffac"
                "6e333b93eb4aff0479da9a410e4450e0dd7ae4c6e2910900575da401fc07059f"
                "645e8b7e9bfdef33943054ff84011493c27b3429eaedb4ed5376441a77ed4385"
                "1ad77f16f541dfd269d50d6a5f14fb0aab1cbb4c1550be97f7ab4066193c4caa"
                "773dad38014bd2092fa755c824bb5e54c4f36ffda9fcea70b9c6e693e148c151"},
        // A data unit that is not a whole number of blocks (ciphertext stealing).
        XtsCase{"Vector15_Aes128_17Bytes",
                "fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0" "bfbebdbcbbbab9b8b7b6b5b4b3b2b1b0", 0x123456789a,
                FromHex("000102030405060708090a0b0c0d0e0f10"), "6c1625db4671522d3d7599601de7ca09ed"}),
    CaseName());

// ---- CBC without padding (NIST SP 800-38A, F.2) --------------------------------------------------------

struct CbcCase {
    const char* name;
    // Hex text whose length alone selects the AES variant: 32, 48 or 64 digits for 16, 24 or 32
    // bytes. The tests pass the same cipher constant each time.
    std::string key;
    std::string cipher;
};

void PrintTo(const CbcCase& c, std::ostream* os) { *os << c.name; }

const char* const kSp80038aIv = "000102030405060708090a0b0c0d0e0f";
// Four blocks of 16 bytes, a whole number as CBC without padding requires. With several blocks, an
// error in the chaining shows from the second block on.
const char* const kSp80038aPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

class CbcVectorTest : public ::testing::TestWithParam<CbcCase> {
protected:
    void SetUp() override { PrepareCrypto(); }
};

// All cases share the IV and the plaintext, so the entries differ only in key and ciphertext. The
// output must be exactly as long as the input, because comparing vectors compares their sizes too.
TEST_P(CbcVectorTest, EncryptsAndDecryptsInPlace) {
    const auto& c = GetParam();
    const Bytes key = FromHex(c.key);
    const Bytes iv = FromHex(kSp80038aIv);
    const Bytes plain = FromHex(kSp80038aPlain);
    const Bytes expected = FromHex(c.cipher);

    const CryptorPtr encryptor = MakeCryptor(FL_CIPHER_AES, FL_MODE_CBC, FL_PADDING_NONE, FL_DIRECTION_ENCRYPT, key);
    ASSERT_NE(encryptor, nullptr);
    EXPECT_EQ(Crypt(encryptor.get(), plain, iv), expected);

    const CryptorPtr decryptor = MakeCryptor(FL_CIPHER_AES, FL_MODE_CBC, FL_PADDING_NONE, FL_DIRECTION_DECRYPT, key);
    ASSERT_NE(decryptor, nullptr);
    EXPECT_EQ(Crypt(decryptor.get(), expected, iv), plain);
}

// The entry names refer to the encryption sections of the standard; the same data serves the
// decrypting half of the test, since both directions use the same key, IV and blocks.
INSTANTIATE_TEST_SUITE_P(
    Sp80038a, CbcVectorTest,
    ::testing::Values(CbcCase{"F2_1_Aes128", "2b7e151628aed2a6abf7158809cf4f3c",
                              "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                              "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
                      CbcCase{"F2_3_Aes192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
                              "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
                              "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
                      CbcCase{"F2_5_Aes256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
                              "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                              "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"}),
    CaseName());

// ---- Creating a cryptor --------------------------------------------------------------------------------

struct CreateCase {
    const char* name;
    // Plain integers instead of the named constants, so that the table can also hold values for
    // which no constant exists. They go to create in this order.
    int cipher, mode, padding, direction;
    // In bytes. Only the length matters to these cases, so the test fills the key with one
    // repeated value.
    size_t key_length;
    bool created;
    const char* logged;  // the error line, or null when nothing may be logged
};

void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.name; }

class CryptorCreateTest : public ::testing::TestWithParam<CreateCase> {
protected:
    void SetUp() override { PrepareCrypto(); }
};

// Separates two kinds of refusal: a combination that is turned down silently, and one that gets as
// far as Botan and leaves a single error line. A successful create must log nothing either.
TEST_P(CryptorCreateTest, CreatesOrFails) {
    const auto& c = GetParam();
    const Bytes key(c.key_length, 0x5A);
    const CryptorPtr cryptor = MakeCryptor(c.cipher, c.mode, c.padding, c.direction, key);
    EXPECT_EQ(cryptor != nullptr, c.created);
    const auto lines = LogCapture::Instance().Lines();
    if (c.logged == nullptr) {
        EXPECT_TRUE(lines.empty());
    } else {
        // Has to be an ASSERT, because the following lines index element 0. Requiring exactly one
        // line also rules out a failure being reported twice.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].module, "SymmetricCryptor");
        EXPECT_EQ(lines[0].level, FL_LOG_ERROR);
        EXPECT_EQ(lines[0].text, c.logged);
    }
}

// The Unknown entries spoil one selector each and keep a 16-byte key, which AES accepts in CBC, so
// the key length cannot be the cause. For XTS the size is halved first: 32 gives 16 and 64 gives
// 32, both AES sizes, while 64 in CBC stays 64 and matches none. DES takes 8-byte keys, so 16
// bytes fail when the key is set.
INSTANTIATE_TEST_SUITE_P(
    Cases, CryptorCreateTest,
    ::testing::Values(
        CreateCase{"Aes192Cbc", 1, 1, 1, 0, 24, true, nullptr},
        CreateCase{"Aes128XtsFrom32Bytes", 1, 2, 1, 1, 32, true, nullptr},
        CreateCase{"Aes256XtsFrom64Bytes", 1, 2, 1, 0, 64, true, nullptr},
        CreateCase{"DesEdeCbcPkcs7", 3, 1, 2, 0, 24, true, nullptr},
        // No AES size matches 64 bytes unless XTS halves it.
        CreateCase{"Aes64ByteKeyInCbc", 1, 1, 1, 0, 64, false, nullptr},
        CreateCase{"AesKeyOfNoSize", 1, 1, 1, 0, 20, false, nullptr},
        CreateCase{"UnknownCipher", 6, 1, 1, 0, 16, false, nullptr},
        CreateCase{"UnknownMode", 1, 4, 1, 0, 16, false, nullptr},
        CreateCase{"UnknownPadding", 1, 1, 3, 0, 16, false, nullptr},
        CreateCase{"UnknownDirection", 1, 1, 1, 2, 16, false, nullptr},
        // An odd XTS key passes the name (33 / 2 = 16) and Botan refuses it.
        CreateCase{"OddXtsKey", 1, 2, 1, 0, 33, false, "botan_cipher_set_key failed for key size 33"},
        CreateCase{"DesWithWrongKeySize", 2, 1, 1, 0, 16, false, "botan_cipher_set_key failed for key size 16"},
        // Mode 3 has an empty name, which Botan does not know.
        CreateCase{"EmptyModeName", 1, 3, 1, 0, 16, false, "botan_cipher_set_key failed for key size 16"}),
    CaseName());

// ---- Crypt ---------------------------------------------------------------------------------------------

class CryptTest : public CryptoTest {
protected:
    // The same key as entry F2_1_Aes128, so with the standard IV and plain_ the ciphertext is
    // known in advance.
    const Bytes key_ = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes plain_ = FromHex(kSp80038aPlain);
};

// Each crypt call must be a complete message of its own: reusing one cryptor with the same nonce
// may not depend on what it processed before. Checked for both modes, since CBC carries a chaining
// block and XTS a running tweak.
TEST_F(CryptTest, SameNonceTwiceGivesSameOutput) {
    const Bytes xts_key(32, 0x42);
    const Bytes sector(512, 0x17);
    const Bytes tweak = Tweak(7);
    const CryptorPtr xts = MakeCryptor(FL_CIPHER_AES, FL_MODE_XTS, FL_PADDING_NONE, FL_DIRECTION_ENCRYPT, xts_key);
    ASSERT_NE(xts, nullptr);
    const Bytes first = Crypt(xts.get(), sector, tweak);
    // Without this check two failed calls, both returning an empty vector, would count as equal.
    ASSERT_EQ(first.size(), sector.size());
    EXPECT_EQ(Crypt(xts.get(), sector, tweak), first);

    const CryptorPtr cbc = MakeCryptor(FL_CIPHER_AES, FL_MODE_CBC, FL_PADDING_NONE, FL_DIRECTION_ENCRYPT, key_);
    ASSERT_NE(cbc, nullptr);
    const Bytes iv = FromHex(kSp80038aIv);
    const Bytes cbc_first = Crypt(cbc.get(), plain_, iv);
    ASSERT_EQ(cbc_first.size(), plain_.size());
    EXPECT_EQ(Crypt(cbc.get(), plain_, iv), cbc_first);
}

TEST_F(CryptTest, MissingNonceMeansZerosEvenAfterAnEarlierMessage) {
    // Botan's CBC would chain an empty nonce onto the previous message's last block.
    const CryptorPtr used = MakeCryptor(FL_CIPHER_AES, FL_MODE_CBC, FL_PADDING_NONE, FL_DIRECTION_ENCRYPT, key_);
    const CryptorPtr fresh = MakeCryptor(FL_CIPHER_AES, FL_MODE_CBC, FL_PADDING_NONE, FL_DIRECTION_ENCRYPT, key_);
    ASSERT_NE(used, nullptr);
    ASSERT_NE(fresh, nullptr);
    // Makes sure the earlier message was really processed; had it failed, the cryptor would hold
    // no chaining state and the test would prove nothing.
    ASSERT_FALSE(Crypt(used.get(), plain_, FromHex(kSp80038aIv)).empty());

    const Bytes with_zero_iv = Crypt(fresh.get(), plain_, Bytes(16, 0));
    ASSERT_EQ(with_zero_iv.size(), plain_.size());
    // The empty vector reaches crypt as a null pointer with length 0. The used cryptor has to
    // match the fresh one that was given sixteen zero bytes explicitly.
    EXPECT_EQ(Crypt(used.get(), plain_, {}), with_zero_iv);
}

TEST_F(CryptTest, LongerNonceIsCutToTheDefaultLength) {
    const CryptorPtr cryptor = MakeCryptor(FL_CIPHER_AES, FL_MODE_CBC, FL_PADDING_NONE, FL_DIRECTION_ENCRYPT, key_);
    ASSERT_NE(cryptor, nullptr);
    Bytes long_iv = FromHex(kSp80038aIv);
    // The first 16 bytes remain the standard IV and the added ones are filler. The result must
    // equal the F2_1_Aes128 ciphertext, which shows that the extra bytes are dropped rather than
    // mixed in or refused.
    long_iv.resize(32, 0xEE);
    EXPECT_EQ(Crypt(cryptor.get(), plain_, long_iv),
              FromHex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                      "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"));
}

struct CryptFailureCase {
    const char* name;
    int mode;
    // All three are byte counts. The data and the nonce are filled with constants, because the
    // failures depend on lengths alone.
    size_t key_length, length, nonce_length;
};

void PrintTo(const CryptFailureCase& c, std::ostream* os) { *os << c.name; }

class CryptFailureTest : public ::testing::TestWithParam<CryptFailureCase> {
protected:
    void SetUp() override { PrepareCrypto(); }
};

// A refused call must leave the plaintext readable, which matters because crypt works in place and
// the caller may hold no other copy.
TEST_P(CryptFailureTest, FailsLogsAndLeavesTheBufferAlone) {
    const auto& c = GetParam();
    const CryptorPtr cryptor =
        MakeCryptor(FL_CIPHER_AES, c.mode, FL_PADDING_NONE, FL_DIRECTION_ENCRYPT, Bytes(c.key_length, 0x33));
    ASSERT_NE(cryptor, nullptr);
    const Bytes original(c.length, 0x61);
    Bytes buffer = original;
    const Bytes nonce(c.nonce_length, 0x01);
    // Calls crypt directly, since the Crypt helper works on a copy and would hide both the exact
    // return value and the state of the buffer.
    EXPECT_EQ(cryptor->ops->crypt(cryptor.get(), buffer.data(), buffer.size(), nonce.data(), nonce.size()), -1);
    EXPECT_EQ(buffer, original);
    const auto lines = LogCapture::Instance().Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].module, "SymmetricCryptor");
    EXPECT_EQ(lines[0].level, FL_LOG_ERROR);
    // rfind with position 0 can only match at the very start, so this is a prefix test. The digits
    // after the minus sign are Botan's own code and are left open.
    EXPECT_EQ(lines[0].text.rfind("botan_cipher_update failed: -", 0), 0u) << lines[0].text;
}

// Each entry breaks one length rule: 20 bytes are one block plus 4, 15 bytes are one short of a
// block, and an 8-byte tweak is half of what XTS needs. So a short nonce is an error, although a
// missing one means zeros and a longer one is cut.
INSTANTIATE_TEST_SUITE_P(
    Cases, CryptFailureTest,
    ::testing::Values(CryptFailureCase{"CbcPartialBlock", FL_MODE_CBC, 16, 20, 16},
                      CryptFailureCase{"XtsShorterThanOneBlock", FL_MODE_XTS, 32, 15, 16},
                      CryptFailureCase{"XtsTweakTooShort", FL_MODE_XTS, 32, 32, 8}),
    CaseName());

// ---- RFC 3394 key wrap ---------------------------------------------------------------------------------

struct WrapCase {
    const char* name;
    std::string kek;
    std::string key;
    std::string wrapped;
};

void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }

// The KEK constants extend one another: each longer one begins with the bytes of the shorter. The
// key data below is built the same way only in its first 16 bytes.
const char* const kKek128 = "000102030405060708090A0B0C0D0E0F";
const char* const kKek192 = "000102030405060708090A0B0C0D0E0F1011121314151617";
const char* const kKek256 = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
const char* const kKeyData128 = "00112233445566778899AABBCCDDEEFF";
const char* const kKeyData192 = "00112233445566778899AABBCCDDEEFF0001020304050607";
const char* const kKeyData256 = "00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F";

class KeyWrapVectorTest : public ::testing::TestWithParam<WrapCase> {
protected:
    void SetUp() override { PrepareCrypto(); }
};

// Sizes are asked for before each call, because wrap and unwrap receive no output length and rely
// on the caller's buffer being large enough.
TEST_P(KeyWrapVectorTest, WrapsAndUnwraps) {
    const auto& c = GetParam();
    const Bytes kek = FromHex(c.kek);
    const Bytes key = FromHex(c.key);
    const Bytes expected = FromHex(c.wrapped);

    // RFC 3394 adds one 8-byte integrity block: keys of 16, 24 and 32 bytes become 24, 32 and 40.
    // As an ASSERT it stops the test before a buffer of the wrong size is handed over.
    ASSERT_EQ(fl_key_wrap_provider->wrapped_size(key.size()), expected.size());
    Bytes wrapped(fl_key_wrap_provider->wrapped_size(key.size()));
    ASSERT_EQ(fl_key_wrap_provider->wrap(kek.data(), kek.size(), key.data(), key.size(), wrapped.data()), 0);
    EXPECT_EQ(wrapped, expected);

    ASSERT_EQ(fl_key_wrap_provider->unwrapped_size(expected.size()), key.size());
    Bytes unwrapped(fl_key_wrap_provider->unwrapped_size(expected.size()));
    // Unwraps the published value instead of the result of wrap, so each direction is checked on
    // its own.
    ASSERT_EQ(fl_key_wrap_provider->unwrap(kek.data(), kek.size(), expected.data(), expected.size(), unwrapped.data()),
              0);
    EXPECT_EQ(unwrapped, key);
    EXPECT_TRUE(LogCapture::Instance().Lines().empty());
}

// The entries pair each key length with KEKs of at least that length, so the KEK size and the
// payload size are seen to be independent of each other.
INSTANTIATE_TEST_SUITE_P(
    Rfc3394, KeyWrapVectorTest,
    ::testing::Values(
        WrapCase{"S4_1_Key128Kek128", kKek128, kKeyData128, "1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5"},
        WrapCase{"S4_2_Key128Kek192", kKek192, kKeyData128, "96778B25AE6CA435F92B5B97C050AED2468AB8A17AD84E5D"},
        WrapCase{"S4_3_Key128Kek256", kKek256, kKeyData128, "64E8C3F9CE0F5BA263E9777905818A2A93C8191E7D6E8AE7"},
        WrapCase{"S4_4_Key192Kek192", kKek192, kKeyData192,
                 "031D33264E15D33268F24EC260743EDCE1C6C7DDEE725A936BA814915C6762D2"},
        WrapCase{"S4_5_Key192Kek256", kKek256, kKeyData192,
                 "A8F9BC1612C68B3FF6E6F4FBE30E71E4769C8B80A32CB8958CD5D17D6B254DA1"},
        WrapCase{"S4_6_Key256Kek256", kKek256, kKeyData256,
                 "28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21"}),
    CaseName());

// A 64-byte key is what AES-256 in XTS mode needs, and it is longer than any payload in the
// vectors above.
TEST_F(CryptoTest, SixtyFourByteKeyWrapsTo72AndRefusesAnotherKek) {
    const Bytes kek = FromHex(kKek256);
    Bytes other_kek = kek;
    // One flipped bit in the last byte is the smallest possible difference, and the integrity
    // check must still catch it.
    other_kek[31] ^= 0x01;
    Bytes key(64);
    // The values run from C0 to FF: 0xC0 + 63 is 0xFF, so all 64 bytes are distinct and a
    // misplaced block would show.
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(0xC0 + i);

    EXPECT_EQ(fl_key_wrap_provider->wrapped_size(64), 72u);
    Bytes wrapped(72);
    ASSERT_EQ(fl_key_wrap_provider->wrap(kek.data(), kek.size(), key.data(), key.size(), wrapped.data()), 0);

    // Filled with a known value so that a partial write by the failing unwrap can be seen
    // afterwards.
    Bytes unwrapped(fl_key_wrap_provider->unwrapped_size(wrapped.size()), 0xAA);
    ASSERT_EQ(unwrapped.size(), 64u);
    // Functions generally leave errno alone on success, so a stale EINVAL from earlier could pass
    // for the expected one unless it is reset first.
    errno = 0;
    EXPECT_EQ(fl_key_wrap_provider->unwrap(other_kek.data(), other_kek.size(), wrapped.data(), wrapped.size(),
                                           unwrapped.data()),
              1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(unwrapped, Bytes(64, 0xAA));  // nothing of the key leaks out
    // The library's own code goes to the log only, never to the caller.
    const auto lines = LogCapture::Instance().Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].module, "KeyWrapper");
    EXPECT_EQ(lines[0].level, FL_LOG_ERROR);
    EXPECT_EQ(lines[0].text.rfind("botan_key_unwrap3394 failed: -", 0), 0u) << lines[0].text;

    // The right KEK still unwraps the same bytes.
    ASSERT_EQ(fl_key_wrap_provider->unwrap(kek.data(), kek.size(), wrapped.data(), wrapped.size(), unwrapped.data()), 0);
    EXPECT_EQ(unwrapped, key);
}

TEST_F(CryptoTest, KeyWrapRefusesKekOfNoAesSizeAndShortInput) {
    // 20 bytes is none of the AES key sizes 16, 24 and 32. The payload and the 24-byte output are
    // correct, so only the KEK can cause the failure.
    const Bytes kek(20, 0x01);
    const Bytes key = FromHex(kKeyData128);
    Bytes wrapped(24);
    errno = 0;
    EXPECT_EQ(fl_key_wrap_provider->wrap(kek.data(), kek.size(), key.data(), key.size(), wrapped.data()), 1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(LogCapture::Instance().Contains("KeyWrapper", FL_LOG_ERROR, "botan_key_wrap3394 failed: -"));

    // Shorter than the integrity block: no size underflow, and Botan refuses it.
    const Bytes good_kek = FromHex(kKek128);
    const Bytes tiny(4, 0x01);
    unsigned char out[8] = {};
    // Subtracting the 8-byte integrity block from 4 in an unsigned type would give an enormous
    // size, which a caller would then try to allocate; the answer must be 0.
    EXPECT_EQ(fl_key_wrap_provider->unwrapped_size(tiny.size()), 0u);
    EXPECT_NE(fl_key_wrap_provider->unwrap(good_kek.data(), good_kek.size(), tiny.data(), tiny.size(), out), 0);
}

// ---- Random generator ----------------------------------------------------------------------------------

TEST_F(CryptoTest, RandomStringHasSizeMinusOneAlphabetCharsAndANul) {
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    char text[8];
    std::memset(text, '#', sizeof text);
    // The size counts the terminator. Of the 8 bytes only 7 are offered: 6 characters, the NUL at
    // index 6, and the mark at index 7 that has to survive.
    ASSERT_EQ(fl_random_string(text, 7, alphabet.c_str(), alphabet.size()), 0);
    EXPECT_EQ(std::strlen(text), 6u);
    for (size_t i = 0; i < 6; ++i) EXPECT_NE(alphabet.find(text[i]), std::string::npos) << "at " << i;
    EXPECT_EQ(text[7], '#');  // nothing beyond the given size

    char single = '#';
    // Size 1 leaves room for the terminator alone, so the result is a valid empty string and not
    // an error.
    ASSERT_EQ(fl_random_string(&single, 1, alphabet.c_str(), alphabet.size()), 0);
    EXPECT_EQ(single, '\0');
}

TEST_F(CryptoTest, RandomStringRefusesSizeZeroAndAnEmptyAlphabet) {
    char text[4] = {'#', '#', '#', '#'};
    // With size 0 there is no room even for a NUL, so the call fails without writing anything. An
    // empty alphabet fails as well, since there is no character to choose from.
    EXPECT_EQ(fl_random_string(text, 0, "ab", 2), 1);
    EXPECT_EQ(text[0], '#');
    EXPECT_EQ(fl_random_string(text, 4, "", 0), 1);
}

// The result is fixed despite the random source, because index 0 is the only choice: 17 bytes hold
// 16 characters and the NUL.
TEST_F(CryptoTest, OneCharacterAlphabetFillsEverything) {
    char text[17];
    ASSERT_EQ(fl_random_string(text, sizeof text, "x", 1), 0);
    EXPECT_STREQ(text, "xxxxxxxxxxxxxxxx");
}

TEST_F(CryptoTest, GeneratorFillsFromManyThreadsAtOnce) {
    // The first use may happen on several threads at once; each must get a working generator.
    constexpr int kThreads = 8;
    // Starts at -1, which is neither success nor the failure value 1, so a thread that stored
    // nothing is noticed.
    std::vector<int> results(kThreads, -1);
    std::vector<Bytes> buffers(kThreads, Bytes(64, 0));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run. The vectors
        // are shared by reference, but each thread touches only its own element and neither vector
        // is resized, so no lock is needed.
        threads.emplace_back([&, t] {
            results[t] = fl_random_provider->generate_bytes(buffers[t].data(), buffers[t].size());
        });
    }
    // The results may be read only after every thread has been joined; join also makes the
    // threads' writes visible here.
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(results[t], 0);
        EXPECT_NE(buffers[t], Bytes(64, 0));  // 2^-512 chance of a false alarm
    }
    // Two equal buffers would mean that threads were given the same random stream, for example
    // from a duplicated generator state.
    EXPECT_NE(buffers[0], buffers[1]);
    // A null buffer is fine when nothing is requested, but null with a length of 8 is an argument
    // error that returns 1 and sets errno.
    EXPECT_EQ(fl_random_provider->generate_bytes(nullptr, 0), 0);
    errno = 0;
    EXPECT_EQ(fl_random_provider->generate_bytes(nullptr, 8), 1);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
