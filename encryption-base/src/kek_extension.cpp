// The KEK extension: Argon2 parameters and salt of a password-derived KEK, and the little-endian blob
// the configuration database keeps them in.
#include <cstdlib>
#include <cstring>
#include <new>

#include "fl/fl_file_header.h"
#include "fl/fl_keys.h"

namespace {

// Keeps the Argon2 parameters and salt from which a password-derived KEK comes, and converts them
// to and from a byte blob. Each extension owns its salt and carries an ops table, through which
// the public clone, destroy and to-blob calls reach the functions here. Cloning and reading a blob
// both end in fl_kek_extension_create, so there is one place that allocates. The writer and the
// reader must agree on the same field offsets.
void destroy_extension(fl_kek_extension* extension);
fl_kek_extension* clone_extension(const fl_kek_extension* extension);
int serialize_extension(const fl_kek_extension* extension, uint8_t** blob, size_t* blob_size);

const fl_kek_extension_ops kArgon2ExtensionOps = {destroy_extension, clone_extension, serialize_extension};

// The salt came from malloc and the struct from new, so each needs its own way of freeing. An
// empty salt is null, which free() accepts.
void destroy_extension(fl_kek_extension* extension) {
    std::free(extension->salt);
    delete extension;
}

// Makes a deep copy: the salt is duplicated, so the two extensions can be destroyed in either
// order.
fl_kek_extension* clone_extension(const fl_kek_extension* extension) {
    return fl_kek_extension_create(extension->key_length, extension->argon2_variant, extension->argon2_version,
                                   extension->memory_kib, extension->passes, extension->lanes, extension->salt,
                                   extension->salt_length);
}

// Writes fixed fields at fixed offsets and then the salt. The caller frees the blob with free().
// On failure neither output is touched.
int serialize_extension(const fl_kek_extension* extension, uint8_t** blob, size_t* blob_size) {
    const size_t size = FL_KEK_EXTENSION_BLOB_HEAD + extension->salt_length;
    auto* out = static_cast<uint8_t*>(std::malloc(size));
    if (out == nullptr) return 1;
    fl_put_le32(out + 0, extension->type);
    fl_put_le16(out + 4, extension->key_length);
    out[6] = extension->argon2_variant;
    out[7] = extension->argon2_version;
    // Low byte first: 65536 KiB is stored as 00 00 01 00.
    fl_put_le32(out + 8, extension->memory_kib);
    fl_put_le16(out + 12, extension->passes);
    fl_put_le16(out + 14, extension->lanes);
    if (extension->salt_length > 0) std::memcpy(out + FL_KEK_EXTENSION_BLOB_HEAD, extension->salt, extension->salt_length);
    *blob = out;
    *blob_size = size;
    return 0;
}

}  // namespace

extern "C" {

// Returns a complete extension or null, never one without its salt. The parameters are stored as
// given, without range checks.
fl_kek_extension* fl_kek_extension_create(uint16_t key_length, uint8_t variant, uint8_t version, uint32_t memory_kib,
                                          uint16_t passes, uint16_t lanes, const uint8_t* salt, size_t salt_length) {
    auto* extension = new (std::nothrow) fl_kek_extension{};
    if (extension == nullptr) return nullptr;
    if (salt_length > 0) {
        extension->salt = static_cast<uint8_t*>(std::malloc(salt_length));
        if (extension->salt == nullptr) {
            // A plain delete is enough, since no salt is held and ops is not set yet.
            delete extension;
            return nullptr;
        }
        std::memcpy(extension->salt, salt, salt_length);
    }
    extension->type = FL_KEK_EXTENSION_ARGON2;
    extension->ops = &kArgon2ExtensionOps;
    extension->key_length = key_length;
    extension->argon2_variant = variant;
    extension->argon2_version = version;
    extension->memory_kib = memory_kib;
    extension->passes = passes;
    extension->lanes = lanes;
    extension->salt_length = salt_length;
    return extension;
}

fl_kek_extension* fl_kek_extension_clone(const fl_kek_extension* extension) {
    return extension != nullptr ? extension->ops->clone(extension) : nullptr;
}

void fl_kek_extension_destroy(fl_kek_extension* extension) {
    if (extension != nullptr) extension->ops->destroy(extension);
}

int fl_kek_extension_to_blob(const fl_kek_extension* extension, uint8_t** blob, size_t* blob_size) {
    if (extension == nullptr || blob == nullptr || blob_size == nullptr) return 1;
    return extension->ops->serialize(extension, blob, blob_size);
}

// The size test comes first, so the fixed fields are read only when all of them are present. A
// type other than Argon2 gives null.
fl_kek_extension* fl_kek_extension_from_blob(const uint8_t* blob, size_t blob_size) {
    if (blob == nullptr || blob_size < FL_KEK_EXTENSION_BLOB_HEAD || fl_le32(blob) != FL_KEK_EXTENSION_ARGON2) {
        return nullptr;
    }
    // The blob has no salt length field: whatever follows the head is the salt. A blob 16 bytes
    // longer than the head has a 16-byte salt, and one of exactly head size has none.
    return fl_kek_extension_create(fl_le16(blob + 4), blob[6], blob[7], fl_le32(blob + 8), fl_le16(blob + 12),
                                   fl_le16(blob + 14), blob + FL_KEK_EXTENSION_BLOB_HEAD,
                                   blob_size - FL_KEK_EXTENSION_BLOB_HEAD);
}

}  // extern "C"
