// The file manager's temporary names: ".flvx-" with 10 random letters and digits and ".tmp", so that
// whoever watches a folder (the temp-folder watcher) can tell them from the user's own files.
#include <algorithm>
#include <cstring>
#include <string>

#include "file_manager_internal.h"

namespace fl::manager {
namespace {

constexpr char kTemporaryPrefix[] = ".flvx-";
constexpr char kTemporarySuffix[] = ".tmp";
constexpr size_t kTemporaryRandomLength = 10;
constexpr char kTemporaryAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

bool is_temporary_character(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

// The random bytes come from the system directly, not from the engine's random provider, so that naming
// a file never changes the key material drawn after it.
bool make_temporary_name(std::string& name) {
    // 62 * 4 = 248: bytes from 248 up are drawn again, so that every character is equally likely.
    char random_part[kTemporaryRandomLength];
    size_t filled = 0;
    while (filled < kTemporaryRandomLength) {
        unsigned char bytes[32];
        if (!system_random(bytes, sizeof bytes)) return false;
        for (size_t i = 0; i < sizeof bytes && filled < kTemporaryRandomLength; ++i) {
            if (bytes[i] < 248) random_part[filled++] = kTemporaryAlphabet[bytes[i] % 62];
        }
    }
    name.assign(kTemporaryPrefix);
    name.append(random_part, kTemporaryRandomLength);
    name.append(kTemporarySuffix);
    return true;
}

bool is_temporary_name(const char* file_name) {
    if (file_name == nullptr) return false;
    const size_t prefix = sizeof kTemporaryPrefix - 1;
    const size_t suffix = sizeof kTemporarySuffix - 1;
    if (std::strlen(file_name) != prefix + kTemporaryRandomLength + suffix) return false;
    if (std::memcmp(file_name, kTemporaryPrefix, prefix) != 0) return false;
    if (std::memcmp(file_name + prefix + kTemporaryRandomLength, kTemporarySuffix, suffix) != 0) return false;
    return std::all_of(file_name + prefix, file_name + prefix + kTemporaryRandomLength, is_temporary_character);
}

}  // namespace fl::manager
