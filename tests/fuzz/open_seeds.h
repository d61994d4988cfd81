// The seeds of tests/fuzz/corpus/open/ and how they are made: small files encrypted with the test KEK
// or the test password of open_fuzz_checks.h, a few of them damaged, and one plain file. They are
// written with a deterministic random source (DEK, IV and hash key), so the same steps give the same
// bytes. To write them again after a change of the file format:
//   cmake --build BUILD --target engine_tests
//   BUILD/bin/engine_tests --gtest_also_run_disabled_tests --gtest_filter=OpenCorpusTest.DISABLED_WriteSeeds
// OpenCorpusTest.SeedsAreWhatTheGeneratorMakes fails while the committed seeds are stale.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fl/fl_crypto.h>
#include <fl/fl_file_handle.h>
#include <fl/fl_file_header.h>
#include <fl/fl_file_manager.h>
#include <fl/fl_keys.h>

#include "../../encryption-base/src/crypto_tables.h"
#include "open_fuzz_checks.h"

namespace flfuzz {

enum class SeedKey {
    kNone,                  // a plain file
    kTestKek,               // the test KEK without Argon2 parameters: header type 2
    kTestKekWithExtension,  // the test KEK with cheap Argon2 parameters: header type 5, integrity hash
    kPassword,              // derived from the test password: header type 5
};
enum class SeedDamage { kNone, kBodyBit, kTailBlockBit };

struct OpenSeed {
    const char* name;
    SeedKey key;
    int mode;  // FL_MODE_XTS or FL_MODE_CBC
    size_t plaintext_size;
    SeedDamage damage;
    bool decrypts;  // with the test KEK or the test password, to the seed's plaintext
};

inline const std::vector<OpenSeed>& OpenSeeds() {
    static const std::vector<OpenSeed> seeds = {
        {"plain-1000", SeedKey::kNone, 0, 1000, SeedDamage::kNone, true},
        {"kek-type2-xts-0", SeedKey::kTestKek, FL_MODE_XTS, 0, SeedDamage::kNone, true},
        {"kek-type2-xts-1000", SeedKey::kTestKek, FL_MODE_XTS, 1000, SeedDamage::kNone, true},
        {"kek-type2-cbc-5000", SeedKey::kTestKek, FL_MODE_CBC, 5000, SeedDamage::kNone, true},
        {"kek-type5-xts-0", SeedKey::kTestKekWithExtension, FL_MODE_XTS, 0, SeedDamage::kNone, true},
        {"kek-type5-xts-1000", SeedKey::kTestKekWithExtension, FL_MODE_XTS, 1000, SeedDamage::kNone, true},
        {"kek-type5-xts-5000", SeedKey::kTestKekWithExtension, FL_MODE_XTS, 5000, SeedDamage::kNone, true},
        {"password-type5-xts-1000", SeedKey::kPassword, FL_MODE_XTS, 1000, SeedDamage::kNone, true},
        // The integrity hash covers the stored body and the header with its tail block.
        {"damaged-body-type5-xts-5000", SeedKey::kTestKekWithExtension, FL_MODE_XTS, 5000,
         SeedDamage::kBodyBit, false},
        {"damaged-tail-type5-xts-1000", SeedKey::kTestKekWithExtension, FL_MODE_XTS, 1000,
         SeedDamage::kTailBlockBit, false},
    };
    return seeds;
}

inline std::vector<uint8_t> SeedPlaintext(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 37 + i / 512) & 0xFF);
    return bytes;
}

namespace seed_detail {

// The test KEK's identity in the header: UTF-16LE text.
inline std::vector<uint8_t> Utf16(const char* ascii) {
    std::vector<uint8_t> bytes;
    for (const char* c = ascii; *c != '\0'; ++c) {
        bytes.push_back(static_cast<uint8_t>(*c));
        bytes.push_back(0);
    }
    return bytes;
}

inline const uint8_t kSalt[FL_ARGON2_SALT_SIZE] = {0x53, 0x45, 0x45, 0x44, 1, 2,  3,  4,
                                                   5,    6,    7,    8,    9, 10, 11, 12};
constexpr uint32_t kMemoryKib = 64;
constexpr uint16_t kPasses = 1;
constexpr uint16_t kLanes = 1;
constexpr int64_t kPasswordKeyTime = 1700000000;  // the time stamp in the derived KEK's name

// A linear congruential generator in place of the system's random source while a seed is written.
inline uint64_t g_random_state = 0;

inline int DeterministicBytes(uint8_t* buffer, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        g_random_state = g_random_state * 6364136223846793005ULL + 1442695040888963407ULL;
        buffer[i] = static_cast<uint8_t>(g_random_state >> 56);
    }
    return 0;
}

inline const fl_random_generator_provider kDeterministicProvider = {DeterministicBytes};

