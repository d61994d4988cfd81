#include "platform/TempDirListener.h"

#include <fl/fl_file_manager.h>
#include <fl/fl_frame.h>

#include <ctime>
#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/TextConversion.h"
#include "platform/Folders.h"

namespace tarvex::flvx {

static fl_module_logger g_log = FL_MODULE_LOGGER_INIT;

namespace {

namespace fs = std::filesystem;

fl_logger* Log() {
    return fl_module_logger_get(&g_log, "TempDirListener");
}

// A save that lands while the copy is being encrypted may have been read in part; the copy is then
// encrypted again, this many times at most. After that the notice of the latest change finishes the job.
constexpr int kWriteBackAttempts = 3;

// Broken-down UTC times, worked out with the calendar of std::chrono (the systems' own calls differ).
std::tm ToUtc(long long seconds) {
    using namespace std::chrono;
    const sys_seconds time{std::chrono::seconds{seconds}};
    const sys_days day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};
    std::tm utc{};
    utc.tm_year = static_cast<int>(date.year()) - 1900;
    utc.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    utc.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    utc.tm_hour = static_cast<int>(clock.hours().count());
    utc.tm_min = static_cast<int>(clock.minutes().count());
    utc.tm_sec = static_cast<int>(clock.seconds().count());
    utc.tm_wday = static_cast<int>(weekday{day}.c_encoding());
    utc.tm_yday = static_cast<int>((day - sys_days{date.year() / January / 1}).count());
    return utc;
}

// The UTC instant of a broken-down time, in seconds; fields out of their range are carried over (the
// 32nd of a month is the 1st of the next), as timegm does.
long long UtcSeconds(const std::tm& utc) {
    using namespace std::chrono;
    const year_month firstMonth = year{utc.tm_year + 1900} / January;
    const year_month month = firstMonth + months{utc.tm_mon};
    const sys_days first{month / 1};
    const auto instant = first + days{utc.tm_mday - 1} + hours{utc.tm_hour} + minutes{utc.tm_min} +
                         std::chrono::seconds{utc.tm_sec};
    return instant.time_since_epoch().count();
}

fs::path PathFromUtf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string Utf8Of(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The separators of paths on this system: "/" everywhere, "\\" too on Windows.
bool IsSeparator(char c) {
    return c == '/' || c == static_cast<char>(fs::path::preferred_separator);
}

long long WholeSeconds(std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> time) {
    return std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
}

// A record's hash and name are single components of a path below the temp folder; anything else
// (a damaged row) would make the wipe remove something outside it.
bool IsSinglePathComponent(const std::wstring& text) {
    constexpr bool kDrives = fs::path::preferred_separator == L'\\';  // and "C:" names another folder
    return !text.empty() && text != L"." && text != L".." && text.find(L'/') == std::wstring::npos &&
           text.find(static_cast<wchar_t>(fs::path::preferred_separator)) == std::wstring::npos &&
           !(kDrives && text.find(L':') != std::wstring::npos) && text.find(L'\0') == std::wstring::npos;
}

// The engine writes every output into a temporary file in the target's folder and renames it over the
// target once it is complete; a write that was killed leaves the temporary behind.
bool IsEngineTemporaryName(const std::string& name) { return fl_is_temporary_name(name.c_str()) == 1; }

// A temporary of the engine untouched this long belongs to a write that will never finish.
constexpr auto kStaleTemporaryAge = std::chrono::hours(1);

// Sets a plain file's size to zero before it is removed, so that its text does not stay in the file while
// another process still holds it open. A link put in its place must not empty the file it points to.
void TruncateNoFollow(const fs::path& file) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(file, error);
    if (!error && fs::is_regular_file(status) &&
        (status.permissions() & fs::perms::owner_write) == fs::perms::none) {
        fs::permissions(file, fs::perms::owner_write, fs::perm_options::add, error);
        if (error) fl_log(Log(), FL_LOG_DEBUG, "Could not remove the readonly attribute.");
    }
    const int failure = TruncateWithoutFollowing(file);
    if (failure != 0) fl_log(Log(), FL_LOG_DEBUG, "Could not set plain file size to zero (%d).", failure);
}

// Wipes an entry of the temp folder that no record names: a file is emptied and removed, a folder with
// everything in it, a link (or anything else) is removed itself and never followed.
void WipeLeftover(const fs::path& entry) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(entry, error);
    if (error) return;
    if (fs::is_directory(status)) {
        std::vector<fs::path> children;
        for (fs::directory_iterator it(entry, error), end; !error && it != end; it.increment(error)) {
            children.push_back(it->path());
        }
        for (const fs::path& child : children) WipeLeftover(child);
    } else if (fs::is_regular_file(status)) {
        TruncateNoFollow(entry);
    }
    fs::remove(entry, error);
    if (error) {
        fl_log(Log(), FL_LOG_DEBUG, "Could not remove a leftover of the temp folder (%d): %s", error.value(),
               Utf8Of(entry).c_str());
    } else {
        fl_log(Log(), FL_LOG_DEBUG, "Removed a leftover of the temp folder: %s", Utf8Of(entry).c_str());
    }
}

