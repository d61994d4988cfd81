/*
 * Fills a key from Botan's system generator; a failure to start it or to draw bytes becomes EIO,
 * as Botan's codes are not errno values.
 */
#include "platform/MasterKey.h"

#include <cerrno>

#include <botan/ffi.h>

namespace tarvex::flvx::platform {

int FillRandom(MasterKey& key) {
    botan_rng_t rng = nullptr;
    if (botan_rng_init(&rng, "system") != 0) return EIO;
    const int rc = botan_rng_get(rng, key.bytes.data(), key.bytes.size());
    botan_rng_destroy(rng);
    return rc == 0 ? 0 : EIO;
}

}  // namespace tarvex::flvx::platform
