// Whole-file operations: status, decrypt and encrypt. An output that replaces an existing file is
// written into a temporary file beside it and renamed over it only when the whole copy succeeded, so
// a failure (disk full, a damaged source, a cancel) leaves the existing file exactly as it was.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "fl/fl_crypto.h"
#include "fl/fl_encrypted_file.h"
#include "fl/fl_file_header.h"
#include "fl/fl_file_manager.h"
#include "fl/fl_frame.h"

struct fl_encrypted_file_manager {
    fl_file_handle* factory;
    fl_kek_storage* storage;
    fl_password_provider password_provider;
    void* password_context;
    int32_t refcount;
};

namespace {

fl_module_logger g_log = FL_MODULE_LOGGER_INIT;
fl_logger* logger() { return fl_module_logger_get(&g_log, "EncryptedFileManager"); }

constexpr char kTempAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr size_t kTempSuffixLength = 6;

// Owns one reference to a file handle.
struct HandleReleaser {
    void operator()(fl_file_handle* handle) const { fl_file_handle_release(handle); }
};
using HandlePtr = std::unique_ptr<fl_file_handle, HandleReleaser>;

struct KekReleaser {
    void operator()(fl_kek* kek) const { fl_kek_release(kek); }
};
using KekPtr = std::unique_ptr<fl_kek, KekReleaser>;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

fl_file_identity identity_of(const fl_stat& st) { return {st.st_dev, st.st_ino}; }

bool is_regular(const fl_stat& st) { return (st.st_mode & FL_S_IFMT) == FL_S_IFREG; }

// Reads and checks the header of a plain handle. 1: a valid header is in `header`; 0: not an
// encrypted file; -1: the read failed.
int read_valid_header(fl_file_handle* plain, const fl_stat& st, uint8_t* header) {
    if (!is_regular(st) || st.st_size < FL_HEADER_SIZE) return 0;
    const int64_t got = fl_file_handle_read(plain, header, FL_HEADER_SIZE, 0);
    if (got < 0) {
        fl_log(logger(), FL_LOG_ERROR, "fl_file_handle_read failed: %s", std::strerror(errno));
        return -1;
    }
    if (got != FL_HEADER_SIZE || !fl_file_header_is_valid(header)) return 0;
    return 1;
}

// Looks the header's KEK up in the storage and checks that it fits the file.
fl_kek* kek_for_header(fl_encrypted_file_manager* manager, const uint8_t* header) {
    const uint8_t* id = nullptr;
    size_t id_length = 0;
    fl_file_header_get_kek_id(header, &id, &id_length);
    KekPtr kek(fl_kek_storage_get(manager->storage, id, id_length));
    if (!kek) {
        fl_log(logger(), FL_LOG_DEBUG, "KEK not available");
        *fl_last_error() = FL_ERROR_KEK_NOT_FOUND;
        return nullptr;
    }
    uint8_t checksum[FL_KEK_CHECKSUM_SIZE];
    if (fl_kek_get_checksum(kek.get(), fl_file_header_get_mode(header), checksum) != 0) {
        fl_log(logger(), FL_LOG_ERROR, "fl_kek_get_checksum failed");
        *fl_last_error() = FL_ERROR_KEK_CHECKSUM;
        return nullptr;
    }
    if (std::memcmp(checksum, header + FL_HDR_KEK_CHECKSUM, FL_KEK_CHECKSUM_SIZE) != 0) {
        fl_log(logger(), FL_LOG_ERROR, "invalid checksum");
        *fl_last_error() = FL_ERROR_KEK_CHECKSUM;
        return nullptr;
    }
    return kek.release();
}

// Asks the password provider and derives the header's KEK; on success the KEK joins the storage.
fl_kek* kek_from_password(fl_encrypted_file_manager* manager, const uint8_t* header) {
    const int family = fl_file_header_get_cipher(header) == FL_HDR_ENGINE_CIPHER_AES ? FL_FAMILY_AES : 0;
    const int mode = fl_file_header_get_mode(header);
    if (family == 0 || mode == 0) return nullptr;

    const uint8_t *id = nullptr, *name = nullptr;
    size_t id_length = 0, name_length = 0;
    fl_file_header_get_kek_id(header, &id, &id_length);
    fl_file_header_get_kek_name(header, &name, &name_length);
    char* password = nullptr;
    if (manager->password_provider(id, id_length, name, name_length, &password, manager->password_context) != 0 ||
        password == nullptr) {
        return nullptr;
    }

    fl_kek* result = nullptr;
    fl_kek_extension* extension = nullptr;
    fl_derived_key derived = {};
    if (fl_file_header_get_extension(header, &extension) == 0 && extension != nullptr &&
        extension->type == FL_KEK_EXTENSION_ARGON2 &&
        fl_kek_derive(password, id, id_length, name, name_length, family, extension, &derived) == 0) {
        KekPtr candidate(memory_kek_create(id, id_length, name, name_length, derived.qualities, extension,
                                           derived.key, derived.key_length));
        uint8_t checksum[FL_KEK_CHECKSUM_SIZE];
        if (!candidate) {
            fl_log(logger(), FL_LOG_ERROR, "memory_kek_create failed");
        } else if (fl_kek_get_checksum(candidate.get(), mode, checksum) == 0 &&
                   std::memcmp(checksum, header + FL_HDR_KEK_CHECKSUM, FL_KEK_CHECKSUM_SIZE) == 0 &&
                   fl_kek_storage_add_checked(manager->storage, id, id_length, name, name_length, derived.qualities,
                                              extension, derived.key, derived.key_length) == 0) {
            result = fl_kek_storage_get(manager->storage, id, id_length);
        }
        // A different checksum means a wrong password: no message, no KEK.
    }
    fl_derived_key_destroy(&derived);
    fl_kek_extension_destroy(extension);
    fl_secure_fill(password, std::strlen(password), 0, std::strlen(password));
    std::free(password);
    return result;
}

// Opens an encrypted file on a plain handle, whose reference passes to the result.
fl_file_handle* open_encrypted(fl_encrypted_file_manager* manager, HandlePtr plain) {
    fl_stat st;
    if (fl_file_handle_fgetattr(plain.get(), &st) != 0) {
        fl_log(logger(), FL_LOG_DEBUG, "stat failed: %s", std::strerror(errno));
        return nullptr;
    }
    if (!is_regular(st)) {
        fl_log(logger(), FL_LOG_ERROR, "cannot open non-regular file");
        return nullptr;
    }
    if (st.st_size < FL_HEADER_SIZE) return nullptr;

    fl_encrypted_file* state = fl_encrypted_file_find(identity_of(st));
    if (state == nullptr) {
        *fl_last_error() = FL_ERROR_NONE;
        std::unique_ptr<uint8_t, FreeDeleter> header(static_cast<uint8_t*>(std::malloc(FL_HEADER_SIZE)));
        if (!header) {
            *fl_last_error() = FL_ERROR_NO_MEMORY;
            return nullptr;
        }
        if (fl_file_handle_read(plain.get(), header.get(), FL_HEADER_SIZE, 0) != FL_HEADER_SIZE) {
            *fl_last_error() = FL_ERROR_SHORT_HEADER;
            return nullptr;
        }
        if (!fl_file_header_is_valid(header.get())) {
            *fl_last_error() = FL_ERROR_INVALID_HEADER;
            return nullptr;
        }
        if (fl_file_header_get_cipher(header.get()) != FL_HDR_ENGINE_CIPHER_AES) {
            *fl_last_error() = FL_ERROR_CIPHER_NOT_ALLOWED;
            return nullptr;
        }
        fl_file_header_normalize_legacy_id(header.get());

        KekPtr kek(kek_for_header(manager, header.get()));
        if (!kek) {
            if (fl_file_header_has_extension(header.get()) && manager->password_provider != nullptr) {
                kek.reset(kek_from_password(manager, header.get()));
                if (!kek) *fl_last_error() = FL_ERROR_KEK_NOT_DERIVED;
            }
            if (!kek) {
                errno = FL_ENOKEK;
                return nullptr;
            }
        }
        const uint8_t* wrapped = nullptr;
        size_t wrapped_length = 0;
        fl_file_header_get_wrapped_dek(header.get(), &wrapped, &wrapped_length);
        fl_dek* dek = fl_kek_unwrap_dek(kek.get(), fl_file_header_get_mode(header.get()), wrapped, wrapped_length);
        if (dek == nullptr) {
            fl_log(logger(), FL_LOG_ERROR, "could not unwrap DEK");
            *fl_last_error() = FL_ERROR_DEK_UNWRAP;
            return nullptr;
        }
        const int hash_mode =
            fl_file_header_get_type(header.get()) == FL_HEADER_TYPE_DERIVED_KEK ? FL_HASH_VERIFY : FL_HASH_NONE;
        fl_encrypted_file* created = fl_encrypted_file_create(header.get(), dek, identity_of(st), hash_mode);
        if (created == nullptr) {
            fl_dek_destroy(dek);
            *fl_last_error() = FL_ERROR_NO_MEMORY;
            return nullptr;
        }
        header.release();  // the state owns it now
        state = fl_encrypted_file_register(created);
        if (state != created) fl_encrypted_file_release(created);
    }
    return fl_encrypted_file_handle_create(state, plain.release());
}

// Creates a new encrypted file at path for the KEK, ready for its body to be written.
fl_file_handle* create_encrypted(fl_encrypted_file_manager* manager, const char* path, int flags, int mode_bits,
                                 const uint8_t* kek_id, size_t kek_id_length, int mode) {
    if ((flags & 3) == FL_O_WRONLY) flags = (flags & ~3) | FL_O_RDWR;
    KekPtr kek(fl_kek_storage_get(manager->storage, kek_id, kek_id_length));
    if (!kek) {
        fl_log(logger(), FL_LOG_DEBUG, "not available");
        return nullptr;
    }
    const bool derived = fl_kek_is_password_derived(kek.get()) != 0;
    std::unique_ptr<uint8_t, FreeDeleter> header(
        fl_file_header_create(derived ? FL_HEADER_TYPE_DERIVED_KEK : FL_HEADER_TYPE_PLAIN_KEK));
    if (!header) return nullptr;

    fl_dek_record record = {};
    if (fl_kek_create_dek(kek.get(), mode, &record) != 0) return nullptr;
    std::unique_ptr<fl_dek_record, void (*)(fl_dek_record*)> record_guard(&record, fl_dek_record_destroy);

    uint8_t* name = nullptr;
    size_t name_length = 0;
    if (fl_kek_copy_name(kek.get(), &name, &name_length) != 0) {
        fl_log(logger(), FL_LOG_ERROR, "fl_kek_copy_name failed");
        return nullptr;
    }
    std::unique_ptr<uint8_t, FreeDeleter> name_guard(name);
    uint8_t checksum[FL_KEK_CHECKSUM_SIZE];
    if (fl_kek_get_checksum(kek.get(), mode, checksum) != 0) {
        fl_log(logger(), FL_LOG_ERROR, "fl_kek_get_checksum failed");
        return nullptr;
    }
    const uint8_t* id = nullptr;
    size_t id_length = 0;
    fl_kek_get_id(kek.get(), &id, &id_length);
    int header_cipher = 0;
    switch (record.cipher) {
        case FL_CIPHER_AES: header_cipher = FL_HDR_ENGINE_CIPHER_AES; break;
        case FL_CIPHER_DES_EDE: header_cipher = FL_HDR_ENGINE_CIPHER_DES_EDE; break;
        case FL_CIPHER_IDEA: header_cipher = FL_HDR_ENGINE_CIPHER_IDEA; break;
        default: break;
    }
    const fl_dek_info info = {record.wrapped,  record.wrapped_length, static_cast<uint32_t>(record.raw_length),
                              id,              id_length,             name,
                              name_length,     checksum,              sizeof checksum,
                              header_cipher,   mode,                  fl_kek_get_extension(kek.get())};
    if (fl_file_header_set_dek_info(header.get(), &info) != 0) return nullptr;

    HandlePtr plain(fl_file_handle_openat(manager->factory, path, flags, mode_bits));
    if (!plain) {
        fl_log(logger(), FL_LOG_ERROR, "factory did not return a file handle for %s: %s", path, std::strerror(errno));
        return nullptr;
    }
    fl_stat st;
    if (fl_file_handle_fgetattr(plain.get(), &st) != 0) {
        fl_log(logger(), FL_LOG_ERROR, "stat failed for %s: %s", path, std::strerror(errno));
        return nullptr;
    }
    fl_encrypted_file_forget(identity_of(st));
    if (fl_file_handle_write(plain.get(), header.get(), FL_HEADER_SIZE, 0) != FL_HEADER_SIZE) {
        fl_log(logger(), FL_LOG_ERROR, "fl_file_handle_write failed");
        const int saved = errno;
        plain.reset();
        fl_file_handle_unlinkat(manager->factory, path, 0);
        errno = saved;
        return nullptr;
    }
    const int hash_mode = derived ? FL_HASH_COMPUTE : FL_HASH_NONE;
    fl_encrypted_file* created = fl_encrypted_file_create(header.get(), record.dek, identity_of(st), hash_mode);
    if (created == nullptr) return nullptr;
    header.release();
    record.dek = nullptr;  // the state owns the DEK now
    fl_encrypted_file* state = fl_encrypted_file_register(created);
    if (state != created) fl_encrypted_file_release(created);
    return fl_encrypted_file_handle_create(state, plain.release());
}

enum class Direction { kDecrypt, kEncrypt };

struct CopyRequest {
    Direction direction;
    fl_file_handle* source;
    const char* source_path;
    const fl_stat* source_stat;  // of the source as read: plaintext size for an encrypted source
    const char* target;
    int overwrite;
    const uint8_t* kek_id;
    size_t kek_id_length;
    int mode;
    fl_progress_callback progress;
    void* context;
};

// Deletes a failed output, keeping errno for the caller.
void remove_output(fl_encrypted_file_manager* manager, const std::string& path) {
    const int saved = errno;
    fl_stat st;
    if (fl_file_handle_getattr(manager->factory, path.c_str(), &st) == 0) {
        fl_encrypted_file_forget(identity_of(st));
        fl_file_handle_unlinkat(manager->factory, path.c_str(), 0);
    }
    errno = saved;
}

int copy_file(fl_encrypted_file_manager* manager, const CopyRequest& request) {
    // Choose the output: straight into a target that does not exist yet, otherwise into a temporary
    // file beside it that replaces it at the end.
    bool replace = false;
    int output_mode = static_cast<int>(request.source_stat->st_mode & 0777);
    {
        HandlePtr existing(fl_file_handle_openat(manager->factory, request.target, FL_O_RDONLY, 0));
        if (!existing) {
            if (errno != ENOENT) {
                fl_log(logger(), FL_LOG_ERROR, "could not open %s", request.target);
                return 1;
            }
        } else {
            fl_stat target_stat;
            if (fl_file_handle_fgetattr(existing.get(), &target_stat) != 0) {
                fl_log(logger(), FL_LOG_ERROR, "could not read file %s", request.target);
                return 1;
            }
            if (!request.overwrite && !(identity_of(target_stat).dev == request.source_stat->st_dev &&
                                        identity_of(target_stat).ino == request.source_stat->st_ino)) {
                errno = EEXIST;
                fl_log(logger(), FL_LOG_ERROR, "could not create %s", request.target);
                return 1;
            }
            replace = true;
            output_mode = static_cast<int>(target_stat.st_mode & 0777);  // the replaced file keeps its access rights
        }
    }
    std::string output_path = request.target;
    if (replace) {
        char suffix[kTempSuffixLength + 1];
        if (fl_random_string(suffix, sizeof suffix, kTempAlphabet, sizeof kTempAlphabet - 1) != 0) return 1;
        char* temporary = nullptr;
        if (fl_asprintf(&temporary, "%s.%s", request.target, suffix) < 0) return 1;
        output_path = temporary;
        std::free(temporary);
    }

    const bool decrypting = request.direction == Direction::kDecrypt;
    fl_log(logger(), FL_LOG_DEBUG, decrypting ? "decrypting file %s in (temporary) file %s"
                                              : "encrypting file %s in (temporary) file %s",
           request.source_path, output_path.c_str());

    // A temporary name never replaces whatever may already carry it.
    int flags = FL_O_CREAT | FL_O_TRUNC | (decrypting ? FL_O_WRONLY : FL_O_RDWR);
    if (replace || !request.overwrite) flags |= FL_O_EXCL;
    HandlePtr output(decrypting ? fl_file_handle_openat(manager->factory, output_path.c_str(), flags, output_mode)
                                : create_encrypted(manager, output_path.c_str(), flags, output_mode, request.kek_id,
                                                   request.kek_id_length, request.mode));
    if (!output) {
        fl_log(logger(), FL_LOG_ERROR, "could not create %s", output_path.c_str());
        return 1;
    }

    std::unique_ptr<uint8_t, FreeDeleter> buffer(static_cast<uint8_t*>(std::malloc(FL_CHUNK_SIZE)));
    if (!buffer) {
        output.reset();
        remove_output(manager, output_path);
        return 1;
    }
    const int64_t total = request.source_stat->st_size;
    int64_t position = 0;
    bool ok = false;
    for (;;) {
        const int64_t got = fl_file_handle_read(request.source, buffer.get(), FL_CHUNK_SIZE, position);
        if (got < 0) break;
        if (got == 0) {
            ok = fl_file_handle_flush(output.get()) == 0;
            break;
        }
        if (fl_file_handle_write(output.get(), buffer.get(), static_cast<size_t>(got), position) != got) break;
        position += got;
        if (request.progress != nullptr && request.progress(position, total, request.context) != 0) {
            errno = ECANCELED;
            break;
        }
    }
    fl_secure_fill(buffer.get(), FL_CHUNK_SIZE, 0, FL_CHUNK_SIZE);  // it held plaintext

    if (ok && position == total) {
        if (!replace) return 0;
        // The replaced file must never be lost: the new content is on disk before the rename.
        if (fl_file_handle_fsync(output.get()) == 0) {
            output.reset();
            fl_stat target_stat;
            if (fl_file_handle_getattr(manager->factory, request.target, &target_stat) == 0) {
                fl_encrypted_file_forget(identity_of(target_stat));
            }
            if (fl_file_handle_renameat(manager->factory, output_path.c_str(), request.target) == 0) {
                fl_log(logger(), FL_LOG_DEBUG, "renamed temporary file %s to %s", output_path.c_str(),
                       request.target);
                return 0;
            }
        }
        fl_log(logger(), FL_LOG_ERROR, "en-/decrypting file failed: rename failed");
    } else {
        fl_log(logger(), FL_LOG_ERROR, "en-/decrypting file failed, could not write all data: %s",
               std::strerror(errno));
    }
    const int saved = errno;
    output.reset();
    errno = saved;
    remove_output(manager, output_path);
    return 1;
}

// Opens path read-only and reads its attributes. Returns 0, 1 (open failed) or -1 (attributes).
int open_source(fl_encrypted_file_manager* manager, const char* path, HandlePtr& plain, fl_stat& st) {
    plain.reset(fl_file_handle_openat(manager->factory, path, FL_O_RDONLY, 0));
    if (!plain) {
        fl_log(logger(), FL_LOG_ERROR, "could not open %s", path);
        return 1;
    }
    if (fl_file_handle_fgetattr(plain.get(), &st) != 0) {
        fl_log(logger(), FL_LOG_ERROR, "fl_file_handle_fgetattr failed");
        return -1;
    }
    return 0;
}

// The plaintext side of an encrypted source: opens it and reads its plaintext size. Returns the
// handle, or null after logging.
HandlePtr open_encrypted_source(fl_encrypted_file_manager* manager, HandlePtr plain, const char* path,
                                fl_stat& st) {
    HandlePtr encrypted(open_encrypted(manager, std::move(plain)));
    if (!encrypted) {
        fl_log(logger(), FL_LOG_ERROR, "could not open encrypted file %s", path);
        return nullptr;
    }
    if (fl_file_handle_fgetattr(encrypted.get(), &st) != 0) {
        fl_log(logger(), FL_LOG_ERROR, "could not read encrypted file %s", path);
        return nullptr;
    }
    return encrypted;
}

}  // namespace

