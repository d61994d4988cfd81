// Keeping the product folder to the user alone: plain copies of decrypted files live below it.
#pragma once

#include <filesystem>

namespace tarvex::flvx::platform {

// Takes every access of others away from the folder (mode 0700 on POSIX, which also tightens a folder an
// older run or another program left open). On Windows there is nothing to do: the folder inherits the
// access of the user's profile. Throws std::filesystem::filesystem_error ("create_directories", the
// folder) when it fails.
void MakeFolderPrivate(const std::filesystem::path& folder);

// 0 when `folder` is a real folder (not a symbolic link or other reparse point) of this user's own
// (checked by owner on POSIX), else ELOOP for a link, ENOTDIR for anything but a folder, EPERM for a folder
// another account owns, or the errno value of looking at it. Does not follow a link.
int CheckOwnRealFolder(const std::filesystem::path& folder);

}  // namespace tarvex::flvx::platform
