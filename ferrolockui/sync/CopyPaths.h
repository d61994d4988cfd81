// Where a record's plain copy lies: <temp folder>/<hash>/<name>, and the conversions between the
// records' wide text and paths (through UTF-8, the same on every system).
#pragma once

#include <filesystem>
#include <string>

#include "common/IConfig.h"

namespace tarvex::flvx {

std::filesystem::path PathOfWide(const std::wstring& text);
std::wstring WideOf(const std::filesystem::path& path);
std::string Utf8Of(const std::filesystem::path& path);
std::filesystem::path PathFromUtf8(const std::string& text);

// Both make the temp folder when it is missing, and throw when it cannot be used.
std::filesystem::path PlainFolderPath(const ObservedFile& file);
std::filesystem::path PlainCopyPath(const ObservedFile& file);
// Where the copy is, for a report or the list; never throws (the bare name when the folder is unknown).
std::wstring PlainCopyLocation(const ObservedFile& file);

}  // namespace tarvex::flvx
