/*
 * Converts between wide text, UTF-8, little-endian UTF-16 bytes and filesystem paths, with code
 * points as the step in between. Wide text is read through `ForEachCodePoint` and written through
 * `AppendCodePoint`, so the callers need not care whether wchar_t holds a UTF-16 unit or a whole
 * code point. Lone surrogates, cut-off sequences and values above U+10FFFF throw
 * std::runtime_error instead of being replaced. The wide path helpers go through UTF-8 and can
 * throw the same way.
 */
#include "common/TextConversion.h"

#include <stdexcept>

namespace tarvex::flvx {
namespace {

constexpr char32_t kHighFirst = 0xD800, kHighLast = 0xDBFF, kLowFirst = 0xDC00, kLowLast = 0xDFFF;

bool IsHigh(char32_t c) { return c >= kHighFirst && c <= kHighLast; }
bool IsLow(char32_t c) { return c >= kLowFirst && c <= kLowLast; }

// Appends one code point to wide text: as itself where wchar_t holds code points, as a surrogate pair
// above U+FFFF where wchar_t is one UTF-16 unit.
void AppendCodePoint(std::wstring& out, char32_t c) {
    if (sizeof(wchar_t) == 2 && c >= 0x10000) {
        // The offset above 0x10000 has 20 bits, 10 for each half: U+1F600 leaves 0xF600, so the
        // high half is D800 + 3D = D83D and the low half DC00 + 200 = DE00.
        out += static_cast<wchar_t>(kHighFirst + ((c - 0x10000) >> 10));
        out += static_cast<wchar_t>(kLowFirst + ((c - 0x10000) & 0x3FF));
    } else {
        out += static_cast<wchar_t>(c);
    }
}

// Walks the wide text as code points, pairing UTF-16 surrogates that a caller may have put into it.
template <typename Sink>
void ForEachCodePoint(std::wstring_view text, Sink&& sink) {
    for (size_t i = 0; i < text.size(); ++i) {
        // Where wchar_t is signed, a negative value becomes a huge one here and is refused below
        // as too large.
        char32_t c = static_cast<char32_t>(text[i]);
        if (IsHigh(c)) {
            // A high surrogate at the very end has no partner; this test also keeps the next read
            // inside the text.
            if (i + 1 >= text.size()) throw std::runtime_error("Not enough input");
            const char32_t low = static_cast<char32_t>(text[i + 1]);
            if (!IsLow(low)) throw std::runtime_error("The low utf16 surrogate char is expected");
            c = 0x10000 + ((c - kHighFirst) << 10) + (low - kLowFirst);
            // Steps over the low half, which would otherwise be taken for a lone surrogate in the
            // next round.
            ++i;
        } else if (IsLow(c)) {
            throw std::runtime_error("The high utf16 surrogate char is expected");
        } else if (c > 0x10FFFF) {
            throw std::runtime_error("Too large the utf16 code point");
        }
        sink(c);
    }
}

}  // namespace

std::string ToUtf8(std::wstring_view text) {
    std::string out;
    // A lower bound: each wide unit gives at least one byte, and text beyond ASCII makes the
    // string grow.
    out.reserve(text.size());
    ForEachCodePoint(text, [&out](char32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    });
    return out;
}

std::wstring FromUtf8(std::string_view text) {
    std::wstring out;
    // Enough in every case, as no sequence gives more wide units than it has bytes: 4 bytes become
    // at most a surrogate pair.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        // The lead byte's top bits tell how many bytes follow, and its remaining bits begin the
        // code point. For E2 82 AC the lead gives 2 with two to follow, then 0x82, then U+20AC.
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        int extra;
        char32_t c;
        if (lead < 0x80) {
            c = lead;
            extra = 0;
        } else if ((lead & 0xE0) == 0xC0) {
            c = lead & 0x1F;
            extra = 1;
        } else if ((lead & 0xF0) == 0xE0) {
            c = lead & 0x0F;
            extra = 2;
        } else if ((lead & 0xF8) == 0xF0) {
            c = lead & 0x07;
            extra = 3;
        } else {
            throw std::runtime_error("The utf8 first char in sequence is incorrect");
        }
        for (int k = 1; k <= extra; ++k) {
            // Tested for each following byte, so text that ends inside a sequence throws before
            // anything past its end is read.
            if (i + k >= text.size()) throw std::runtime_error("Not enough input");
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) throw std::runtime_error("The utf8 slave char in sequence is incorrect");
            c = (c << 6) | (next & 0x3F);
        }
        // Four bytes can hold more than Unicode has: F4 90 80 80 would give 0x110000.
        if (c > 0x10FFFF) throw std::runtime_error("Too large the utf16 code point");
        // Surrogates are no characters in UTF-8: ED A0 80 would give D800 and put half a pair into
        // the wide text.
        if (c >= kHighFirst && c <= kLowLast) {
            throw std::runtime_error("The utf16 code point can not be in surrogate range");
        }
        AppendCodePoint(out, c);
        i += extra + 1;
    }
    return out;
}

