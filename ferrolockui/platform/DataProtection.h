// Data protection for the current user, in place of the Windows user-scope data-protection service.
//
// This POSIX binding seals data with AES-256-GCM under a random 32-byte master key of the user's own,
// made on the first Protect and kept in the desktop's keyring, or where none answers in a 0600 file in
// the product folder (MasterKeyStore.h). A blob is:
//
//   version byte (1) | nonce (12 random bytes) | sealed part | GCM tag (16)
//   sealed part = description length (4 bytes, little-endian) | description (UTF-8) | data
//
// The version byte and the caller's entropy are authenticated as associated data, so a blob opens only
// with the same master key (the same account on the same machine) and the same entropy, and any damage
// is detected. Both calls answer 0 or an errno value, never throw, and leave no plain copy behind in
// memory of their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::flvx::platform {

int Protect(std::span<const uint8_t> data, std::wstring_view description, std::span<const uint8_t> entropy,
            std::vector<uint8_t>& blob);

// EBADMSG for a blob that is damaged, was made with other entropy or under another master key; ENOENT
// when this user has no master key yet (so nothing was ever protected for them).
int Unprotect(std::span<const uint8_t> blob, std::span<const uint8_t> entropy, std::vector<uint8_t>& data,
              std::wstring& description);

// The file that holds the user's master key when no keyring does; empty when the product folder cannot
// be determined.
std::filesystem::path MasterKeyFilePath();

}  // namespace tarvex::flvx::platform
