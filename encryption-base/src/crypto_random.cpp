// The random generator: one process-wide Botan "system" generator, the operating system's source.
#include <cerrno>

#include "crypto_tables.h"

namespace {

botan_rng_t create_system_rng() {
    botan_rng_t rng = nullptr;
    return botan_rng_init(&rng, "system") == 0 ? rng : nullptr;
}

// Created once, on first use, from whichever thread comes first (a function-local static is
// initialised exactly once even when threads race). It is never destroyed: a late caller, such as
// another object's static destructor, must not find it gone. Null if Botan could not create it.
botan_rng_t shared_rng() {
    static const botan_rng_t rng = create_system_rng();
    return rng;
}

}  // namespace

namespace fl::crypto {
const fl_random_generator_provider kRandomProvider = {fl_random_generator_generate_bytes};
}  // namespace fl::crypto

extern "C" {

int fl_random_generator_generate_bytes(uint8_t* buffer, size_t length) {
    botan_rng_t rng = shared_rng();
    if (rng == nullptr) {
        errno = EIO;
        return 1;
    }
    if (length == 0) return 0;
    if (buffer == nullptr) {
        errno = EINVAL;
        return 1;
    }
    if (botan_rng_get(rng, buffer, length) != 0) {
        errno = EIO;
        return 1;
    }
    return 0;
}

int fl_random_string(char* destination, size_t size, const char* alphabet, size_t alphabet_length) {
    // Size 0 leaves no room even for the NUL.
    if (destination == nullptr || size == 0 || alphabet == nullptr || alphabet_length == 0) return 1;

    const size_t count = size - 1;
    auto* random_bytes = reinterpret_cast<uint8_t*>(destination);
    if (fl_random_generator_generate_bytes(random_bytes, count) != 0) {
        destination[0] = '\0';
        return 1;
    }
    for (size_t i = 0; i < count; ++i) destination[i] = alphabet[random_bytes[i] % alphabet_length];
    destination[count] = '\0';
    return 0;
}

}  // extern "C"
