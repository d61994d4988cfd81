/*
 * Converts between wide text, UTF-8 and paths and joins a copy's place below the temp folder, from
 * a record's ready paths for file work or from the row's text for display.
 */
#include "sync/CopyPaths.h"

#include <optional>
#include <stdexcept>

#include "common/TextConversion.h"
#include "platform/Folders.h"

namespace tarvex::flvx {

namespace fs = std::filesystem;

fs::path PathFromUtf8(const std::string& text) {
    // The char8_t string makes the path read the bytes as UTF-8; a plain char string would be read
    // in the platform's narrow encoding.
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string Utf8Of(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::wstring WideOf(const fs::path& path) { return FromUtf8(Utf8Of(path)); }

fs::path PathOfWide(const std::wstring& text) { return PathFromUtf8(ToUtf8(text)); }

fs::path PlainFolderPath(const fs::path& tempFolder, const CopyRecord& record) {
    // An empty hash would make the join below yield the temp folder itself.
    if (record.hash.empty() || record.name.empty()) throw std::invalid_argument("The observed file's row names no path");
    return tempFolder / record.hash;
}

fs::path PlainCopyPath(const fs::path& tempFolder, const CopyRecord& record) {
    return PlainFolderPath(tempFolder, record) / record.name;
}

std::wstring PlainCopyLocation(const ObservedFile& file) {
    try {
        return WideOf(GetTempFolderLocation().value_or(fs::path()) / PathOfWide(file.hash) / PathOfWide(file.name));
    } catch (...) {
        return file.name;
    }
}

}  // namespace tarvex::flvx
