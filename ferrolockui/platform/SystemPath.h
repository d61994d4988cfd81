// A path made absolute the way the system itself reads it, so that the program opens and writes back
// the very file the user named.
#pragma once

#include <filesystem>

namespace tarvex::flvx::platform {

// Absolute against the working folder, with "." and ".." taken as the system takes them: on Linux ".."
// follows a symbolic link first (the parent of the link's target), so the folder part is resolved
// through the links it passes; on Windows ".." is removed by the name alone. The last component itself
// stays as named (it may be a link). A path that cannot be resolved is made absolute by its names alone.
std::filesystem::path ResolveAsTheSystemDoes(const std::filesystem::path& path);

}  // namespace tarvex::flvx::platform
