// AES-256 in CBC mode without padding through the engine: the cipher of the database's pages.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvex::flvx {

inline constexpr std::size_t kAes256KeySize = 32;
inline constexpr std::size_t kAesIvSize = 16;

enum class CipherDirection { Encrypt, Decrypt };

// Encrypts or decrypts `length` bytes in place (a multiple of 16) under a kAes256KeySize-byte key and a
// kAesIvSize-byte IV. Answers whether every byte was processed.
bool CryptAes256CbcInPlace(CipherDirection direction, const std::uint8_t* key, const std::uint8_t* iv,
                           std::uint8_t* data, std::size_t length);

}  // namespace tarvex::flvx