std::vector<uint8_t> ToUtf16Le(std::wstring_view text) {
    std::vector<uint8_t> out;
    out.reserve(text.size() * 2);
    // Writes the low byte first; callers pass values below 0x10000, so the high part fits in one
    // byte.
    auto unit = [&out](char32_t u) {
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        out.push_back(static_cast<uint8_t>(u >> 8));
    };
    ForEachCodePoint(text, [&unit](char32_t c) {
        if (c < 0x10000) {
            unit(c);
        } else {
            unit(kHighFirst + ((c - 0x10000) >> 10));
            unit(kLowFirst + ((c - 0x10000) & 0x3FF));
        }
    });
    return out;
}

std::wstring FromUtf16Le(const uint8_t* bytes, size_t length) {
    // An odd length would end in half a unit; refusing it here lets the loop read two bytes at a
    // time.
    if (length % 2 != 0) throw std::runtime_error("Not enough input");
    std::wstring out;
    out.reserve(length / 2);
    for (size_t i = 0; i < length; i += 2) {
        char32_t c = static_cast<char32_t>(bytes[i] | (bytes[i + 1] << 8));
        if (IsHigh(c)) {
            // `i` counts bytes, so the low half starts at i + 2; with the length even, i + 3 is
            // then inside the buffer too.
            if (i + 2 >= length) throw std::runtime_error("Not enough input");
            const char32_t low = static_cast<char32_t>(bytes[i + 2] | (bytes[i + 3] << 8));
            if (!IsLow(low)) throw std::runtime_error("The low utf16 surrogate char is expected");
            c = 0x10000 + ((c - kHighFirst) << 10) + (low - kLowFirst);
            i += 2;
        } else if (IsLow(c)) {
            throw std::runtime_error("The high utf16 surrogate char is expected");
        }
        AppendCodePoint(out, c);
    }
    return out;
}

// Counts the units that `ToUtf16Le` would write: "a" and U+1F600 make 3, thus 6 bytes there. No
// terminator is counted, and broken surrogates throw here as well.
size_t Utf16Length(std::wstring_view text) {
    size_t units = 0;
    ForEachCodePoint(text, [&units](char32_t c) { units += c < 0x10000 ? 1 : 2; });
    return units;
}

std::filesystem::path PathFromUtf8(std::string_view text) {
    // The char8_t string tells std::filesystem that the bytes are UTF-8; plain char would be read
    // in the system's narrow encoding, which on Windows may be another.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::filesystem::path PathFromWide(std::wstring_view text) { return PathFromUtf8(ToUtf8(text)); }

std::string PathToUtf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::wstring PathToWide(const std::filesystem::path& path) { return FromUtf8(PathToUtf8(path)); }

// A path that ends in a separator has an empty file name, so "a/b.txt" gives "b.txt" and "a/"
// gives empty text.
std::wstring FileNameOf(std::wstring_view path) { return PathToWide(PathFromWide(path).filename()); }

}  // namespace tarvex::flvx
