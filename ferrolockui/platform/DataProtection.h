// Data protection for the current user: what is sealed opens only for the same account on the same
// machine, and only with the same entropy; the description travels sealed inside the blob.
//
// On Windows this is the system's user-scope data protection (CryptProtectData without any prompt). The
// POSIX binding seals data with AES-256-GCM under a random 32-byte master key of the user's own, made on
// the first Protect and kept in the desktop's keyring, or where none answers in a 0600 file in the
// product folder (MasterKeyStore.h). A blob there is:
//
//   version byte (1) | nonce (12 random bytes) | sealed part | GCM tag (16)
//   sealed part = description length (4 bytes, little-endian) | description (UTF-8) | data
//
// The version byte and the caller's entropy are authenticated as associated data, so a blob opens only
// with the same master key and the same entropy, and any damage is detected. Both calls answer 0 or a
// status (an errno value on POSIX, the system's error code on Windows), never throw, and leave no plain
// copy behind in memory of their own.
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

// On POSIX: EBADMSG for a blob that is damaged, was made with other entropy or under another master key;
// ENOENT when this user has no master key yet (so nothing was ever protected for them). On Windows the
// system's code for the same cases (for instance ERROR_INVALID_DATA).
int Unprotect(std::span<const uint8_t> blob, std::span<const uint8_t> entropy, std::vector<uint8_t>& data,
              std::wstring& description);

// The file that holds the user's master key when no keyring does; empty when the product folder cannot
// be determined, and always on Windows, where the system keeps the keys of data protection.
std::filesystem::path MasterKeyFilePath();

}  // namespace tarvex::flvx::platform
