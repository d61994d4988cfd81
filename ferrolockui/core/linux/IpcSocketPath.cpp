#include "core/linux/IpcSocketPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/filename.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/UniqueFd.h"

namespace tarvex::flvx {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void Refuse(const fs::path& folder, const std::string& reason) {
    throw std::runtime_error("The socket folder '" + folder.string() + "' " + reason);
}

// Checks, through one open descriptor so that the folder cannot be swapped between the checks, that the
// folder is a directory of this user that group and others cannot enter. A folder we have just created
// gets exactly 0700 first: mkdir's mode passes through the umask, which may have taken owner bits away.
void RequirePrivateFolder(const fs::path& folder, bool followLink, bool justCreated) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
    const platform::UniqueFd fd(open(folder.c_str(), flags));
    if (fd.get() < 0) {
        Refuse(folder, std::string("cannot be opened as a folder: ") + std::strerror(errno));
    }
    struct stat status = {};
    if (fstat(fd.get(), &status) != 0) Refuse(folder, std::string("cannot be read: ") + std::strerror(errno));
    if (status.st_uid != geteuid()) {
        Refuse(folder, "belongs to user " + std::to_string(status.st_uid) + ", not to this user");
    }
    if (justCreated && fchmod(fd.get(), S_IRWXU) == 0) status.st_mode = (status.st_mode & ~07777) | S_IRWXU;
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        Refuse(folder, std::string("can be accessed by other users (mode ") + mode + ")");
    }
}

// $XDG_RUNTIME_DIR if it holds an absolute path (a relative one is to be ignored), else nothing.
fs::path RuntimeFolder() {
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    if (value == nullptr || value[0] != '/') return {};
    return fs::path(value);
}

// "flvx-<uid>" in the temporary folder, created when missing.
fs::path TemporaryFolder(bool& created) {
    const fs::path temp(static_cast<const char*>(wxFileName::GetTempDir().fn_str()));
    const fs::path folder = temp / ("flvx-" + std::to_string(geteuid()));
    created = mkdir(folder.c_str(), S_IRWXU) == 0;
    if (!created && errno != EEXIST)
        Refuse(folder, std::string("cannot be created: ") + std::strerror(errno));
    return folder;
}

}  // namespace

fs::path IpcSocketPath() {
    fs::path folder = RuntimeFolder();
    if (!folder.empty()) {
        // The session's own runtime folder; a link to it is the user's choice.
        RequirePrivateFolder(folder, /*followLink=*/true, /*justCreated=*/false);
    } else {
        bool created = false;
        folder = TemporaryFolder(created);
        // Anyone may create names in the temporary folder: never follow a link planted there.
        RequirePrivateFolder(folder, /*followLink=*/false, created);
    }
    fs::path socket = folder / kOpenFileServiceName;
    if (socket.native().size() > kMaxSocketPathBytes) {
        throw std::runtime_error("The socket path '" + socket.string() + "' is " +
                                 std::to_string(socket.native().size()) + " bytes long; at most " +
                                 std::to_string(kMaxSocketPathBytes) + " fit into a Unix socket address");
    }
    return socket;
}

}  // namespace tarvex::flvx
