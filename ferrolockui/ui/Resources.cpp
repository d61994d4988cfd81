/*
 * Looks up embedded bytes by a linear scan in which the first matching name wins; the returned
 * span borrows the bytes.
 */
#include "ui/Resources.h"

#include <algorithm>

namespace tarvex::flvx {
namespace {

// Changes only A to Z, whatever the locale.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

}  // namespace

std::span<const unsigned char> FindResource(std::string_view name) {
    for (const detail::EmbeddedFile& file : detail::EmbeddedFiles()) {
        if (EqualIgnoringCase(file.name, name)) return file.bytes;
    }
    return {};
}

}  // namespace tarvex::flvx
