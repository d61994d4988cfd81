// The DEK: one file's data key, held only inside its encryptor and decryptor (and, for XTS with AES,
// two block ciphers that encrypt runs of sectors quickly), and the record that wrapping a DEK with a
// KEK produces.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include "crypto_tables.h"
#include "fl/fl_file_header.h"
#include "fl/fl_keys.h"

struct fl_dek {
    fl_symmetric_cryptor* encryptor;
    fl_symmetric_cryptor* decryptor;
    int mode; /* FL_MODE_CBC or FL_MODE_XTS */
    /* XTS with AES: the data half and the tweak half of the key as block ciphers, which process a
     * run of sectors in a few large calls; null otherwise. */
    botan_block_cipher_t data_cipher;
    botan_block_cipher_t tweak_cipher;
};

namespace {

fl_module_logger g_log = FL_MODULE_LOGGER_INIT;

fl_logger* logger() {
    return fl_module_logger_get(&g_log, "DEK");
}

constexpr size_t kSectorSize = FL_SECTOR_SIZE;
constexpr size_t kBlockSize = 16;
constexpr size_t kBlocksPerSector = kSectorSize / kBlockSize;
// Sectors per batch: a batch's data and tweaks (8 KiB each) stay in the first-level cache between
// the passes over them.
constexpr size_t kBatchSectors = 16;

void destroy_cryptor(fl_symmetric_cryptor* cryptor) {
    if (cryptor != nullptr) cryptor->ops->destroy(cryptor);
}

void destroy_block_cipher(botan_block_cipher_t cipher) {
    if (cipher != nullptr) botan_block_cipher_destroy(cipher);
}

const char* aes_name(size_t key_length) {
    switch (key_length) {
        case 16: return "AES-128";
        case 24: return "AES-192";
        case 32: return "AES-256";
        default: return nullptr;
    }
}

// An AES block cipher keyed with `key`, or null.
botan_block_cipher_t create_aes(const uint8_t* key, size_t key_length) {
    const char* name = aes_name(key_length);
    botan_block_cipher_t cipher = nullptr;
    if (name == nullptr || botan_block_cipher_init(&cipher, name) != 0) return nullptr;
    if (botan_block_cipher_set_key(cipher, key, key_length) != 0) {
        botan_block_cipher_destroy(cipher);
        return nullptr;
    }
    return cipher;
}

// An XTS key is the data key followed by the tweak key, of equal size. The block ciphers are keyed
// straight from the caller's key, so no other copy of it comes into being. Without them (another
// cipher, or a failure here) the sectors go through the XTS cryptors one by one, which is slower only.
void create_xts_block_ciphers(int cipher, const uint8_t* raw_key, size_t raw_length, fl_dek* dek) {
    if (cipher != FL_CIPHER_AES || raw_length % 2 != 0) return;
    const size_t half = raw_length / 2;
    dek->data_cipher = create_aes(raw_key, half);
    dek->tweak_cipher = dek->data_cipher != nullptr ? create_aes(raw_key + half, half) : nullptr;
    if (dek->tweak_cipher == nullptr) {
        destroy_block_cipher(dek->data_cipher);
        dek->data_cipher = nullptr;
    }
}

// A tweak block is two little-endian halves. Whole-word moves keep the store of a tweak and the load
// of the same bytes at the same width, which the processor forwards without a stall.
uint64_t little_endian(uint64_t value) {
    if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
    return value;
}

uint64_t load_le64(const uint8_t* bytes) {
    uint64_t value;
    std::memcpy(&value, bytes, sizeof value);
    return little_endian(value);
}

void store_le64(uint8_t* bytes, uint64_t value) {
    value = little_endian(value);
    std::memcpy(bytes, &value, sizeof value);
}

// XORs the 16-byte tweak (low, high) into a block.
void xor_tweak(uint8_t* block, uint64_t low, uint64_t high) {
    store_le64(block, load_le64(block) ^ low);
    store_le64(block + 8, load_le64(block + 8) ^ high);
}

// data ^= tweaks over a whole number of 8-byte words.
void xor_words(uint8_t* data, const uint8_t* tweaks, size_t length) {
    for (size_t i = 0; i < length; i += 8) {
        uint64_t word, tweak;
        std::memcpy(&word, data + i, sizeof word);
        std::memcpy(&tweak, tweaks + i, sizeof tweak);
        word ^= tweak;
        std::memcpy(data + i, &word, sizeof word);
    }
}

using BlockFunction = int (*)(botan_block_cipher_t cipher, const uint8_t* in, uint8_t* out, size_t blocks);

// XTS over whole sectors, batch by batch: the first tweak of every sector of the batch in one call with
// the tweak key, then each block's tweak by doubling in GF(2^128) (little-endian, x^128 = x^7+x^2+x+1),
// XORed in before and after one call with the data key over the whole batch.
bool xts_crypt_batched(const fl_dek* dek, BlockFunction crypt_blocks, uint8_t* buffer, size_t sector_count,
                       uint64_t first_sector) {
    alignas(64) uint8_t tweaks[kBatchSectors * kSectorSize];
    alignas(64) uint8_t sector_tweaks[kBatchSectors * kBlockSize];
    uint64_t low[kBatchSectors] = {};
    uint64_t high[kBatchSectors] = {};
    bool ok = true;
    for (size_t done = 0; ok && done < sector_count;) {
        const size_t batch = std::min(kBatchSectors, sector_count - done);
        uint8_t* data = buffer + done * kSectorSize;
        for (size_t k = 0; k < batch; ++k) {
            store_le64(sector_tweaks + k * kBlockSize, first_sector + done + k);  // wraps like the u64 it is
            store_le64(sector_tweaks + k * kBlockSize + 8, 0);
        }
        ok = botan_block_cipher_encrypt_blocks(dek->tweak_cipher, sector_tweaks, sector_tweaks, batch) == 0;
        for (size_t k = 0; k < batch; ++k) {
            low[k] = load_le64(sector_tweaks + k * kBlockSize);
            high[k] = load_le64(sector_tweaks + k * kBlockSize + 8);
        }
        // Block by block across the sectors: the doublings of different sectors are independent, and
        // the compiler runs them side by side in vector registers.
        for (size_t j = 0; ok && j < kBlocksPerSector; ++j) {
            for (size_t k = 0; k < batch; ++k) {
                const size_t at = k * kSectorSize + j * kBlockSize;
                store_le64(tweaks + at, low[k]);
                store_le64(tweaks + at + 8, high[k]);
                xor_tweak(data + at, low[k], high[k]);
            }
            for (size_t k = 0; k < kBatchSectors; ++k) {
                const uint64_t carry = high[k] >> 63;
                high[k] = high[k] << 1 | low[k] >> 63;
                low[k] = low[k] << 1 ^ (0x87 & (0 - carry));
            }
        }
        ok = ok && crypt_blocks(dek->data_cipher, data, data, batch * kBlocksPerSector) == 0;
        if (ok) xor_words(data, tweaks, batch * kSectorSize);
        done += batch;
    }
    // The tweaks come from the key.
    fl_secure_fill(tweaks, sizeof tweaks, 0, sizeof tweaks);
    fl_secure_fill(sector_tweaks, sizeof sector_tweaks, 0, sizeof sector_tweaks);
    fl_secure_fill(low, sizeof low, 0, sizeof low);
    fl_secure_fill(high, sizeof high, 0, sizeof high);
    return ok;
}

// The same one sector per cryptor call, for XTS keys without block ciphers.
bool xts_crypt_each(fl_symmetric_cryptor* cryptor, uint8_t* buffer, size_t sector_count, uint64_t first_sector) {
    uint8_t tweak[kBlockSize] = {};
    for (size_t k = 0; k < sector_count; ++k) {
        store_le64(tweak, first_sector + k);
        if (cryptor->ops->crypt(cryptor, buffer + k * kSectorSize, kSectorSize, tweak, sizeof tweak) !=
            static_cast<int64_t>(kSectorSize)) {
            return false;
        }
    }
    return true;
}

int64_t xts_crypt_sectors(fl_dek* dek, bool encrypt, uint8_t* buffer, size_t sector_count, uint64_t first_sector) {
    if (dek == nullptr || dek->mode != FL_MODE_XTS || (buffer == nullptr && sector_count > 0) ||
        sector_count > static_cast<size_t>(INT64_MAX) / kSectorSize) {
        return -1;
    }
    bool ok = false;
    if (dek->data_cipher != nullptr) {
        ok = xts_crypt_batched(dek, encrypt ? botan_block_cipher_encrypt_blocks : botan_block_cipher_decrypt_blocks,
                               buffer, sector_count, first_sector);
    } else {
        ok = xts_crypt_each(encrypt ? dek->encryptor : dek->decryptor, buffer, sector_count, first_sector);
    }
    return ok ? static_cast<int64_t>(sector_count * kSectorSize) : -1;
}

}  // namespace

