#include "platform/PrivateFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/OpenFile.h"

namespace tarvex::flvx::platform {

namespace {

constexpr mode_t kPrivateMode = S_IRUSR | S_IWUSR;

// open(2) answers a folder in the file's place with EISDIR; callers hear of anything that is not a
// regular file as EINVAL.
int OpenFailure() { return errno == EISDIR ? EINVAL : errno; }

}  // namespace

int PreparePrivateFile(const std::filesystem::path& path, std::uintmax_t& size) {
    // Made 0600 before anyone writes to it; without waiting, should a FIFO have been put there.
    const int fd = OpenWithoutWaiting(path.c_str(), O_RDONLY | O_CREAT, kPrivateMode);
    if (fd < 0) return OpenFailure();
    struct stat info {};
    int error = ::fstat(fd, &info) == 0 ? 0 : errno;
    if (error == 0 && !S_ISREG(info.st_mode)) error = EINVAL;
    if (error == 0 && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        ::fchmod(fd, info.st_mode & S_IRWXU);  // best effort: what it holds is encrypted either way
    }
    size = error == 0 ? static_cast<std::uintmax_t>(info.st_size) : 0;
    ::close(fd);
    return error;
}

ExclusiveFileLock::~ExclusiveFileLock() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));  // releases the lock
}

int ExclusiveFileLock::Acquire(const std::filesystem::path& path) {
    return Lock(path, /*wait=*/true);
}

int ExclusiveFileLock::TryAcquire(const std::filesystem::path& path) {
    const int error = Lock(path, /*wait=*/false);
    if (error != 0 && handle_ >= 0) {
        ::close(static_cast<int>(handle_));
        handle_ = -1;
    }
    return error;
}

// flock, not a lock of a byte range: it belongs to the open file, which the system closes when the process
// ends however it ends, and O_CLOEXEC keeps it from programs the holder starts.
int ExclusiveFileLock::Lock(const std::filesystem::path& path, bool wait) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = -1;
    const int fd = OpenWithoutWaiting(path.c_str(), O_RDONLY | O_CREAT, kPrivateMode);
    if (fd < 0) return OpenFailure();
    handle_ = fd;
    struct stat info {};
    if (::fstat(fd, &info) != 0) return errno;
    if (!S_ISREG(info.st_mode)) return EINVAL;
    while (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

}  // namespace tarvex::flvx::platform
