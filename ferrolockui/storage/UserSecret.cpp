/*
 * Makes, seals and opens a secret kept as one registry value. Making draws random bytes, protects
 * them together with the value's name and the build-time entropy, and writes the resulting blob;
 * reading goes the same way back and compares the sealed name. A missing value gives an empty
 * secret while other failures throw, so a caller can tell "none yet" from "cannot be opened".
 */
#include "storage/UserSecret.h"

#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include <fl/fl_frame.h>

#include "engine/RandomBytes.h"
#include "platform/DataProtection.h"
#include "platform/Folders.h"
#include "platform/Registry.h"

#ifndef FL_SECRET_ENTROPY_HEX
#error "FL_SECRET_ENTROPY_HEX (64 hex digits) must be defined by the build"
#endif

namespace tarvex::flvx {
namespace {

// The entropy that every protection of the secret carries: 32 bytes fixed at build time (CMake cache
// variable FL_SECRET_ENTROPY_HEX). Blobs made with one value cannot be opened with another.
constexpr std::string_view kEntropyHex = FL_SECRET_ENTROPY_HEX;
static_assert(kEntropyHex.size() == 64, "FL_SECRET_ENTROPY_HEX must hold 64 hex digits");

consteval uint8_t HexNibble(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    throw "FL_SECRET_ENTROPY_HEX holds a character that is no hex digit";  // stops the compilation
}

consteval std::array<uint8_t, 32> ParseEntropy(std::string_view hex) {
    std::array<uint8_t, 32> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Two digits make one byte, high nibble first: "4f" gives 4 << 4 | 15 = 0x4F. The last
        // round reads indexes 62 and 63, hence the demand for 64 digits.
        bytes[i] = static_cast<uint8_t>(HexNibble(hex[2 * i]) << 4 | HexNibble(hex[2 * i + 1]));
    }
    return bytes;
}

constexpr std::array<uint8_t, 32> kEntropy = ParseEntropy(kEntropyHex);

[[noreturn]] void Fail(int code, const char* message) {
    throw std::system_error(code, std::generic_category(), message);
}

void WipeAndClear(std::vector<uint8_t>& bytes) {
    // Must come before clear(), which only sets the size to zero and leaves the bytes in the
    // buffer.
    fl_secure_fill(bytes.data(), bytes.size(), 0, bytes.size());
    bytes.clear();
}

}  // namespace

UserSecret::UserSecret(std::wstring valueName) : valueName_(std::move(valueName)) {}

void UserSecret::Read(std::vector<uint8_t>& secret) {
    std::vector<uint8_t> blob;
    const int status = platform::ReadBinary(platform::Hive::CurrentUser, kProductRegistryKey, valueName_, blob);
    if (status == platform::kRegistryNotFound) {
        WipeAndClear(secret);
        return;
    }
    if (status != 0) Fail(status, "Failed to read secret from registry");

    std::vector<uint8_t> plain;
    std::wstring description;
    if (const int error = platform::Unprotect(blob, kEntropy, plain, description); error != 0) {
        Fail(error, "Failed to unprotect secret");
    }
    // Create seals the value's name into the blob, so a blob made for another name is refused here
    // even though it unprotects.
    if (description.empty() || description != valueName_) {
        WipeAndClear(plain);
        Fail(EINVAL, "Failed to get unprotected data with matching name");
    }
    // Wiped first because assign may move to a larger buffer and free the old one with its bytes
    // still in it.
    WipeAndClear(secret);
    secret.assign(plain.begin(), plain.end());
    WipeAndClear(plain);
}

void UserSecret::Create(size_t size, std::vector<uint8_t>& secret) {
    WipeAndClear(secret);
    secret.resize(size);
    if (const int error = FillRandomBytes(secret.data(), secret.size()); error != 0) {
        WipeAndClear(secret);
        Fail(error, "Failed to generate secret");
    }

    std::vector<uint8_t> blob;
    if (const int error = platform::Protect(secret, valueName_, kEntropy, blob); error != 0) {
        WipeAndClear(secret);
        Fail(error, "Failed to protect secret");
    }
    // The caller keeps the secret only once it is stored. One that could not be written is wiped,
    // because data keyed with it could not be opened by a later Read.
    if (const int status = platform::WriteBinary(platform::Hive::CurrentUser, kProductRegistryKey, valueName_, blob);
        status != 0) {
        WipeAndClear(secret);
        Fail(status, "Failed to write secret to registry");
    }
}

}  // namespace tarvex::flvx
