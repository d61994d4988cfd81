/*
 * Turns wide text into a UTF-8 secret held in one buffer, and overwrites secrets before their
 * memory is given up. The constructor pairs surrogates, replaces what is no character and ends the
 * bytes with a zero. Assignment and destruction both go through `Wipe`, and the two `WipeString`
 * functions do the same for text that held the password on its way here.
 */
#include "common/AccountSecret.h"

#include <fl/fl_frame.h>

#include <utility>

namespace tarvex::flvx {
namespace {

constexpr wchar_t kReplacementCharacter = 0xFFFD;

bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Appends the code point as UTF-8 to a buffer reserved large enough beforehand.
void AppendUtf8(std::vector<char>& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

AccountSecret::AccountSecret(std::wstring_view text) {
    // One wide character gives at most 4 bytes, and the terminator one more: 3 characters reserve
    // 13. Growing instead would free an earlier buffer with part of the password in it.
    bytes.reserve(text.size() * 4 + 1);  // the largest UTF-8 form: no reallocation below
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<char32_t>(text[i]);
        // A pair of surrogates is one character: wchar_t is a UTF-16 unit on some systems.
        const char32_t next = i + 1 < text.size() ? static_cast<char32_t>(text[i + 1]) : 0;
        if (IsHighSurrogate(c) && IsLowSurrogate(next)) {
            // Each half carries 10 bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = U+1F600,
            // which is stored as F0 9F 98 80.
            c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
            ++i;
        } else if (IsHighSurrogate(c) || IsLowSurrogate(c) || c > 0x10FFFF) {
            c = kReplacementCharacter;
        }
        AppendUtf8(bytes, c);
    }
    bytes.push_back('\0');
}

AccountSecret& AccountSecret::operator=(AccountSecret&& other) noexcept {
    if (this != &other) {
        // The old secret goes first, since the vector's move assignment would release its buffer
        // without overwriting it.
        Wipe();
        bytes = std::move(other.bytes);
    }
    return *this;
}

AccountSecret::~AccountSecret() { Wipe(); }

void AccountSecret::Wipe() {
    // The fill covers the capacity, not the size, so it also reaches bytes beyond the current end.
    // A buffer that was moved away has no capacity and is skipped.
    if (bytes.capacity() != 0) fl_secure_fill(bytes.data(), bytes.capacity(), 0, bytes.capacity());
    bytes.clear();
}

void WipeString(wxString& text) {
    // Overwritten before `clear`, which by itself need not touch the old characters.
    for (wxString::iterator it = text.begin(); it != text.end(); ++it) *it = wxT('\0');
    text.clear();
}

void WipeString(std::wstring& text) {
    if (text.capacity() != 0) fl_secure_fill(text.data(), text.capacity() * sizeof(wchar_t), 0, text.capacity() * sizeof(wchar_t));
    text.clear();
}

}  // namespace tarvex::flvx
