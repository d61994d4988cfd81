// The process-wide provider pointers through which the engine reaches every cryptographic primitive.
#include "crypto_tables.h"

extern "C" {

const fl_symmetric_cryptor_provider* fl_cryptor_provider = nullptr;
const fl_random_generator_provider* fl_random_provider = nullptr;
const fl_key_wrapper_provider* fl_key_wrap_provider = nullptr;
const fl_kdf_provider* fl_key_derivation_provider = nullptr;
const fl_digest_provider* fl_hash_provider = nullptr;
const fl_hmac_provider* fl_mac_provider = nullptr;

// Runs before any worker thread starts. Every call stores the tables again, so a caller that swapped
// one table for a stand-in gets the real one back.
void fl_crypto_init(void) {
    fl_cryptor_provider = &fl::crypto::kCryptorProvider;
    fl_random_provider = &fl::crypto::kRandomProvider;
    fl_key_wrap_provider = &fl::crypto::kKeyWrapProvider;
    fl_key_derivation_provider = &fl::crypto::kKdfProvider;
    fl_hash_provider = &fl::crypto::kDigestProvider;
    fl_mac_provider = &fl::crypto::kHmacProvider;
}

}  // extern "C"
