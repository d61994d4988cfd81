/* An encrypted file seen as a plain one: the state of an open encrypted file (header, DEK, the
 * working buffer and the integrity hash), the encrypted file handle that offers the file-handle
 * operations on top of a plain handle, and the process-wide registry that lets two handles on one
 * file share one state. Offsets and sizes are plaintext ones and 64-bit. */
#ifndef FL_ENCRYPTED_FILE_H
#define FL_ENCRYPTED_FILE_H

#include <stddef.h>
#include <stdint.h>

#include "fl_file_handle.h"
#include "fl_keys.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FL_CHUNK_SIZE 130048 /* 254 sectors: the most one read or write handles in one piece */
#define FL_STATE_BUFFER_SIZE 131072

enum { FL_HASH_NONE = 0, FL_HASH_VERIFY = 1, FL_HASH_COMPUTE = 2 };

/* The file identity: (st_dev, st_ino). */
typedef struct fl_file_identity {
    uint64_t dev;
    uint64_t ino;
} fl_file_identity;

typedef struct fl_encrypted_file fl_encrypted_file;

/* Takes ownership of header (malloc'ed, 4096 bytes) and dek on success; on failure both are the
 * caller's again. Returns a state with one reference, or null. */
fl_encrypted_file* fl_encrypted_file_create(uint8_t* header, fl_dek* dek, fl_file_identity identity, int hash_mode);
/* Returns the state to use: an already registered one for the same identity (with a new reference;
 * the caller releases its own) or this one, now registered. */
fl_encrypted_file* fl_encrypted_file_register(fl_encrypted_file* state);
fl_encrypted_file* fl_encrypted_file_find(fl_file_identity identity); /* new reference, or null */
void fl_encrypted_file_forget(fl_file_identity identity);
void fl_encrypted_file_release(fl_encrypted_file* state); /* accepts null */

/* The header buffer inside a state (for tests and the file manager). */
const uint8_t* fl_encrypted_file_header(const fl_encrypted_file* state);

/* Wraps a state and a plain handle; takes over one reference to each. Null on failure (both released). */
fl_file_handle* fl_encrypted_file_handle_create(fl_encrypted_file* state, fl_file_handle* plain);

#ifdef __cplusplus
}
#endif

#endif /* FL_ENCRYPTED_FILE_H */
