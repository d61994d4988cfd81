/* Whole-file operations: the status of a file, decrypting it into a target, and encrypting a file (or
 * re-encrypting an encrypted one) into a target. Every output is written into a new temporary file in
 * the target's folder (see fl_is_temporary_name) and renamed into place only when it is complete and
 * on disk, so a failure or a kill never leaves a partial target and never touches an existing one.
 *
 * Targets: a symbolic link at the target is never followed to create a file. An existing target that is
 * replaced keeps what it was: a write-back through a symbolic link replaces the file the link points to
 * (the link stays), and the new file gets the old one's mode bits, owner and group (where allowed) and
 * extended attributes. Plain outputs (decryption) are private (mode 0600), unless they replace a plain
 * file of the caller's own, which keeps its mode; they never go through a symbolic link (ELOOP).
 * On Windows an existing target is replaced with ReplaceFileW, which keeps its access list, attributes,
 * creation time and streams; plaintext over an encrypted file takes its folder's access rights instead.
 * Where a rename cannot serve (the target's folder takes no new file, or the target has more than one
 * hard link) the output is made whole and checked in the staging folder first and then written over
 * the target in place; see fl_encrypted_file_manager_set_staging_dir. */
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
/* The folder where an output is made whole and checked before it is written over a target in place
 * (needed when the target's folder refuses a new file, or the target has several hard links). It should
 * be private to the user: plain outputs pass through it. The text is copied; null clears it. Without a
 * staging folder such a write fails: errno EACCES or EPERM as the folder answered, or EMLINK. */
void fl_encrypted_file_manager_set_staging_dir(fl_encrypted_file_manager* manager, const char* dir);
/* 1 encrypted, 0 not encrypted, -1 error. info may be null. */
int fl_encrypted_file_manager_status(fl_encrypted_file_manager* manager, const char* path, fl_file_status_info* info);
/* 0 success, 1 or -1 failure (reason in errno): FL_ENOKEK no usable key (a wrong password), FL_EKDFLIMIT
 * Argon2 parameters beyond the engine's bounds, EILSEQ a damaged file (integrity hash mismatch, or a
 * password-derived header without its integrity hash), ECANCELED the progress callback cancelled (no
 * output and no temporary file is left), EEXIST overwrite 0 and the target exists (or appeared while
 * the output was written), ELOOP a symbolic link where no link may be followed. */
int fl_encrypted_file_manager_decrypt(fl_encrypted_file_manager* manager, const char* path, const char* target,
                                      int overwrite, fl_progress_callback progress, void* context);
int fl_encrypted_file_manager_encrypt(fl_encrypted_file_manager* manager, const char* path, const char* target,
                                      int overwrite, const uint8_t* kek_id, size_t kek_id_length, int mode,
                                      fl_progress_callback progress, void* context);

/* 1 when file_name (a bare name, no folder) has exactly the pattern of the engine's temporary files:
 * ".flvx-", 10 characters of [0-9A-Za-z], ".tmp". The application removes such leftovers of a killed
 * run with it. 0 otherwise, and for null. */
int fl_is_temporary_name(const char* file_name);

/* Removes the engine's temporary files (fl_is_temporary_name) directly in `folder` whose writer is gone:
 * a writer keeps its temporary locked from its creation until it is renamed or removed (an flock; on
 * Windows an open handle, which stops an exclusive open), and a killed writer's lock goes with it. A
 * temporary that any process still holds is left, and so is a link, a folder, another account's file
 * (POSIX) and a file on a file system that gives no locks. A temporary that is its file's only name is
 * emptied before it is removed. Safe while other processes write into the folder. Returns how many it
 * removed, or -1 with errno when the folder cannot be read. */
int fl_remove_abandoned_temporaries(const char* folder);

#ifdef __cplusplus
}
#endif

#endif /* FL_FILE_MANAGER_H */