// Removes the engine's temporaries in `folder` (not below it) that have not changed for an hour.
void RemoveStaleEngineTemporaries(const fs::path& folder) {
    std::error_code error;
    std::vector<fs::path> stale;
    const auto now = std::chrono::system_clock::now();
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (!IsEngineTemporaryName(Utf8Of(it->path().filename()))) continue;
        std::error_code typeError;
        if (!it->is_regular_file(typeError) || it->is_symlink(typeError)) continue;
        const std::optional<FileStamp> stamp = ReadFileStamp(it->path());
        if (stamp && now - stamp->written > kStaleTemporaryAge) stale.push_back(it->path());
    }
    for (const fs::path& file : stale) {
        fs::remove(file, error);
        if (error) {
            fl_log(Log(), FL_LOG_DEBUG, "Could not remove a stale temporary file (%d): %s", error.value(),
                   Utf8Of(file).c_str());
        } else {
            fl_log(Log(), FL_LOG_DEBUG, "Removed a stale temporary file: %s", Utf8Of(file).c_str());
        }
    }
}

// Where a record's copy is, for a report; never throws.
std::wstring PlainCopyLocation(const ObservedFile& file) {
    try {
        return FromUtf8(Utf8Of(GetTempFolderLocation().value_or(fs::path()) / PathFromUtf8(ToUtf8(file.hash)) /
                               PathFromUtf8(ToUtf8(file.name))));
    } catch (...) {
        return file.name;
    }
}

}  // namespace

TempDirListener::TempDirListener(IConfig* config, IFileEncrypter* engine)
    : watcher_(std::make_unique<FileWatcher>()), config_(config), engine_(engine) {
    std::vector<ObservedFile> files;
    if (!config_->GetObservedFiles(files)) return;
    for (ObservedFile& file : files) observedFiles_.push_back({std::move(file), std::nullopt, false, {}, std::nullopt});
}

TempDirListener::~TempDirListener() {
    watcher_.reset();
}

void TempDirListener::SetReporter(WriteBackReporter reporter) {
    const std::lock_guard lock(mutex_);
    reporter_ = std::move(reporter);
}

void TempDirListener::SetChangeListener(std::function<void()> listener) {
    const std::lock_guard lock(mutex_);
    changeListener_ = std::move(listener);
}

std::vector<TempDirListener::CopyState> TempDirListener::Copies() {
    const std::lock_guard lock(mutex_);
    std::vector<CopyState> copies;
    copies.reserve(observedFiles_.size());
    for (const Record& record : observedFiles_) {
        CopyState copy;
        copy.name = record.file.name;
        copy.hash = record.file.hash;
        copy.original = record.file.path;
        try {
            copy.plainCopy = PlainCopyLocation(record.file);
        } catch (const std::exception& e) {
            fl_log(Log(), FL_LOG_ERROR, "Temp file exception: %s", e.what());
        }
        copy.lastWriteBack = record.lastWriteBack;
        if (record.failing) {
            copy.state = CopyState::State::Failed;
            copy.reason = record.failure;
        } else if (HoldsUnwrittenChanges(record)) {
            copy.state = CopyState::State::Waiting;
        } else {
            copy.state = record.lastWriteBack ? CopyState::State::WrittenBack : CopyState::State::Unchanged;
        }
        copies.push_back(std::move(copy));
    }
    return copies;
}

bool TempDirListener::WriteBackNow(const std::wstring& name, const std::wstring& hash) {
    bool found = false;
    {
        const std::lock_guard lock(mutex_);
        if (Record* record = Find(hash, name)) {
            found = true;
            WriteBackAndTrack(*record);
        }
    }
    DeliverReports();
    return found;
}

