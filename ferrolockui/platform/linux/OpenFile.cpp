/*
 * Opens a path without hanging on a FIFO that has no peer, then clears O_NONBLOCK so later reads
 * and writes block as usual.
 */
#include "platform/OpenFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tarvex::flvx::platform {

int OpenWithoutWaiting(const std::filesystem::path& path, int flags, int mode) {
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return -1;
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        // close may overwrite errno, which callers read after -1.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace tarvex::flvx::platform
