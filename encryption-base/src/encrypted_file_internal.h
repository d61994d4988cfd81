// The state of one open encrypted file, shared by the body layer and its integrity hash.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "crypto_tables.h"
#include "fl/fl_crypto.h"
#include "fl/fl_encrypted_file.h"
#include "fl/fl_file_header.h"

// Hands the integrity hash's input to a second thread, which feeds the HMAC in the same order while
// the caller goes on with the next chunk (encrypted_file_hash.cpp).
struct fl_hash_feeder;
struct fl_hash_feeder_deleter {
    void operator()(fl_hash_feeder* feeder) const;
};

struct fl_encrypted_file {
    uint8_t* buffer = nullptr;  // FL_STATE_BUFFER_SIZE bytes: the working area of one chunk
    uint32_t cursor = 0;
    uint8_t sector_iv[16] = {};
    void (*set_sector_iv)(fl_encrypted_file* state, uint64_t sector) = nullptr;
    uint8_t* header = nullptr;  // FL_HEADER_SIZE bytes, owned
    fl_dek* dek = nullptr;      // owned
    int32_t tail_dirty = 0;     // the padding and tail blocks must be written
    bool unsynced = true;       // written since the last flush synced the file (at first: not known)
    std::recursive_mutex lock;
    int32_t refcount = 1;
    fl_file_identity identity = {};
    // Registry link.
    fl_encrypted_file* prev = nullptr;
    fl_encrypted_file* next = nullptr;
    bool registered = false;
    // Integrity hash.
    int hash_mode = FL_HASH_NONE;
    uint64_t hashed = 0;  // body bytes fed to the HMAC so far
    fl_hmac* hmac = nullptr;  // until the set-up has keyed it and handed it to the feeder
    std::unique_ptr<fl_hash_feeder, fl_hash_feeder_deleter> hash_feeder;
};

enum { FL_HASH_PHASE_READ = 1, FL_HASH_PHASE_WRITE = 2 };

// Integrity hash, HMAC-SHA-256 over the stored body and the header (header type 5 only).
int fl_encrypted_file_hash_setup(fl_encrypted_file* state, int hash_mode);
int fl_encrypted_file_hash_update(fl_encrypted_file* state, const uint8_t* data, uint64_t length,
                                  uint64_t body_offset, int phase);
int fl_encrypted_file_hash_verify(fl_encrypted_file* state);
// Finalises into the header and writes the hash block through the plain handle.
int fl_encrypted_file_hash_finish(fl_encrypted_file* state, fl_file_handle* plain);