TempDirListener::StopResult TempDirListener::StopWatchingCopy(const std::wstring& name, const std::wstring& hash,
                                                              bool evenWithChanges) {
    StopResult result = StopResult::NotFound;
    {
        const std::lock_guard lock(mutex_);
        Record* record = Find(hash, name);
        if (record != nullptr && !evenWithChanges && HoldsUnwrittenChanges(*record)) {
            result = StopResult::HoldsChanges;
        } else if (record != nullptr) {
            try {
                const ObservedFile file = record->file;
                const fs::path folder = PlainFolderPath(file);
                // As in a pass: the record goes before the wipe, so that the truncation's notice finds none.
                std::erase_if(observedFiles_, [&](const Record& kept) {
                    return kept.file.name == name && kept.file.hash == hash;
                });
                config_->DeleteObservedFile(file.name, file.hash);
                WipePlainCopy(file, folder);
                result = StopResult::Wiped;
            } catch (const std::exception& e) {
                fl_log(Log(), FL_LOG_ERROR, "Temp file exception: %s", e.what());
            }
        }
    }
    DeliverReports();
    return result;
}

void TempDirListener::StartWatching() {
    // The watch is added before the pass, so that a save made during the pass is not missed; its notice
    // waits in the kernel until the thread starts.
    try {
        if (watchId_ < 0) watchId_ = watcher_->addWatch(Utf8Of(GetTempFolderPath()), this, true);
    } catch (const std::exception& e) {
        fl_log(Log(), FL_LOG_ERROR, "Could not watch the temp folder: %s", e.what());
    }
    {
        const std::lock_guard lock(mutex_);
        // Taken before the pass, which may drop records: their originals' folders may hold temporaries too.
        std::vector<fs::path> originalFolders;
        for (const Record& record : observedFiles_) {
            try {
                const fs::path original = PathFromUtf8(ToUtf8(record.file.path));
                if (original.is_absolute()) originalFolders.push_back(original.parent_path());
            } catch (const std::exception& e) {
                fl_log(Log(), FL_LOG_ERROR, "Temp file exception: %s", e.what());
            }
        }
        CleanUpPass();
        RemoveLeftovers(originalFolders);
    }
    DeliverReports();
    try {
        watcher_->watch();
    } catch (const std::exception& e) {
        fl_log(Log(), FL_LOG_ERROR, "Could not watch the temp folder: %s", e.what());
    }
}

void TempDirListener::CleanUp() {
    {
        const std::lock_guard lock(mutex_);
        CleanUpPass();
    }
    DeliverReports();
}

void TempDirListener::StopWatching() {
    // Not under mutex_: removeWatch waits for a notice in progress, which takes it.
    if (watchId_ != -1) {
        watcher_->removeWatch(watchId_);
        watchId_ = -1;
    }
    CleanUp();
}

void TempDirListener::RememberObservedFile(const std::wstring& name, const std::wstring& hash,
                                           const std::wstring& path, const std::wstring& plainPath,
                                           const std::wstring& keyGuid, int derived) {
    const std::optional<CopyStamp> stamp = ReadStamp(PathFromUtf8(ToUtf8(plainPath)));
    if (!stamp) {
        fl_log(Log(), FL_LOG_ERROR, "Failed to get info for observed file.");
        return;
    }
    std::unique_lock lock(mutex_);
    // A record of the same copy that was kept (its changes could not be written back) is replaced: the
    // copy has been decrypted anew, and two records would have two different times for one file.
    if (std::erase_if(observedFiles_, [&](const Record& kept) {
            return kept.file.name == name && kept.file.hash == hash;
        }) > 0) {
        config_->DeleteObservedFile(name, hash);
    }
    const Record& record = observedFiles_.emplace_back(
        Record{{name, hash, path, keyGuid, derived, ToUtc(WholeSeconds(stamp->written))}, stamp, false, {}, std::nullopt});
    if (!config_->AddObservedFile(name, hash, path, keyGuid, derived, record.file.modified)) {
        fl_log(Log(), FL_LOG_ERROR, "Failed to remember observed file in the config database.");
    }
    NotifyChange(lock);
}

bool TempDirListener::ForgetObservedFile(const std::wstring& name, const std::wstring& hash) {
    std::unique_lock lock(mutex_);
    const auto matches = [&](const Record& record) {
        return record.file.name == name && record.file.hash == hash;
    };
    for (const Record& record : observedFiles_) {
        if (matches(record) && HoldsUnwrittenChanges(record)) {
            fl_log(Log(), FL_LOG_ERROR,
                   "Keeping observed file: it holds changes that are not written back yet.");
            return false;
        }
    }
    if (std::erase_if(observedFiles_, matches) > 0) config_->DeleteObservedFile(name, hash);
    NotifyChange(lock);
    return true;
}

