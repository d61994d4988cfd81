// A password-based key made the way the product makes one, but with cheap Argon2 parameters (64 KiB,
// one pass), so that tests can make and open many files with it quickly; files encrypted with it carry
// those parameters, so decrypting them with the password is quick too. kCheapKdfCost gives a facade
// the same parameters for the keys it creates.
#pragma once

#include <cstdlib>

#include <gtest/gtest.h>

#include <fl/fl_keys.h>

#include "common/KeyItem.h"
#include "common/TextConversion.h"
#include "engine/CryptoEngine.h"

namespace fltest {

inline constexpr tarvex::flvx::KdfCost kCheapKdfCost{64, 1, 1};

// A password-based key with the Argon2 cost given (memory in KiB, passes; one lane).
inline tarvex::flvx::Key KeyWithCost(const char* password, const char* name, uint32_t memoryKib, uint16_t passes) {
    const uint8_t salt[16] = {7, 7, 7};
    fl_derived_key derived = {};
    EXPECT_EQ(fl_derived_kek_create(password, name, FL_FAMILY_AES, 32, FL_ARGON2ID, FL_ARGON2_VERSION, memoryKib, passes,
                                    1, salt, sizeof salt, &derived),
              0);
    tarvex::flvx::Key key;
    key.guid = tarvex::flvx::FromUtf16Le(derived.id, derived.id_length);
    key.name = tarvex::flvx::FromUtf16Le(derived.name, derived.name_length);
    key.qualities = derived.qualities;
    uint8_t* blob = nullptr;
    size_t blobSize = 0;
    fl_kek_extension_to_blob(derived.extension, &blob, &blobSize);
    key.extension.assign(blob, blob + blobSize);
    std::free(blob);
    key.value.assign(derived.key, derived.key + derived.key_length);
    fl_derived_key_destroy(&derived);
    return key;
}

inline tarvex::flvx::Key CheapKey(const char* password, const char* name) { return KeyWithCost(password, name, 64, 1); }

}  // namespace fltest
