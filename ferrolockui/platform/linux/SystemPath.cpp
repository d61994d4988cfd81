#include "platform/SystemPath.h"

#include <system_error>

namespace tarvex::flvx::platform {

namespace fs = std::filesystem;

fs::path ResolveAsTheSystemDoes(const fs::path& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    if (error) return path;
    const fs::path name = absolute.filename();
    // The folder part as the kernel walks it: each link replaced by its target before a ".." is applied.
    const bool nameIsAFolderStep = name.empty() || name == "." || name == "..";
    const fs::path folder = fs::weakly_canonical(nameIsAFolderStep ? absolute : absolute.parent_path(), error);
    if (error) return absolute.lexically_normal();
    // A path that ends in a folder step keeps a trailing separator, as the lexical form does.
    return nameIsAFolderStep ? folder / fs::path() : folder / name;
}

}  // namespace tarvex::flvx::platform
