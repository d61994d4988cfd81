// The key-derivation function: Argon2 (version 0x13), computed by the system's implementation
// (argon2_derive.h).
#include "argon2_derive.h"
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
    // Only the current version is computed (Botan knows no other), so an older one is refused.
    if (version != FL_ARGON2_VERSION) return 1;
    const char* algorithm = argon2_name(variant);
    if (algorithm == nullptr || password == nullptr) return 1;
    const int rc =
        fl::crypto::DeriveArgon2(algorithm, password, memory_kib, passes, lanes, salt, salt_length, output, output_length);
    return rc == 0 ? 0 : 1;
}

}  // extern "C"
