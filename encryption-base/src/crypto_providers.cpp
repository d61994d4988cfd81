// The process-wide provider pointers through which the engine reaches every cryptographic primitive.
// Each points at its real table from the start: the address of a constant is a constant expression,
// so the pointers are set before any constructor or thread runs and need no initialising call.
#include "crypto_tables.h"

extern "C" {

constinit const fl_symmetric_cryptor_provider* fl_cryptor_provider = &fl::crypto::kCryptorProvider;
constinit const fl_random_generator_provider* fl_random_provider = &fl::crypto::kRandomProvider;
constinit const fl_key_wrapper_provider* fl_key_wrap_provider = &fl::crypto::kKeyWrapProvider;
constinit const fl_kdf_provider* fl_key_derivation_provider = &fl::crypto::kKdfProvider;
constinit const fl_digest_provider* fl_hash_provider = &fl::crypto::kDigestProvider;
constinit const fl_hmac_provider* fl_mac_provider = &fl::crypto::kHmacProvider;

}  // extern "C"
