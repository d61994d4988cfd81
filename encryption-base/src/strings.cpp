// The secure wipe and the small string helpers of the engine.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fl/fl_frame.h"

namespace {

// Decodes one UTF-8 sequence at *p. Returns false on a malformed sequence. Overlong forms are
// accepted; five- and six-byte forms decode and are then refused as above U+10FFFF.
bool decode_utf8(const unsigned char*& p, uint32_t& code_point) {
    const unsigned char lead = *p++;
    int continuation;
    if (lead <= 0x7F) {
        code_point = lead;
        return true;
    } else if (lead >= 0xC0 && lead <= 0xDF) {
        code_point = lead & 0x1F;
        continuation = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        code_point = lead & 0x0F;
        continuation = 2;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
        code_point = lead & 0x07;
        continuation = 3;
    } else if (lead >= 0xF8 && lead <= 0xFB) {
        code_point = lead & 0x03;
        continuation = 4;
    } else if (lead >= 0xFC && lead <= 0xFD) {
        code_point = lead & 0x01;
        continuation = 5;
    } else {
        return false;  // a stray continuation byte, 0xFE or 0xFF
    }
    for (int i = 0; i < continuation; ++i) {
        const unsigned char next = *p;
        if (next < 0x80 || next > 0xBF) return false;  // also stops at the terminating NUL
        code_point = (code_point << 6) | (next & 0x3F);
        ++p;
    }
    return true;
}

void append_unit(std::basic_string<uint8_t>& out, uint32_t unit) {
    out.push_back(static_cast<uint8_t>(unit & 0xFF));
    out.push_back(static_cast<uint8_t>(unit >> 8));
}

}  // namespace

extern "C" {

void fl_secure_fill(void* buffer, size_t buffer_size, int value, size_t count) {
    if (buffer == nullptr || static_cast<ptrdiff_t>(buffer_size) < 0 || buffer_size < count) return;
    std::memset(buffer, value, count);
    // The barrier tells the compiler the memory is read afterwards, so the fill stays.
    __asm__ __volatile__("" : : "r"(buffer) : "memory");
}

int fl_str_convert_utf8_utf16le(const char* utf8, uint8_t** out, size_t* out_size) {
    if (utf8 == nullptr || out == nullptr || out_size == nullptr) return 1;
    std::basic_string<uint8_t> units;
    const auto* p = reinterpret_cast<const unsigned char*>(utf8);
    while (*p != 0) {
        uint32_t cp = 0;
        if (!decode_utf8(p, cp) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            fl_secure_fill(units.data(), units.size(), 0, units.size());
            return 1;
        }
        if (cp <= 0xFFFF) {
            append_unit(units, cp);
        } else {
            append_unit(units, 0xD800 + ((cp - 0x10000) >> 10));
            append_unit(units, 0xDC00 + (cp & 0x3FF));
        }
    }
    if (units.empty()) return 1;
    auto* buffer = static_cast<uint8_t*>(std::malloc(units.size()));
    if (buffer == nullptr) return 1;
    std::memcpy(buffer, units.data(), units.size());
    // The input may be a password: leave no copy of it behind in the freed string.
    fl_secure_fill(units.data(), units.size(), 0, units.size());
    *out = buffer;
    *out_size = units.size();
    return 0;
}

char* fl_hex_encode(char* out, const void* data, size_t length) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    if (length == 0) return nullptr;
    char* text = out != nullptr ? out : static_cast<char*>(std::malloc(length * 2 + 1));
    if (text == nullptr) return nullptr;
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < length; ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    text[length * 2] = '\0';
    return text;
}

int fl_asprintf(char** out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) {
        va_end(args);
        return -1;
    }
    auto* buffer = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
    if (buffer == nullptr) {
        va_end(args);
        return -1;
    }
    std::vsnprintf(buffer, static_cast<size_t>(length) + 1, format, args);
    va_end(args);
    *out = buffer;
    return length;
}

}  // extern "C"
