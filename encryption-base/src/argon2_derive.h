// Argon2 itself, one implementation per system behind this one seam: the reference library on Linux
// (its vector code makes it the fastest there), Botan's on Windows, whose build makes its libraries
// from source. Both compute the same bytes: the reference vectors and the round trip between the two
// builds check that.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fl::crypto {

// Argon2 version 0x13 of `algorithm` ("Argon2d", "Argon2i" or "Argon2id") over the NUL-terminated
// password; memory in KiB. 0 on success.
int DeriveArgon2(const char* algorithm, const char* password, uint32_t memory_kib, uint32_t passes, uint32_t lanes,
                 const uint8_t* salt, size_t salt_length, uint8_t* output, size_t output_length);

}  // namespace fl::crypto
