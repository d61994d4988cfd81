// The settings store: typed values under keys, one store per hive. On Windows it is the registry itself
// (its 64-bit view). On POSIX each hive is a UTF-8 text file in the .reg form:
//
//   [HKEY_CURRENT_USER\SOFTWARE\tarvex\Ferrolock\Vix Reader]
//   "VerboseLogging"=dword:00000001
//   "InstallDir"="C:\\Program Files\\tarvex"
//   "SiuaOkjgci"=hex:0a,1b,2c
//
// where the current user's file is $XDG_CONFIG_HOME/tarvex/registry.reg (mode 0600, folder 0700) and the
// machine's /etc/tarvex/registry.reg, or the file named by FLVX_HKLM_REGISTRY_FILE.
//
// Every call answers a status: 0 for success, kRegistryNotFound when the key or the value is missing (on
// POSIX also the file), kRegistryWrongType when the value has another type, or another status: an errno
// value on POSIX, the system's error code on Windows. No call throws. Keys and value names match without
// regard to ASCII case.
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::flvx::platform {

enum class Hive { CurrentUser, LocalMachine };

// 2 on both systems: ENOENT, and the status Windows gives for a missing key or value.
inline constexpr int kRegistryNotFound = 2;
#ifdef _WIN32
inline constexpr int kRegistryWrongType = 1630;  // ERROR_UNSUPPORTED_TYPE, the answer of a type-restricted read
#else
inline constexpr int kRegistryWrongType = EINVAL;
#endif

// Reads restricted to one type: a value of another type answers kRegistryWrongType.
int ReadDword(Hive hive, std::wstring_view key, std::wstring_view name, uint32_t& value);
int ReadString(Hive hive, std::wstring_view key, std::wstring_view name, std::wstring& value);
int ReadBinary(Hive hive, std::wstring_view key, std::wstring_view name, std::vector<uint8_t>& value);
// 0 when a string value of that name exists; its content is not looked at.
int ExistsString(Hive hive, std::wstring_view key, std::wstring_view name);

// Set a value, creating the key (on POSIX the file) as needed. On POSIX the file is replaced atomically,
// under a lock so that writers in other processes do not lose each other's values, and texts holding line
// breaks cannot be stored. Texts holding NUL characters are refused on both systems (EINVAL, or
// ERROR_INVALID_PARAMETER on Windows).
int WriteDword(Hive hive, std::wstring_view key, std::wstring_view name, uint32_t value);
int WriteString(Hive hive, std::wstring_view key, std::wstring_view name, std::wstring_view value);
int WriteBinary(Hive hive, std::wstring_view key, std::wstring_view name, std::span<const uint8_t> value);

// The file that holds the hive; empty when it cannot be determined (no HOME for the user's hive), and
// always empty on Windows, whose hives are no files of ours.
std::filesystem::path RegistryFilePath(Hive hive);

}  // namespace tarvex::flvx::platform
