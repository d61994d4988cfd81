#include "common/AccountSecret.h"

#include <string.h>

#include <utility>

namespace tarvex::flvx {
namespace {

constexpr wchar_t kReplacementCharacter = 0xFFFD;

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
    bytes.reserve(text.size() * 4 + 1);  // the largest UTF-8 form: no reallocation below
    for (const wchar_t unit : text) {
        auto c = static_cast<char32_t>(unit);
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementCharacter;
        AppendUtf8(bytes, c);
    }
    bytes.push_back('\0');
}

AccountSecret& AccountSecret::operator=(AccountSecret&& other) noexcept {
    if (this != &other) {
        Wipe();
        bytes = std::move(other.bytes);
    }
    return *this;
}

AccountSecret::~AccountSecret() { Wipe(); }

void AccountSecret::Wipe() {
    if (bytes.capacity() != 0) explicit_bzero(bytes.data(), bytes.capacity());
    bytes.clear();
}

void WipeString(wxString& text) {
    for (wxString::iterator it = text.begin(); it != text.end(); ++it) *it = wxT('\0');
    text.clear();
}

void WipeString(std::wstring& text) {
    if (text.capacity() != 0) explicit_bzero(text.data(), text.capacity() * sizeof(wchar_t));
    text.clear();
}

}  // namespace tarvex::flvx
