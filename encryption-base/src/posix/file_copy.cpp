// The POSIX road of an output: a new temporary file in the target's folder, given what the replaced
// target was, synced and renamed into place. Where a rename cannot serve (the folder takes no new file,
// the target has several hard links) the output is made whole and checked in the caller's staging folder
// and then written over the target in place. The file system's side of it is in file_output.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "../file_manager_internal.h"
#include "file_output.h"
#include "fl/fl_encrypted_file.h"
#include "fl/fl_file_header.h"

namespace fl::manager {
namespace {

using fl::output::Fd;
using fl::output::Target;

// Writes the output into the new, empty file fd, which stays the caller's.
bool write_output_to(fl_encrypted_file_manager* manager, const CopyRequest& request, int fd) {
    HandlePtr plain(fl_plain_file_handle_create(fd, 0));
    if (!plain) {
        errno = ENOMEM;
        return false;
    }
    return write_output(manager, request, plain.get());
}

fl_file_identity identity_of(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool same_file(const struct stat& a, const fl_stat& b) {
    return static_cast<uint64_t>(a.st_dev) == b.st_dev && static_cast<uint64_t>(a.st_ino) == b.st_ino;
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
    bool ok = write_output_to(manager, request, temporary.get());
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
    bool ok = write_output_to(manager, request, staged.get());
    if (ok && fsync(staged.get()) != 0) {
        fl_log(logger(), FL_LOG_ERROR, "fsync of the staged output failed: %s", std::strerror(errno));
        ok = false;
    }
    if (ok) {
        const HandlePtr staged_handle(fl_plain_file_handle_create(staged.get(), 0));
        ok = staged_handle && check_staged(manager, request, staged_handle.get());
    }
    if (!ok) {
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

}  // namespace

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

void start_writeback(fl_file_handle* plain, int64_t offset, int64_t length) {
    if (plain == nullptr) return;
    fl::output::start_writeback(reinterpret_cast<fl_plain_file_handle*>(plain)->fd, offset, length);
}

}  // namespace fl::manager
