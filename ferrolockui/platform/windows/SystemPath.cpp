#include "platform/SystemPath.h"

#include <system_error>

namespace tarvex::flvx::platform {

namespace fs = std::filesystem;

// Windows resolves "." and ".." in a path by its names before it looks at a single link.
fs::path ResolveAsTheSystemDoes(const fs::path& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    if (error) return path;
    return absolute.lexically_normal();
}

}  // namespace tarvex::flvx::platform
