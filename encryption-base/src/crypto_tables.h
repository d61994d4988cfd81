// The six provider tables. Each is defined beside the functions it lists; fl_crypto_init publishes them.
#pragma once

#include "fl/fl_crypto.h"

namespace fl::crypto {

extern const fl_symmetric_cryptor_provider kCryptorProvider;
extern const fl_random_generator_provider kRandomProvider;
extern const fl_key_wrapper_provider kKeyWrapProvider;
extern const fl_kdf_provider kKdfProvider;
extern const fl_digest_provider kDigestProvider;
extern const fl_hmac_provider kHmacProvider;

}  // namespace fl::crypto
