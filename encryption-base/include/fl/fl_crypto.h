/* The cryptographic providers: process-wide tables of functions over Botan 2's C interface.
 * Engine modules reach the primitives only through the tables that fl_crypto_init stores. */
#ifndef FL_CRYPTO_H
#define FL_CRYPTO_H

#include <stddef.h>
#include <stdint.h>

#include <botan/ffi.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Symmetric cryptor numbers. */
enum { FL_CIPHER_AES = 1, FL_CIPHER_DES = 2, FL_CIPHER_DES_EDE = 3, FL_CIPHER_IDEA = 4, FL_CIPHER_RC4 = 5 };
enum { FL_MODE_CBC = 1, FL_MODE_XTS = 2, FL_MODE_NONE = 3 };
enum { FL_PADDING_NONE = 1, FL_PADDING_PKCS7 = 2 };
enum { FL_DIRECTION_ENCRYPT = 0, FL_DIRECTION_DECRYPT = 1 };

/* Digest and HMAC indexes; index 0 has no algorithm. */
enum { FL_DIGEST_MD5 = 1, FL_DIGEST_SHA256 = 2 };
enum { FL_HMAC_SHA256 = 1 };

/* Argon2 variants and the one supported version. */
enum { FL_ARGON2D = 0, FL_ARGON2I = 1, FL_ARGON2ID = 2 };
#define FL_ARGON2_VERSION 19

/* ---- Symmetric cryptor ---- */
typedef struct fl_symmetric_cryptor fl_symmetric_cryptor;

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

fl_symmetric_cryptor* fl_symmetric_cryptor_create(int cipher, int mode, int padding, int direction,
                                                  const uint8_t* key, size_t key_length);
int64_t fl_symmetric_cryptor_crypt(fl_symmetric_cryptor* cryptor, uint8_t* buffer, size_t length,
                                   const uint8_t* nonce, size_t nonce_length);
void fl_symmetric_cryptor_destroy(fl_symmetric_cryptor* cryptor);

/* ---- Digest ---- */
typedef struct fl_digest fl_digest;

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

fl_digest* fl_digest_create(int index);
int fl_digest_compute(int index, const uint8_t* data, size_t length, uint8_t* output);

/* ---- HMAC ---- */
typedef struct fl_hmac fl_hmac;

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

fl_hmac* fl_hmac_create(int index);

/* ---- Random generator, key wrapper, key derivation ---- */

/* Returns 0 on success, non-zero on failure. */
int fl_random_generator_generate_bytes(uint8_t* buffer, size_t length);

/* Writes size-1 characters drawn from alphabet and a NUL at size-1. Returns 0, or 1. */
int fl_random_string(char* destination, size_t size, const char* alphabet, size_t alphabet_length);

/* RFC 3394. The output holds key_length + 8 (wrap) or wrapped_length - 8 (unwrap) bytes.
 * Return 0 or Botan's error code. */
int fl_key_wrapper_wrap(const uint8_t* kek, size_t kek_length, const uint8_t* key, size_t key_length,
                        uint8_t* output);
int fl_key_wrapper_unwrap(const uint8_t* kek, size_t kek_length, const uint8_t* wrapped, size_t wrapped_length,
                          uint8_t* output);

/* Argon2 with a NUL-terminated UTF-8 password. Returns 0, or 1 on failure. */
int fl_kdf_derive(const char* password, int variant, int version, uint32_t memory_kib, uint32_t passes,
                  uint32_t lanes, const uint8_t* salt, size_t salt_length, uint8_t* output, size_t output_length);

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

/* Null until fl_crypto_init has run. */
extern const fl_symmetric_cryptor_provider* fl_cryptor_provider;
extern const fl_random_generator_provider* fl_random_provider;
extern const fl_key_wrapper_provider* fl_key_wrap_provider;
extern const fl_kdf_provider* fl_key_derivation_provider;
extern const fl_digest_provider* fl_hash_provider;
extern const fl_hmac_provider* fl_mac_provider;

/* Stores the six tables. Call before any other engine use; calling it again is harmless. */
void fl_crypto_init(void);

#ifdef __cplusplus
}
#endif

#endif /* FL_CRYPTO_H */
