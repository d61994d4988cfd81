// Conversions between the application's wide strings and the engine's UTF-8 and UTF-16LE forms.
// Where wchar_t is 32 bits it holds whole code points; where it is 16 bits it holds UTF-16 units, and a
// character above U+FFFF is a surrogate pair. Either way, UTF-16 is counted and encoded for real where
// the engine and the file format want it (a character above U+FFFF is two units, four bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::flvx {

// Throw std::runtime_error with "The low utf16 surrogate char is expected", "The high utf16 surrogate
// char is expected" or "Not enough input" for unpaired surrogates in the wide text.
std::string ToUtf8(std::wstring_view text);

// Throws std::runtime_error with "The utf8 first char in sequence is incorrect", "The utf8 slave char in
// sequence is incorrect", "Not enough input", "Too large the utf16 code point" or "The utf16 code point
// can not be in surrogate range".
std::wstring FromUtf8(std::string_view text);

// The text as UTF-16LE bytes, without a terminator; throws like ToUtf8.
std::vector<uint8_t> ToUtf16Le(std::wstring_view text);
// UTF-16LE bytes back to wide text; throws like FromUtf8 for broken surrogates ("Not enough input" for
// an odd byte count).
std::wstring FromUtf16Le(const uint8_t* bytes, size_t length);

// The number of UTF-16 units the text needs.
size_t Utf16Length(std::wstring_view text);

// File-system paths from and to the application's texts. Always through UTF-8 and the path's own
// encoding, never through the narrow code page, which on some systems cannot hold every name.
// From wide text throws like ToUtf8; to wide text throws like FromUtf8.
std::filesystem::path PathFromUtf8(std::string_view text);
std::filesystem::path PathFromWide(std::wstring_view text);
std::string PathToUtf8(const std::filesystem::path& path);
std::wstring PathToWide(const std::filesystem::path& path);
// The last part of a path given as wide text (its file name); throws like PathFromWide.
std::wstring FileNameOf(std::wstring_view path);

}  // namespace tarvex::flvx
