// Argon2 through Botan's password hashing.
#include <botan/ffi.h>

#include "../argon2_derive.h"

namespace fl::crypto {

int DeriveArgon2(const char* algorithm, const char* password, uint32_t memory_kib, uint32_t passes, uint32_t lanes,
                 const uint8_t* salt, size_t salt_length, uint8_t* output, size_t output_length) {
    // Botan's parameters for Argon2 are memory in KiB, passes, lanes. A password length of 0 makes
    // Botan 2 measure the password up to its NUL.
    return botan_pwdhash(algorithm, memory_kib, passes, lanes, output, output_length, password, 0, salt, salt_length);
}

}  // namespace fl::crypto
