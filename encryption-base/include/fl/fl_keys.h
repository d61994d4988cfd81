/* Keys: the KEK (key-encryption key, the user's, derived from a password with Argon2), its extension
 * with the derivation parameters, the DEK (data-encryption key, random, one per file, stored wrapped
 * in the file's header), and the in-memory KEK storage that files look their KEK up in. */
#ifndef FL_KEYS_H
#define FL_KEYS_H

#include <stddef.h>
#include <stdint.h>

#include "fl_crypto.h"
#include "fl_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A key's qualities: the algorithm id in the low byte, 0x47 in the high byte. */
#define FL_QUALITIES_MARK 0x4700
enum {
    FL_ALGORITHM_DES = 2,
    FL_ALGORITHM_IDEA = 3,
    FL_ALGORITHM_DES_EDE2 = 9,
    FL_ALGORITHM_DES_EDE3 = 10,
    FL_ALGORITHM_AES128 = 14,
    FL_ALGORITHM_AES256 = 15,
    FL_ALGORITHM_AES192 = 24
};
#define FL_QUALITIES_AES256 (FL_QUALITIES_MARK | FL_ALGORITHM_AES256) /* 0x470F, every key we create */

/* Key families used when deriving: the symmetric-cryptor cipher of the algorithm. */
enum { FL_FAMILY_AES = 1, FL_FAMILY_DES = 2, FL_FAMILY_DES_EDE = 3, FL_FAMILY_IDEA = 4 };

#define FL_KEK_ID_MAX 256   /* bytes of UTF-16LE */
#define FL_KEK_NAME_MAX 256 /* bytes of UTF-16LE */
#define FL_KEK_KEY_MAX 64
#define FL_KEK_CHECKSUM_SIZE 8

/* ---- KEK extension: the Argon2 parameters and salt of a password-derived KEK ---- */
enum { FL_KEK_EXTENSION_ARGON2 = 0 };

typedef struct fl_kek_extension fl_kek_extension;

typedef struct fl_kek_extension_ops {
    void (*destroy)(fl_kek_extension* extension);
    fl_kek_extension* (*clone)(const fl_kek_extension* extension);
    int (*serialize)(const fl_kek_extension* extension, uint8_t** blob, size_t* blob_size);
} fl_kek_extension_ops;

struct fl_kek_extension {
    uint32_t type; /* FL_KEK_EXTENSION_ARGON2, the only type */
    const fl_kek_extension_ops* ops;
    uint16_t key_length;
    uint8_t argon2_variant; /* FL_ARGON2D, FL_ARGON2I, FL_ARGON2ID */
    uint8_t argon2_version; /* FL_ARGON2_VERSION */
    uint32_t memory_kib;
    uint16_t passes;
    uint16_t lanes;
    uint8_t* salt;
    size_t salt_length;
};

/* The product's derivation parameters for every key it creates. */
#define FL_ARGON2_MEMORY_KIB 262144
#define FL_ARGON2_PASSES 5
#define FL_ARGON2_LANES 1
#define FL_ARGON2_SALT_SIZE 16
#define FL_KEK_EXTENSION_BLOB_HEAD 16 /* bytes before the salt in the stored blob */

/* Bounds on the Argon2 parameters the engine derives with. A file's header is untrusted and is read
 * before anything can be checked, so these are checked before any derivation: a crafted header asked
 * for 65535 passes (hours of CPU) or 2 GiB (1.8 GB were taken). Honest files carry the product's
 * parameters above (256 MiB, 5 passes, 1 lane, 16 bytes of salt), about 2.5 s of one core. The bounds
 * leave room for stronger settings while a crafted header costs at most about four times that (some 10 s)
 * and a memory a desktop can give:
 *   memory  <= 1 GiB: four times ours; beyond it a header alone could push a desktop into swapping;
 *   passes  <= 32: over six times ours, for files made with less memory and more passes;
 *   memory x passes <= 4 x ours (5 GiB-passes): the work itself, so that the two maxima cannot be
 *            combined (1 GiB with 32 passes would be 25 times our time);
 *   lanes   <= 16: Botan 2 computes lanes one after the other, so they add no parallel speed here; 16
 *            covers what other tools choose for a multi-core machine, ours is 1.
 * Below, what Argon2 (RFC 9106 and its reference implementation) forbids: no pass, no lane, less memory
 * than 8 KiB per lane, a salt shorter than 8 bytes. */
#define FL_ARGON2_MAX_MEMORY_KIB 1048576u
#define FL_ARGON2_MAX_PASSES 32u
#define FL_ARGON2_MAX_LANES 16u
#define FL_ARGON2_MAX_WORK (4ull * FL_ARGON2_MEMORY_KIB * FL_ARGON2_PASSES) /* KiB x passes */
#define FL_ARGON2_MIN_SALT_SIZE 8u

fl_kek_extension* fl_kek_extension_create(uint16_t key_length, uint8_t variant, uint8_t version, uint32_t memory_kib,
                                          uint16_t passes, uint16_t lanes, const uint8_t* salt, size_t salt_length);
