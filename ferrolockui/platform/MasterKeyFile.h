// The master key kept as a private file of the user (mode 0600 in the 0700 product folder): the place
// of the key when no desktop keyring answers, and where keys of earlier versions are found.
#pragma once

#include <filesystem>

#include "platform/MasterKey.h"

namespace tarvex::flvx::platform {

// Reads the key, refusing a file that is no regular file, that someone else owns or could have read, or
// that has the wrong size. 0 or an errno value (ENOENT when there is none).
int ReadMasterKeyFile(const std::filesystem::path& path, MasterKey& key);

// Makes a new random key file. When another process made one first, its key is read and used instead.
int CreateMasterKeyFile(const std::filesystem::path& path, MasterKey& key);

// Overwrites the key file with zeros on disk, then removes it. A file that is missing counts as done;
// one that is not a private regular file of this user is left alone (EPERM).
int WipeMasterKeyFile(const std::filesystem::path& path);

// Creates the product folder when missing and makes it private (0700).
int PrepareProductFolder(const std::filesystem::path& folder);

}  // namespace tarvex::flvx::platform
