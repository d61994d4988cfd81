// The encrypted file header: creating a header, filling in the DEK information, validating a header
// read from disk and giving bounds-safe access to its fields. A header is always a 4096-byte buffer.
#include <cstdlib>
#include <cstring>

#include "crypto_tables.h"
#include "fl/fl_crypto.h"
#include "fl/fl_file_header.h"
#include "fl/fl_frame.h"
#include "fl/fl_keys.h"

namespace {

fl_module_logger g_log = FL_MODULE_LOGGER_INIT;

fl_logger* header_logger() { return fl_module_logger_get(&g_log, "EncryptedFileHeader"); }

// "tarvex(R) Ferrolock encrypted file\r\n", 36 bytes, followed by the end-of-file mark.
constexpr char kMagic[] = "tarvex(R) Ferrolock encrypted file\r\n";
static_assert(sizeof kMagic - 1 == FL_HDR_EOF_MARK - FL_HDR_MAGIC);
constexpr uint8_t kEofMark = 0x1A;

constexpr uint32_t kConstA = 16;
constexpr uint32_t kConstB = 32;
constexpr uint32_t kConstC = 16;
constexpr uint32_t kConstD = 32;
constexpr uint32_t kConstE = 688;
constexpr uint32_t kPaddingConst = 64;
constexpr uint32_t kDekInfoConst = 1;
constexpr uint16_t kDekInfoSet = 1;

// dek_info_length counts 24 bytes of fixed fields (magic to the reserved word) before the wrapped DEK.
constexpr uint32_t kDekInfoFixedSize = 24;

// Text fields keep a 0x0000 unit at their last position, so the text itself is at most 254 bytes.
constexpr size_t kTextFieldSize = 256;
constexpr size_t kTerminatorSize = 2;
// The KEK ID's reader looks one unit further, into the reserved word at 0x1D4.
constexpr size_t kKekIdScanLast = FL_HDR_KEK_ID + kTextFieldSize;

// The ARGO entry after its 20-byte head.
constexpr size_t kArgoLength = 4;
constexpr size_t kArgoKeyLength = 6;
constexpr size_t kArgoVariant = 8;
constexpr size_t kArgoVersion = 9;
constexpr size_t kArgoMemory = 10;
constexpr size_t kArgoPasses = 14;
constexpr size_t kArgoLanes = 16;
constexpr size_t kArgoSaltLength = 18;
constexpr size_t kExtContainerHeadSize = 8;  // "XKSA" and its length word

// The writer's extension container spans at most this far; refilling clears it so no old salt stays.
constexpr size_t kExtensionAreaEnd = FL_HDR_ARGO_ENTRY + FL_HDR_ARGO_HEAD_SIZE + FL_HDR_ARGO_SALT_MAX;
static_assert(kExtensionAreaEnd <= FL_HDR_HASH_BLOCK);

// Older files carry their KEK ID as "0x" and 32 hexadecimal digits; the first 34 units.
constexpr size_t kLegacyDigitCount = 32;
constexpr size_t kGuidTextUnits = 38;

// ---- Bounds of the fields whose size the header itself states ----

// The wrapped DEK is dek_info_length - 24 bytes; it must be 1..76 so that it stays in its field.
bool wrapped_dek_length_fits(const uint8_t* header, size_t* wrapped_length) {
    const uint32_t dek_info_length = fl_le32(header + FL_HDR_DEK_INFO_LENGTH);
    if (dek_info_length <= kDekInfoFixedSize || dek_info_length > kDekInfoFixedSize + FL_HDR_WRAPPED_DEK_MAX) {
        return false;
    }
    *wrapped_length = dek_info_length - kDekInfoFixedSize;
    return true;
}

size_t extension_offset(const uint8_t* header) { return fl_le16(header + FL_HDR_EXTENSION_OFFSET); }

// The 20-byte head of the entry at a non-zero offset lies inside the buffer.
bool extension_head_fits(size_t offset) { return offset + FL_HDR_ARGO_HEAD_SIZE <= FL_HEADER_SIZE; }

// The salt after a head that fits: at most 1024 bytes and inside the buffer.
bool extension_salt_fits(const uint8_t* header, size_t offset) {
    const size_t salt_length = fl_le16(header + offset + kArgoSaltLength);
    return salt_length <= FL_HDR_ARGO_SALT_MAX && offset + FL_HDR_ARGO_HEAD_SIZE + salt_length <= FL_HEADER_SIZE;
}

bool has_argo_tag(const uint8_t* header, size_t offset) { return fl_le32(header + offset) == FL_HDR_TAG_ARGO; }

// The fields a reader sizes from the header itself must stay inside the 4096 bytes.
bool stated_sizes_fit(const uint8_t* header) {
    size_t wrapped_length = 0;
    if (!wrapped_dek_length_fits(header, &wrapped_length)) return false;
    const size_t offset = extension_offset(header);
    if (offset == 0) return true;
    if (!extension_head_fits(offset)) return false;
    // The salt length is only read behind an "ARGO" tag; another tag makes the extension unreadable anyway.
    return !has_argo_tag(header, offset) || extension_salt_fits(header, offset);
}

bool is_known_cipher(uint32_t cipher_id, uint32_t block_bits) {
    switch (cipher_id) {
        case FL_HDR_CIPHER_AES_CBC:
        case FL_HDR_CIPHER_AES_XTS:
        case FL_HDR_CIPHER_IDEA:
            return block_bits == 128;
        case FL_HDR_CIPHER_DES_EDE:
            return block_bits == 64;
        default:
            return false;
    }
}

// Scans a text field for its first 0x0000 unit at an even position from `start` through `last`.
void find_text(const uint8_t* header, size_t start, size_t last, const uint8_t** text, size_t* length) {
    *text = header + start;
    *length = 0;
    for (size_t position = start; position <= last; position += 2) {
        if (fl_le16(header + position) == 0) {
            *length = position - start;
            return;
        }
    }
}

// ---- Filling in the DEK information ----

bool has_bytes(const uint8_t* data, size_t length) { return data != nullptr && length != 0; }

// Each check logs its own message; the header stays untouched until all of them pass.
bool dek_info_acceptable(const fl_dek_info* info) {
    fl_logger* log = header_logger();
    const fl_kek_extension* extension = info->extension;
    if (!has_bytes(info->wrapped_dek, info->wrapped_dek_length) || !has_bytes(info->kek_id, info->kek_id_length) ||
        !has_bytes(info->kek_name, info->kek_name_length) ||
        !has_bytes(info->kek_checksum, info->kek_checksum_length) ||
        (extension != nullptr && extension->salt_length != 0 && extension->salt == nullptr)) {
        fl_log(log, FL_LOG_ERROR, "invalid DEK info");
        return false;
    }
    if (info->kek_id_length > kTextFieldSize - kTerminatorSize) {
        fl_log(log, FL_LOG_ERROR, "KEK ID too long (%zu)", info->kek_id_length);
        return false;
    }
    if (info->kek_name_length > kTextFieldSize - kTerminatorSize) {
        fl_log(log, FL_LOG_ERROR, "KEK name too long (%zu)", info->kek_name_length);
        return false;
    }
    if (info->kek_checksum_length > FL_KEK_CHECKSUM_SIZE) {
        fl_log(log, FL_LOG_ERROR, "checksum too long (%zu)", info->kek_checksum_length);
        return false;
    }
    if (info->wrapped_dek_length > FL_HDR_WRAPPED_DEK_MAX) {
        fl_log(log, FL_LOG_ERROR, "DEK too long (%zu)", info->wrapped_dek_length);
        return false;
    }
    if (info->cipher < FL_HDR_ENGINE_CIPHER_AES || info->cipher > FL_HDR_ENGINE_CIPHER_IDEA) {
        fl_log(log, FL_LOG_ERROR, "invalid cipher in DEK info (%d)", info->cipher);
        return false;
    }
    if (info->mode != FL_MODE_CBC && info->mode != FL_MODE_XTS) {
        fl_log(log, FL_LOG_ERROR, "invalid mode in DEK info (%d)", info->mode);
        return false;
    }
    if (extension != nullptr && extension->type != FL_KEK_EXTENSION_ARGON2) {
        fl_log(log, FL_LOG_ERROR, "invalid KEK extension (%d)", static_cast<int>(extension->type));
        return false;
    }
    if (extension != nullptr && extension->salt_length > FL_HDR_ARGO_SALT_MAX) {
        fl_log(log, FL_LOG_ERROR, "Argon2 salt too long (%zu)", extension->salt_length);
        return false;
    }
    return true;
}

uint32_t header_cipher_id(int cipher, int mode) {
    switch (cipher) {
        case FL_HDR_ENGINE_CIPHER_AES:
            return mode == FL_MODE_CBC ? FL_HDR_CIPHER_AES_CBC : FL_HDR_CIPHER_AES_XTS;
        case FL_HDR_ENGINE_CIPHER_DES_EDE:
            return FL_HDR_CIPHER_DES_EDE;
        default:
            return FL_HDR_CIPHER_IDEA;
    }
}

// DES-EDE has 64-bit blocks; writing 128 for it would give a header that validation refuses.
uint32_t header_block_bits(int cipher) { return cipher == FL_HDR_ENGINE_CIPHER_DES_EDE ? 64 : 128; }

void write_argo_entry(uint8_t* header, const fl_kek_extension* extension) {
    uint8_t* entry = header + FL_HDR_ARGO_ENTRY;
    const auto salt_length = static_cast<uint16_t>(extension->salt_length);
    const auto argo_length = static_cast<uint16_t>(FL_HDR_ARGO_HEAD_SIZE + salt_length);
    fl_put_le32(entry, FL_HDR_TAG_ARGO);
    fl_put_le16(entry + kArgoLength, argo_length);
    fl_put_le16(entry + kArgoKeyLength, extension->key_length);
    entry[kArgoVariant] = extension->argon2_variant;
    entry[kArgoVersion] = extension->argon2_version;
    fl_put_le32(entry + kArgoMemory, extension->memory_kib);
    fl_put_le16(entry + kArgoPasses, extension->passes);
    fl_put_le16(entry + kArgoLanes, extension->lanes);
    fl_put_le16(entry + kArgoSaltLength, salt_length);
    if (salt_length != 0) std::memcpy(entry + FL_HDR_ARGO_HEAD_SIZE, extension->salt, salt_length);

    fl_put_le32(header + FL_HDR_EXT_CONTAINER_TAG, FL_HDR_TAG_XKSA);
    fl_put_le32(header + FL_HDR_EXT_CONTAINER_LENGTH, argo_length + kExtContainerHeadSize);
    fl_put_le16(header + FL_HDR_EXTENSION_OFFSET, FL_HDR_ARGO_ENTRY);
}

// ---- Older KEK IDs ----

bool is_hex_digit(uint16_t unit) {
    return (unit >= '0' && unit <= '9') || (unit >= 'a' && unit <= 'f') || (unit >= 'A' && unit <= 'F');
}

}  // namespace

