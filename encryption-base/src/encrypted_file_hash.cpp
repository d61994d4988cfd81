// The integrity hash of a type-5 file: HMAC-SHA-256 keyed with a random key that the header stores
// encrypted with the DEK, over the body exactly as stored followed by the header with its hash value
// zeroed. Files are hashed while they are read or written sequentially from body offset 0.
#include <cerrno>
#include <cstring>

#include "encrypted_file_internal.h"
#include "fl/fl_frame.h"

namespace {

fl_module_logger g_log = FL_MODULE_LOGGER_INIT;
fl_logger* logger() { return fl_module_logger_get(&g_log, "EncryptedFileHash"); }

constexpr size_t kHashKeySize = 32;
constexpr size_t kHashValueSize = 32;
constexpr uint8_t kZeroTweak[16] = {};

}  // namespace

int fl_encrypted_file_hash_setup(fl_encrypted_file* state, int hash_mode) {
    if (fl_file_header_get_type(state->header) != FL_HEADER_TYPE_DERIVED_KEK) hash_mode = FL_HASH_NONE;
    state->hash_mode = hash_mode;
    state->hashed = 0;
    if (hash_mode == FL_HASH_NONE) return 0;

    state->hmac = fl_mac_provider->create(FL_HMAC_SHA256);
    if (state->hmac == nullptr) {
        fl_log(logger(), FL_LOG_ERROR, "could not create integrity hash algorithm for read");
        return -1;
    }
    uint8_t key[kHashKeySize];
    uint8_t* stored_key = state->header + FL_HDR_HASH_KEY;
    if (hash_mode == FL_HASH_VERIFY) {
        std::memcpy(key, stored_key, kHashKeySize);
        if (fl_dek_decrypt(state->dek, key, kHashKeySize, kZeroTweak, sizeof kZeroTweak) !=
            static_cast<int64_t>(kHashKeySize)) {
            fl_secure_fill(key, sizeof key, 0, sizeof key);
            fl_log(logger(), FL_LOG_ERROR, "could not decrypt hash key");
            return -1;
        }
    } else {
        fl_put_le32(state->header + FL_HDR_HASH_BLOCK, FL_HDR_TAG_HASH);
        if (fl_random_provider->generate_bytes(key, kHashKeySize) != 0) {
            fl_log(logger(), FL_LOG_ERROR, "could not create random hash key");
            return -1;
        }
        std::memcpy(stored_key, key, kHashKeySize);
        if (fl_dek_encrypt(state->dek, stored_key, kHashKeySize, kZeroTweak, sizeof kZeroTweak) !=
            static_cast<int64_t>(kHashKeySize)) {
            fl_secure_fill(key, sizeof key, 0, sizeof key);
            fl_log(logger(), FL_LOG_ERROR, "could not encrypt hash key");
            return -1;
        }
    }
    const int rc = state->hmac->ops->set_key(state->hmac, key, kHashKeySize);
    fl_secure_fill(key, sizeof key, 0, sizeof key);
    if (rc != 0) {
        fl_log(logger(), FL_LOG_ERROR, "could not set integrity hash key for read");
        return -1;
    }
    return 0;
}

int fl_encrypted_file_hash_update(fl_encrypted_file* state, const uint8_t* data, uint64_t length,
                                  uint64_t body_offset, int phase) {
    if (phase != state->hash_mode || length == 0) return 0;
    if (body_offset + length <= state->hashed) return 0;  // already fed
    if (body_offset > state->hashed) {
        fl_log(logger(), FL_LOG_ERROR, "could not update integrity hash");
        errno = EIO;
        return -1;
    }
    // Feed only what the hash has not seen yet, so a span that overlaps the hashed part (a re-read of
    // the last sector) cannot count bytes twice.
    const uint64_t skip = state->hashed - body_offset;
    if (state->hmac->ops->update(state->hmac, data + skip, length - skip) != 0) {
        fl_log(logger(), FL_LOG_ERROR, "could not update integrity hash");
        errno = EIO;
        return -1;
    }
    state->hashed += length - skip;
    return 0;
}

int fl_encrypted_file_hash_verify(fl_encrypted_file* state) {
    if (state->hash_mode != FL_HASH_VERIFY) return 0;
    uint8_t* value = state->header + FL_HDR_HASH_VALUE;
    uint8_t saved[kHashValueSize];
    std::memcpy(saved, value, kHashValueSize);
    std::memset(value, 0, kHashValueSize);
    int failed = 0;
    if (state->hmac->ops->update(state->hmac, state->header, FL_HEADER_SIZE) != 0) {
        fl_log(logger(), FL_LOG_ERROR, "could not update hash with header");
        errno = EIO;
        failed = 1;
    }
    std::memcpy(value, saved, kHashValueSize);
    uint8_t computed[kHashValueSize];
    if (!failed && state->hmac->ops->final(state->hmac, computed) != 0) {
        fl_log(logger(), FL_LOG_ERROR, "could not compute integrity hash");
        errno = EIO;
        failed = 1;
    }
    if (failed) return -1;
    if (std::memcmp(computed, saved, kHashValueSize) != 0) {
        fl_log(logger(), FL_LOG_WARNING, "integrity hash is corrupt");
        errno = EILSEQ;
        return -1;
    }
    state->hash_mode = FL_HASH_NONE;
    return 0;
}

int fl_encrypted_file_hash_finish(fl_encrypted_file* state, fl_file_handle* plain) {
    if (state->hash_mode != FL_HASH_COMPUTE) return 0;
    uint8_t* value = state->header + FL_HDR_HASH_VALUE;
    std::memset(value, 0, kHashValueSize);
    if (state->hmac->ops->update(state->hmac, state->header, FL_HEADER_SIZE) != 0) {
        fl_log(logger(), FL_LOG_ERROR, "could not update hash with header");
        errno = EIO;
        return -1;
    }
    if (state->hmac->ops->final(state->hmac, value) != 0) {
        fl_log(logger(), FL_LOG_ERROR, "could not compute integrity hash");
        errno = EIO;
        return -1;
    }
    if (fl_file_handle_write(plain, state->header + FL_HDR_HASH_BLOCK, FL_HDR_HASH_BLOCK_SIZE, FL_HDR_HASH_BLOCK) !=
        FL_HDR_HASH_BLOCK_SIZE) {
        fl_log(logger(), FL_LOG_ERROR, "could not write integrity hash");
        return -1;
    }
    state->hash_mode = FL_HASH_NONE;
    return 0;
}
