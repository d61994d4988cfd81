/*
 * Stamps a regular file with its time, size and inode, and empties a file in place.
 */
#include "platform/PlainFileAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarvex::flvx {

std::optional<FileStamp> ReadFileStamp(const std::filesystem::path& file) {
    struct stat info {};
    // stat follows links, so the stamp describes the target; a missing file or a folder gives no
    // stamp.
    if (stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    FileStamp stamp;
    stamp.written = decltype(stamp.written){std::chrono::seconds{info.st_mtim.tv_sec} +
                                            std::chrono::nanoseconds{info.st_mtim.tv_nsec}};
    stamp.size = static_cast<std::uint64_t>(info.st_size);
    stamp.identity = static_cast<std::uint64_t>(info.st_ino);
    return stamp;
}

int TruncateWithoutFollowing(const std::filesystem::path& file) {
    // O_NOFOLLOW guards just the last path component: a link there fails with ELOOP, while linked
    // parent folders are followed.
    const int fd = open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    const int result = ftruncate(fd, 0) == 0 ? 0 : errno;
    close(fd);
    return result;
}

}  // namespace tarvex::flvx