fl_kek_extension* fl_kek_extension_clone(const fl_kek_extension* extension);
void fl_kek_extension_destroy(fl_kek_extension* extension); /* accepts null */
/* The little-endian blob the configuration database stores. Returns 0 with a new buffer (free()), or 1. */
int fl_kek_extension_to_blob(const fl_kek_extension* extension, uint8_t** blob, size_t* blob_size);
/* Null unless the blob has at least 16 bytes and type 0. */
fl_kek_extension* fl_kek_extension_from_blob(const uint8_t* blob, size_t blob_size);
/* 0 when the extension's Argon2 parameters lie within the bounds above (memory, passes, lanes, their
 * product, and what Argon2 forbids); else 1 with errno FL_EKDFLIMIT, after a log line. Never derives. */
int fl_kek_extension_check_limits(const fl_kek_extension* extension);

/* ---- Derivation ---- */

/* The result of a derivation. Owns all its buffers; fl_derived_key_destroy wipes the key and frees. */
typedef struct fl_derived_key {
    uint8_t* name; /* UTF-16LE */
    size_t name_length;
    uint8_t* id; /* UTF-16LE */
    size_t id_length;
    uint8_t* key;
    size_t key_length;
    uint16_t qualities;
    fl_kek_extension* extension;
} fl_derived_key;

void fl_derived_key_destroy(fl_derived_key* derived); /* clears the record; the record itself is the caller's */

/* "Derived_<name>@YYYY-MM-DDTHH:MM:SSZ" at the current UTC time as UTF-16LE (a new buffer), with
 * "Unnamed Key" for a null name. Returns 0, or 1 (errno ENAMETOOLONG above 256 bytes, EILSEQ for a
 * name that is not valid UTF-8). */
int fl_derived_kek_name(const char* name, uint8_t** out, size_t* out_length);
/* The same for a given UTC time (seconds since 1970); the application and tests use it. */
int fl_derived_kek_name_at(const char* name, int64_t utc_seconds, uint8_t** out, size_t* out_length);

/* The KEK ID of a derived name: the braced GUID text of MD5 over the name repeated ten times,
 * 76 bytes of UTF-16LE. Returns 0 with a new buffer, or 1. */
int fl_kek_id_from_name(const uint8_t* name, size_t name_length, uint8_t** id, size_t* id_length);

/* Derives a KEK with the extension's parameters, for a known ID and name. Returns 0, or 1 with *out
 * cleared. The record gets its own clone of the extension; the caller keeps (and destroys) its own.
 * Parameters outside fl_kek_extension_check_limits are refused before anything is derived (errno
 * FL_EKDFLIMIT, fl_last_error FL_ERROR_KDF_LIMIT). */
int fl_kek_derive(const char* password, const uint8_t* id, size_t id_length, const uint8_t* name,
                  size_t name_length, int family, const fl_kek_extension* extension, fl_derived_key* out);

/* Creates a new password-derived KEK: derived name, its ID, the extension, the key. Returns 0, or 1. */
int fl_derived_kek_create(const char* password, const char* name, int family, uint16_t key_length, uint8_t variant,
                          uint8_t version, uint32_t memory_kib, uint16_t passes, uint16_t lanes, const uint8_t* salt,
                          size_t salt_length, fl_derived_key* out);
/* The same with the name's time given (UTC seconds since 1970), for callers with their own clock. */
int fl_derived_kek_create_at(const char* password, const char* name, int64_t utc_seconds, int family,
                             uint16_t key_length, uint8_t variant, uint8_t version, uint32_t memory_kib,
                             uint16_t passes, uint16_t lanes, const uint8_t* salt, size_t salt_length,
                             fl_derived_key* out);

/* ---- DEK ---- */
typedef struct fl_dek fl_dek;

fl_dek* fl_dek_create(int cipher, int mode, const uint8_t* raw_key, size_t raw_length);
int64_t fl_dek_encrypt(fl_dek* dek, uint8_t* buffer, size_t length, const uint8_t* iv, size_t iv_length);
int64_t fl_dek_decrypt(fl_dek* dek, uint8_t* buffer, size_t length, const uint8_t* iv, size_t iv_length);
int fl_dek_get_mode(const fl_dek* dek);
/* XTS only: encrypts or decrypts sector_count whole 512-byte sectors in place, the sector at
 * buffer + 512 * k with the tweak first_sector + k (a little-endian u64 in bytes 0-7, zeros after).
 * The result equals one fl_dek_encrypt / fl_dek_decrypt call per sector. Returns the bytes processed
 * (0 for no sectors), or -1 for a CBC key, a null buffer or a cipher failure. */
int64_t fl_dek_encrypt_sectors(fl_dek* dek, uint8_t* buffer, size_t sector_count, uint64_t first_sector);
int64_t fl_dek_decrypt_sectors(fl_dek* dek, uint8_t* buffer, size_t sector_count, uint64_t first_sector);
void fl_dek_destroy(fl_dek* dek); /* accepts null */

/* The result of wrapping a DEK with a KEK. */
typedef struct fl_dek_record {
    fl_dek* dek;
    uint8_t* wrapped; /* raw length + 8 bytes */
    size_t wrapped_length;
    size_t raw_length;
    int cipher;
} fl_dek_record;