extern "C" {

fl_dek* fl_dek_create(int cipher, int mode, const uint8_t* raw_key, size_t raw_length) {
    fl_symmetric_cryptor* encryptor =
        fl_cryptor_provider->create(cipher, mode, FL_PADDING_NONE, FL_DIRECTION_ENCRYPT, raw_key, raw_length);
    fl_symmetric_cryptor* decryptor =
        encryptor != nullptr ? fl_cryptor_provider->create(cipher, mode, FL_PADDING_NONE,
                                                           FL_DIRECTION_DECRYPT, raw_key, raw_length)
                             : nullptr;
    auto* dek = decryptor != nullptr ? new (std::nothrow) fl_dek{encryptor, decryptor, mode, nullptr, nullptr}
                                     : nullptr;
    if (dek == nullptr) {
        fl_log(logger(), FL_LOG_ERROR, "fl_symmetric_cryptor_create failed");
        destroy_cryptor(encryptor);
        destroy_cryptor(decryptor);
        return nullptr;
    }
    if (mode == FL_MODE_XTS) create_xts_block_ciphers(cipher, raw_key, raw_length, dek);
    return dek;
}

int64_t fl_dek_encrypt(fl_dek* dek, uint8_t* buffer, size_t length, const uint8_t* iv, size_t iv_length) {
    if (dek == nullptr) return -1;
    return dek->encryptor->ops->crypt(dek->encryptor, buffer, length, iv, iv_length);
}

int64_t fl_dek_decrypt(fl_dek* dek, uint8_t* buffer, size_t length, const uint8_t* iv, size_t iv_length) {
    if (dek == nullptr) return -1;
    return dek->decryptor->ops->crypt(dek->decryptor, buffer, length, iv, iv_length);
}

int64_t fl_dek_encrypt_sectors(fl_dek* dek, uint8_t* buffer, size_t sector_count, uint64_t first_sector) {
    return xts_crypt_sectors(dek, true, buffer, sector_count, first_sector);
}

int64_t fl_dek_decrypt_sectors(fl_dek* dek, uint8_t* buffer, size_t sector_count, uint64_t first_sector) {
    return xts_crypt_sectors(dek, false, buffer, sector_count, first_sector);
}

int fl_dek_get_mode(const fl_dek* dek) {
    return dek->mode;
}

void fl_dek_destroy(fl_dek* dek) {
    if (dek == nullptr) return;
    destroy_cryptor(dek->encryptor);
    destroy_cryptor(dek->decryptor);
    destroy_block_cipher(dek->data_cipher);
    destroy_block_cipher(dek->tweak_cipher);
    delete dek;
}

void fl_dek_record_destroy(fl_dek_record* record) {
    if (record == nullptr) return;
    fl_dek_destroy(record->dek);
    std::free(record->wrapped);
    *record = fl_dek_record{};
}

}  // extern "C"
