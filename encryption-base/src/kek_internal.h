// The KEK record behind the opaque fl_kek. Private to the engine: the KEK modules and the KEK storage,
// which links KEKs into its list, share it; everybody else goes through fl_keys.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "fl/fl_keys.h"

// The algorithms a KEK may have: the low byte of its qualities, its key length, and the symmetric-cryptor
// cipher, which is also the family that fl_kek_derive is asked for.
struct fl_algorithm_info {
    uint8_t id;
    size_t key_length;
    int cipher;
};

inline constexpr fl_algorithm_info kAlgorithms[] = {
    {FL_ALGORITHM_DES, 8, FL_CIPHER_DES},           {FL_ALGORITHM_IDEA, 16, FL_CIPHER_IDEA},
    {FL_ALGORITHM_DES_EDE2, 16, FL_CIPHER_DES_EDE}, {FL_ALGORITHM_DES_EDE3, 24, FL_CIPHER_DES_EDE},
    {FL_ALGORITHM_AES128, 16, FL_CIPHER_AES},       {FL_ALGORITHM_AES256, 32, FL_CIPHER_AES},
    {FL_ALGORITHM_AES192, 24, FL_CIPHER_AES},
};

// One cached checksum: which cipher and mode it is for, and whether it has been computed yet.
struct fl_kek_checksum_entry {
    uint32_t cipher;
    uint32_t mode;
    uint32_t computed;
    uint8_t checksum[FL_KEK_CHECKSUM_SIZE];
};

inline constexpr size_t kKekChecksumEntries = 2;

struct fl_kek {
    std::mutex checksum_lock;  // lock A: guards checksums[]
    uint8_t kek_id[FL_KEK_ID_MAX];
    size_t kek_id_length;
    uint16_t qualities;
    fl_kek_extension* extension;  // owned copy, or null
    int32_t cipher;               // symmetric-cryptor cipher of the algorithm
    int32_t refcount;
    const fl_kek_ops* ops;
    fl_kek_checksum_entry checksums[kKekChecksumEntries];
    uint8_t kek_name[FL_KEK_NAME_MAX];
    size_t kek_name_length;
    uint8_t key[FL_KEK_KEY_MAX];
    size_t key_length;
    std::mutex link_lock;  // lock B: guards kek_name, previous and next
    fl_kek* previous;      // storage list link
    fl_kek* next;
};

// Allocates a zeroed, constructed record with nothing filled in. Pair with kek_free.
fl_kek* kek_allocate();
// Destroys the extension, wipes the whole record and frees it.
void kek_free(fl_kek* kek);

// Fills the identity of a freshly allocated KEK: ID, qualities, cipher, a clone of the extension and the
// reference count 1; the key length is checked against the algorithm. Logs and returns 1 on refusal.
int fl_kek_initialize(fl_kek* kek, const uint8_t* id, size_t id_length, uint16_t qualities,
                      const fl_kek_extension* extension, size_t key_length);
