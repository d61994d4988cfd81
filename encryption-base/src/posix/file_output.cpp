// The POSIX side of writing an output file: the target as found, the temporary file beside it, a replaced
// file's metadata, the rename into place, and copying a finished output over a file in place.
#include "file_output.h"

#include <fcntl.h>  // sync_file_range
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <sys/file.h>  // flock
#include <sys/random.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../file_manager_internal.h"
#include "fl/fl_encrypted_file.h"

extern "C" {
int (*fl_output_renameat2)(int, const char*, int, const char*, unsigned int) = renameat2;
}

namespace fl::output {
namespace {

// The file manager's module: these are its decisions.
fl_module_logger g_log = FL_MODULE_LOGGER_INIT;
fl_logger* logger() { return fl_module_logger_get(&g_log, "EncryptedFileManager"); }

constexpr int kTemporaryAttempts = 100;

// Splits a path into folder and last name. False (EISDIR) when it has no last name.
bool split_path(const std::string& path, std::string& folder, std::string& name) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        folder = ".";
        name = path;
    } else {
        folder = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
    if (name.empty() || name == "." || name == "..") {
        errno = EISDIR;
        return false;
    }
    return true;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// ---- Extended attributes: from the existing file's descriptor, or its path where it could not be opened

struct AttributeSource {
    int fd;
    const std::string& path;

    ssize_t list(char* names, size_t size) const {
        return fd >= 0 ? flistxattr(fd, names, size) : llistxattr(path.c_str(), names, size);
    }
    ssize_t get(const char* name, void* value, size_t size) const {
        return fd >= 0 ? fgetxattr(fd, name, value, size) : lgetxattr(path.c_str(), name, value, size);
    }
};

// Calls `fetch` with a growing buffer until the answer fits. The size on success, -1 with errno.
template <typename Fetch>
ssize_t fetch_sized(std::vector<char>& buffer, Fetch fetch) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const ssize_t needed = fetch(nullptr, 0);
        if (needed < 0) return -1;
        buffer.resize(static_cast<size_t>(needed) + 1);
        const ssize_t got = fetch(buffer.data(), buffer.size());
        if (got >= 0) {
            buffer.resize(static_cast<size_t>(got));
            return got;
        }
        if (errno != ERANGE) return -1;  // ERANGE: it grew in between
    }
    errno = ERANGE;
    return -1;
}

// A refusal of one attribute that does not fail the output: the file system keeps no such attributes,
// or we may not set them (and the security namespace is the system's to label).
bool attribute_refusal_is_harmless(int error, const char* name) {
    return error == ENOTSUP || error == EOPNOTSUPP || error == EPERM ||
           (error == EACCES && std::strncmp(name, "security.", 9) == 0);
}

bool copy_attributes(int fd, const Target& target) {
    const std::string path = target.path();
    const AttributeSource source{target.existing.get(), path};
    std::vector<char> names;
    if (fetch_sized(names, [&](char* buffer, size_t size) { return source.list(buffer, size); }) < 0) {
        if (errno == ENOTSUP || errno == EOPNOTSUPP || errno == EPERM) {
            fl_log(logger(), FL_LOG_DEBUG, "no extended attributes read from %s: %s", path.c_str(),
                   std::strerror(errno));
            return true;
        }
        fl_log(logger(), FL_LOG_ERROR, "could not list the extended attributes of %s: %s", path.c_str(),
               std::strerror(errno));
        return false;
    }
    std::vector<char> value, present;
    for (size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
        const char* name = names.data() + at;
        if (*name == '\0') continue;
        if (fetch_sized(value, [&](char* buffer, size_t size) { return source.get(name, buffer, size); }) < 0) {
            if (errno == ENODATA) continue;  // removed meanwhile
            if (attribute_refusal_is_harmless(errno, name)) {
                fl_log(logger(), FL_LOG_DEBUG, "extended attribute %s of %s not read: %s", name, path.c_str(),
                       std::strerror(errno));
                continue;
            }
            fl_log(logger(), FL_LOG_ERROR, "could not read extended attribute %s of %s: %s", name, path.c_str(),
                   std::strerror(errno));
            return false;
        }
        // The new file may have it already (a security label its folder gave it): nothing to set then.
        if (fetch_sized(present, [&](char* buffer, size_t size) { return fgetxattr(fd, name, buffer, size); }) >= 0 &&
            present == value) {
            continue;
        }
        if (fsetxattr(fd, name, value.data(), value.size(), 0) != 0) {
            if (attribute_refusal_is_harmless(errno, name)) {
                fl_log(logger(), FL_LOG_DEBUG, "extended attribute %s not carried over to the new %s: %s", name,
                       path.c_str(), std::strerror(errno));
                continue;
            }
            fl_log(logger(), FL_LOG_ERROR, "could not carry extended attribute %s over to the new %s: %s", name,
                   path.c_str(), std::strerror(errno));
            return false;
        }
    }
    return true;
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        reset(other.fd_);
        other.fd_ = -1;
    }
    return *this;
}

