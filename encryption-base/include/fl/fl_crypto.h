/* The cryptographic primitives the engine is built on: ciphers, digests, HMAC, random bytes, RFC 3394
 * key wrapping and Argon2. The objects are opaque; nothing needs initialising before use. Results follow
 * the engine's one convention (fl_frame.h): 0 or 1 with errno, a count or -1, a pointer or null. */
#ifndef FL_CRYPTO_H
#define FL_CRYPTO_H

#include <stddef.h>
#include <stdint.h>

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

fl_symmetric_cryptor* fl_symmetric_cryptor_create(int cipher, int mode, int padding, int direction,
                                                  const uint8_t* key, size_t key_length);
/* Processes buffer in place as one complete message; returns the bytes written or -1. */
int64_t fl_symmetric_cryptor_crypt(fl_symmetric_cryptor* cryptor, uint8_t* buffer, size_t length,
                                   const uint8_t* nonce, size_t nonce_length);
void fl_symmetric_cryptor_destroy(fl_symmetric_cryptor* cryptor); /* accepts null */

/* ---- Digest ---- */
typedef struct fl_digest fl_digest;

fl_digest* fl_digest_create(int index);
int fl_digest_update(fl_digest* digest, const uint8_t* data, size_t length);
/* Writes the digest and starts the object over. */
int fl_digest_final(fl_digest* digest, uint8_t* output);
void fl_digest_destroy(fl_digest* digest); /* accepts null */
/* The digest of one buffer in one call. */
int fl_digest_compute(int index, const uint8_t* data, size_t length, uint8_t* output);

/* ---- HMAC ---- */
typedef struct fl_hmac fl_hmac;

fl_hmac* fl_hmac_create(int index);
int fl_hmac_set_key(fl_hmac* hmac, const uint8_t* key, size_t length);
int fl_hmac_update(fl_hmac* hmac, const uint8_t* data, size_t length);
/* Writes the MAC and starts the object over with the same key. */
int fl_hmac_final(fl_hmac* hmac, uint8_t* output);
void fl_hmac_destroy(fl_hmac* hmac); /* accepts null */

/* ---- Random generator, key wrapper, key derivation ---- */

/* Fills buffer from the system's generator. Returns 0, or 1 (errno EINVAL for a null buffer, EIO). */
int fl_random_generator_generate_bytes(uint8_t* buffer, size_t length);

/* Writes size-1 characters drawn from alphabet and a NUL at size-1. Returns 0, or 1. */
int fl_random_string(char* destination, size_t size, const char* alphabet, size_t alphabet_length);

/* RFC 3394. The output holds key_length + 8 (wrap) or wrapped_length - 8 (unwrap) bytes.
 * Returns 0, or 1 (errno EINVAL: wrong lengths, or a wrapped key that fails its integrity check). */
int fl_key_wrapper_wrap(const uint8_t* kek, size_t kek_length, const uint8_t* key, size_t key_length,
                        uint8_t* output);
int fl_key_wrapper_unwrap(const uint8_t* kek, size_t kek_length, const uint8_t* wrapped, size_t wrapped_length,
                          uint8_t* output);

/* Argon2 with a NUL-terminated UTF-8 password. Returns 0, or 1 on failure. */
int fl_kdf_derive(const char* password, int variant, int version, uint32_t memory_kib, uint32_t passes,
                  uint32_t lanes, const uint8_t* salt, size_t salt_length, uint8_t* output, size_t output_length);

#ifdef __cplusplus
}
#endif

#endif /* FL_CRYPTO_H */
