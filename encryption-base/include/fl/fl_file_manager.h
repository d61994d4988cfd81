/* Whole-file operations: the status of a file, decrypting it into a target, and encrypting a file (or
 * re-encrypting an encrypted one) into a target. The output is written into a temporary file beside
 * the target and renamed over it only when everything succeeded, so a failure never touches an
 * existing target. */
#ifndef FL_FILE_MANAGER_H
#define FL_FILE_MANAGER_H

#include <stddef.h>
#include <stdint.h>

#include "fl_file_handle.h"
#include "fl_keys.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Answers the password for a KEK: returns 0 with a new NUL-terminated UTF-8 password (malloc'ed; the
 * manager wipes and frees it), anything else refuses. */
typedef int (*fl_password_provider)(const uint8_t* kek_id, size_t kek_id_length, const uint8_t* kek_name,
                                    size_t kek_name_length, char** password, void* context);

/* Called once per chunk; a non-zero answer cancels. */
typedef int (*fl_progress_callback)(int64_t done, int64_t total, void* context);

#define FL_STATUS_ID_BUFFER 258
#define FL_STATUS_NAME_BUFFER 256

typedef struct fl_file_status_info {
    uint8_t kek_id[FL_STATUS_ID_BUFFER];
    size_t kek_id_length;
    uint8_t kek_name[FL_STATUS_NAME_BUFFER];
    size_t kek_name_length;
    int32_t cipher; /* symmetric-cryptor numbering: 1 AES, 3 DES-EDE, 4 IDEA, 0 other */
    int32_t mode;   /* 1 CBC, 2 XTS, 0 other */
    int32_t cipher_supported;
    int32_t kek_known;
    int32_t password_derived;
} fl_file_status_info;

typedef struct fl_encrypted_file_manager fl_encrypted_file_manager;

/* Retains both. Null on failure. */
fl_encrypted_file_manager* fl_encrypted_file_manager_create(fl_file_handle* factory, fl_kek_storage* storage);
void fl_encrypted_file_manager_release(fl_encrypted_file_manager* manager);
void fl_encrypted_file_manager_set_password_provider(fl_encrypted_file_manager* manager,
                                                     fl_password_provider provider, void* context);
/* 1 encrypted, 0 not encrypted, -1 error. info may be null. */
int fl_encrypted_file_manager_status(fl_encrypted_file_manager* manager, const char* path, fl_file_status_info* info);
/* 0 success, 1 or -1 failure (reason in errno). */
int fl_encrypted_file_manager_decrypt(fl_encrypted_file_manager* manager, const char* path, const char* target,
                                      int overwrite, fl_progress_callback progress, void* context);
int fl_encrypted_file_manager_encrypt(fl_encrypted_file_manager* manager, const char* path, const char* target,
                                      int overwrite, const uint8_t* kek_id, size_t kek_id_length, int mode,
                                      fl_progress_callback progress, void* context);

#ifdef __cplusplus
}
#endif

#endif /* FL_FILE_MANAGER_H */
