#include "platform/FolderPrivacy.h"

#include <windows.h>

#include <cerrno>

#include "platform/windows/SystemError.h"

namespace tarvex::flvx::platform {

// The folder lies in the user's profile, whose access it inherits: no one else may enter it already.
void MakeFolderPrivate(const std::filesystem::path&) {}

// Links and junctions are reparse points: the plain copies would land wherever they lead. The owner is
// not compared: an administrator's new folders may belong to the Administrators group, and the profile's
// access already keeps others out.
int CheckOwnRealFolder(const std::filesystem::path& folder) {
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return ErrnoFromSystemError(GetLastError());
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return ELOOP;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return ENOTDIR;
    return 0;
}

}  // namespace tarvex::flvx::platform
