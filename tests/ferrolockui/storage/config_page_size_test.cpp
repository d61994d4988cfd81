// A freshly written database must open again under its own secret, whatever its first page encrypts
// to. The whole first page is ciphertext, yet the database library reads a page size from its bytes
// 16..17 when it opens the file, before the key is set. When those bytes happen to read as a valid page
// size larger than the whole file (for a new database of seven 4096-byte pages: 32768 or 65536, one
// secret in about 30,000), the file no longer opens ("file is not a database"). Writing tens of
// thousands of databases to meet such a secret by chance takes minutes, so the test finds such secrets
// directly: it learns the first 32 plain bytes of the page (the same in every database made by the same
// operations) and the fixed IV from one database, then encrypts those bytes under candidate secrets.
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_fixture.h"

namespace configtest {
namespace {

using Block32 = std::array<uint8_t, 32>;
using Iv = std::array<uint8_t, 16>;

constexpr char kSqliteMagic[16] = "SQLite format 3";  // with its terminating zero: 16 bytes
constexpr size_t kSecretsWanted = 3;
constexpr uint64_t kCandidateLimit = 3'000'000;  // about 100,000 are needed on average

struct CryptorDeleter {
    void operator()(fl_symmetric_cryptor* cryptor) const { fl_symmetric_cryptor_destroy(cryptor); }
};

std::array<uint8_t, 32> PageKey(const std::vector<uint8_t>& secret) {
    std::array<uint8_t, 32> key{};
    EXPECT_EQ(fl_digest_compute(FL_DIGEST_SHA256, secret.data(), secret.size(), key.data()), 0);
    return key;
}

// AES-256-CBC without padding over 32 bytes, as the page cipher runs it over a whole page.
Block32 Cbc(int direction, const std::array<uint8_t, 32>& key, const Iv& iv, Block32 data) {
    const std::unique_ptr<fl_symmetric_cryptor, CryptorDeleter> cryptor(
        fl_symmetric_cryptor_create(FL_CIPHER_AES, FL_MODE_CBC, FL_PADDING_NONE, direction, key.data(), key.size()));
    EXPECT_NE(cryptor, nullptr);
    if (cryptor) {
        EXPECT_EQ(fl_symmetric_cryptor_crypt(cryptor.get(), data.data(), data.size(), iv.data(), iv.size()), 32);
    }
    return data;
}

// The page size the library reads from a header's bytes 16..17 before the key is set; 0 when they hold
// no valid page size (the library then keeps its default).
int PageSizeSeenBeforeKeying(const uint8_t* header) {
    const int size = (header[16] << 8) | (header[17] << 16);
    const bool valid = size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
    return valid ? size : 0;
}

std::vector<uint8_t> CandidateSecret(uint64_t number) {
    std::vector<uint8_t> secret(32, 0xC3);
    std::memcpy(secret.data(), &number, sizeof number);
    return secret;
}

Block32 FirstBytes(const fs::path& path) {
    const std::vector<unsigned char> bytes = fltest::ReadFileBytes(path.string());
    Block32 first{};
    EXPECT_GE(bytes.size(), first.size());
    if (bytes.size() >= first.size()) std::memcpy(first.data(), bytes.data(), first.size());
    return first;
}

// The operations that make a new database: the first open alone (file, secret, tables).
void MakeDatabase(Config& config) {
    std::vector<KeyItem> keys;
    ASSERT_TRUE(config.GetKeys(keys));
}

class ConfigPageSizeTest : public ConfigFixture {};

TEST_F(ConfigPageSizeTest, DatabaseWhoseFirstPageLooksLikeAnotherPageSizeOpensAgain) {
    // Learn the plain first 32 bytes and the IV from a database under a known secret.
    const std::vector<uint8_t> knownSecret(32, 0x42);
    secret_.SetStored(knownSecret);
    MakeDatabase(config());
    const Block32 cipherText = FirstBytes(path_);
    const auto knownKey = PageKey(knownSecret);
    // CBC decryption with a zero IV gives D(C0) and D(C1) xor C0 = P1; and D(C0) xor P0 is the IV.
    const Block32 decrypted = Cbc(FL_DIRECTION_DECRYPT, knownKey, Iv{}, cipherText);
    Block32 plain{};
    Iv iv{};
    std::memcpy(plain.data(), kSqliteMagic, 16);
    std::memcpy(plain.data() + 16, decrypted.data() + 16, 16);
    for (size_t i = 0; i < iv.size(); ++i) iv[i] = decrypted[i] ^ plain[i];
    ASSERT_EQ(Cbc(FL_DIRECTION_ENCRYPT, knownKey, iv, plain), cipherText);
    ASSERT_EQ(plain[16], 0x10);  // page size 4096
    ASSERT_EQ(plain[17], 0x00);
    ASSERT_EQ(plain[21], 64);  // payload fractions: this really is a database header
    ASSERT_EQ(plain[22], 32);
    ASSERT_EQ(plain[23], 32);

    // Secrets under which that header encrypts to bytes that read as a page size larger than the file.
    const auto fileSize = static_cast<int>(fs::file_size(path_));
    std::vector<std::pair<std::vector<uint8_t>, Block32>> unlucky;
    for (uint64_t number = 0; number < kCandidateLimit && unlucky.size() < kSecretsWanted; ++number) {
        std::vector<uint8_t> secret = CandidateSecret(number);
        const Block32 encrypted = Cbc(FL_DIRECTION_ENCRYPT, PageKey(secret), iv, plain);
        if (PageSizeSeenBeforeKeying(encrypted.data()) > fileSize) unlucky.emplace_back(std::move(secret), encrypted);
    }
    ASSERT_EQ(unlucky.size(), kSecretsWanted);

    int index = 0;
    for (const auto& [secret, expectedStart] : unlucky) {
        SCOPED_TRACE("secret " + std::to_string(index));
        const fs::path path = scratch_.path() / ("unlucky" + std::to_string(index++) + ".dat");
        FakeUserSecret unluckySecret(secret);
        Config unluckyConfig(path, &unluckySecret);
        MakeDatabase(unluckyConfig);
        const Block32 written = FirstBytes(path);
        ASSERT_EQ(written, expectedStart) << "the new database's first page is not the one predicted";
        ASSERT_GT(PageSizeSeenBeforeKeying(written.data()), static_cast<int>(fs::file_size(path)));

        ASSERT_TRUE(unluckyConfig.AddKey(MakeKey(L"{K}", L"Derived_Unlucky@2024-01-01T00:00:00Z"), L"password"));
        EXPECT_TRUE(unluckyConfig.HasKey(L"{K}"));
        std::vector<wchar_t> password;
        EXPECT_TRUE(unluckyConfig.GetPassword(L"{K}", password));
    }
}

}  // namespace
}  // namespace configtest
