/* The 4096-byte header at the start of every encrypted file: which KEK the file needs (ID, name,
 * checksum), the wrapped DEK, cipher and mode, the IV, the Argon2 parameters of a password-derived
 * KEK, the integrity hash, and the last partial sector of the body. All integers are little-endian. */
#ifndef FL_FILE_HEADER_H
#define FL_FILE_HEADER_H

#include <stddef.h>
#include <stdint.h>

#include "fl_keys.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FL_HEADER_SIZE 4096
#define FL_SECTOR_SIZE 512

/* Field offsets. */
#define FL_HDR_MAGIC 0x000
#define FL_HDR_EOF_MARK 0x024
#define FL_HDR_CONST_A 0x080
#define FL_HDR_CONST_B 0x084
#define FL_HDR_VERSION 0x088
#define FL_HDR_HEADER_TYPE 0x08C
#define FL_HDR_MODE 0x090
#define FL_HDR_CONST_C 0x094
#define FL_HDR_CONST_D 0x0A0
#define FL_HDR_CONST_E 0x0A4
#define FL_HDR_IV 0x0A8
#define FL_HDR_IV_SIZE 32
#define FL_HDR_DEK_INFO_SET 0x0D0
#define FL_HDR_KEK_ID 0x0D4
#define FL_HDR_KEK_ID_END 0x1D2 /* the 16-bit unit here must be 0 */
#define FL_HDR_EXTENSION_OFFSET 0x1D6
#define FL_HDR_DEK_INFO_LENGTH 0x1D8
#define FL_HDR_DEK_INFO_MAGIC 0x1DC
#define FL_HDR_DEK_INFO_CONST 0x1E0
#define FL_HDR_CIPHER_ID 0x1E4
#define FL_HDR_KEY_BITS 0x1E8
#define FL_HDR_BLOCK_BITS 0x1EC
#define FL_HDR_WRAPPED_DEK 0x1F4
#define FL_HDR_WRAPPED_DEK_MAX 76
#define FL_HDR_KEK_CHECKSUM 0x240
#define FL_HDR_KEK_NAME 0x248
#define FL_HDR_KEK_NAME_END 0x346 /* the 16-bit unit here must be 0 */
#define FL_HDR_DEK_INFO_REGION_END 0x350 /* 0x0D4 up to here is cleared when the DEK information is filled */
#define FL_HDR_EXT_CONTAINER_TAG 0x350
#define FL_HDR_EXT_CONTAINER_LENGTH 0x354
#define FL_HDR_ARGO_ENTRY 0x358
#define FL_HDR_ARGO_HEAD_SIZE 20
#define FL_HDR_ARGO_SALT_MAX 1024
#define FL_HDR_HASH_BLOCK 0xDA4
#define FL_HDR_HASH_BLOCK_SIZE 68
#define FL_HDR_HASH_KEY 0xDA8
#define FL_HDR_HASH_VALUE 0xDC8
#define FL_HDR_PADDING_BLOCK 0xDE8
#define FL_HDR_PADDING_CONST 0xDE8
#define FL_HDR_PADDING_OFFSET 0xDF0
#define FL_HDR_PADDING_SIZE 0xDF8
#define FL_HDR_TAIL_BLOCK 0xE00
#define FL_HDR_PADDING_AND_TAIL_SIZE 536 /* 0xDE8 to the end */

/* Values. */
#define FL_HDR_VERSION_CURRENT 700
#define FL_HDR_VERSION_OLD 600
enum { FL_HEADER_TYPE_OLD = 1, FL_HEADER_TYPE_PLAIN_KEK = 2, FL_HEADER_TYPE_DERIVED_KEK = 5 };
enum { FL_HDR_MODE_CBC = 3, FL_HDR_MODE_XTS = 6 };
#define FL_HDR_DEK_MAGIC 0x77FF22CDu
#define FL_HDR_CIPHER_AES_CBC 0x20001u
#define FL_HDR_CIPHER_AES_XTS 0x2000Cu
#define FL_HDR_CIPHER_DES_EDE 0x20003u
#define FL_HDR_CIPHER_IDEA 0x20004u
#define FL_HDR_TAG_XKSA 0x41534B58u
#define FL_HDR_TAG_ARGO 0x4F475241u
#define FL_HDR_TAG_HASH 0x48534148u

