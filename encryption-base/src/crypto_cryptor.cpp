// The symmetric cryptor: one Botan cipher mode that processes a whole message in place per call.
#include <algorithm>
#include <array>
#include <cstdio>
#include <new>

#include "crypto_tables.h"
#include "fl/fl_frame.h"

namespace {

fl_module_logger g_log = FL_MODULE_LOGGER_INIT;

fl_logger* module_logger() { return fl_module_logger_get(&g_log, "SymmetricCryptor"); }

constexpr size_t kAlgorithmNameCapacity = 64;
constexpr size_t kMaxNonceLength = 16;  // the largest default nonce of the ciphers we name (AES block)

const char* aes_name(size_t effective_key_length) {
    switch (effective_key_length) {
        case 16: return "AES-128";
        case 24: return "AES-192";
        case 32: return "AES-256";
        default: return nullptr;
    }
}

const char* cipher_name(int cipher, size_t effective_key_length) {
    switch (cipher) {
        case FL_CIPHER_AES: return aes_name(effective_key_length);
        case FL_CIPHER_DES: return "DES";
        case FL_CIPHER_DES_EDE: return "DES-EDE";
        case FL_CIPHER_IDEA: return "IDEA";
        case FL_CIPHER_RC4: return "RC4";
        default: return nullptr;
    }
}

const char* mode_name(int mode) {
    switch (mode) {
        case FL_MODE_CBC: return "CBC";
        case FL_MODE_XTS: return "XTS";
        case FL_MODE_NONE: return "";
        default: return nullptr;
    }
}

const char* padding_name(int padding) {
    switch (padding) {
        case FL_PADDING_NONE: return "NoPadding";
        case FL_PADDING_PKCS7: return "PKCS7";
        default: return nullptr;
    }
}

// Builds Botan's name, such as "AES-256/XTS/NoPadding". False for an unknown number, an AES key of no
// AES size, or a name that does not fit the buffer.
bool build_algorithm_name(int cipher, int mode, int padding, size_t key_length,
                          std::array<char, kAlgorithmNameCapacity>& name) {
    const char* mode_text = mode_name(mode);
    const char* padding_text = padding_name(padding);
    if (mode_text == nullptr || padding_text == nullptr) return false;

    // An XTS key holds the data key and the tweak key, so the AES size follows half of it.
    const size_t effective_key_length = mode == FL_MODE_XTS ? key_length / 2 : key_length;
    const char* cipher_text = cipher_name(cipher, effective_key_length);
    if (cipher_text == nullptr) return false;

    const int written = cipher == FL_CIPHER_RC4
                            ? std::snprintf(name.data(), name.size(), "%s", cipher_text)
                            : std::snprintf(name.data(), name.size(), "%s/%s/%s", cipher_text, mode_text, padding_text);
    return written > 0 && static_cast<size_t>(written) < name.size();
}

void cryptor_destroy(fl_symmetric_cryptor* cryptor) {
    if (cryptor == nullptr) return;
    botan_cipher_destroy(cryptor->cipher);
    delete cryptor;
}

const fl_symmetric_cryptor_ops kCryptorOps = {cryptor_destroy, fl_symmetric_cryptor_crypt};

int constant_time_compare(const uint8_t* a, const uint8_t* b, size_t length) {
    return botan_constant_time_compare(a, b, length);
}

}  // namespace

namespace fl::crypto {
const fl_symmetric_cryptor_provider kCryptorProvider = {constant_time_compare, fl_symmetric_cryptor_create};
}  // namespace fl::crypto

extern "C" {

fl_symmetric_cryptor* fl_symmetric_cryptor_create(int cipher, int mode, int padding, int direction,
                                                  const uint8_t* key, size_t key_length) {
    std::array<char, kAlgorithmNameCapacity> name{};
    if (!build_algorithm_name(cipher, mode, padding, key_length, name)) return nullptr;
    if (direction != FL_DIRECTION_ENCRYPT && direction != FL_DIRECTION_DECRYPT) return nullptr;

    const uint32_t flags =
        direction == FL_DIRECTION_DECRYPT ? BOTAN_CIPHER_INIT_FLAG_DECRYPT : BOTAN_CIPHER_INIT_FLAG_ENCRYPT;
    botan_cipher_t botan_cipher = nullptr;
    int rc = botan_cipher_init(&botan_cipher, name.data(), flags);
    if (rc == 0) rc = botan_cipher_set_key(botan_cipher, key, key_length);
    if (rc != 0) {
        fl_log(module_logger(), FL_LOG_ERROR, "botan_cipher_set_key failed for key size %zu", key_length);
        if (botan_cipher != nullptr) botan_cipher_destroy(botan_cipher);
        return nullptr;
    }
    size_t default_nonce_length = 0;
    rc = botan_cipher_get_default_nonce_length(botan_cipher, &default_nonce_length);
    if (rc != 0) {
        fl_log(module_logger(), FL_LOG_ERROR, "botan_cipher_get_default_nonce_length failed: %d", rc);
        botan_cipher_destroy(botan_cipher);
        return nullptr;
    }

    auto* cryptor = new (std::nothrow) fl_symmetric_cryptor{&kCryptorOps, botan_cipher, default_nonce_length};
    if (cryptor == nullptr) botan_cipher_destroy(botan_cipher);
    return cryptor;
}

int64_t fl_symmetric_cryptor_crypt(fl_symmetric_cryptor* cryptor, uint8_t* buffer, size_t length,
                                   const uint8_t* nonce, size_t nonce_length) {
    if (cryptor == nullptr || (buffer == nullptr && length > 0)) {
        fl_log(module_logger(), FL_LOG_ERROR, "botan_cipher_update failed: %d", BOTAN_FFI_ERROR_NULL_POINTER);
        return -1;
    }

    // Botan's CBC takes an empty nonce as "go on from the last ciphertext block". An absent nonce
    // means all zeros here instead, so that no state carries from one call to the next.
    static constexpr std::array<uint8_t, kMaxNonceLength> kZeroNonce{};
    size_t used_nonce_length = nonce != nullptr ? std::min(nonce_length, cryptor->default_nonce_length) : 0;
    const uint8_t* used_nonce = nonce;
    if (used_nonce_length == 0 && cryptor->default_nonce_length > 0 &&
        cryptor->default_nonce_length <= kZeroNonce.size()) {
        used_nonce = kZeroNonce.data();
        used_nonce_length = cryptor->default_nonce_length;
    }

    const int start_rc = botan_cipher_start(cryptor->cipher, used_nonce, used_nonce_length);
    int update_rc = 0;
    size_t written = 0;
    size_t consumed = 0;
    // Without a fresh start the mode would run on the previous message's state, so the buffer stays as is.
    if (start_rc == 0) {
        update_rc = botan_cipher_update(cryptor->cipher, BOTAN_CIPHER_UPDATE_FLAG_FINAL, buffer, length, &written,
                                        buffer, length, &consumed);
    }
    if (start_rc != 0 || update_rc != 0 || consumed != length) {
        fl_log(module_logger(), FL_LOG_ERROR, "botan_cipher_update failed: %d", start_rc + update_rc);
        return -1;
    }
    return static_cast<int64_t>(written);
}

void fl_symmetric_cryptor_destroy(fl_symmetric_cryptor* cryptor) { cryptor_destroy(cryptor); }

}  // extern "C"
