// Where a record's plain copy lies: <temp folder>/<hash>/<name>, and the conversions between the
// records' wide text (as the database keeps it) and paths (through UTF-8, the same on every system).
#pragma once

#include <filesystem>
#include <string>

#include "common/IConfig.h"
#include "sync/CopyRegistry.h"

namespace tarvex::flvx {

std::filesystem::path PathOfWide(const std::wstring& text);
std::wstring WideOf(const std::filesystem::path& path);
std::string Utf8Of(const std::filesystem::path& path);
std::filesystem::path PathFromUtf8(const std::string& text);

// The record's folder and copy below `tempFolder` (GetTempFolderPath's, looked up by the caller once for
// what it does). Throw std::invalid_argument for a record whose row names no path.
std::filesystem::path PlainFolderPath(const std::filesystem::path& tempFolder, const CopyRecord& record);
std::filesystem::path PlainCopyPath(const std::filesystem::path& tempFolder, const CopyRecord& record);
// Where the copy is, for a report or the list; never throws (the bare name when the folder is unknown).
std::wstring PlainCopyLocation(const ObservedFile& file);

}  // namespace tarvex::flvx