/* Engine cipher numbers as the header reports them. */
enum { FL_HDR_ENGINE_CIPHER_AES = 1, FL_HDR_ENGINE_CIPHER_DES_EDE = 2, FL_HDR_ENGINE_CIPHER_IDEA = 3 };

/* The input of fl_file_header_set_dek_info. */
typedef struct fl_dek_info {
    const uint8_t* wrapped_dek;
    size_t wrapped_dek_length;
    uint32_t key_length; /* raw DEK bytes */
    const uint8_t* kek_id;
    size_t kek_id_length;
    const uint8_t* kek_name;
    size_t kek_name_length;
    const uint8_t* kek_checksum;
    size_t kek_checksum_length;
    int32_t cipher; /* FL_HDR_ENGINE_CIPHER_* */
    int32_t mode;   /* FL_MODE_CBC or FL_MODE_XTS */
    const fl_kek_extension* extension;
} fl_dek_info;

/* A new zero-filled header with the constants and a random IV (free()), or null. */
uint8_t* fl_file_header_create(int header_type);
int fl_file_header_set_dek_info(uint8_t* header, const fl_dek_info* info);
/* 1 when the 4096 bytes are a header this engine can read safely, else 0. Never logs. */
int fl_file_header_is_valid(const uint8_t* header);
/* 1 when the first `size` bytes of a file begin with the text every header of this engine starts with
 * (FL_HDR_EOF_MARK bytes), else 0: a file that does and has no valid header is a damaged one. */
int fl_file_header_has_magic(const uint8_t* data, size_t size);

int fl_file_header_get_kek_id(const uint8_t* header, const uint8_t** id, size_t* id_length);
int fl_file_header_get_kek_name(const uint8_t* header, const uint8_t** name, size_t* name_length);
int fl_file_header_get_checksum(const uint8_t* header, const uint8_t** checksum, size_t* checksum_length);
int fl_file_header_get_wrapped_dek(const uint8_t* header, const uint8_t** wrapped, size_t* wrapped_length);
int fl_file_header_get_cipher(const uint8_t* header); /* engine cipher number, 0 for none */
int fl_file_header_get_mode(const uint8_t* header);   /* FL_MODE_CBC, FL_MODE_XTS, or 0 */
uint32_t fl_file_header_get_type(const uint8_t* header);
uint32_t fl_file_header_get_version(const uint8_t* header);
int fl_file_header_has_extension(const uint8_t* header);
/* Outputs a new extension, or null when the header has none. Returns 0, or 1. */
int fl_file_header_get_extension(const uint8_t* header, fl_kek_extension** extension);
uint8_t* fl_file_header_get_iv(uint8_t* header);
uint8_t* fl_file_header_get_hash_block(uint8_t* header);
uint8_t* fl_file_header_get_padding_block(uint8_t* header);
/* Rewrites an old "0x…" KEK ID as the braced GUID text, in memory only. */
void fl_file_header_normalize_legacy_id(uint8_t* header);

/* Little-endian field access. */
uint16_t fl_le16(const uint8_t* p);
uint32_t fl_le32(const uint8_t* p);
uint64_t fl_le64(const uint8_t* p);
void fl_put_le16(uint8_t* p, uint16_t value);
void fl_put_le32(uint8_t* p, uint32_t value);
void fl_put_le64(uint8_t* p, uint64_t value);

#ifdef __cplusplus
}
#endif

#endif /* FL_FILE_HEADER_H */