extern "C" {

uint8_t* fl_file_header_create(int header_type) {
    auto* header = static_cast<uint8_t*>(std::calloc(1, FL_HEADER_SIZE));
    if (header == nullptr) return nullptr;
    std::memcpy(header + FL_HDR_MAGIC, kMagic, sizeof kMagic - 1);
    header[FL_HDR_EOF_MARK] = kEofMark;
    fl_put_le32(header + FL_HDR_CONST_A, kConstA);
    fl_put_le32(header + FL_HDR_CONST_B, kConstB);
    fl_put_le32(header + FL_HDR_VERSION, FL_HDR_VERSION_CURRENT);
    fl_put_le32(header + FL_HDR_HEADER_TYPE, static_cast<uint32_t>(header_type));
    fl_put_le32(header + FL_HDR_CONST_C, kConstC);
    fl_put_le32(header + FL_HDR_CONST_D, kConstD);
    fl_put_le32(header + FL_HDR_CONST_E, kConstE);
    fl_put_le32(header + FL_HDR_PADDING_CONST, kPaddingConst);
    // Without the providers there is no random source: that is the same failure as a failing generator.
    if (fl_random_provider == nullptr ||
        fl_random_provider->generate_bytes(header + FL_HDR_IV, FL_HDR_IV_SIZE) != 0) {
        fl_log(header_logger(), FL_LOG_ERROR, "could not generate an initialization vector");
        std::free(header);
        return nullptr;
    }
    return header;
}

int fl_file_header_set_dek_info(uint8_t* header, const fl_dek_info* info) {
    if (header == nullptr || info == nullptr) {
        fl_log(header_logger(), FL_LOG_ERROR, "invalid DEK info");
        return 1;
    }
    if (!dek_info_acceptable(info)) return 1;

    // The whole DEK-information region and any earlier extension are rewritten from scratch.
    std::memset(header + FL_HDR_KEK_ID, 0, FL_HDR_DEK_INFO_REGION_END - FL_HDR_KEK_ID);
    std::memset(header + FL_HDR_EXT_CONTAINER_TAG, 0, kExtensionAreaEnd - FL_HDR_EXT_CONTAINER_TAG);

    std::memcpy(header + FL_HDR_KEK_ID, info->kek_id, info->kek_id_length);
    std::memcpy(header + FL_HDR_KEK_NAME, info->kek_name, info->kek_name_length);
    std::memcpy(header + FL_HDR_KEK_CHECKSUM, info->kek_checksum, info->kek_checksum_length);
    std::memcpy(header + FL_HDR_WRAPPED_DEK, info->wrapped_dek, info->wrapped_dek_length);

    fl_put_le32(header + FL_HDR_DEK_INFO_MAGIC, FL_HDR_DEK_MAGIC);
    fl_put_le32(header + FL_HDR_DEK_INFO_CONST, kDekInfoConst);
    fl_put_le32(header + FL_HDR_CIPHER_ID, header_cipher_id(info->cipher, info->mode));
    fl_put_le32(header + FL_HDR_KEY_BITS, info->key_length * 8);
    fl_put_le32(header + FL_HDR_BLOCK_BITS, header_block_bits(info->cipher));
    fl_put_le32(header + FL_HDR_DEK_INFO_LENGTH,
                static_cast<uint32_t>(info->wrapped_dek_length) + kDekInfoFixedSize);

    if (info->extension != nullptr) write_argo_entry(header, info->extension);

    fl_put_le32(header + FL_HDR_MODE, info->mode == FL_MODE_CBC ? FL_HDR_MODE_CBC : FL_HDR_MODE_XTS);
    fl_put_le16(header + FL_HDR_DEK_INFO_SET, kDekInfoSet);
    return 0;
}

int fl_file_header_is_valid(const uint8_t* header) {
    if (header == nullptr) return 0;
    const uint32_t version = fl_le32(header + FL_HDR_VERSION);
    const uint32_t type = fl_le32(header + FL_HDR_HEADER_TYPE);
    if (fl_le32(header + FL_HDR_CONST_A) != kConstA) return 0;
    if (fl_le32(header + FL_HDR_CONST_B) != kConstB) return 0;
    if (version != FL_HDR_VERSION_CURRENT && version != FL_HDR_VERSION_OLD) return 0;
    if (type != FL_HEADER_TYPE_OLD && type != FL_HEADER_TYPE_PLAIN_KEK && type != FL_HEADER_TYPE_DERIVED_KEK) return 0;
    if (fl_le32(header + FL_HDR_CONST_D) != kConstD) return 0;
    if (fl_le32(header + FL_HDR_CONST_E) != kConstE) return 0;
    if (fl_le16(header + FL_HDR_KEK_ID_END) != 0) return 0;
    if (fl_le16(header + FL_HDR_KEK_NAME_END) != 0) return 0;
    if (fl_le32(header + FL_HDR_DEK_INFO_MAGIC) != FL_HDR_DEK_MAGIC) return 0;
    if (!is_known_cipher(fl_le32(header + FL_HDR_CIPHER_ID), fl_le32(header + FL_HDR_BLOCK_BITS))) return 0;
    if (fl_le32(header + FL_HDR_PADDING_CONST) != kPaddingConst) return 0;
    if (fl_le32(header + FL_HDR_PADDING_SIZE) >= FL_SECTOR_SIZE) return 0;
    if (version == FL_HDR_VERSION_CURRENT && type == FL_HEADER_TYPE_DERIVED_KEK &&
        fl_le32(header + FL_HDR_HASH_BLOCK) != FL_HDR_TAG_HASH) {
        return 0;
    }
    // A header is untrusted input: the sizes it states for itself must keep every read inside it.
    return stated_sizes_fit(header) ? 1 : 0;
}

int fl_file_header_has_magic(const uint8_t* data, size_t size) {
    constexpr size_t length = sizeof kMagic - 1;
    if (data == nullptr || size < length) return 0;
    return std::memcmp(data + FL_HDR_MAGIC, kMagic, length) == 0 ? 1 : 0;
}

int fl_file_header_get_kek_id(const uint8_t* header, const uint8_t** id, size_t* id_length) {
    if (header == nullptr || id == nullptr || id_length == nullptr) return 1;
    find_text(header, FL_HDR_KEK_ID, kKekIdScanLast, id, id_length);
    return 0;
}

int fl_file_header_get_kek_name(const uint8_t* header, const uint8_t** name, size_t* name_length) {
    if (header == nullptr || name == nullptr || name_length == nullptr) return 1;
    find_text(header, FL_HDR_KEK_NAME, FL_HDR_KEK_NAME_END, name, name_length);
    return 0;
}

int fl_file_header_get_checksum(const uint8_t* header, const uint8_t** checksum, size_t* checksum_length) {
    if (header == nullptr || checksum == nullptr || checksum_length == nullptr) return 1;
    *checksum = header + FL_HDR_KEK_CHECKSUM;
    *checksum_length = FL_KEK_CHECKSUM_SIZE;
    return 0;
}

int fl_file_header_get_wrapped_dek(const uint8_t* header, const uint8_t** wrapped, size_t* wrapped_length) {
    if (header == nullptr || wrapped == nullptr || wrapped_length == nullptr) return 1;
    size_t length = 0;
    if (!wrapped_dek_length_fits(header, &length)) return 1;
    *wrapped = header + FL_HDR_WRAPPED_DEK;
    *wrapped_length = length;
    return 0;
}

int fl_file_header_get_cipher(const uint8_t* header) {
    if (header == nullptr) return 0;
    const uint32_t cipher_id = fl_le32(header + FL_HDR_CIPHER_ID);
    if (!is_known_cipher(cipher_id, fl_le32(header + FL_HDR_BLOCK_BITS))) return 0;
    switch (cipher_id) {
        case FL_HDR_CIPHER_DES_EDE:
            return FL_HDR_ENGINE_CIPHER_DES_EDE;
        case FL_HDR_CIPHER_IDEA:
            return FL_HDR_ENGINE_CIPHER_IDEA;
        default:
            return FL_HDR_ENGINE_CIPHER_AES;
    }
}

int fl_file_header_get_mode(const uint8_t* header) {
    if (header == nullptr) return 0;
    switch (fl_le32(header + FL_HDR_MODE)) {
        case FL_HDR_MODE_CBC:
            return FL_MODE_CBC;
        case FL_HDR_MODE_XTS:
            return FL_MODE_XTS;
        default:
            return 0;
    }
}

uint32_t fl_file_header_get_type(const uint8_t* header) {
    return header != nullptr ? fl_le32(header + FL_HDR_HEADER_TYPE) : 0;
}

uint32_t fl_file_header_get_version(const uint8_t* header) {
    return header != nullptr ? fl_le32(header + FL_HDR_VERSION) : 0;
}

int fl_file_header_has_extension(const uint8_t* header) {
    if (header == nullptr) return 0;
    const size_t offset = extension_offset(header);
    return offset != 0 && extension_head_fits(offset) && has_argo_tag(header, offset) ? 1 : 0;
}

int fl_file_header_get_extension(const uint8_t* header, fl_kek_extension** extension) {
    if (header == nullptr || extension == nullptr) return 1;
    *extension = nullptr;
    const size_t offset = extension_offset(header);
    if (offset == 0) return 0;
    if (!extension_head_fits(offset) || !has_argo_tag(header, offset) || !extension_salt_fits(header, offset)) {
        return 1;
    }
    const uint8_t* entry = header + offset;
    *extension = fl_kek_extension_create(fl_le16(entry + kArgoKeyLength), entry[kArgoVariant], entry[kArgoVersion],
                                         fl_le32(entry + kArgoMemory), fl_le16(entry + kArgoPasses),
                                         fl_le16(entry + kArgoLanes), entry + FL_HDR_ARGO_HEAD_SIZE,
                                         fl_le16(entry + kArgoSaltLength));
    return *extension != nullptr ? 0 : 1;
}

uint8_t* fl_file_header_get_iv(uint8_t* header) { return header != nullptr ? header + FL_HDR_IV : nullptr; }

uint8_t* fl_file_header_get_hash_block(uint8_t* header) {
    return header != nullptr ? header + FL_HDR_HASH_BLOCK : nullptr;
}

uint8_t* fl_file_header_get_padding_block(uint8_t* header) {
    return header != nullptr ? header + FL_HDR_PADDING_BLOCK : nullptr;
}

void fl_file_header_normalize_legacy_id(uint8_t* header) {
    if (header == nullptr) return;
    if (fl_le32(header + FL_HDR_HEADER_TYPE) != FL_HEADER_TYPE_OLD ||
        fl_le32(header + FL_HDR_VERSION) != FL_HDR_VERSION_OLD) {
        return;
    }
    uint8_t* id = header + FL_HDR_KEK_ID;
    if (fl_le16(id) != '0' || fl_le16(id + 2) != 'x') return;

    uint16_t digits[kLegacyDigitCount];
    for (size_t i = 0; i < kLegacyDigitCount; ++i) {
        digits[i] = fl_le16(id + 4 + 2 * i);
        if (!is_hex_digit(digits[i])) return;  // not an ID of the old form: leave it as it is
    }

    // The first three groups are little-endian numbers, so their bytes (digit pairs) come reversed.
    static constexpr char kGuidPattern[] = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
    static constexpr size_t kDigitOrder[kLegacyDigitCount] = {6,  7,  4,  5,  2,  3,  0,  1,  10, 11, 8,
                                                              9,  14, 15, 12, 13, 16, 17, 18, 19, 20, 21,
                                                              22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
    static_assert(sizeof kGuidPattern - 1 == kGuidTextUnits);
    size_t next_digit = 0;
    for (size_t unit = 0; unit < kGuidTextUnits; ++unit) {
        const char pattern = kGuidPattern[unit];
        const uint16_t value = pattern == 'X' ? digits[kDigitOrder[next_digit++]] : static_cast<uint16_t>(pattern);
        fl_put_le16(id + 2 * unit, value);
    }
}

}  // extern "C"
