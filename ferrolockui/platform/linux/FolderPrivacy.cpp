/*
 * Narrows a folder to its owner, reporting failure by exception, and checks by errno value whether
 * a path is a real folder owned by the effective user.
 */
#include "platform/FolderPrivacy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tarvex::flvx::platform {
namespace {

constexpr mode_t kPrivateFolderMode = 0700;

}  // namespace

void MakeFolderPrivate(const std::filesystem::path& folder) {
    if (::chmod(folder.c_str(), kPrivateFolderMode) != 0) {
        throw std::filesystem::filesystem_error("create_directories", folder,
                                                std::error_code(errno, std::generic_category()));
    }
}

int CheckOwnRealFolder(const std::filesystem::path& folder) {
    struct stat info {};
    // lstat describes a link itself, so a link to a folder gives ELOOP here; stat would follow it
    // and report the target.
    if (::lstat(folder.c_str(), &info) != 0) return errno;
    if (S_ISLNK(info.st_mode)) return ELOOP;
    if (!S_ISDIR(info.st_mode)) return ENOTDIR;
    if (info.st_uid != ::geteuid()) return EPERM;
    return 0;
}

}  // namespace tarvex::flvx::platform