bool TempDirListener::HoldsUnwrittenChanges(const std::wstring& name, const std::wstring& hash) {
    const std::lock_guard lock(mutex_);
    const Record* record = Find(hash, name);
    return record != nullptr && HoldsUnwrittenChanges(*record);
}

bool TempDirListener::HoldsUnwrittenChanges(const Record& record) {
    std::optional<CopyStamp> current;
    try {
        current = ReadStamp(PlainCopyPath(record.file));
    } catch (const std::exception& e) {
        fl_log(Log(), FL_LOG_ERROR, "Temp file exception: %s", e.what());
        return true;  // the copy cannot be looked at, so it is kept
    }
    if (!current) return false;  // no copy: nothing to lose
    return record.failing || ChangeSince(record, *current) != CopyChange::None;
}

void TempDirListener::handleFileAction(WatchID, const std::string& dir, const std::string& filename,
                                       Actions::Action action, std::string) {
    fl_log(Log(), FL_LOG_DEBUG, "Temp file action detected: file: %s, action: %d.", filename.c_str(),
           static_cast<int>(action));
    // Most editors save by writing a temporary file and renaming it over the document (Moved), or by
    // deleting it and writing it anew (Add): those are saves too when they name an observed copy.
    const bool modified = action == Actions::Modified;
    if (!modified && action != Actions::Add && action != Actions::Moved) return;
    try {
        std::string folder = dir;
        while (!folder.empty() && IsSeparator(folder.back())) folder.pop_back();
        const auto lastSeparator = std::find_if(folder.rbegin(), folder.rend(), IsSeparator);
        const std::wstring hash = FromUtf8(std::string(lastSeparator.base(), folder.end()));
        const std::wstring name = FromUtf8(filename);

        const std::lock_guard lock(mutex_);
        Record* record = Find(hash, name);
        if (record == nullptr && !modified) return;  // an editor's temporary file, or any other
        // The copy is not wiped here: the user may still be editing it.
        if (record != nullptr) WriteBackAndTrack(*record);
    } catch (const std::system_error& e) {
        fl_log(Log(), FL_LOG_ERROR, "Temp file system error: %d - %s", e.code().value(), e.what());
    } catch (const std::exception& e) {
        fl_log(Log(), FL_LOG_ERROR, "Temp file exception: %s", e.what());
    }
    DeliverReports();
    fl_log(Log(), FL_LOG_DEBUG, "Temp file action finished");
}

std::optional<TempDirListener::CopyStamp> TempDirListener::ReadStamp(const fs::path& file) {
    return ReadFileStamp(file);
}

TempDirListener::CopyChange TempDirListener::ChangeSince(const Record& record, const CopyStamp& current) {
    if (!record.stamp) {
        // Loaded from the database, which keeps whole seconds. A copy dated later within the recorded second
        // may be unchanged since the last write-back, or saved right after it: it is written back so that
        // nothing is lost, but a pass takes that for no evidence of a save and does not wipe the copy.
        const long long recordedSeconds = UtcSeconds(record.file.modified);
        if (WholeSeconds(current.written) > recordedSeconds) return CopyChange::Saved;
        return WriteTime{std::chrono::seconds{recordedSeconds}} < current.written ? CopyChange::MaybeSaved
                                                                                  : CopyChange::None;
    }
    if (record.stamp->written != current.written) {
        return record.stamp->written < current.written ? CopyChange::Saved : CopyChange::None;
    }
    // The same time: a coarse file-system clock gives one time to several writes close together, and
    // only the size or a new file (a save by rename) shows the later one.
    const bool differs = record.stamp->size != current.size || record.stamp->identity != current.identity;
    return differs ? CopyChange::Saved : CopyChange::None;
}

fs::path TempDirListener::PlainFolderPath(const ObservedFile& file) {
    return GetTempFolderPath() / PathFromUtf8(ToUtf8(file.hash));
}

fs::path TempDirListener::PlainCopyPath(const ObservedFile& file) {
    return PlainFolderPath(file) / PathFromUtf8(ToUtf8(file.name));
}

