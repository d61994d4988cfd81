// Inside the engine: the cryptographic objects over Botan 2's C interface, and the six provider tables
// through which engine modules reach every primitive. The tables start out pointing at the real
// functions (constant initialisation, so before any code runs); the engine's tests swap one for a
// stand-in and put the real one back.
#pragma once

#include <botan/ffi.h>

#include "fl/fl_crypto.h"

extern "C" {

/* ---- Objects ---- */
typedef struct fl_symmetric_cryptor_ops {
    void (*destroy)(fl_symmetric_cryptor* cryptor);
    /* Processes buffer in place as one complete message; returns the bytes written or -1. */
    int64_t (*crypt)(fl_symmetric_cryptor* cryptor, uint8_t* buffer, size_t length, const uint8_t* nonce,
                     size_t nonce_length);
} fl_symmetric_cryptor_ops;

struct fl_symmetric_cryptor {
    const fl_symmetric_cryptor_ops* ops;
    botan_cipher_t cipher;
    size_t default_nonce_length;
};

typedef struct fl_digest_ops {
    void (*destroy)(fl_digest* digest);
    int (*clear)(fl_digest* digest);
    int (*update)(fl_digest* digest, const uint8_t* data, size_t length);
    int (*final)(fl_digest* digest, uint8_t* output);
} fl_digest_ops;

struct fl_digest {
    const fl_digest_ops* ops;
    botan_hash_t hash;
};

typedef struct fl_hmac_ops {
    void (*destroy)(fl_hmac* hmac);
    int (*clear)(fl_hmac* hmac);
    int (*set_key)(fl_hmac* hmac, const uint8_t* key, size_t length);
    int (*update)(fl_hmac* hmac, const uint8_t* data, size_t length);
    int (*final)(fl_hmac* hmac, uint8_t* output);
} fl_hmac_ops;

struct fl_hmac {
    const fl_hmac_ops* ops;
    botan_mac_t mac;
};

/* ---- Provider tables ---- */
typedef struct fl_symmetric_cryptor_provider {
    int (*constant_time_compare)(const uint8_t* a, const uint8_t* b, size_t length);
    fl_symmetric_cryptor* (*create)(int cipher, int mode, int padding, int direction, const uint8_t* key,
                                    size_t key_length);
} fl_symmetric_cryptor_provider;

typedef struct fl_random_generator_provider {
    int (*generate_bytes)(uint8_t* buffer, size_t length);
} fl_random_generator_provider;

typedef struct fl_key_wrapper_provider {
    size_t (*wrapped_size)(size_t key_length);
    size_t (*unwrapped_size)(size_t wrapped_length);
    int (*wrap)(const uint8_t* kek, size_t kek_length, const uint8_t* key, size_t key_length, uint8_t* output);
    int (*unwrap)(const uint8_t* kek, size_t kek_length, const uint8_t* wrapped, size_t wrapped_length,
                  uint8_t* output);
} fl_key_wrapper_provider;

typedef struct fl_kdf_provider {
    int (*derive)(const char* password, int variant, int version, uint32_t memory_kib, uint32_t passes,
                  uint32_t lanes, const uint8_t* salt, size_t salt_length, uint8_t* output, size_t output_length);
} fl_kdf_provider;

typedef struct fl_digest_provider {
    fl_digest* (*create)(int index);
    int (*compute)(int index, const uint8_t* data, size_t length, uint8_t* output);
} fl_digest_provider;

typedef struct fl_hmac_provider {
    fl_hmac* (*create)(int index);
} fl_hmac_provider;

extern const fl_symmetric_cryptor_provider* fl_cryptor_provider;
extern const fl_random_generator_provider* fl_random_provider;
extern const fl_key_wrapper_provider* fl_key_wrap_provider;
extern const fl_kdf_provider* fl_key_derivation_provider;
extern const fl_digest_provider* fl_hash_provider;
extern const fl_hmac_provider* fl_mac_provider;

}  // extern "C"

namespace fl::crypto {

extern const fl_symmetric_cryptor_provider kCryptorProvider;
extern const fl_random_generator_provider kRandomProvider;
extern const fl_key_wrapper_provider kKeyWrapProvider;
extern const fl_kdf_provider kKdfProvider;
extern const fl_digest_provider kDigestProvider;
extern const fl_hmac_provider kHmacProvider;

}  // namespace fl::crypto
