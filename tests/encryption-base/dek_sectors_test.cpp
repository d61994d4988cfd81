// Runs of sectors: fl_dek_encrypt_sectors / fl_dek_decrypt_sectors against one fl_dek_encrypt /
// fl_dek_decrypt call per sector with that sector's tweak; and files written by the engine, whose
// sectors are checked against the same one-sector-per-call path and whose integrity value is computed
// again here in one piece, so that neither the faster cipher path nor the hash's worker thread can
// change what is on disk.
#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "engine_fixture.h"

namespace {

using fltest::EngineFixture;
using fltest::ReadFileBytes;

constexpr size_t kSector = FL_SECTOR_SIZE;

struct DekDestroyer {
    void operator()(fl_dek* dek) const { fl_dek_destroy(dek); }
};
using DekPtr = std::unique_ptr<fl_dek, DekDestroyer>;

std::vector<uint8_t> RandomBytes(size_t length) {
    std::vector<uint8_t> bytes(length);
    EXPECT_EQ(fl_random_generator_generate_bytes(bytes.data(), bytes.size()), 0);
    return bytes;
}

// The XTS tweak of a sector: its index as a little-endian u64, then eight zeros.
std::array<uint8_t, 16> XtsTweak(uint64_t sector) {
    std::array<uint8_t, 16> tweak{};
    fl_put_le64(tweak.data(), sector);
    return tweak;
}

// The CBC IV of a sector: the header's IV with its first eight bytes, little-endian, advanced by the index.
std::array<uint8_t, 16> CbcIv(const uint8_t* header, uint64_t sector) {
    std::array<uint8_t, 16> iv{};
    std::copy_n(header + FL_HDR_IV, iv.size(), iv.begin());
    fl_put_le64(iv.data(), fl_le64(iv.data()) + sector);
    return iv;
}

// The reference: one complete cipher call per sector.
void CryptEachSector(fl_dek* dek, bool encrypt, uint8_t* data, size_t sector_count, uint64_t first_sector) {
    for (size_t k = 0; k < sector_count; ++k) {
        const auto tweak = XtsTweak(first_sector + k);
        uint8_t* sector = data + k * kSector;
        const int64_t done = encrypt ? fl_dek_encrypt(dek, sector, kSector, tweak.data(), tweak.size())
                                     : fl_dek_decrypt(dek, sector, kSector, tweak.data(), tweak.size());
        ASSERT_EQ(done, static_cast<int64_t>(kSector)) << "sector " << first_sector + k;
    }
}

struct SectorRunCase {
    const char* name;
    int cipher;
    size_t key_length;  // both halves of the XTS key
    size_t sector_count;
    uint64_t first_sector;
    size_t misalignment;  // bytes between an aligned allocation and the run's start
};

void PrintTo(const SectorRunCase& c, std::ostream* os) { *os << c.name; }

class DekSectorsTest : public ::testing::TestWithParam<SectorRunCase> {};

TEST_P(DekSectorsTest, RunEqualsOneCallPerSectorBothWays) {
    const auto& c = GetParam();
    const auto key = RandomBytes(c.key_length);
    DekPtr dek(fl_dek_create(c.cipher, FL_MODE_XTS, key.data(), key.size()));
    ASSERT_NE(dek, nullptr);
    const size_t length = c.sector_count * kSector;
    const auto original = RandomBytes(length);
    std::vector<uint8_t> storage(c.misalignment + length);
    uint8_t* run = storage.data() + c.misalignment;

    for (const bool encrypt : {true, false}) {
        SCOPED_TRACE(encrypt ? "encrypt" : "decrypt");
        std::copy(original.begin(), original.end(), run);
        const int64_t done = encrypt ? fl_dek_encrypt_sectors(dek.get(), run, c.sector_count, c.first_sector)
                                     : fl_dek_decrypt_sectors(dek.get(), run, c.sector_count, c.first_sector);
        ASSERT_EQ(done, static_cast<int64_t>(length));
        auto expected = original;
        CryptEachSector(dek.get(), encrypt, expected.data(), c.sector_count, c.first_sector);
        for (size_t k = 0; k < c.sector_count; ++k) {
            ASSERT_TRUE(std::equal(run + k * kSector, run + (k + 1) * kSector, expected.begin() + k * kSector))
                << "sector " << c.first_sector + k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, DekSectorsTest,
    ::testing::Values(SectorRunCase{"OneSector", FL_CIPHER_AES, 64, 1, 0, 0},
                      // A whole chunk of the body, from its start.
                      SectorRunCase{"FullChunk", FL_CIPHER_AES, 64, FL_CHUNK_SIZE / kSector, 0, 0},
                      // Neither the count nor the start fall on a batch, and the memory is unaligned.
                      SectorRunCase{"OddRunAtUnalignedAddress", FL_CIPHER_AES, 64, 37, 1001, 3},
                      // The index crosses 2^32 and fills all eight tweak bytes.
                      SectorRunCase{"IndexCrosses32Bits", FL_CIPHER_AES, 64, 40, 0xFFFFFFF0u, 0},
                      SectorRunCase{"IndexFillsEightBytes", FL_CIPHER_AES, 64, 20, 0x0123456789ABCDEFu, 8},
                      SectorRunCase{"Aes128", FL_CIPHER_AES, 32, 100, 7, 0},
                      SectorRunCase{"Aes192", FL_CIPHER_AES, 48, 17, 254, 1},
                      // No block ciphers for this key: the sectors go through the XTS cryptor one by one.
                      SectorRunCase{"DesOneByOne", FL_CIPHER_DES, 16, 20, 3, 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(DekSectorsEdgeTest, NoSectorsDoNothingAndWrongKeysOrBuffersFail) {
    const auto xts_key = RandomBytes(64);
    DekPtr xts(fl_dek_create(FL_CIPHER_AES, FL_MODE_XTS, xts_key.data(), xts_key.size()));
    ASSERT_NE(xts, nullptr);
    const auto original = RandomBytes(kSector);
    auto buffer = original;

    EXPECT_EQ(fl_dek_encrypt_sectors(xts.get(), buffer.data(), 0, 5), 0);
    EXPECT_EQ(fl_dek_decrypt_sectors(xts.get(), buffer.data(), 0, 5), 0);
    EXPECT_EQ(fl_dek_encrypt_sectors(xts.get(), nullptr, 0, 0), 0);
    EXPECT_EQ(buffer, original);

    EXPECT_EQ(fl_dek_encrypt_sectors(xts.get(), nullptr, 1, 0), -1);
    EXPECT_EQ(fl_dek_decrypt_sectors(nullptr, buffer.data(), 1, 0), -1);

    // A CBC key has no tweak to derive from the index: its IVs come from the file's header.
    const auto cbc_key = RandomBytes(32);
    DekPtr cbc(fl_dek_create(FL_CIPHER_AES, FL_MODE_CBC, cbc_key.data(), cbc_key.size()));
    ASSERT_NE(cbc, nullptr);
    EXPECT_EQ(fl_dek_encrypt_sectors(cbc.get(), buffer.data(), 1, 0), -1);
    EXPECT_EQ(fl_dek_decrypt_sectors(cbc.get(), buffer.data(), 1, 0), -1);
    EXPECT_EQ(buffer, original);
}

// Files written through the engine, checked sector by sector with the DEK from their own header.
class StoredBodyTest : public EngineFixture, public ::testing::WithParamInterface<int> {
protected:
    DekPtr UnwrapDek(const uint8_t* header, const fltest::TestKey& key) {
        fl_kek* kek = fl_kek_storage_get(storage_, key.id.data(), key.id.size());
        EXPECT_NE(kek, nullptr);
        const uint8_t* wrapped = nullptr;
        size_t wrapped_length = 0;
        fl_file_header_get_wrapped_dek(header, &wrapped, &wrapped_length);
        DekPtr dek(fl_kek_unwrap_dek(kek, fl_file_header_get_mode(header), wrapped, wrapped_length));
        fl_kek_release(kek);
        return dek;
    }

    // Overwrites part of a file through an encrypted handle, as a writer would.
    void WriteThroughHandle(const std::string& path, const fltest::TestKey& key, const std::vector<uint8_t>& data,
                            uint64_t offset) {
        fl_file_handle* plain = fl_file_handle_openat(factory_, path.c_str(), FL_O_RDWR, 0);
        ASSERT_NE(plain, nullptr);
        auto* header = static_cast<uint8_t*>(std::malloc(FL_HEADER_SIZE));
        ASSERT_EQ(fl_file_handle_read(plain, header, FL_HEADER_SIZE, 0), FL_HEADER_SIZE);
        fl_stat st;
        ASSERT_EQ(fl_file_handle_fgetattr(plain, &st), 0);
        fl_encrypted_file* state =
            fl_encrypted_file_create(header, UnwrapDek(header, key).release(), {st.st_dev, st.st_ino}, FL_HASH_NONE);
        ASSERT_NE(state, nullptr);
        fl_file_handle* handle = fl_encrypted_file_handle_create(fl_encrypted_file_register(state), plain);
        EXPECT_EQ(fl_file_handle_write(handle, data.data(), data.size(), static_cast<int64_t>(offset)),
                  static_cast<int64_t>(data.size()));
        fl_file_handle_release(handle);
    }

    // The stored integrity value is HMAC-SHA-256, keyed with the header's hash key decrypted with a zero
    // tweak or IV, over the body as stored and then the header with the value zeroed.
    void ExpectIntegrityValueMatches(const std::string& path, const fltest::TestKey& key) {
        auto stored = ReadFileBytes(path);
        ASSERT_GE(stored.size(), FL_HEADER_SIZE);
        const DekPtr dek = UnwrapDek(stored.data(), key);
        ASSERT_NE(dek, nullptr);
        std::array<uint8_t, 32> hash_key{};
        std::copy_n(stored.begin() + FL_HDR_HASH_KEY, hash_key.size(), hash_key.begin());
        const std::array<uint8_t, 16> zero_iv{};
        ASSERT_EQ(fl_dek_decrypt(dek.get(), hash_key.data(), hash_key.size(), zero_iv.data(), zero_iv.size()), 32);
        std::array<uint8_t, 32> stored_value{};
        std::copy_n(stored.begin() + FL_HDR_HASH_VALUE, stored_value.size(), stored_value.begin());
        std::fill_n(stored.begin() + FL_HDR_HASH_VALUE, stored_value.size(), 0);

        fl_hmac* hmac = fl_hmac_create(FL_HMAC_SHA256);
        ASSERT_NE(hmac, nullptr);
        std::array<uint8_t, 32> computed{};
        EXPECT_EQ(fl_hmac_set_key(hmac, hash_key.data(), hash_key.size()), 0);
        EXPECT_EQ(fl_hmac_update(hmac, stored.data() + FL_HEADER_SIZE, stored.size() - FL_HEADER_SIZE), 0);
        EXPECT_EQ(fl_hmac_update(hmac, stored.data(), FL_HEADER_SIZE), 0);
        EXPECT_EQ(fl_hmac_final(hmac, computed.data()), 0);
        fl_hmac_destroy(hmac);
        EXPECT_EQ(computed, stored_value);
    }

    // Every sector of the stored body, the tail block standing in for a cut-short last one, decrypts
    // on its own with its own tweak or IV to the expected plaintext.
    void ExpectEachSectorDecrypts(const std::string& path, const fltest::TestKey& key,
                                  const std::vector<uint8_t>& plaintext) {
        auto stored = ReadFileBytes(path);
        ASSERT_EQ(stored.size(), FL_HEADER_SIZE + plaintext.size());
        const uint8_t* header = stored.data();
        const DekPtr dek = UnwrapDek(header, key);
        ASSERT_NE(dek, nullptr);
        const bool xts = fl_dek_get_mode(dek.get()) == FL_MODE_XTS;
        const size_t sector_count = (plaintext.size() + kSector - 1) / kSector;
        for (size_t i = 0; i < sector_count; ++i) {
            const size_t start = i * kSector;
            const size_t stored_length = std::min(kSector, plaintext.size() - start);
            std::array<uint8_t, kSector> sector{};
            const uint8_t* source = stored_length == kSector ? stored.data() + FL_HEADER_SIZE + start
                                                              : header + FL_HDR_TAIL_BLOCK;
            std::copy_n(source, kSector, sector.begin());
            const auto iv = xts ? XtsTweak(i) : CbcIv(header, i);
            ASSERT_EQ(fl_dek_decrypt(dek.get(), sector.data(), kSector, iv.data(), iv.size()),
                      static_cast<int64_t>(kSector));
            ASSERT_TRUE(std::equal(sector.begin(), sector.begin() + static_cast<long>(stored_length),
                                   plaintext.begin() + static_cast<long>(start)))
                << "sector " << i;
        }
    }
};

TEST_P(StoredBodyTest, EverySectorIsItsOwnCipherCallAndTheHashCoversTheFileInOrder) {
    const int mode = GetParam();
    const auto key = AddDerivedKey("pw", "sectors");
    auto plaintext = RandomBytes(5 * FL_CHUNK_SIZE + 1000);
    const std::string path = MakeEncrypted(plaintext, key, mode);
    ExpectEachSectorDecrypts(path, key, plaintext);
    ExpectIntegrityValueMatches(path, key);

    // A write whose chunks start and end inside sectors (it leaves the integrity value stale).
    const auto data = RandomBytes(FL_CHUNK_SIZE + 100);
    const uint64_t offset = 700;
    WriteThroughHandle(path, key, data, offset);
    std::copy(data.begin(), data.end(), plaintext.begin() + static_cast<long>(offset));
    ExpectEachSectorDecrypts(path, key, plaintext);
}

INSTANTIATE_TEST_SUITE_P(Modes, StoredBodyTest, ::testing::Values(FL_MODE_XTS, FL_MODE_CBC),
                         [](const auto& param_info) { return param_info.param == FL_MODE_XTS ? "Xts" : "Cbc"; });

}  // namespace
