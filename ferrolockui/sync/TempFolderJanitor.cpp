#include "sync/TempFolderJanitor.h"

#include <fl/fl_frame.h>

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "engine/EngineTemporaries.h"
#include "platform/Folders.h"
#include "platform/PlainFileAccess.h"
#include "sync/CopyPaths.h"
#include "sync/ListenerLog.h"
#include "sync/UtcTime.h"

namespace tarvex::flvx {

namespace {

namespace fs = std::filesystem;

// A record's hash and name are single components of a path below the temp folder; anything else
// (a damaged row) would make the wipe remove something outside it.
bool IsSinglePathComponent(const std::wstring& text) {
    constexpr bool kDrives = fs::path::preferred_separator == L'\\';  // and "C:" names another folder
    return !text.empty() && text != L"." && text != L".." && text.find(L'/') == std::wstring::npos &&
           text.find(static_cast<wchar_t>(fs::path::preferred_separator)) == std::wstring::npos &&
           !(kDrives && text.find(L':') != std::wstring::npos) && text.find(L'\0') == std::wstring::npos;
}

// Sets a plain file's size to zero before it is removed, so that its text does not stay in the file while
// another process still holds it open. A link put in its place must not empty the file it points to.
void TruncateNoFollow(const fs::path& file) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(file, error);
    if (!error && fs::is_regular_file(status) &&
        (status.permissions() & fs::perms::owner_write) == fs::perms::none) {
        fs::permissions(file, fs::perms::owner_write, fs::perm_options::add, error);
        if (error) fl_log(ListenerLog(), FL_LOG_DEBUG, "Could not remove the readonly attribute.");
    }
    const int failure = TruncateWithoutFollowing(file);
    if (failure != 0) fl_log(ListenerLog(), FL_LOG_DEBUG, "Could not set plain file size to zero (%d).", failure);
}

// Removes the engine's temporaries in `folder` whose writer is gone (one being written stays).
void RemoveAbandonedTemporaries(const fs::path& folder) {
    const int removed = RemoveAbandonedEngineTemporaries(folder);
    if (removed > 0) {
        fl_log(ListenerLog(), FL_LOG_DEBUG, "Removed %d abandoned temporary files in %s", removed, Utf8Of(folder).c_str());
    }
}

// A copy's folder: the SHA-256 of an original's path, 64 lower-case hex digits.
bool IsCopyFolderName(const std::string& name) {
    return name.size() == 64 &&
           std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

void TempFolderJanitor::WipePlainCopy(const ObservedFile& file, const fs::path& folder) {
    if (!IsSinglePathComponent(file.hash) || !IsSinglePathComponent(file.name)) {
        fl_log(ListenerLog(), FL_LOG_ERROR, "Refusing to wipe a plain copy outside the temp folder.");
        return;
    }
    const fs::path copy = folder / PathOfWide(file.name);
    TruncateNoFollow(copy);
    std::error_code error;
    fs::remove(copy, error);
    if (!error) fs::remove(folder, error);
    if (error && error != std::errc::directory_not_empty && error != std::errc::file_exists) {
        fl_log(ListenerLog(), FL_LOG_DEBUG,
               "Could not remove plain dir (%d). Maybe it is still in use. We will remove it later.",
               error.value());
    }
}

bool TempFolderJanitor::IsPastItsDay(const std::tm& modified, std::time_t now) {
    std::tm dayLater = modified;
    ++dayLater.tm_mday;
    return UtcSeconds(dayLater) < static_cast<long long>(now);
}

std::vector<fs::path> TempFolderJanitor::ForeignEntries(const std::vector<ObservedFile>& records) {
    std::vector<fs::path> foreign;
    const std::optional<fs::path> temp = GetTempFolderLocation();
    if (!temp) return foreign;
    // What the records name below the temp folder: folder -> copies.
    std::map<std::wstring, std::set<std::wstring>> named;
    for (const ObservedFile& record : records) named[record.hash].insert(record.name);
    const auto isOwnTemporary = [](const fs::path& entry) { return IsEngineTemporaryName(Utf8Of(entry.filename())); };
    std::error_code error;
    for (fs::directory_iterator it(*temp, error), end; !error && it != end; it.increment(error)) {
        std::error_code typeError;
        const bool folder = it->symlink_status(typeError).type() == fs::file_type::directory;
        const auto copies = named.find(WideOf(it->path().filename()));
        if (!folder || (copies == named.end() && !IsCopyFolderName(Utf8Of(it->path().filename())))) {
            if (folder || !isOwnTemporary(it->path())) foreign.push_back(it->path());
            continue;
        }
        // A copy's folder, with or without a record: its copy belongs to the record; what else is in it is
        // an engine temporary or someone else's.
        std::error_code innerError;
        for (fs::directory_iterator inner(it->path(), innerError), innerEnd; !innerError && inner != innerEnd;
             inner.increment(innerError)) {
            if (copies != named.end() && copies->second.count(WideOf(inner->path().filename())) != 0) continue;
            if (!isOwnTemporary(inner->path())) foreign.push_back(inner->path());
        }
    }
    return foreign;
}

void TempFolderJanitor::RemoveLeftovers(const std::vector<ObservedFile>& records, bool anyFailing,
                                        const std::vector<fs::path>& originalFolders) {
    try {
        if (const std::optional<fs::path> temp = GetTempFolderLocation()) {
            if (!anyFailing) RemoveAbandonedTemporaries(*temp);
            std::error_code error;
            std::vector<fs::path> emptyFolders;
            for (fs::directory_iterator it(*temp, error), end; !error && it != end; it.increment(error)) {
                std::error_code typeError;
                const std::wstring name = WideOf(it->path().filename());
                const bool named = std::any_of(records.begin(), records.end(),
                                               [&](const ObservedFile& record) { return record.hash == name; });
                if (it->symlink_status(typeError).type() != fs::file_type::directory ||
                    (!named && !IsCopyFolderName(Utf8Of(it->path().filename())))) {
                    continue;
                }
                RemoveAbandonedTemporaries(it->path());
                // A copy folder that no record names and that is empty now: a decryption that was killed.
                if (!named && fs::is_empty(it->path(), typeError) && !typeError) emptyFolders.push_back(it->path());
            }
            for (const fs::path& folder : emptyFolders) fs::remove(folder, error);
        }
    } catch (const std::exception& e) {
        fl_log(ListenerLog(), FL_LOG_ERROR, "Temp file exception: %s", e.what());
    }

    std::set<fs::path> done;
    for (const fs::path& folder : originalFolders) {
        try {
            if (done.insert(folder).second) RemoveAbandonedTemporaries(folder);
        } catch (const std::exception& e) {
            fl_log(ListenerLog(), FL_LOG_ERROR, "Temp file exception: %s", e.what());
        }
    }
}

}  // namespace tarvex::flvx
