// Whole-file operations: status, decrypt and encrypt. Every output is written into a new temporary file
// in the target's folder and renamed into place only when it is complete and on disk, so a failure (disk
// full, a damaged source, a cancel) or a kill never leaves a partial target and leaves an existing target
// exactly as it was. Where a rename cannot serve (the folder takes no new file, the target has several
// hard links) the output is made whole and checked in the caller's staging folder and then written over
// the target in place. The POSIX side of it is in file_output.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "file_output.h"
#include "fl/fl_crypto.h"
#include "fl/fl_encrypted_file.h"
#include "fl/fl_file_header.h"
#include "fl/fl_file_manager.h"
#include "fl/fl_frame.h"

struct fl_encrypted_file_manager {
    fl_file_handle* factory = nullptr;
    fl_kek_storage* storage = nullptr;
    fl_password_provider password_provider = nullptr;
    void* password_context = nullptr;
    int32_t refcount = 1;
    std::mutex staging_lock;  // guards staging_dir
    std::string staging_dir;  // empty: none
};

namespace {

fl_module_logger g_log = FL_MODULE_LOGGER_INIT;
fl_logger* logger() { return fl_module_logger_get(&g_log, "EncryptedFileManager"); }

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

using fl::output::Fd;
using fl::output::Target;

fl_file_identity identity_of(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool same_file(const struct stat& a, const fl_stat& b) {
    return static_cast<uint64_t>(a.st_dev) == b.st_dev && static_cast<uint64_t>(a.st_ino) == b.st_ino;
}

std::string staging_dir_of(fl_encrypted_file_manager* manager) {
    std::lock_guard guard(manager->staging_lock);
    return manager->staging_dir;
}

// How much written output may wait before the disk is asked to start on it: large enough for the disk
// to get long requests, small enough that it starts while the rest is still being hashed.
constexpr int64_t kWritebackWindow = 1 << 20;

// Writes the whole source through output, reporting progress, and flushes it, which syncs it. On the way
// the disk is set to work on each written piece (fd is the output's file), so that the sync finds little
// left. A plain copy is made durable too: a copy recorded by the program but torn by a power loss would
// be taken for a save after the restart and written back over its original. False with errno.
bool copy_body(const CopyRequest& request, fl_file_handle* output, int fd) {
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
            fl::output::start_writeback(fd, writeback_start, base + position - writeback_start);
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

// Writes the whole output into the new, empty file fd: plaintext, or an encrypted file for the request's
// KEK. The descriptor stays the caller's. False with errno after a log line.
bool write_output(fl_encrypted_file_manager* manager, const CopyRequest& request, int fd) {
    HandlePtr plain(fl_plain_file_handle_create(fd, 0));
    if (!plain) {
        errno = ENOMEM;
        return false;
    }
    HandlePtr output = request.direction == Direction::kDecrypt
                           ? std::move(plain)
                           : HandlePtr(create_encrypted(manager, std::move(plain), request.kek_id,
                                                        request.kek_id_length, request.mode));
    if (!output) {
        if (errno == 0) errno = EIO;
        fl_log(logger(), FL_LOG_ERROR, "could not start the encrypted output: %s", std::strerror(errno));
        return false;
    }
    const bool ok = copy_body(request, output.get(), fd);
    const int saved = errno;
    output.reset();  // an encrypted output's state leaves the registry with it
    errno = saved;
    if (!ok) {
        fl_log(logger(), FL_LOG_ERROR, "en-/decrypting file failed, could not write all data: %s",
               std::strerror(errno));
    }
    return ok;
}

// Removes a temporary file that does not become the output; errno stays.
void discard(int dir_fd, const std::string& name, Fd& fd) {
    const int saved = errno;
    struct stat st;
    if (fd.valid() && fstat(fd.get(), &st) == 0) fl_encrypted_file_forget(identity_of(st));
    fd.reset();
    unlinkat(dir_fd, name.c_str(), 0);
    errno = saved;
}

// Whether the output takes over what the existing target was (mode, owner, group, extended attributes).
// An encrypted output always does. Plaintext does only over a plain file of the user's own: not over an
// encrypted file (the source itself, decrypted in place), whose access rights were chosen for ciphertext,
// nor over another account's file; it stays private (0600) then.
bool keeps_target_metadata(const CopyRequest& request, const Target& target) {
    if (request.direction == Direction::kEncrypt) return true;
    if (target.st.st_uid != geteuid() || same_file(target.st, *request.source_stat) || !target.existing.valid()) {
        return false;
    }
    std::unique_ptr<uint8_t, FreeDeleter> header(static_cast<uint8_t*>(std::malloc(FL_HEADER_SIZE)));
    if (!header) return false;
    const ssize_t got = pread(target.existing.get(), header.get(), FL_HEADER_SIZE, 0);
    return !(got == FL_HEADER_SIZE && fl_file_header_is_valid(header.get()));
}

// A new encrypted file gets the source's access rights (less the umask), as a copy would.
mode_t new_encrypted_file_mode(const fl_stat& source) {
    const mode_t bits = static_cast<mode_t>(source.st_mode & 0777);
    return bits != 0 ? bits : 0600;
}

// The road of a rename: the output is written into the temporary file, given what the target was,
// synced, and renamed into place.
int write_and_rename(fl_encrypted_file_manager* manager, const CopyRequest& request, const Target& target,
                     bool keep_metadata, Fd& temporary, const std::string& temporary_name) {
    const bool decrypting = request.direction == Direction::kDecrypt;
    fl_log(logger(), FL_LOG_DEBUG,
           decrypting ? "decrypting file %s in temporary file %s/%s" : "encrypting file %s in temporary file %s/%s",
           request.source_path, target.folder.c_str(), temporary_name.c_str());
    bool ok = write_output(manager, request, temporary.get());
    if (ok && keep_metadata) {
        ok = fl::output::carry_metadata(temporary.get(), target);
    } else if (ok && decrypting) {
        ok = fchmod(temporary.get(), 0600) == 0;  // exactly, whatever the umask
        if (!ok) fl_log(logger(), FL_LOG_ERROR, "fchmod failed: %s", std::strerror(errno));
    }
    // The replaced file must never be lost: the new content is on disk before the rename.
    if (ok && fsync(temporary.get()) != 0) {
        fl_log(logger(), FL_LOG_ERROR, "fsync of the temporary file failed: %s", std::strerror(errno));
        ok = false;
    }
    if (ok) {
        if (target.exists) fl_encrypted_file_forget(identity_of(target.st));
        ok = fl::output::rename_into_place(target.dir.get(), temporary_name, target.name,
                                           target.exists || request.overwrite != 0);
    }
    if (!ok) {
        fl_log(logger(), FL_LOG_ERROR, "en-/decrypting file failed: %s", std::strerror(errno));
        discard(target.dir.get(), temporary_name, temporary);
        return 1;
    }
    temporary.reset();
    if (fsync(target.dir.get()) != 0) {
        fl_log(logger(), FL_LOG_DEBUG, "fsync of the folder %s failed: %s", target.folder.c_str(),
               std::strerror(errno));
    }
    fl_log(logger(), FL_LOG_DEBUG, "renamed temporary file %s/%s to %s", target.folder.c_str(),
           temporary_name.c_str(), target.path().c_str());
    return 0;
}

// Reads a staged output back before it goes over the original: its size, and for an encrypted output its
// whole body through the engine, which checks the integrity hash where the file has one.
bool check_staged(fl_encrypted_file_manager* manager, const CopyRequest& request, int fd) {
    const int64_t total = request.source_stat->st_size;
    const bool decrypting = request.direction == Direction::kDecrypt;
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    const int64_t expected = decrypting ? total : FL_HEADER_SIZE + total;
    if (st.st_size != expected) {
        fl_log(logger(), FL_LOG_ERROR, "the staged output holds %lld bytes instead of %lld",
               static_cast<long long>(st.st_size), static_cast<long long>(expected));
        errno = EIO;
        return false;
    }
    if (decrypting) return true;

    HandlePtr plain(fl_plain_file_handle_create(fd, 0));
    if (!plain) {
        errno = ENOMEM;
        return false;
    }
    HandlePtr encrypted(open_encrypted(manager, std::move(plain)));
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

// The road where a rename cannot serve: the output is made whole in the staging folder, checked, and
// then written over the target in place, which stays the same file.
int write_in_place(fl_encrypted_file_manager* manager, const CopyRequest& request, const Target& target,
                   bool keep_metadata, int obstacle) {
    char reason[128];
    if (obstacle == EMLINK) {
        std::snprintf(reason, sizeof reason, "it has %u hard links, which a rename would split",
                      static_cast<unsigned>(target.st.st_nlink));
    } else {
        std::snprintf(reason, sizeof reason, "its folder takes no new file: %s", std::strerror(obstacle));
    }
    if (request.direction == Direction::kDecrypt && !keep_metadata) {
        fl_log(logger(), FL_LOG_ERROR,
               "cannot replace %s (%s): plaintext is written in place only over the user's own plain file",
               target.path().c_str(), reason);
        errno = obstacle;
        return 1;
    }
    const std::string staging = staging_dir_of(manager);
    if (staging.empty()) {
        fl_log(logger(), FL_LOG_ERROR, "cannot replace %s (%s) and no staging folder is set", target.path().c_str(),
               reason);
        errno = obstacle;
        return 1;
    }
    fl_log(logger(), FL_LOG_DEBUG, "writing %s in place through the staging folder %s: %s", target.path().c_str(),
           staging.c_str(), reason);
    const Fd staging_dir(open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!staging_dir.valid()) {
        fl_log(logger(), FL_LOG_ERROR, "could not open the staging folder %s: %s", staging.c_str(),
               std::strerror(errno));
        return 1;
    }
    std::string staged_name;
    Fd staged(fl::output::create_temporary(staging_dir.get(), 0600, staged_name));
    if (!staged.valid()) {
        fl_log(logger(), FL_LOG_ERROR, "could not create a file in the staging folder %s: %s", staging.c_str(),
               std::strerror(errno));
        return 1;
    }
    bool ok = write_output(manager, request, staged.get());
    if (ok && fsync(staged.get()) != 0) {
        fl_log(logger(), FL_LOG_ERROR, "fsync of the staged output failed: %s", std::strerror(errno));
        ok = false;
    }
    if (!ok || !check_staged(manager, request, staged.get())) {
        discard(staging_dir.get(), staged_name, staged);
        return 1;
    }

    // The same file as found, opened without following a link and without emptying it first.
    Fd original(openat(target.dir.get(), target.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat now;
    if (!original.valid() || fstat(original.get(), &now) != 0 || !S_ISREG(now.st_mode) ||
        now.st_dev != target.st.st_dev || now.st_ino != target.st.st_ino) {
        if (original.valid()) errno = ESTALE;
        fl_log(logger(), FL_LOG_ERROR, "could not open %s to write it in place: %s", target.path().c_str(),
               std::strerror(errno));
        discard(staging_dir.get(), staged_name, staged);
        return 1;
    }
    const int flags = fcntl(original.get(), F_GETFL);
    if (flags >= 0) fcntl(original.get(), F_SETFL, flags & ~O_NONBLOCK);
    fl_encrypted_file_forget(identity_of(target.st));
    struct stat staged_st;
    bool touched = false;
    if (fstat(staged.get(), &staged_st) != 0 ||
        !fl::output::copy_contents(staged.get(), original.get(), staged_st.st_size, &touched)) {
        if (touched) {
            // The original is no longer what it was: the checked output is all there is. It stays.
            fl_log(logger(), FL_LOG_ERROR, "writing %s in place failed part way (%s): the whole output stays in %s/%s",
                   target.path().c_str(), std::strerror(errno), staging.c_str(), staged_name.c_str());
            staged.reset();
        } else {
            fl_log(logger(), FL_LOG_ERROR, "writing %s in place failed: %s", target.path().c_str(),
                   std::strerror(errno));
            discard(staging_dir.get(), staged_name, staged);
        }
        return 1;
    }
    original.reset();
    discard(staging_dir.get(), staged_name, staged);
    fl_log(logger(), FL_LOG_DEBUG, "wrote %s in place", target.path().c_str());
    return 0;
}

int copy_file(fl_encrypted_file_manager* manager, const CopyRequest& request) {
    const bool decrypting = request.direction == Direction::kDecrypt;
    Target target;
    // Only a write-back goes through a symbolic link, to the file it points to; plaintext never does.
    if (!fl::output::find_target(request.target, !decrypting, target)) return 1;
    if (target.exists && !request.overwrite && !same_file(target.st, *request.source_stat)) {
        errno = EEXIST;
        fl_log(logger(), FL_LOG_ERROR, "could not create %s: it exists", request.target);
        return 1;
    }
    const bool keep_metadata = target.exists && keeps_target_metadata(request, target);

    int obstacle = 0;  // why a rename cannot serve
    if (target.exists && target.st.st_nlink > 1) obstacle = EMLINK;
    Fd temporary;
    std::string temporary_name;
    if (obstacle == 0) {
        // Private while it is written; a replaced file's mode is given at the end.
        const mode_t mode = target.exists || decrypting ? 0600 : new_encrypted_file_mode(*request.source_stat);
        temporary.reset(fl::output::create_temporary(target.dir.get(), mode, temporary_name));
        if (!temporary.valid()) {
            if (target.exists && (errno == EACCES || errno == EPERM)) {
                obstacle = errno;
            } else {
                fl_log(logger(), FL_LOG_ERROR, "could not create a temporary file in %s: %s", target.folder.c_str(),
                       std::strerror(errno));
                return 1;
            }
        }
    }
    if (obstacle != 0) return write_in_place(manager, request, target, keep_metadata, obstacle);
    return write_and_rename(manager, request, target, keep_metadata, temporary, temporary_name);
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

int fl_is_temporary_name(const char* file_name) { return fl::output::is_temporary_name(file_name) ? 1 : 0; }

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