void Fd::reset(int fd) {
    if (fd_ >= 0) {
        const int saved = errno;
        close(fd_);
        errno = saved;
    }
    fd_ = fd;
}

bool find_target(const char* path, bool follow_link, Target& target) {
    if (path == nullptr || *path == '\0') {
        errno = ENOENT;
        fl_log(logger(), FL_LOG_ERROR, "no target given");
        return false;
    }
    std::string real = path;
    struct stat st;
    if (lstat(real.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            fl_log(logger(), FL_LOG_ERROR, "could not examine the target %s: %s", path, std::strerror(errno));
            return false;
        }
        target.exists = false;
    } else if (S_ISLNK(st.st_mode)) {
        if (!follow_link) {
            // Plaintext goes where the link's maker chose only if we follow it: never.
            fl_log(logger(), FL_LOG_ERROR, "the target %s is a symbolic link: a plain output never goes through one",
                   path);
            errno = ELOOP;
            return false;
        }
        std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path, nullptr), &std::free);
        if (!resolved) {
            // A link that leads nowhere would make a new file wherever it points: never.
            fl_log(logger(), FL_LOG_ERROR, "the target %s is a symbolic link to no file (%s): it is not followed",
                   path, std::strerror(errno));
            errno = ELOOP;
            return false;
        }
        real = resolved.get();
        if (lstat(real.c_str(), &st) != 0) {
            fl_log(logger(), FL_LOG_ERROR, "could not examine %s: %s", real.c_str(), std::strerror(errno));
            return false;
        }
        if (S_ISLNK(st.st_mode)) {  // swapped for a link since it was resolved
            errno = ELOOP;
            fl_log(logger(), FL_LOG_ERROR, "the target %s changed while it was examined", path);
            return false;
        }
        target.exists = true;
        target.through_link = true;
        fl_log(logger(), FL_LOG_DEBUG, "the target %s is a symbolic link: replacing the file it points to, %s", path,
               real.c_str());
    } else {
        target.exists = true;
    }
    if (target.exists && !S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        fl_log(logger(), FL_LOG_ERROR, "the target %s is not a regular file", real.c_str());
        return false;
    }
    if (!split_path(real, target.folder, target.name)) {
        fl_log(logger(), FL_LOG_ERROR, "the target %s names no file", path);
        return false;
    }
    target.dir.reset(open(target.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!target.dir.valid()) {
        fl_log(logger(), FL_LOG_ERROR, "could not open the target's folder %s: %s", target.folder.c_str(),
               std::strerror(errno));
        return false;
    }
    if (!target.exists) return true;
    target.st = st;
    // Read access serves the metadata and the look at its header; without it the path serves.
    target.existing.reset(
        openat(target.dir.get(), target.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened;
    if (target.existing.valid() && (fstat(target.existing.get(), &opened) != 0 || !same_file(opened, st))) {
        target.existing.reset();
    }
    return true;
}

int create_temporary(int dir_fd, mode_t mode, std::string& name) {
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
        if (!fl::manager::make_temporary_name(name)) return -1;
        Fd fd(openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd.valid()) {
            if (errno == EEXIST) continue;
            return -1;
        }
        // The lock tells a sweep that the writer lives (remove_abandoned_temporaries). A sweep may have
        // taken the file in the moment before the lock: then it is gone from the folder, and another name
        // is drawn. A file system without locks gets none: a sweep there removes nothing either.
        int rc;
        do {
            rc = flock(fd.get(), LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            fl_log(logger(), FL_LOG_DEBUG, "the temporary file %s is written without a lock: %s", name.c_str(),
                   std::strerror(errno));
            return fd.release();
        }
        struct stat own, named;
        if (fstat(fd.get(), &own) == 0 && fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            same_file(own, named)) {
            return fd.release();
        }
        fl_log(logger(), FL_LOG_DEBUG, "the new temporary file %s was swept away at once; drawing another name",
               name.c_str());
    }
    errno = EEXIST;
    return -1;
}

bool carry_metadata(int fd, const Target& target) {
    const struct stat& old = target.st;
    struct stat now;
    if (fstat(fd, &now) != 0) {
        fl_log(logger(), FL_LOG_ERROR, "fstat of the new %s failed: %s", target.path().c_str(), std::strerror(errno));
        return false;
    }
    // Owner and group first: changing them clears the set-ID bits, which the mode below puts back.
    if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
        if (fchown(fd, old.st_uid, old.st_gid) != 0) {
            if (errno != EPERM) {
                fl_log(logger(), FL_LOG_ERROR, "fchown of the new %s failed: %s", target.path().c_str(),
                       std::strerror(errno));
                return false;
            }
            // Not ours to give away; the group may still be one of ours.
            const bool group_kept = now.st_gid == old.st_gid || fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0;
            fl_log(logger(), FL_LOG_DEBUG, "the new %s keeps neither owner %u%s group %u of the old one",
                   target.path().c_str(), static_cast<unsigned>(old.st_uid), group_kept ? " but" : " nor",
                   static_cast<unsigned>(old.st_gid));
        }
    }
    if (!copy_attributes(fd, target)) return false;
    // Exactly the old bits: fchmod knows no umask. Last, since an access list set above rewrites them.
    if (fchmod(fd, old.st_mode & 07777) != 0) {
        fl_log(logger(), FL_LOG_ERROR, "fchmod of the new %s failed: %s", target.path().c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

bool rename_into_place(int dir_fd, const std::string& temporary, const std::string& name, bool replace) {
    if (replace) {
        if (renameat(dir_fd, temporary.c_str(), dir_fd, name.c_str()) == 0) return true;
        fl_log(logger(), FL_LOG_ERROR, "could not rename %s to %s: %s", temporary.c_str(), name.c_str(),
               std::strerror(errno));
        return false;
    }
    if (fl_output_renameat2(dir_fd, temporary.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP) {
        fl_log(logger(), errno == EEXIST ? FL_LOG_DEBUG : FL_LOG_ERROR, "could not rename %s to %s: %s",
               temporary.c_str(), name.c_str(), std::strerror(errno));
        return false;
    }
    // The file system cannot rename without replacing: a hard link cannot replace anything either.
    fl_log(logger(), FL_LOG_DEBUG, "renameat2 refused RENAME_NOREPLACE (%s): link and unlink instead",
           std::strerror(errno));
    if (linkat(dir_fd, temporary.c_str(), dir_fd, name.c_str(), 0) != 0) {
        fl_log(logger(), errno == EEXIST ? FL_LOG_DEBUG : FL_LOG_ERROR, "could not link %s to %s: %s",
               temporary.c_str(), name.c_str(), std::strerror(errno));
        return false;
    }
    if (unlinkat(dir_fd, temporary.c_str(), 0) != 0) {
        // The output is in place; the second name is a leftover that fl_is_temporary_name finds.
        fl_log(logger(), FL_LOG_WARNING, "could not remove the temporary name %s: %s", temporary.c_str(),
               std::strerror(errno));
    }
    return true;
}

bool copy_contents(int from, int to, int64_t size, bool* touched) {
    *touched = false;
    std::unique_ptr<uint8_t, decltype(&std::free)> buffer(static_cast<uint8_t*>(std::malloc(FL_CHUNK_SIZE)),
                                                           &std::free);
    if (!buffer) {
        errno = ENOMEM;
        return false;
    }
    bool ok = true;
    int64_t done = 0;
    while (ok && done < size) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(size - done, FL_CHUNK_SIZE));
        const ssize_t got = pread(from, buffer.get(), want, done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got == 0) errno = EIO;  // the staged file is shorter than it was
            ok = false;
            break;
        }
        size_t put_total = 0;
        while (put_total < static_cast<size_t>(got)) {
            const ssize_t put = pwrite(to, buffer.get() + put_total, static_cast<size_t>(got) - put_total,
                                       done + static_cast<int64_t>(put_total));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                if (put == 0) errno = EIO;
                ok = false;
                break;
            }
            *touched = true;
            put_total += static_cast<size_t>(put);
        }
        done += got;
    }
    fl_secure_fill(buffer.get(), FL_CHUNK_SIZE, 0, FL_CHUNK_SIZE);  // it may have held plaintext
    if (!ok) return false;
    int rc;
    do {
        rc = ftruncate(to, size);
    } while (rc != 0 && errno == EINTR);
    *touched = true;
    return rc == 0 && fsync(to) == 0;
}

void start_writeback(int fd, int64_t offset, int64_t length) {
    if (length > 0) sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

}  // namespace fl::output

namespace fl::manager {

bool system_random(void* bytes, size_t length) {
    auto* out = static_cast<unsigned char*>(bytes);
    size_t filled = 0;
    while (filled < length) {
        const ssize_t got = getrandom(out + filled, length - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        filled += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace fl::manager
