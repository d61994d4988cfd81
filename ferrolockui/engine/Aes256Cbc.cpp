/*
 * Creates a cryptor for each call, runs it over the caller's buffer and destroys it on return, so
 * nothing carries over between calls.
 */
#include "engine/Aes256Cbc.h"

#include <memory>

#include <fl/fl_crypto.h>

namespace tarvex::flvx {

bool CryptAes256CbcInPlace(CipherDirection direction, const std::uint8_t* key, const std::uint8_t* iv,
                           std::uint8_t* data, std::size_t length) {
    const int engineDirection = direction == CipherDirection::Encrypt ? FL_DIRECTION_ENCRYPT : FL_DIRECTION_DECRYPT;
    const std::unique_ptr<fl_symmetric_cryptor, decltype(&fl_symmetric_cryptor_destroy)> cryptor(
        fl_symmetric_cryptor_create(FL_CIPHER_AES, FL_MODE_CBC, FL_PADDING_NONE, engineDirection, key, kAes256KeySize),
        &fl_symmetric_cryptor_destroy);
    if (!cryptor) return false;
    const int64_t processed = fl_symmetric_cryptor_crypt(cryptor.get(), data, length, iv, kAesIvSize);
    // The sign is tested before the cast, which would turn -1 into a huge size; 16 of 32 bytes
    // also answers false.
    return processed >= 0 && static_cast<std::size_t>(processed) == length;
}

}  // namespace tarvex::flvx
