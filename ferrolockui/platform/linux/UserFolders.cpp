#include "platform/UserFolders.h"

#include <cstdlib>

namespace tarvex::flvx::platform {
namespace {

// An environment variable holding an absolute path, or nothing. The XDG base-directory rules say a
// relative or empty value is invalid and must be ignored.
std::optional<std::filesystem::path> AbsolutePathFromEnvironment(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> XdgFolder(const char* variable, const char* below_home) {
    if (auto folder = AbsolutePathFromEnvironment(variable)) return folder;
    // A missing or relative HOME leaves no place we could vouch for; the caller reports the failure.
    auto home = AbsolutePathFromEnvironment("HOME");
    if (!home) return std::nullopt;
    return *home / below_home;
}

}  // namespace

std::optional<std::filesystem::path> LocalAppDataFolder() { return XdgFolder("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> UserConfigFolder() { return XdgFolder("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> ProductFolder() {
    auto folder = LocalAppDataFolder();
    if (!folder) return std::nullopt;
    return *folder / "tarvex" / "Ferrolock" / "Vix Reader";
}

}  // namespace tarvex::flvx::platform
