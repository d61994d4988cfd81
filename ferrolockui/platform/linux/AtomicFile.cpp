#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/UniqueFd.h"

namespace tarvex::flvx::platform {
namespace {

int WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
    return 0;
}

}  // namespace

int WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes, std::filesystem::perms mode,
                        AtomicPlacement placement) {
    std::string temp_name = path.string() + ".XXXXXX";
    UniqueFd fd(::mkostemp(temp_name.data(), O_CLOEXEC));  // mode 0600
    if (fd.get() < 0) return errno;
    int error = WriteAll(fd.get(), bytes);
    if (error == 0 && ::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) error = errno;
    if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
    if (fd.Close() != 0 && error == 0) error = errno;
    if (error == 0) {
        const int placed = placement == AtomicPlacement::Replace ? ::rename(temp_name.c_str(), path.c_str())
                                                                 : ::link(temp_name.c_str(), path.c_str());
        if (placed != 0) error = errno;
    }
    // After a rename the name is gone already; after a link or a failure the temporary name goes now.
    if (placement == AtomicPlacement::CreateNew || error != 0) ::unlink(temp_name.c_str());
    if (error != 0) return error;
    // Make the new name itself durable; the file is already in place, so a failure here changes nothing.
    const UniqueFd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) ::fsync(folder.get());
    return 0;
}

}  // namespace tarvex::flvx::platform
