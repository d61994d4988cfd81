// The settings store that stands in for the Windows registry: typed values under keys, one store per
// hive. In this POSIX binding each hive is a UTF-8 text file in the .reg form:
//
//   [HKEY_CURRENT_USER\SOFTWARE\tarvex\Ferrolock\Vix Reader]
//   "VerboseLogging"=dword:00000001
//   "InstallDir"="C:\\Program Files\\tarvex"
//   "SiuaOkjgci"=hex:0a,1b,2c
//
// The current user's file is $XDG_CONFIG_HOME/tarvex/registry.reg (mode 0600, folder 0700); the
// machine's is /etc/tarvex/registry.reg, or the file named by FLVX_HKLM_REGISTRY_FILE.
//
// Every call answers a status: 0 for success, kRegistryNotFound when the file, the key or the value is
// missing, or another errno value (kRegistryWrongType when the value has another type). No call throws.
// Keys and value names match without regard to ASCII case, as they do in the Windows registry.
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

inline constexpr int kRegistryNotFound = ENOENT;  // 2, the status Windows gives for a missing key or value
inline constexpr int kRegistryWrongType = EINVAL;

// Reads restricted to one type: a value of another type answers kRegistryWrongType.
int ReadDword(Hive hive, std::wstring_view key, std::wstring_view name, uint32_t& value);
int ReadString(Hive hive, std::wstring_view key, std::wstring_view name, std::wstring& value);
int ReadBinary(Hive hive, std::wstring_view key, std::wstring_view name, std::vector<uint8_t>& value);
// 0 when a string value of that name exists; its content is not looked at.
int ExistsString(Hive hive, std::wstring_view key, std::wstring_view name);

// Set a value, creating the key and the file as needed; the file is replaced atomically, under a lock
// so that writers in other processes do not lose each other's values. Texts holding line breaks or NUL
// characters cannot be stored and answer EINVAL.
int WriteDword(Hive hive, std::wstring_view key, std::wstring_view name, uint32_t value);
int WriteString(Hive hive, std::wstring_view key, std::wstring_view name, std::wstring_view value);
int WriteBinary(Hive hive, std::wstring_view key, std::wstring_view name, std::span<const uint8_t> value);

// The file that holds the hive; empty when it cannot be determined (no HOME for the user's hive).
std::filesystem::path RegistryFilePath(Hive hive);

}  // namespace tarvex::flvx::platform