TempDirListener::Record* TempDirListener::Find(const std::wstring& hash, const std::wstring& name) {
    for (Record& record : observedFiles_) {
        if (record.file.hash == hash && record.file.name == name) return &record;
    }
    return nullptr;
}

TempDirListener::WriteBack TempDirListener::CheckAndWriteBack(Record& record, std::string& failure) {
    const fs::path plainCopy = PlainCopyPath(record.file);
    std::optional<CopyStamp> current = ReadStamp(plainCopy);
    if (!current) {
        fl_log(Log(), FL_LOG_DEBUG, "Observed file does not exist anymore.");
        return WriteBack::Nothing;
    }
    const CopyChange change = ChangeSince(record, *current);
    if (change == CopyChange::None) return WriteBack::Nothing;
    for (int attempt = 1;; ++attempt) {
        if (!UpdateOriginal(record.file, plainCopy, failure)) return WriteBack::Failed;
        const std::optional<CopyStamp> after = ReadStamp(plainCopy);
        if (after == current) break;
        // Changed while it was read: nothing is recorded, so the change's own notice writes it back.
        if (!after || attempt == kWriteBackAttempts) return WriteBack::Nothing;
        current = after;
    }
    record.stamp = current;
    record.file.modified = ToUtc(WholeSeconds(current->written));
    if (!config_->UpdateObservedFile(record.file.name, record.file.hash, record.file.modified)) {
        fl_log(Log(), FL_LOG_ERROR, "Could not update the modification date in the config database.");
        return WriteBack::Written;
    }
    return change == CopyChange::Saved ? WriteBack::Saved : WriteBack::Written;
}

TempDirListener::WriteBack TempDirListener::WriteBackAndTrack(Record& record) {
    std::string failure;
    WriteBack result = WriteBack::Failed;
    try {
        result = CheckAndWriteBack(record, failure);
    } catch (const std::system_error& e) {
        fl_log(Log(), FL_LOG_ERROR, "Temp file system error: %d - %s", e.code().value(), e.what());
        failure = e.what();
    } catch (const std::exception& e) {
        fl_log(Log(), FL_LOG_ERROR, "Temp file exception: %s", e.what());
        failure = e.what();
    } catch (...) {
        fl_log(Log(), FL_LOG_ERROR, "Temp file exception: unknown");
        failure = "Unknown error";
    }
    const bool failed = result == WriteBack::Failed;
    const bool written = result == WriteBack::Written || result == WriteBack::Saved;
    if (written) record.lastWriteBack = std::time(nullptr);
    record.failure = failed ? failure : std::string();
    const bool recovered = record.failing && written;
    if (failed == record.failing && !recovered) return result;  // no change of state: already reported
    record.failing = failed;
    try {
        pendingReports_.push_back(
            {failed ? WriteBackReport::Outcome::Failed : WriteBackReport::Outcome::Recovered,
             record.file.path, PlainCopyLocation(record.file), failed ? failure : ""});
    } catch (const std::exception& e) {
        fl_log(Log(), FL_LOG_ERROR, "Temp file exception: %s", e.what());
    }
    return result;
}

bool TempDirListener::UpdateOriginal(const ObservedFile& file, const fs::path& plainCopy,
                                     std::string& failure) {
    Key key;  // Key's destructor overwrites the key bytes, also when EncryptFile throws
    if (!config_->GetKey(file.keyGuid, key)) {
        fl_log(Log(), FL_LOG_ERROR, "Don't have the key to update original file with changes from the user.");
        failure = "The key of the encrypted file is not stored.";
        return false;
    }
    engine_->EncryptFile(FromUtf8(Utf8Of(plainCopy)), file.path, key, file.derived != 0, {});
    fl_log(Log(), FL_LOG_DEBUG, "Encrypted file has been updated with changes from the user: %s",
           ToUtf8(file.name).c_str());
    return true;
}

void TempDirListener::WipePlainCopy(const ObservedFile& file, const fs::path& folder) {
    if (!IsSinglePathComponent(file.hash) || !IsSinglePathComponent(file.name)) {
        fl_log(Log(), FL_LOG_ERROR, "Refusing to wipe a plain copy outside the temp folder.");
        return;
    }
    TruncateNoFollow(folder / PathFromUtf8(ToUtf8(file.name)));

    std::error_code error;
    fs::remove_all(folder, error);
    if (error) {
        fl_log(Log(), FL_LOG_DEBUG,
               "Could not remove plain dir (%d). Maybe it is still in use. We will remove it later.",
               error.value());
    }
}

