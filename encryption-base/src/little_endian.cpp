// Little-endian reads and writes of the header's and the blobs' integer fields, independent of the
// host's byte order and alignment.
#include <cstdint>

#include "fl/fl_file_header.h"

extern "C" {

uint16_t fl_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t fl_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t fl_le64(const uint8_t* p) { return static_cast<uint64_t>(fl_le32(p)) | (static_cast<uint64_t>(fl_le32(p + 4)) << 32); }

void fl_put_le16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

void fl_put_le32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

void fl_put_le64(uint8_t* p, uint64_t value) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // extern "C"
