/*
 * Turns the engine's failure into an errno, cleared beforehand so no stale value is reported.
 */
#include "engine/RandomBytes.h"

#include <cerrno>

#include <fl/fl_crypto.h>

namespace tarvex::flvx {

int FillRandomBytes(std::uint8_t* data, std::size_t size) {
    errno = 0;
    if (fl_random_generator_generate_bytes(data, size) == 0) return 0;
    return errno != 0 ? errno : EIO;
}

}  // namespace tarvex::flvx
