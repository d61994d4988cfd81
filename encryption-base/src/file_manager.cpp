// Whole-file operations: status, decrypt and encrypt. Every output is written into a new temporary file
// in the target's folder and put in place only when it is complete and on disk, so a failure (disk full,
// a damaged source, a cancel) or a kill never leaves a partial target and leaves an existing target
// exactly as it was. Each system's road for the output (the temporary file, the rename, what the target
// keeps) is in src/posix/file_copy.cpp and src/windows/file_copy.cpp.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "file_manager_internal.h"
#include "fl/fl_crypto.h"
#include "fl/fl_encrypted_file.h"
#include "fl/fl_file_header.h"
#include "fl/fl_file_manager.h"
#include "fl/fl_frame.h"

namespace fl::manager {
namespace {
fl_module_logger g_log = FL_MODULE_LOGGER_INIT;
}  // namespace

fl_logger* logger() { return fl_module_logger_get(&g_log, "EncryptedFileManager"); }

std::string staging_dir_of(fl_encrypted_file_manager* manager) {
    std::lock_guard guard(manager->staging_lock);
    return manager->staging_dir;
}

}  // namespace fl::manager

namespace {

using fl::manager::CopyRequest;
using fl::manager::Direction;
using fl::manager::FreeDeleter;
using fl::manager::HandlePtr;
using fl::manager::identity_of;
using fl::manager::logger;
using fl::manager::open_encrypted;

struct KekReleaser {
    void operator()(fl_kek* kek) const { fl_kek_release(kek); }
};
using KekPtr = std::unique_ptr<fl_kek, KekReleaser>;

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

struct ExtensionDeleter {
    void operator()(fl_kek_extension* extension) const { fl_kek_extension_destroy(extension); }
};
using ExtensionPtr = std::unique_ptr<fl_kek_extension, ExtensionDeleter>;

// Asks the password provider and derives the header's KEK; on success the KEK joins the storage. The
// header's Argon2 parameters are untrusted: out of bounds, they are refused before a password is even
// asked for (*refused, errno FL_EKDFLIMIT).
fl_kek* kek_from_password(fl_encrypted_file_manager* manager, const uint8_t* header, bool* refused) {
    *refused = false;
    const int family = fl_file_header_get_cipher(header) == FL_HDR_ENGINE_CIPHER_AES ? FL_FAMILY_AES : 0;
    const int mode = fl_file_header_get_mode(header);
    if (family == 0 || mode == 0) return nullptr;

    fl_kek_extension* raw_extension = nullptr;
    if (fl_file_header_get_extension(header, &raw_extension) != 0 || raw_extension == nullptr) return nullptr;
    const ExtensionPtr extension(raw_extension);
    if (extension->type != FL_KEK_EXTENSION_ARGON2) return nullptr;
    if (fl_kek_extension_check_limits(extension.get()) != 0) {
        *refused = true;
        return nullptr;
    }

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
    fl_derived_key derived = {};
    if (fl_kek_derive(password, id, id_length, name, name_length, family, extension.get(), &derived) == 0) {
        KekPtr candidate(memory_kek_create(id, id_length, name, name_length, derived.qualities, extension.get(),
                                           derived.key, derived.key_length));
        uint8_t checksum[FL_KEK_CHECKSUM_SIZE];
        if (!candidate) {
            fl_log(logger(), FL_LOG_ERROR, "memory_kek_create failed");
        } else if (fl_kek_get_checksum(candidate.get(), mode, checksum) == 0 &&
                   std::memcmp(checksum, header + FL_HDR_KEK_CHECKSUM, FL_KEK_CHECKSUM_SIZE) == 0 &&
                   fl_kek_storage_add_checked(manager->storage, id, id_length, name, name_length, derived.qualities,
                                              extension.get(), derived.key, derived.key_length) == 0) {
            result = fl_kek_storage_get(manager->storage, id, id_length);
        }
        // A different checksum means a wrong password: no message, no KEK.
    }
    fl_derived_key_destroy(&derived);
    fl_secure_fill(password, std::strlen(password), 0, std::strlen(password));
    std::free(password);
    return result;
}

}  // namespace

