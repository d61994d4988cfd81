// Plain file handles on POSIX file descriptors, and the handle factory that opens, renames, deletes and
// queries files by path. Reads and writes are positional (pread/pwrite), so a handle's own file position
// never moves; paths are used exactly as given. Only regular files (and folders asked for as such) open;
// opening never blocks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "fl/fl_file_handle.h"

namespace {

// The module name is the one our log files have always carried.
fl_module_logger g_log = FL_MODULE_LOGGER_INIT;

fl_logger* logger() { return fl_module_logger_get(&g_log, "WindowsPlainFileHandle"); }

// Closes a descriptor without disturbing errno, so that a failure's reason survives the clean-up.
void close_keeping_errno(int fd) {
    const int saved_errno = errno;
    close(fd);
    errno = saved_errno;
}

// Owns a descriptor until it is handed over to a handle object.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) close_keeping_errno(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// The descriptor behind a handle, or -1 for a null handle and for the factory.
int descriptor_of(fl_file_handle* handle) {
    return handle != nullptr ? reinterpret_cast<fl_plain_file_handle*>(handle)->fd : -1;
}

// Reports a call on a handle that has no descriptor. EBADF replaces whatever errno an earlier,
// unrelated call left, so that nobody mistakes it for a missing file.
void log_no_handle(const char* message) {
    errno = EBADF;
    fl_log(logger(), FL_LOG_ERROR, "%s", message);
}

// A missing file is an expected outcome for the callers (they probe targets), so it is only debug news.
fl_logger_level level_for_errno(int error) { return error == ENOENT ? FL_LOG_DEBUG : FL_LOG_ERROR; }

fl_file_handle* wrap_descriptor(UniqueFd& fd, const char* operation);

// ---- Operations -----------------------------------------------------------------------------------

void plain_destroy(void* object) {
    auto* handle = static_cast<fl_file_handle*>(object);
    auto* plain = reinterpret_cast<fl_plain_file_handle*>(handle);
    if (plain->owns_handle != 0 && plain->fd >= 0) close(plain->fd);
    delete plain;
}

// Creation permissions: the caller passes the source's st_mode so that a copy keeps the source's
// permission bits. Without usable bits the file is private to its owner.
mode_t creation_permissions(int mode) {
    const mode_t permissions = static_cast<mode_t>(mode) & 0777;
    return permissions != 0 ? permissions : 0600;
}

// Every open is non-blocking, so that a FIFO (or a device) given as a file cannot hold the caller until
// a writer comes; plain_openat refuses such files and clears the flag on the ones it keeps.
int open_flags_for(int flags) {
    // A directory is only ever opened to be queried; create, append and write access mean nothing there.
    if ((flags & FL_O_OBTAIN_DIR) != 0) return O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;

    int open_flags = ((flags & 3) != 0 ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK;
    if ((flags & FL_O_CREAT) != 0) {
        // Creating always empties an existing file; with FL_O_EXCL an existing file is refused instead.
        open_flags |= O_CREAT | O_TRUNC;
        if ((flags & FL_O_EXCL) != 0) open_flags |= O_EXCL;
    }
    // FL_O_APPEND is deliberately not mapped to O_APPEND: on Linux pwrite on an O_APPEND descriptor
    // appends whatever offset it is given. The handle's position is moved to the end instead.
    return open_flags;
}

fl_file_handle* plain_openat(fl_file_handle* /*factory*/, const char* path, int flags, int mode) {
    if (path == nullptr) {
        errno = EINVAL;
        fl_log(logger(), FL_LOG_ERROR, "posix openat failed (no path)");
        return nullptr;
    }
    // An empty path fails here with ENOENT, like any other missing file.
    UniqueFd fd(open(path, open_flags_for(flags), creation_permissions(mode)));
    if (fd.get() < 0) {
        fl_log(logger(), level_for_errno(errno), "posix openat (open) failed: %d", errno);
        return nullptr;
    }
    // Only a regular file is a file here (or the folder the caller asked for): anything else, a FIFO above
    // all, is refused before anyone reads from it.
    struct stat info;
    if (fstat(fd.get(), &info) != 0) {
        fl_log(logger(), FL_LOG_ERROR, "posix openat (fstat) failed: %d", errno);
        return nullptr;
    }
    const bool wanted_kind = (flags & FL_O_OBTAIN_DIR) != 0 ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
    if (!wanted_kind) {
        errno = EINVAL;
        fl_log(logger(), FL_LOG_ERROR, "posix openat failed: not a regular file (mode %o)",
               static_cast<unsigned>(info.st_mode & S_IFMT));
        return nullptr;
    }
    const int status_flags = fcntl(fd.get(), F_GETFL);
    if (status_flags < 0 || fcntl(fd.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
        fl_log(logger(), FL_LOG_ERROR, "posix openat (fcntl) failed: %d", errno);
        return nullptr;
    }
    if ((flags & FL_O_APPEND) != 0 && (flags & FL_O_OBTAIN_DIR) == 0 && lseek(fd.get(), 0, SEEK_END) < 0) {
        fl_log(logger(), FL_LOG_ERROR, "posix openat (lseek) failed: %d", errno);
        return nullptr;
    }
    return wrap_descriptor(fd, "openat");
}

fl_file_handle* plain_dup(fl_file_handle* handle) {
    const int source = descriptor_of(handle);
    if (source < 0) {
        log_no_handle("posix dup failed (no handle)");
        return nullptr;
    }
    // The copy shares the open file description, hence the same access.
    UniqueFd fd(fcntl(source, F_DUPFD_CLOEXEC, 0));
    if (fd.get() < 0) {
        fl_log(logger(), FL_LOG_ERROR, "posix dup failed: %d", errno);
        return nullptr;
    }
    return wrap_descriptor(fd, "dup");
}

// Replaces the existing file `to` with `from`; the target must exist. (The file manager renames its own
// outputs into place itself, through the folder's descriptor: see file_output.cpp.)
int plain_renameat(fl_file_handle* /*factory*/, const char* from, const char* to) {
    if (from == nullptr || to == nullptr) {
        errno = EINVAL;
        fl_log(logger(), FL_LOG_ERROR, "posix renameat failed (no path)");
        return -1;
    }
    struct stat target;
    if (lstat(to, &target) != 0 || std::rename(from, to) != 0) {
        fl_log(logger(), FL_LOG_ERROR, "posix renameat (rename) failed: %d", errno);
        return -1;
    }
    return 0;
}

int plain_unlinkat(fl_file_handle* /*factory*/, const char* path, int /*flags*/) {
    if (path == nullptr) {
        errno = EINVAL;
        fl_log(logger(), FL_LOG_ERROR, "posix unlinkat failed (no path)");
        return -1;
    }
    if (unlink(path) != 0) {
        fl_log(logger(), FL_LOG_ERROR, "posix unlinkat (unlink) failed: %d", errno);
        return -1;
    }
    return 0;
}

int64_t plain_read(fl_file_handle* handle, void* buffer, size_t size, int64_t offset) {
    const int fd = descriptor_of(handle);
    if (fd < 0) {
        log_no_handle("posix read failed (no handle)");
        return -1;
    }
    auto* bytes = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < size) {
        const ssize_t got = pread(fd, bytes + done, size - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (got < 0) {
            if (errno == EINTR) continue;
            fl_log(logger(), FL_LOG_ERROR, "posix read failed (pread): %d", errno);
            return -1;
        }
        if (got == 0) break;  // the end of the file
        done += static_cast<size_t>(got);
    }
    return static_cast<int64_t>(done);
}

int64_t plain_write(fl_file_handle* handle, const void* buffer, size_t size, int64_t offset) {
    const int fd = descriptor_of(handle);
    if (fd < 0) {
        log_no_handle("posix write failed (no handle)");
        return -1;
    }
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    size_t done = 0;
    while (done < size) {
        const ssize_t put =
            pwrite(fd, bytes + done, size - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (put == 0) errno = EIO;  // no progress and no reason: do not spin
            fl_log(logger(), FL_LOG_ERROR, "posix write failed (pwrite): %d", errno);
            return -1;
        }
        done += static_cast<size_t>(put);
    }
    return static_cast<int64_t>(done);
}

int plain_truncate(fl_file_handle* handle, int64_t new_size) {
    const int fd = descriptor_of(handle);
    if (fd < 0) {
        log_no_handle("posix truncate failed (no handle)");
        return -1;
    }
    int rc;
    do {
        rc = ftruncate(fd, static_cast<off_t>(new_size));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        fl_log(logger(), FL_LOG_ERROR, "posix truncate failed (ftruncate): %d", errno);
        return -1;
    }
    return 0;
}

// Serves as both flush and fsync: the data and the metadata go to the disk.
int plain_flush(fl_file_handle* handle) {
    const int fd = descriptor_of(handle);
    if (fd < 0) {
        log_no_handle("posix flush failed (no handle)");
        return -1;
    }
    if (fsync(fd) != 0) {
        fl_log(logger(), FL_LOG_ERROR, "posix flush failed (fsync): %d", errno);
        return -1;
    }
    return 0;
}

// File types beyond these three (devices, pipes, sockets) get no type bits, so that the engine, which
// takes the top bit for "regular file", never treats them as regular files.
uint32_t file_type_bits(mode_t mode) {
    if (S_ISREG(mode)) return FL_S_IFREG;
    if (S_ISDIR(mode)) return FL_S_IFDIR;
    if (S_ISLNK(mode)) return FL_S_IFLNK;
    return 0;
}

void fill_stat(const struct stat& source, fl_stat* st) {
    *st = fl_stat{};
    st->st_dev = static_cast<uint64_t>(source.st_dev);
    st->st_ino = static_cast<uint64_t>(source.st_ino);
    st->st_mode = file_type_bits(source.st_mode) | static_cast<uint32_t>(source.st_mode & 0777);
    st->st_nlink = static_cast<uint32_t>(source.st_nlink);
    st->st_size = static_cast<int64_t>(source.st_size);
    st->st_atime_sec = static_cast<int64_t>(source.st_atim.tv_sec);
    st->st_mtime_sec = static_cast<int64_t>(source.st_mtim.tv_sec);
    st->st_ctime_sec = static_cast<int64_t>(source.st_ctim.tv_sec);
}

int plain_fgetattr(fl_file_handle* handle, fl_stat* st) {
    const int fd = descriptor_of(handle);
    if (fd < 0) {
        log_no_handle("posix fgetattr failed (no handle)");
        return 1;
    }
    if (st == nullptr) {
        errno = EINVAL;
        fl_log(logger(), FL_LOG_ERROR, "posix fgetattr failed (no stat record)");
        return 1;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        fl_log(logger(), FL_LOG_ERROR, "posix fgetattr failed (fstat): %d", errno);
        return 1;
    }
    fill_stat(info, st);
    return 0;
}

// Follows symbolic links, as opening the path would.
int plain_getattr(fl_file_handle* /*factory*/, const char* path, fl_stat* st) {
    if (path == nullptr || st == nullptr) {
        errno = EINVAL;
        fl_log(logger(), FL_LOG_ERROR, "posix getattr failed (no path)");
        return -1;
    }
    struct stat info;
    if (stat(path, &info) != 0) {
        fl_log(logger(), level_for_errno(errno), "posix getattr (stat) failed: %d", errno);
        return -1;
    }
    fill_stat(info, st);
    return 0;
}

// "Read-only" means the file itself is marked so, the counterpart of a read-only attribute: no write
// bit is set at all, or we own the file and its owner write bit is clear (the owner's bits are the ones
// that apply to us then). The answer comes from the mode bits alone: whether this process could write
// anyway (root) or could not for other reasons (another owner, a read-only mount) does not count.
int plain_is_readonly(fl_file_handle* handle) {
    const int fd = descriptor_of(handle);
    if (fd < 0) {
        log_no_handle("posix is_readonly failed (no handle)");
        return 0;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        fl_log(logger(), FL_LOG_ERROR, "posix is_readonly failed (fstat): %d", errno);
        return 0;
    }
    const bool no_write_bit = (info.st_mode & 0222) == 0;
    const bool owner_cannot_write = info.st_uid == geteuid() && (info.st_mode & S_IWUSR) == 0;
    return no_write_bit || owner_cannot_write ? 1 : 0;
}

const fl_file_handle_ops kPlainOps = {
    plain_destroy,  plain_openat,   plain_dup,      plain_renameat, plain_unlinkat,
    plain_read,     plain_write,    plain_truncate, plain_flush,    plain_flush,
    plain_fgetattr, plain_getattr,  plain_is_readonly,
};

fl_plain_file_handle* new_handle(int fd, int owns_handle) {
    return new (std::nothrow) fl_plain_file_handle{{&kPlainOps, 1}, owns_handle != 0 ? 1 : 0, fd};
}

// Hands an open descriptor to a new owning handle; on failure the descriptor is closed.
fl_file_handle* wrap_descriptor(UniqueFd& fd, const char* operation) {
    fl_plain_file_handle* handle = new_handle(fd.get(), 1);
    if (handle == nullptr) {
        errno = ENOMEM;
        fl_log(logger(), FL_LOG_ERROR, "posix %s failed (memory allocation)", operation);
        return nullptr;
    }
    fd.release();
    return &handle->base;
}

}  // namespace

extern "C" {

// The caller keeps the descriptor when this fails.
fl_file_handle* fl_plain_file_handle_create(int fd, int owns_handle) {
    if (fd < 0) return nullptr;
    fl_plain_file_handle* handle = new_handle(fd, owns_handle);
    return handle != nullptr ? &handle->base : nullptr;
}

fl_file_handle* fl_plain_file_factory_create(void) {
    fl_plain_file_handle* handle = new_handle(-1, 0);
    return handle != nullptr ? &handle->base : nullptr;
}

}  // extern "C"
