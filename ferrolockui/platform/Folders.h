// The places where the program keeps what it knows about a user: the product folder
// <local application data>/tarvex/Ferrolock/Vix Reader with its Config, Temp and Logs sub-folders,
// and the registry values it reads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex::flvx {

// The current user's registry key of the program (VerboseLogging, the user secret).
inline constexpr std::wstring_view kProductRegistryKey = L"SOFTWARE\\tarvex\\Ferrolock\\Vix Reader";

// <product folder>/Config/config.dat, after creating <product folder>/Config and its parents.
// Throws std::system_error (code 2, "Error getting LocalAppData directory") when the local application
// data folder is unknown, and std::filesystem::filesystem_error ("create_directories", the folder) when a
// folder cannot be created or made private.
std::filesystem::path GetConfigFilePath();

// <product folder>/Temp, after creating it and its parents; the plain copies of decrypted files live
// there, so it is private to the user (0700) like the product folder. Throws like GetConfigFilePath, and
// std::filesystem::filesystem_error ("not a private folder", the folder) when Temp is a symbolic link
// (ELOOP), not a folder (ENOTDIR) or owned by another account (EPERM); such a folder is left as it is.
std::filesystem::path GetTempFolderPath();

// Where GetTempFolderPath's folder is, for messages; creates and checks nothing. Empty when the local
// application data folder is unknown.
std::optional<std::filesystem::path> GetTempFolderLocation();

// <product folder>/Logs/flvx.log, for the logging set-up; creates nothing. Empty when the local
// application data folder is unknown.
std::optional<std::filesystem::path> GetLogFilePath();

// True when the full client of the product family is installed: the machine's key
// SOFTWARE\tarvex\Ferrolock\SETUP has a string value "InstallDir". Never throws.
bool IsClientInstalled();

// Reads the switch "VerboseLogging" (a dword; the user's value wins over the machine's). Absent
// everywhere counts as off. False when the machine's value cannot be read for a reason other than its
// absence (for instance a value of another type).
bool ReadVerboseLogging(bool& verbose);

}  // namespace tarvex::flvx
