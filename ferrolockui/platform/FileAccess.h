// Whether this user may write where the program is about to write, asked of the system without
// creating anything.
#pragma once

#include <filesystem>

namespace tarvex::flvx::platform {

// True when the file exists and this user may write to it (it is not write-protected for them).
bool MayWriteFile(const std::filesystem::path& file);

// True when this user may create files in the existing folder.
bool MayCreateFilesIn(const std::filesystem::path& folder);

}  // namespace tarvex::flvx::platform
