// What the header reader must guarantee for any 4096 bytes: the fuzz target and the corpus replay test
// both run these checks. Under AddressSanitizer a read outside the buffer stops the run; the rest are
// promises the validation makes to the code that opens a file.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fl/fl_file_header.h>
#include <fl/fl_keys.h>

namespace flfuzz {

// Any input becomes exactly one header: cut at 4096 bytes or padded with zeros. The buffer is on the
// heap and exactly 4096 bytes long, so the sanitizer sees every read past its end.
inline std::vector<uint8_t> HeaderFromInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> header(FL_HEADER_SIZE, 0);
    if (size > FL_HEADER_SIZE) size = FL_HEADER_SIZE;
    if (size > 0) std::memcpy(header.data(), data, size);
    return header;
}

// Compared as addresses, so that a pointer outside the buffer is reported and not computed with.
inline bool Inside(const std::vector<uint8_t>& header, const uint8_t* start, size_t length) {
    const auto begin = reinterpret_cast<uintptr_t>(header.data());
    const auto first = reinterpret_cast<uintptr_t>(start);
    return first >= begin && length <= FL_HEADER_SIZE && first - begin <= FL_HEADER_SIZE - length;
}

// Runs every reader on the header. Returns an empty text, or the first broken promise.
inline std::string CheckHeader(std::vector<uint8_t> header) {
    if (fl_file_header_is_valid(header.data()) == 0) return {};

    const uint8_t* bytes = nullptr;
    size_t length = 0;
    if (fl_file_header_get_kek_id(header.data(), &bytes, &length) != 0 || !Inside(header, bytes, length) ||
        length > FL_KEK_ID_MAX - 2) {
        return "KEK ID of a valid header is out of its field";
    }
    if (fl_file_header_get_kek_name(header.data(), &bytes, &length) != 0 || !Inside(header, bytes, length) ||
        length > FL_KEK_NAME_MAX - 2) {
        return "KEK name of a valid header is out of its field";
    }
    if (fl_file_header_get_checksum(header.data(), &bytes, &length) != 0 || !Inside(header, bytes, length)) {
        return "checksum of a valid header is unreadable";
    }
    if (fl_file_header_get_wrapped_dek(header.data(), &bytes, &length) != 0 || length == 0 ||
        length > FL_HDR_WRAPPED_DEK_MAX || !Inside(header, bytes, length)) {
        return "wrapped DEK of a valid header is out of its field";
    }
    if (fl_file_header_get_cipher(header.data()) == 0) return "a valid header names no cipher";
    const int mode = fl_file_header_get_mode(header.data());
    if (mode != 0 && mode != FL_MODE_CBC && mode != FL_MODE_XTS) return "mode out of range";
    (void)fl_file_header_get_type(header.data());
    (void)fl_file_header_get_version(header.data());

    fl_kek_extension* extension = nullptr;
    const int extension_rc = fl_file_header_get_extension(header.data(), &extension);
    const bool has_extension = fl_file_header_has_extension(header.data()) != 0;
    const size_t salt_length = extension != nullptr ? extension->salt_length : 0;
    fl_kek_extension_destroy(extension);
    if (has_extension && (extension_rc != 0 || extension == nullptr)) {
        return "the ARGO entry of a valid header cannot be read";
    }
    if (salt_length > FL_HDR_ARGO_SALT_MAX) return "salt longer than 1024 bytes";

    if (!Inside(header, fl_file_header_get_iv(header.data()), FL_HDR_IV_SIZE) ||
        !Inside(header, fl_file_header_get_hash_block(header.data()), FL_HDR_HASH_BLOCK_SIZE) ||
        !Inside(header, fl_file_header_get_padding_block(header.data()), FL_HDR_PADDING_AND_TAIL_SIZE)) {
        return "a block lies outside the header";
    }

    // Normalising an older ID rewrites only the ID, so the header stays valid and keeps its terminator.
    fl_file_header_normalize_legacy_id(header.data());
    if (fl_file_header_is_valid(header.data()) == 0) return "normalising the KEK ID made the header invalid";
    if (fl_file_header_get_kek_id(header.data(), &bytes, &length) != 0 || length > FL_KEK_ID_MAX - 2) {
        return "normalised KEK ID is out of its field";
    }
    return {};
}

}  // namespace flfuzz