void fl_dek_record_destroy(fl_dek_record* record); /* clears the record */

/* ---- KEK ---- */
typedef struct fl_kek fl_kek;

typedef struct fl_kek_ops {
    void (*destroy)(fl_kek* kek);
    /* Unwraps a DEK for the mode; hands the raw bytes over when raw_out is given. */
    fl_dek* (*unwrap_dek)(fl_kek* kek, int mode, const uint8_t* wrapped, size_t wrapped_length, uint8_t** raw_out,
                          size_t* raw_length);
    int (*wrap_dek)(fl_kek* kek, int mode, const uint8_t* raw, size_t raw_length, fl_dek_record* out);
    int (*create_dek)(fl_kek* kek, int mode, fl_dek_record* out);
    int (*calculate_checksum)(fl_kek* kek, int mode, uint8_t* out, size_t out_size);
    int (*copy_name)(fl_kek* kek, uint8_t** name, size_t* name_length);
    size_t (*key_length)(fl_kek* kek);
} fl_kek_ops;

/* Returns a KEK with one reference, or null. */
fl_kek* memory_kek_create(const uint8_t* id, size_t id_length, const uint8_t* name, size_t name_length,
                          uint16_t qualities, const fl_kek_extension* extension, const uint8_t* key,
                          size_t key_length);
void fl_kek_retain(fl_kek* kek);
void fl_kek_release(fl_kek* kek); /* accepts null */

/* The ID bytes inside the KEK. */
void fl_kek_get_id(const fl_kek* kek, const uint8_t** id, size_t* id_length);
/* A new copy of the name (free()). Returns 0, or 1. */
int fl_kek_copy_name(fl_kek* kek, uint8_t** name, size_t* name_length);
/* A new copy of the raw key bytes (malloc'ed; the caller wipes and frees it). Returns 0, or 1. */
int fl_kek_copy_key(const fl_kek* kek, uint8_t** key, size_t* key_length);
const fl_kek_extension* fl_kek_get_extension(const fl_kek* kek);
int fl_kek_is_password_derived(const fl_kek* kek);
uint16_t fl_kek_get_qualities(const fl_kek* kek);
int fl_kek_get_cipher(const fl_kek* kek); /* the symmetric-cryptor cipher */
/* The 8-byte checksum for a mode, computed once and cached. Returns 0, or 1. */
int fl_kek_get_checksum(fl_kek* kek, int mode, uint8_t checksum[FL_KEK_CHECKSUM_SIZE]);
fl_dek* fl_kek_unwrap_dek(fl_kek* kek, int mode, const uint8_t* wrapped, size_t wrapped_length);
int fl_kek_create_dek(fl_kek* kek, int mode, fl_dek_record* out);

/* ---- KEK storage ---- */
typedef struct fl_kek_storage fl_kek_storage;

typedef int (*fl_kek_storage_visitor)(fl_kek* kek, void* context); /* non-zero stops the walk */

typedef struct fl_kek_storage_ops {
    fl_destroy_fn destroy; /* takes the storage */
    int (*add)(fl_kek_storage* storage, const uint8_t* id, size_t id_length, const uint8_t* name, size_t name_length,
               uint16_t qualities, const fl_kek_extension* extension, const uint8_t* key, size_t key_length);
    int (*remove)(fl_kek_storage* storage, const uint8_t* id, size_t id_length);
    int (*rename)(fl_kek_storage* storage, const uint8_t* id, size_t id_length, const uint8_t* name,
                  size_t name_length);
    fl_kek* (*get)(fl_kek_storage* storage, const uint8_t* id, size_t id_length);
    void (*clear)(fl_kek_storage* storage);
    int (*contains)(fl_kek_storage* storage, const uint8_t* id, size_t id_length);
    void (*for_each)(fl_kek_storage* storage, fl_kek_storage_visitor visitor, void* context);
} fl_kek_storage_ops;

/* Returns a storage with one reference; release it with fl_object_release. */
fl_kek_storage* fl_kek_storage_create(void);
/* The checked add that the facade and the file manager use. Returns 0, or 1. */
int fl_kek_storage_add_checked(fl_kek_storage* storage, const uint8_t* id, size_t id_length, const uint8_t* name,
                               size_t name_length, uint16_t qualities, const fl_kek_extension* extension,
                               const uint8_t* key, size_t key_length);
int fl_kek_storage_remove(fl_kek_storage* storage, const uint8_t* id, size_t id_length);
int fl_kek_storage_rename(fl_kek_storage* storage, const uint8_t* id, size_t id_length, const uint8_t* name,
                          size_t name_length);
fl_kek* fl_kek_storage_get(fl_kek_storage* storage, const uint8_t* id, size_t id_length); /* new reference */
void fl_kek_storage_clear(fl_kek_storage* storage);
int fl_kek_storage_contains(fl_kek_storage* storage, const uint8_t* id, size_t id_length);
void fl_kek_storage_for_each(fl_kek_storage* storage, fl_kek_storage_visitor visitor, void* context);

#ifdef __cplusplus
}
#endif

#endif /* FL_KEYS_H */