extern "C" {

fl_encrypted_file_manager* fl_encrypted_file_manager_create(fl_file_handle* factory, fl_kek_storage* storage) {
    if (factory == nullptr || storage == nullptr) return nullptr;
    auto* manager = new (std::nothrow) fl_encrypted_file_manager{factory, storage, nullptr, nullptr, 1};
    if (manager == nullptr) return nullptr;
    fl_object_retain(factory);
    fl_object_retain(storage);
    return manager;
}

void fl_encrypted_file_manager_release(fl_encrypted_file_manager* manager) {
    if (manager == nullptr || fl_refcount_decrement(&manager->refcount) != 0) return;
    fl_object_release(manager->factory);
    fl_object_release(manager->storage);
    delete manager;
}

void fl_encrypted_file_manager_set_password_provider(fl_encrypted_file_manager* manager,
                                                     fl_password_provider provider, void* context) {
    manager->password_provider = provider;
    manager->password_context = context;
}

int fl_encrypted_file_manager_status(fl_encrypted_file_manager* manager, const char* path, fl_file_status_info* info) {
    if (manager == nullptr || path == nullptr) return -1;
    HandlePtr plain(fl_file_handle_openat(manager->factory, path, FL_O_RDONLY, 0));
    if (!plain) {
        fl_log(logger(), FL_LOG_ERROR, "could not open %s", path);
        return -1;
    }
    fl_stat st;
    if (fl_file_handle_fgetattr(plain.get(), &st) != 0) {
        fl_log(logger(), FL_LOG_ERROR, "fl_file_handle_fgetattr failed");
        return -1;
    }
    uint8_t header[FL_HEADER_SIZE];
    const int valid = read_valid_header(plain.get(), st, header);
    if (valid <= 0 || info == nullptr) return valid;

    fl_file_header_normalize_legacy_id(header);
    const uint8_t *id = nullptr, *name = nullptr;
    size_t id_length = 0, name_length = 0;
    fl_file_header_get_kek_id(header, &id, &id_length);
    fl_file_header_get_kek_name(header, &name, &name_length);
    *info = {};
    info->kek_known = fl_kek_storage_contains(manager->storage, id, id_length) ? 1 : 0;
    std::memcpy(info->kek_id, id, id_length);
    info->kek_id_length = id_length;
    std::memcpy(info->kek_name, name, name_length);
    info->kek_name_length = name_length;
    switch (fl_file_header_get_cipher(header)) {
        case FL_HDR_ENGINE_CIPHER_AES: info->cipher = FL_CIPHER_AES; break;
        case FL_HDR_ENGINE_CIPHER_DES_EDE: info->cipher = FL_CIPHER_DES_EDE; break;
        case FL_HDR_ENGINE_CIPHER_IDEA: info->cipher = FL_CIPHER_IDEA; break;
        default: info->cipher = 0; break;
    }
    info->cipher_supported = fl_file_header_get_cipher(header) == FL_HDR_ENGINE_CIPHER_AES ? 1 : 0;
    info->mode = fl_file_header_get_mode(header);
    info->password_derived = fl_file_header_has_extension(header) ? 1 : 0;
    return 1;
}

int fl_encrypted_file_manager_decrypt(fl_encrypted_file_manager* manager, const char* path, const char* target,
                                      int overwrite, fl_progress_callback progress, void* context) {
    if (manager == nullptr || path == nullptr || target == nullptr) return -1;
    HandlePtr plain;
    fl_stat st;
    if (const int rc = open_source(manager, path, plain, st); rc != 0) return rc;
    uint8_t header[FL_HEADER_SIZE];
    const int valid = read_valid_header(plain.get(), st, header);
    if (valid < 0) return -1;
    if (valid == 0) {
        fl_log(logger(), FL_LOG_DEBUG, "file %s is not encrypted", path);
        return 0;
    }
    HandlePtr source = open_encrypted_source(manager, std::move(plain), path, st);
    if (!source) return 1;
    const CopyRequest request{Direction::kDecrypt, source.get(), path, &st, target, overwrite, nullptr, 0, 0,
                              progress, context};
    return copy_file(manager, request);
}

int fl_encrypted_file_manager_encrypt(fl_encrypted_file_manager* manager, const char* path, const char* target,
                                      int overwrite, const uint8_t* kek_id, size_t kek_id_length, int mode,
                                      fl_progress_callback progress, void* context) {
    if (manager == nullptr || path == nullptr || target == nullptr) return -1;
    HandlePtr source;
    fl_stat st;
    if (const int rc = open_source(manager, path, source, st); rc != 0) return rc;
    uint8_t header[FL_HEADER_SIZE];
    const int valid = read_valid_header(source.get(), st, header);
    if (valid < 0) return -1;
    fl_stat identity_stat = st;
    if (valid == 1) {
        // An encrypted source is decrypted with its own KEK and encrypted again with the new one.
        source = open_encrypted_source(manager, std::move(source), path, st);
        if (!source) return 1;
        st.st_dev = identity_stat.st_dev;
        st.st_ino = identity_stat.st_ino;
    }
    const CopyRequest request{Direction::kEncrypt, source.get(), path, &st, target, overwrite, kek_id,
                              kek_id_length, mode, progress, context};
    return copy_file(manager, request);
}

}  // extern "C"
