#include "platform/FileAccess.h"

#include <unistd.h>

namespace tarvex::flvx::platform {

bool MayWriteFile(const std::filesystem::path& file) { return ::access(file.c_str(), W_OK) == 0; }

// Creating a name in a folder needs both writing and entering it.
bool MayCreateFilesIn(const std::filesystem::path& folder) { return ::access(folder.c_str(), W_OK | X_OK) == 0; }

}  // namespace tarvex::flvx::platform