void TempDirListener::CleanUpPass() {
    // Each record on its own: one that fails is logged and kept, and the pass goes on with the next.
    for (size_t index = 0; index < observedFiles_.size();) {
        try {
            Record& record = observedFiles_[index];
            const bool writtenBack = WriteBackAndTrack(record) == WriteBack::Saved;
            std::tm dayLater = record.file.modified;
            ++dayLater.tm_mday;
            // A copy with changes that are not in the original is never wiped, however old it is.
            const bool expired = UtcSeconds(dayLater) < static_cast<long long>(std::time(nullptr)) &&
                                 !HoldsUnwrittenChanges(record);
            if (!writtenBack && !expired) {
                ++index;
                continue;
            }
            const ObservedFile file = record.file;
            const fs::path folder = PlainFolderPath(file);  // before the record goes: it may throw
            // The record and its row go before the wipe: neither the notice that the truncation causes nor
            // a later pass may write the emptied copy back into the original.
            observedFiles_.erase(observedFiles_.begin() + static_cast<std::ptrdiff_t>(index));
            config_->DeleteObservedFile(file.name, file.hash);
            WipePlainCopy(file, folder);
        } catch (const std::exception& e) {
            fl_log(Log(), FL_LOG_ERROR, "Temp file exception: %s", e.what());
            ++index;
        }
    }
}

void TempDirListener::RemoveLeftovers(const std::vector<fs::path>& originalFolders) {
    try {
        const fs::path temp = GetTempFolderPath();
        // What the records name below the temp folder: folder -> copies. A folder whose copy's name cannot
        // be converted is left whole.
        std::map<std::string, std::set<std::string>> named;
        std::set<std::string> leftWhole;
        for (const Record& record : observedFiles_) {
            if (!IsSinglePathComponent(record.file.hash)) continue;
            const std::string hash = ToUtf8(record.file.hash);
            try {
                named[hash].insert(ToUtf8(record.file.name));
            } catch (const std::exception&) {
                leftWhole.insert(hash);
            }
        }
        std::vector<fs::path> leftovers;
        std::error_code error;
        for (fs::directory_iterator it(temp, error), end; !error && it != end; it.increment(error)) {
            const auto copies = named.find(Utf8Of(it->path().filename()));
            std::error_code typeError;
            if (copies == named.end() || it->symlink_status(typeError).type() != fs::file_type::directory) {
                leftovers.push_back(it->path());
                continue;
            }
            if (leftWhole.count(copies->first) != 0) continue;
            std::error_code innerError;
            for (fs::directory_iterator inner(it->path(), innerError), innerEnd;
                 !innerError && inner != innerEnd; inner.increment(innerError)) {
                if (copies->second.count(Utf8Of(inner->path().filename())) == 0)
                    leftovers.push_back(inner->path());
            }
        }
        for (const fs::path& leftover : leftovers) WipeLeftover(leftover);
    } catch (const std::exception& e) {
        fl_log(Log(), FL_LOG_ERROR, "Temp file exception: %s", e.what());
    }

    std::set<fs::path> done;
    for (const fs::path& folder : originalFolders) {
        if (done.insert(folder).second) RemoveStaleEngineTemporaries(folder);
    }
}

void TempDirListener::NotifyChange(std::unique_lock<std::mutex>& lock) {
    const std::function<void()> changed = changeListener_;
    lock.unlock();
    try {
        if (changed) changed();
    } catch (const std::exception& e) {
        fl_log(Log(), FL_LOG_ERROR, "The change listener failed: %s", e.what());
    }
}

void TempDirListener::DeliverReports() {
    try {
        const std::lock_guard delivering(deliveryMutex_);
        std::vector<WriteBackReport> reports;
        WriteBackReporter reporter;
        {
            const std::lock_guard lock(mutex_);
            reports.swap(pendingReports_);
            reporter = reporter_;
        }
        if (reporter) {
            for (const WriteBackReport& report : reports) reporter(report);
        }
        std::function<void()> changed;
        {
            const std::lock_guard lock(mutex_);
            changed = changeListener_;
        }
        if (changed) changed();
    } catch (const std::exception& e) {
        fl_log(Log(), FL_LOG_ERROR, "The write-back reporter failed: %s", e.what());
    } catch (...) {
        fl_log(Log(), FL_LOG_ERROR, "The write-back reporter failed");
    }
}

}  // namespace tarvex::flvx
