// The key-derivation function: Argon2 (version 0x13) over Botan's password hashing.
#include "crypto_tables.h"

namespace {

const char* argon2_name(int variant) {
    switch (variant) {
        case FL_ARGON2D: return "Argon2d";
        case FL_ARGON2I: return "Argon2i";
        case FL_ARGON2ID: return "Argon2id";
        default: return nullptr;
    }
}

}  // namespace

namespace fl::crypto {
const fl_kdf_provider kKdfProvider = {fl_kdf_derive};
}  // namespace fl::crypto

extern "C" {

int fl_kdf_derive(const char* password, int variant, int version, uint32_t memory_kib, uint32_t passes,
                  uint32_t lanes, const uint8_t* salt, size_t salt_length, uint8_t* output, size_t output_length) {
    // Botan computes only the current version, so an older one cannot be reproduced.
    if (version != FL_ARGON2_VERSION) return 1;
    const char* algorithm = argon2_name(variant);
    if (algorithm == nullptr || password == nullptr) return 1;

    // Botan's parameters for Argon2 are memory in KiB, passes, lanes. A password length of 0 makes
    // Botan 2 measure the password up to its NUL.
    const int rc = botan_pwdhash(algorithm, memory_kib, passes, lanes, output, output_length, password, 0, salt,
                                 salt_length);
    return rc == 0 ? 0 : 1;
}

}  // extern "C"