fl_file_handle* fl::manager::open_encrypted(fl_encrypted_file_manager* manager, HandlePtr plain) {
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
        // Only type 5 has the integrity hash, and the engine gives a header Argon2 parameters exactly when
        // it is of type 5 (a KEK with an extension). Another type with them is a type-5 file whose type was
        // changed, perhaps to switch the hash off: it is refused like any other damage.
        const uint32_t type = fl_file_header_get_type(header.get());
        if (type != FL_HEADER_TYPE_DERIVED_KEK && fl_file_header_has_extension(header.get())) {
            fl_log(logger(), FL_LOG_ERROR, "header of type %u with Argon2 parameters: only type %d has them",
                   static_cast<unsigned>(type), FL_HEADER_TYPE_DERIVED_KEK);
            *fl_last_error() = FL_ERROR_HEADER_TYPE;
            errno = EILSEQ;
            return nullptr;
        }
        fl_file_header_normalize_legacy_id(header.get());

        KekPtr kek(kek_for_header(manager, header.get()));
        if (!kek) {
            if (fl_file_header_has_extension(header.get()) && manager->password_provider != nullptr) {
                bool refused = false;
                kek.reset(kek_from_password(manager, header.get(), &refused));
                if (!kek && refused) {
                    fl_log(logger(), FL_LOG_ERROR, "the file's Argon2 parameters are out of bounds: not derived");
                    *fl_last_error() = FL_ERROR_KDF_LIMIT;
                    errno = FL_EKDFLIMIT;
                    return nullptr;
                }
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

namespace {

// Starts a new encrypted file for the KEK on a plain handle (read-write, empty), whose reference passes
// to the result: writes its header, ready for its body to be written.
fl_file_handle* create_encrypted(fl_encrypted_file_manager* manager, HandlePtr plain, const uint8_t* kek_id,
                                 size_t kek_id_length, int mode) {
    KekPtr kek(fl_kek_storage_get(manager->storage, kek_id, kek_id_length));
    if (!kek) {
        fl_log(logger(), FL_LOG_DEBUG, "not available");
        errno = FL_ENOKEK;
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

    fl_stat st;
    if (fl_file_handle_fgetattr(plain.get(), &st) != 0) {
        fl_log(logger(), FL_LOG_ERROR, "stat of the new encrypted file failed: %s", std::strerror(errno));
        return nullptr;
    }
    fl_encrypted_file_forget(identity_of(st));
    if (fl_file_handle_write(plain.get(), header.get(), FL_HEADER_SIZE, 0) != FL_HEADER_SIZE) {
        fl_log(logger(), FL_LOG_ERROR, "fl_file_handle_write failed");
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
// How much written output may wait before the disk is asked to start on it: large enough for the disk
// to get long requests, small enough that it starts while the rest is still being hashed.
constexpr int64_t kWritebackWindow = 1 << 20;

// Writes the whole source through output, reporting progress, and flushes it, which syncs it. On the way
// the disk is set to work on each written piece (plain is the output's file), so that the sync finds
// little left. A plain copy is made durable too: a copy recorded by the program but torn by a power loss would
// be taken for a save after the restart and written back over its original. False with errno.
bool copy_body(const CopyRequest& request, fl_file_handle* output, fl_file_handle* plain) {
    std::unique_ptr<uint8_t, FreeDeleter> buffer(static_cast<uint8_t*>(std::malloc(FL_CHUNK_SIZE)));
    if (!buffer) {
        errno = ENOMEM;
        return false;
    }
    // Where the body starts in the output file: after the header of an encrypted output.
    const int64_t base = request.direction == Direction::kEncrypt ? FL_HEADER_SIZE : 0;
    const int64_t total = request.source_stat->st_size;
    int64_t position = 0;
    int64_t writeback_start = base;  // in the output file: where the disk has not been set to work
    bool ok = false;
    for (;;) {
        const int64_t got = fl_file_handle_read(request.source, buffer.get(), FL_CHUNK_SIZE, position);
        if (got < 0) break;
        if (got == 0) {
            ok = fl_file_handle_flush(output) == 0;
            break;
        }
        if (fl_file_handle_write(output, buffer.get(), static_cast<size_t>(got), position) != got) break;
        position += got;
        if (base + position - writeback_start >= kWritebackWindow) {
            fl::manager::start_writeback(plain, writeback_start, base + position - writeback_start);
            writeback_start = base + position;
        }
        if (request.progress != nullptr && request.progress(position, total, request.context) != 0) {
            errno = ECANCELED;
            break;
        }
    }
    fl_secure_fill(buffer.get(), FL_CHUNK_SIZE, 0, FL_CHUNK_SIZE);  // it held plaintext
    if (ok && position != total) {
        fl_log(logger(), FL_LOG_ERROR, "the source %s changed its size while it was read", request.source_path);
        errno = EIO;
        ok = false;
    }
    return ok;
}

}  // namespace

bool fl::manager::write_output(fl_encrypted_file_manager* manager, const CopyRequest& request,
                               fl_file_handle* plain_output) {
    // The encrypted output takes a reference of its own: the caller keeps its handle.
    fl_object_retain(plain_output);
    HandlePtr plain(plain_output);
    HandlePtr output = request.direction == Direction::kDecrypt
                           ? std::move(plain)
                           : HandlePtr(create_encrypted(manager, std::move(plain), request.kek_id,
                                                        request.kek_id_length, request.mode));
    if (!output) {
        if (errno == 0) errno = EIO;
        fl_log(logger(), FL_LOG_ERROR, "could not start the encrypted output: %s", std::strerror(errno));
        return false;
    }
    const bool ok = copy_body(request, output.get(), plain_output);
    const int saved = errno;
    output.reset();  // an encrypted output's state leaves the registry with it
    errno = saved;
    if (!ok) {
        fl_log(logger(), FL_LOG_ERROR, "en-/decrypting file failed, could not write all data: %s",
               std::strerror(errno));
    }
    return ok;
}

// Reads a staged output back before it goes over the original: its size, and for an encrypted output its
// whole body through the engine, which checks the integrity hash where the file has one.
bool fl::manager::check_staged(fl_encrypted_file_manager* manager, const CopyRequest& request,
                               fl_file_handle* staged) {
    const int64_t total = request.source_stat->st_size;
    const bool decrypting = request.direction == Direction::kDecrypt;
    fl_stat st;
    if (fl_file_handle_fgetattr(staged, &st) != 0) return false;
    const int64_t expected = decrypting ? total : FL_HEADER_SIZE + total;
    if (st.st_size != expected) {
        fl_log(logger(), FL_LOG_ERROR, "the staged output holds %lld bytes instead of %lld",
               static_cast<long long>(st.st_size), static_cast<long long>(expected));
        errno = EIO;
        return false;
    }
    if (decrypting) return true;

    // The encrypted view takes a reference of its own: the caller keeps its handle.
    fl_object_retain(staged);
    HandlePtr encrypted(open_encrypted(manager, HandlePtr(staged)));
    fl_stat est;
    if (!encrypted || fl_file_handle_fgetattr(encrypted.get(), &est) != 0 || est.st_size != total) {
        if (errno == 0 || encrypted) errno = EIO;
        fl_log(logger(), FL_LOG_ERROR, "the staged output does not open as written: %s", std::strerror(errno));
        return false;
    }
    std::unique_ptr<uint8_t, FreeDeleter> buffer(static_cast<uint8_t*>(std::malloc(FL_CHUNK_SIZE)));
    if (!buffer) {
        errno = ENOMEM;
        return false;
    }
    int64_t position = 0;
    int64_t got = 0;
    while ((got = fl_file_handle_read(encrypted.get(), buffer.get(), FL_CHUNK_SIZE, position)) > 0) position += got;
    fl_secure_fill(buffer.get(), FL_CHUNK_SIZE, 0, FL_CHUNK_SIZE);
    if (got < 0 || position != total) {
        if (got == 0) errno = EIO;
        fl_log(logger(), FL_LOG_ERROR, "the staged output does not read back as written: %s", std::strerror(errno));
        return false;
    }
    return true;
}

namespace {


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
    auto* manager = new (std::nothrow) fl_encrypted_file_manager;
    if (manager == nullptr) return nullptr;
    manager->factory = factory;
    manager->storage = storage;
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

void fl_encrypted_file_manager_set_staging_dir(fl_encrypted_file_manager* manager, const char* dir) {
    if (manager == nullptr) return;
    std::lock_guard guard(manager->staging_lock);
    manager->staging_dir = dir != nullptr ? dir : "";
}

int fl_is_temporary_name(const char* file_name) { return fl::manager::is_temporary_name(file_name) ? 1 : 0; }

int fl_remove_abandoned_temporaries(const char* folder) { return fl::manager::remove_abandoned_temporaries(folder); }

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
                              progress, context, &source};
    return fl::manager::copy_file(manager, request);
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
                              kek_id_length, mode, progress, context, &source};
    return fl::manager::copy_file(manager, request);
}

}  // extern "C"
