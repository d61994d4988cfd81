// Where the current user's per-user folders are. On POSIX they follow the XDG base-directory rules: the
// data folder is $XDG_DATA_HOME (else $HOME/.local/share) and the configuration folder $XDG_CONFIG_HOME
// (else $HOME/.config). On Windows the shell names them: the local and the roaming application-data
// folders. Nothing here creates a folder.
#pragma once

#include <filesystem>
#include <optional>

namespace tarvex::flvx::platform {

// The user's local (non-roaming) application-data folder; empty when it cannot be determined
// (on POSIX no usable XDG_DATA_HOME and no absolute HOME; on Windows the shell does not know it).
std::optional<std::filesystem::path> LocalAppDataFolder();

// The folder for the user's settings files; empty when it cannot be determined.
std::optional<std::filesystem::path> UserConfigFolder();

// The product's own folder below the local application-data folder: tarvex/Ferrolock/Vix Reader.
std::optional<std::filesystem::path> ProductFolder();

}  // namespace tarvex::flvx::platform
