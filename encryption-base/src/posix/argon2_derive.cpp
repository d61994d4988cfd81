// Argon2 through the reference library (Debian's libargon2), whose vector code Botan 2 lacks.
#include <argon2.h>

#include <cstring>

#include "../argon2_derive.h"

namespace fl::crypto {

int DeriveArgon2(const char* algorithm, const char* password, uint32_t memory_kib, uint32_t passes, uint32_t lanes,
                 const uint8_t* salt, size_t salt_length, uint8_t* output, size_t output_length) {
    argon2_type type = Argon2_id;
    if (std::strcmp(algorithm, "Argon2d") == 0) {
        type = Argon2_d;
    } else if (std::strcmp(algorithm, "Argon2i") == 0) {
        type = Argon2_i;
    } else if (std::strcmp(algorithm, "Argon2id") != 0) {
        return 1;
    }
    // One thread per lane, as the parameters allow; the bytes do not depend on it.
    const int rc = argon2_hash(passes, memory_kib, lanes, password, std::strlen(password), salt, salt_length, output,
                               output_length, nullptr, 0, type, ARGON2_VERSION_13);
    return rc == ARGON2_OK ? 0 : 1;
}

}  // namespace fl::crypto