// Installs the deterministic source, started from the seed's name, and puts the real one back.
class DeterministicRandom {
public:
    explicit DeterministicRandom(const char* name) : saved_(fl_random_provider) {
        g_random_state = 14695981039346656037ULL;  // FNV-1a over the name
        for (const char* c = name; *c != '\0'; ++c) {
            g_random_state = (g_random_state ^ static_cast<uint8_t>(*c)) * 1099511628211ULL;
        }
        fl_random_provider = &kDeterministicProvider;
    }
    ~DeterministicRandom() { fl_random_provider = saved_; }
    DeterministicRandom(const DeterministicRandom&) = delete;
    DeterministicRandom& operator=(const DeterministicRandom&) = delete;

private:
    const fl_random_generator_provider* saved_;
};

struct Engine {
    fl_file_handle* factory = fl_plain_file_factory_create();
    fl_kek_storage* storage = fl_kek_storage_create();
    fl_encrypted_file_manager* manager = fl_encrypted_file_manager_create(factory, storage);
    ~Engine() {
        fl_encrypted_file_manager_release(manager);
        fl_object_release(storage);
        fl_object_release(factory);
    }
};

// Stores the seed's KEK and hands out its ID. Returns false on failure.
inline bool AddSeedKek(fl_kek_storage* storage, SeedKey key, std::vector<uint8_t>& id) {
    fl_kek_extension* extension = fl_kek_extension_create(32, FL_ARGON2ID, FL_ARGON2_VERSION, kMemoryKib,
                                                          kPasses, kLanes, kSalt, sizeof kSalt);
    if (extension == nullptr) return false;
    bool added = false;
    if (key == SeedKey::kPassword) {
        uint8_t *name = nullptr, *derived_id = nullptr;
        size_t name_length = 0, id_length = 0;
        fl_derived_key derived = {};
        if (fl_derived_kek_name_at("Open fuzz", kPasswordKeyTime, &name, &name_length) == 0 &&
            fl_kek_id_from_name(name, name_length, &derived_id, &id_length) == 0 &&
            fl_kek_derive(kOpenTestPassword, derived_id, id_length, name, name_length, FL_FAMILY_AES,
                          extension, &derived) == 0) {
            id.assign(derived_id, derived_id + id_length);
            added = fl_kek_storage_add_checked(storage, derived_id, id_length, name, name_length,
                                               derived.qualities, extension, derived.key,
                                               derived.key_length) == 0;
        }
        fl_derived_key_destroy(&derived);
        std::free(name);
        std::free(derived_id);
    } else {
        id = Utf16("{6F70656E-2D66-757A-7A2D-6B65792D3031}");
        const std::vector<uint8_t> name = Utf16("Open fuzz test key");
        added = fl_kek_storage_add_checked(storage, id.data(), id.size(), name.data(), name.size(),
                                           FL_QUALITIES_AES256,
                                           key == SeedKey::kTestKekWithExtension ? extension : nullptr,
                                           kOpenTestKey, sizeof kOpenTestKey) == 0;
    }
    fl_kek_extension_destroy(extension);
    return added;
}

inline std::vector<uint8_t> ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace seed_detail

// Makes one seed with the help of an empty scratch folder. Returns false on failure.
inline bool MakeOpenSeed(const OpenSeed& seed, const std::filesystem::path& folder,
                         std::vector<uint8_t>& bytes) {
    using namespace seed_detail;
    bytes = SeedPlaintext(seed.plaintext_size);
    if (seed.key == SeedKey::kNone) return true;

    const DeterministicRandom random(seed.name);
    Engine engine;
    std::vector<uint8_t> id;
    if (engine.manager == nullptr || !AddSeedKek(engine.storage, seed.key, id)) return false;

    const std::filesystem::path plain = folder / "plain";
    const std::filesystem::path encrypted = folder / seed.name;
    {
        std::ofstream out(plain, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) return false;
    }
    const int rc = fl_encrypted_file_manager_encrypt(engine.manager, plain.string().c_str(), encrypted.string().c_str(), 1,
                                                     id.data(), id.size(), seed.mode, nullptr, nullptr);
    std::filesystem::remove(plain);
    if (rc != 0) return false;
    bytes = ReadAll(encrypted);
    std::filesystem::remove(encrypted);

    switch (seed.damage) {
        case SeedDamage::kNone:
            break;
        case SeedDamage::kBodyBit:
            if (bytes.size() < FL_HEADER_SIZE + 1000) return false;
            bytes[FL_HEADER_SIZE + 700] ^= 0x10;  // inside the body's second sector
            break;
        case SeedDamage::kTailBlockBit:
            bytes[FL_HDR_TAIL_BLOCK + 100] ^= 0x10;
            break;
    }
    return true;
}

}  // namespace flfuzz
