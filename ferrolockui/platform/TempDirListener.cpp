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
#include "common/TextTable.h"
#include "platform/ConflictName.h"
#include "platform/Folders.h"
#include "platform/WriteBackFailure.h"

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

// Removes the engine's temporaries in `folder` (not below it) whose writer is gone: a writer holds its
// temporary locked until it is renamed, and the lock dies with the writer. One being written stays.
void RemoveAbandonedTemporaries(const fs::path& folder) {
    const int removed = fl_remove_abandoned_temporaries(Utf8Of(folder).c_str());
    if (removed > 0) {
        fl_log(Log(), FL_LOG_DEBUG, "Removed %d abandoned temporary files in %s", removed, Utf8Of(folder).c_str());
    }
}

// A copy's folder: the SHA-256 of an original's path, 64 lower-case hex digits.
bool IsCopyFolderName(const std::string& name) {
    return name.size() == 64 &&
           std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::wstring WideOf(const fs::path& path) { return FromUtf8(Utf8Of(path)); }

fs::path PathOfWide(const std::wstring& text) { return PathFromUtf8(ToUtf8(text)); }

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
    EnsureRecordsKnown();
}

TempDirListener::~TempDirListener() {
    StopRetries();
    watcher_.reset();
}

// Both wait for a delivery in progress on another thread: once they return, the old callback is never
// called again (its owner may go away right after).
void TempDirListener::SetReporter(WriteBackReporter reporter) {
    const std::scoped_lock lock(deliveryMutex_, mutex_);
    reporter_ = std::move(reporter);
}

void TempDirListener::SetChangeListener(std::function<void()> listener) {
    const std::scoped_lock lock(deliveryMutex_, mutex_);
    changeListener_ = std::move(listener);
}

void TempDirListener::SetRetryDelays(std::chrono::milliseconds first, std::chrono::milliseconds longest) {
    const std::lock_guard lock(mutex_);
    firstRetry_ = first;
    longestRetry_ = std::max(first, longest);
}

bool TempDirListener::EnsureRecordsKnown() {
    if (recordsKnown_) return true;
    std::vector<ObservedFile> files;
    if (!config_->GetObservedFiles(files)) {
        fl_log(Log(), FL_LOG_ERROR,
               "The observed files could not be read: every plain copy is kept, and nothing in the temp folder "
               "is removed until they can be.");
        return false;
    }
    recordsKnown_ = true;
    for (ObservedFile& file : files) {
        // A record made in this run while the rows could not be read stays as it is.
        if (Find(file.hash, file.name) != nullptr) continue;
        Record record{std::move(file), {}, std::nullopt};
        if (std::optional<CopyFacts> facts = FactsFromText(record.file.facts)) record.facts = std::move(*facts);
        record.file.facts.clear();
        observedFiles_.push_back(std::move(record));
    }
    return true;
}

std::vector<TempDirListener::CopyState> TempDirListener::Copies() {
    const std::lock_guard lock(mutex_);
    std::vector<CopyState> copies;
    copies.reserve(observedFiles_.size());
    for (Record& record : observedFiles_) {
        CopyState copy;
        copy.name = record.file.name;
        copy.hash = record.file.hash;
        copy.original = record.file.path;
        copy.plainCopy = PlainCopyLocation(record.file);
        copy.lastWriteBack = record.lastWriteBack;
        copy.changedElsewhere = record.facts.changedElsewhere;
        if (record.facts.failing) {
            copy.state = CopyState::State::Failed;
            copy.reason = record.facts.failure;
            copy.originalDamaged = record.facts.originalDamaged;
        } else if (HoldsUnwrittenChanges(record)) {
            copy.state = CopyState::State::Waiting;
        } else if (!record.facts.changedElsewhere.empty()) {
            copy.state = CopyState::State::Conflict;
        } else {
            copy.state = record.lastWriteBack ? CopyState::State::WrittenBack : CopyState::State::Unchanged;
        }
        copies.push_back(std::move(copy));
    }
    try {
        for (const fs::path& entry : ForeignEntries()) {
            CopyState foreign;
            foreign.name = WideOf(entry.filename());
            foreign.plainCopy = WideOf(entry);
            foreign.state = CopyState::State::Foreign;
            copies.push_back(std::move(foreign));
        }
    } catch (const std::exception& e) {
        fl_log(Log(), FL_LOG_ERROR, "Temp file exception: %s", e.what());
    }
    return copies;
}

bool TempDirListener::MayHoldCopies() {
    const std::lock_guard lock(mutex_);
    return !recordsKnown_ || !observedFiles_.empty();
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
                const fs::path original = PathOfWide(record.file.path);
                if (original.is_absolute()) originalFolders.push_back(original.parent_path());
            } catch (const std::exception& e) {
                fl_log(Log(), FL_LOG_ERROR, "Temp file exception: %s", e.what());
            }
        }
        EnsureRecordsKnown();
        CleanUpPass();
        RemoveLeftovers(originalFolders);
    }
    DeliverReports();
    StartRetries();
    try {
        watcher_->watch();
    } catch (const std::exception& e) {
        fl_log(Log(), FL_LOG_ERROR, "Could not watch the temp folder: %s", e.what());
    }
}

void TempDirListener::CleanUp() {
    {
        const std::lock_guard lock(mutex_);
        EnsureRecordsKnown();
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
    StopRetries();
    CleanUp();
}

TempDirListener::Origin TempDirListener::ReadOrigin(const std::wstring& original) {
    Origin origin;
    try {
        const fs::path file = PathOfWide(original);
        origin.stamp = ReadFileStamp(file);
        if (origin.stamp) origin.headerDigest = HeaderDigest(file);
    } catch (const std::exception& e) {
        fl_log(Log(), FL_LOG_ERROR, "Temp file exception: %s", e.what());
    }
    return origin;
}

void TempDirListener::RememberObservedFile(const std::wstring& name, const std::wstring& hash,
                                           const std::wstring& path, const std::wstring& plainPath,
                                           const std::wstring& keyGuid, int derived,
                                           const std::optional<Origin>& origin) {
    const fs::path plainCopy = PathOfWide(plainPath);
    const std::optional<CopyStamp> stamp = ReadFileStamp(plainCopy);
    if (!stamp) {
        fl_log(Log(), FL_LOG_ERROR, "Failed to get info for observed file.");
        return;
    }
    // What the copy came from, and what it is: the first save is told from a copy that only looks newer,
    // and an original replaced elsewhere from the one it came from.
    CopyFacts facts;
    facts.copy = stamp;
    facts.copyDigest = ContentDigest(plainCopy);
    if (ReadFileStamp(plainCopy) != stamp) facts.copyDigest.clear();  // changed while it was read
    const Origin read = origin ? *origin : ReadOrigin(path);
    facts.original = read.stamp;
    facts.originalDigest = read.headerDigest;

    std::unique_lock lock(mutex_);
    // A record of the same copy that was kept (its changes could not be written back) is replaced: the
    // copy has been decrypted anew, and two records would have two different times for one file.
    if (std::erase_if(observedFiles_, [&](const Record& kept) {
            return kept.file.name == name && kept.file.hash == hash;
        }) > 0) {
        config_->DeleteObservedFile(name, hash);
    }
    const Record& record = observedFiles_.emplace_back(
        Record{{name, hash, path, keyGuid, derived, ToUtc(WholeSeconds(stamp->written)), {}}, std::move(facts),
               std::nullopt});
    if (!config_->AddObservedFile(name, hash, path, keyGuid, derived, record.file.modified)) {
        fl_log(Log(), FL_LOG_ERROR, "Failed to remember observed file in the config database.");
    } else {
        SaveFacts(record);
    }
    NotifyChange(lock);
}

bool TempDirListener::ForgetObservedFile(const std::wstring& name, const std::wstring& hash) {
    std::unique_lock lock(mutex_);
    const auto matches = [&](const Record& record) {
        return record.file.name == name && record.file.hash == hash;
    };
    for (Record& record : observedFiles_) {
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
    Record* record = Find(hash, name);
    return record != nullptr && HoldsUnwrittenChanges(*record);
}

bool TempDirListener::HoldsUnwrittenChanges(Record& record) {
    try {
        const std::optional<CopyStamp> current = ReadFileStamp(PlainCopyPath(record.file));
        if (!current) return false;  // no copy: nothing to lose
        return record.facts.failing || record.facts.originalDamaged || ChangeSince(record, *current) != CopyChange::None;
    } catch (const std::exception& e) {
        fl_log(Log(), FL_LOG_ERROR, "Temp file exception: %s", e.what());
        return true;  // the copy cannot be looked at, so it is kept
    }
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

TempDirListener::CopyChange TempDirListener::ChangeSince(Record& record, const CopyStamp& current) {
    const std::optional<CopyStamp>& known = record.facts.copy;
    CopyChange change = CopyChange::None;
    if (!known) {
        // A record of an older build, which keeps whole seconds. A copy dated later within the recorded
        // second may be unchanged since the last write-back, or saved right after it: it is written back so
        // that nothing is lost, but a pass takes that for no evidence of a save and does not wipe the copy.
        const long long recordedSeconds = UtcSeconds(record.file.modified);
        if (WholeSeconds(current.written) > recordedSeconds) return CopyChange::Saved;
        return WriteTime{std::chrono::seconds{recordedSeconds}} < current.written ? CopyChange::MaybeSaved
                                                                                  : CopyChange::None;
    }
    if (known->written != current.written) {
        change = known->written < current.written ? CopyChange::Saved : CopyChange::None;
    } else {
        // The same time: a coarse file-system clock gives one time to several writes close together, and
        // only the size or a new file (a save by rename) shows the later one.
        const bool differs = known->size != current.size || known->identity != current.identity;
        change = differs ? CopyChange::Saved : CopyChange::None;
    }
    if (change == CopyChange::None || record.facts.copyDigest.empty() || current.size != known->size) return change;
    // Newer, but maybe the same bytes (an editor that saves without a change, a file touched, a restore):
    // only a real change is written back.
    const fs::path plainCopy = PlainCopyPath(record.file);
    if (ContentDigest(plainCopy) != record.facts.copyDigest || ReadFileStamp(plainCopy) != current) return change;
    record.facts.copy = current;
    return CopyChange::None;
}

TempDirListener::OriginalState TempDirListener::CheckOriginal(Record& record) {
    // A write in place that failed part way changed the original itself: the copy holds the good text and
    // goes back over it. A record of an older build does not know what its original was.
    if (record.facts.originalDamaged || !record.facts.original || record.facts.originalDigest.empty()) {
        return OriginalState::Unknown;
    }
    const fs::path original = PathOfWide(record.file.path);
    std::error_code error;
    const fs::file_status status = fs::status(original, error);
    if (status.type() == fs::file_type::not_found) return OriginalState::Gone;
    const std::optional<FileStamp> now = ReadFileStamp(original);
    if (!now) return OriginalState::Unreadable;
    if (*now == *record.facts.original) return OriginalState::Same;
    const std::string digest = HeaderDigest(original);
    if (digest.empty()) return OriginalState::Unreadable;
    // Another stamp, the same encryption (a copy made by a backup or sync tool with the same bytes): its
    // header carries the IV drawn for that one write.
    if (digest == record.facts.originalDigest && now->size == record.facts.original->size) {
        record.facts.original = now;
        return OriginalState::Same;
    }
    return OriginalState::Elsewhere;
}

fs::path TempDirListener::PlainFolderPath(const ObservedFile& file) {
    return GetTempFolderPath() / PathOfWide(file.hash);
}

fs::path TempDirListener::PlainCopyPath(const ObservedFile& file) {
    return PlainFolderPath(file) / PathOfWide(file.name);
}

TempDirListener::Record* TempDirListener::Find(const std::wstring& hash, const std::wstring& name) {
    for (Record& record : observedFiles_) {
        if (record.file.hash == hash && record.file.name == name) return &record;
    }
    return nullptr;
}

TempDirListener::WriteBack TempDirListener::CheckAndWriteBack(Record& record, std::string& failure) {
    const fs::path plainCopy = PlainCopyPath(record.file);
    std::optional<CopyStamp> current = ReadFileStamp(plainCopy);
    if (!current) {
        fl_log(Log(), FL_LOG_DEBUG, "Observed file does not exist anymore.");
        return WriteBack::Nothing;
    }
    const CopyChange change = ChangeSince(record, *current);
    // An original damaged by a failed write in place needs the copy back, changed since or not.
    if (change == CopyChange::None && !record.facts.originalDamaged) return WriteBack::Nothing;

    std::wstring target = record.file.path;
    const OriginalState original = CheckOriginal(record);
    if (original == OriginalState::Unreadable) {
        fl_log(Log(), FL_LOG_ERROR, "The encrypted file cannot be read to check that it is the one the copy came from.");
        std::error_code typeError;
        const bool folder = fs::is_directory(PathOfWide(record.file.path), typeError);
        failure = GetText(folder ? "writeback_failure_folder" : "writeback_failure_unreadable");
        return WriteBack::Failed;
    }
    const bool conflict = original == OriginalState::Elsewhere;
    if (conflict) {
        target = WideOf(ConflictFileName(PathOfWide(record.file.path), std::time(nullptr)));
        fl_log(Log(), FL_LOG_WARNING, "The encrypted file changed elsewhere; the copy is saved as a file of its own: %s",
               ToUtf8(target).c_str());
    }

    const fs::path targetPath = PathOfWide(target);
    for (int attempt = 1;; ++attempt) {
        const std::optional<FileStamp> before = ReadFileStamp(targetPath);
        bool updated = false;
        try {
            updated = UpdateOriginal(record.file, target, plainCopy, failure);
        } catch (...) {
            // A write that changed the original and still failed (in place, part way) left it damaged: the
            // copy is now the only good text, and goes back over it whatever the original looks like.
            if (before && ReadFileStamp(targetPath) != before && !conflict) {
                record.facts.originalDamaged = true;
                fl_log(Log(), FL_LOG_ERROR, "The encrypted file was changed by a write that failed: %s",
                       ToUtf8(target).c_str());
            }
            throw;
        }
        if (!updated) return WriteBack::Failed;
        const std::optional<CopyStamp> after = ReadFileStamp(plainCopy);
        if (after == current) break;
        // Changed while it was read: nothing is recorded, so the change's own notice writes it back.
        if (!after || attempt == kWriteBackAttempts) {
            if (conflict) Repoint(record, target);  // the next write goes to the file this one made
            return WriteBack::Nothing;
        }
        current = after;
    }
    if (conflict) Repoint(record, target);
    record.facts.copy = current;
    record.facts.copyDigest = ContentDigest(plainCopy);
    if (ReadFileStamp(plainCopy) != current) record.facts.copyDigest.clear();
    record.facts.original = ReadFileStamp(targetPath);
    record.facts.originalDigest = record.facts.original ? HeaderDigest(targetPath) : std::string();
    record.facts.originalDamaged = false;
    record.facts.failing = false;
    record.facts.failure.clear();
    record.file.modified = ToUtc(WholeSeconds(current->written));
    if (!config_->UpdateObservedFile(record.file.name, record.file.hash, record.file.modified)) {
        fl_log(Log(), FL_LOG_ERROR, "Could not update the modification date in the config database.");
        return conflict ? WriteBack::Conflict : WriteBack::Written;
    }
    SaveFacts(record);
    if (conflict) return WriteBack::Conflict;
    return change == CopyChange::Saved ? WriteBack::Saved : WriteBack::Written;
}

void TempDirListener::Repoint(Record& record, const std::wstring& newOriginal) {
    record.facts.changedElsewhere = record.file.path;
    record.file.path = newOriginal;
    // From now on the new file is the one the copy came from.
    const fs::path written = PathOfWide(newOriginal);
    record.facts.original = ReadFileStamp(written);
    record.facts.originalDigest = record.facts.original ? HeaderDigest(written) : std::string();
    // The table keeps no way to change a row's original: the row is made again.
    config_->DeleteObservedFile(record.file.name, record.file.hash);
    if (!config_->AddObservedFile(record.file.name, record.file.hash, record.file.path, record.file.keyGuid,
                                  record.file.derived, record.file.modified)) {
        fl_log(Log(), FL_LOG_ERROR, "Failed to remember observed file in the config database.");
    }
    SaveFacts(record);
    pendingReports_.push_back({WriteBackReport::Outcome::Conflict, record.facts.changedElsewhere,
                               PlainCopyLocation(record.file), "", newOriginal});
}

void TempDirListener::SaveFacts(const Record& record) {
    if (!config_->SetCopyFacts(record.file.name, record.file.hash, FactsToText(record.facts))) {
        fl_log(Log(), FL_LOG_ERROR, "Could not keep what is known of the observed file in the config database.");
    }
}

TempDirListener::WriteBack TempDirListener::WriteBackAndTrack(Record& record) {
    std::string failure;
    WriteBack result = WriteBack::Failed;
    const bool wasFailing = record.facts.failing;
    const bool wasDamaged = record.facts.originalDamaged;
    try {
        result = CheckAndWriteBack(record, failure);
    } catch (const std::system_error& e) {
        fl_log(Log(), FL_LOG_ERROR, "Temp file system error: %d - %s", e.code().value(), e.what());
        failure = WriteBackFailureText(e);
    } catch (const std::exception& e) {
        fl_log(Log(), FL_LOG_ERROR, "Temp file exception: %s", e.what());
        failure = WriteBackFailureText(e);
    } catch (...) {
        fl_log(Log(), FL_LOG_ERROR, "Temp file exception: unknown");
        failure = "Unknown error";
    }
    const bool failed = result == WriteBack::Failed;
    const bool written = result == WriteBack::Written || result == WriteBack::Saved || result == WriteBack::Conflict;
    if (written) record.lastWriteBack = std::time(nullptr);
    record.facts.failing = failed;
    record.facts.failure = failed ? failure : std::string();
    if (failed != wasFailing || wasDamaged != record.facts.originalDamaged) {
        // A failure is kept across a restart, and so is its end: the copy stays until a write-back succeeds.
        SaveFacts(record);
        if (failed) retrySignal_.notify_all();
    }
    if (failed == wasFailing) return result;  // no change of state: already reported
    try {
        pendingReports_.push_back(
            {failed ? WriteBackReport::Outcome::Failed : WriteBackReport::Outcome::Recovered,
             record.file.path, PlainCopyLocation(record.file), failed ? failure : "", {}});
    } catch (const std::exception& e) {
        fl_log(Log(), FL_LOG_ERROR, "Temp file exception: %s", e.what());
    }
    return result;
}

bool TempDirListener::UpdateOriginal(const ObservedFile& file, const std::wstring& target, const fs::path& plainCopy,
                                     std::string& failure) {
    Key key;  // Key's destructor overwrites the key bytes, also when EncryptFile throws
    if (!config_->GetKey(file.keyGuid, key)) {
        fl_log(Log(), FL_LOG_ERROR, "Don't have the key to update original file with changes from the user.");
        failure = GetText("writeback_failure_no_key");
        return false;
    }
    engine_->EncryptFile(WideOf(plainCopy), target, key, file.derived != 0, {});
    fl_log(Log(), FL_LOG_DEBUG, "Encrypted file has been updated with changes from the user: %s",
           ToUtf8(file.name).c_str());
    return true;
}

void TempDirListener::WipePlainCopy(const ObservedFile& file, const fs::path& folder) {
    if (!IsSinglePathComponent(file.hash) || !IsSinglePathComponent(file.name)) {
        fl_log(Log(), FL_LOG_ERROR, "Refusing to wipe a plain copy outside the temp folder.");
        return;
    }
    // Only the copy itself: a file saved beside it ("Save As"), an editor's swap or autosave file stays,
    // and so does the folder that holds them.
    const fs::path copy = folder / PathOfWide(file.name);
    TruncateNoFollow(copy);
    std::error_code error;
    fs::remove(copy, error);
    if (!error) fs::remove(folder, error);
    if (error && error != std::errc::directory_not_empty && error != std::errc::file_exists) {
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

std::vector<fs::path> TempDirListener::ForeignEntries() {
    std::vector<fs::path> foreign;
    const std::optional<fs::path> temp = GetTempFolderLocation();
    if (!temp) return foreign;
    // What the records name below the temp folder: folder -> copies.
    std::map<std::wstring, std::set<std::wstring>> named;
    for (const Record& record : observedFiles_) named[record.file.hash].insert(record.file.name);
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

void TempDirListener::RemoveLeftovers(const std::vector<fs::path>& originalFolders) {
    if (!recordsKnown_) return;  // said when the records could not be read
    try {
        if (const std::optional<fs::path> temp = GetTempFolderLocation()) {
            // The temp folder itself is where a write in place stages its output: one that failed part way
            // keeps it there, the only whole encrypted version, while the write-back fails.
            const bool anyFailing = std::any_of(observedFiles_.begin(), observedFiles_.end(),
                                                [](const Record& record) { return record.facts.failing; });
            if (!anyFailing) RemoveAbandonedTemporaries(*temp);
            std::error_code error;
            std::vector<fs::path> emptyFolders;
            for (fs::directory_iterator it(*temp, error), end; !error && it != end; it.increment(error)) {
                std::error_code typeError;
                const std::wstring name = WideOf(it->path().filename());
                const bool named = std::any_of(observedFiles_.begin(), observedFiles_.end(),
                                               [&](const Record& record) { return record.file.hash == name; });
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
        fl_log(Log(), FL_LOG_ERROR, "Temp file exception: %s", e.what());
    }

    std::set<fs::path> done;
    for (const fs::path& folder : originalFolders) {
        if (done.insert(folder).second) RemoveAbandonedTemporaries(folder);
    }
}

void TempDirListener::StartRetries() {
    const std::lock_guard lock(mutex_);
    if (retryThread_.joinable()) return;
    stopRetries_ = false;
    retryThread_ = std::thread([this] { RetryLoop(); });
}

void TempDirListener::StopRetries() {
    {
        const std::lock_guard lock(mutex_);
        stopRetries_ = true;
    }
    retrySignal_.notify_all();
    if (retryThread_.joinable() && retryThread_.get_id() != std::this_thread::get_id()) retryThread_.join();
}

void TempDirListener::RetryLoop() {
    std::unique_lock lock(mutex_);
    std::chrono::milliseconds delay = firstRetry_;
    while (!stopRetries_) {
        const bool anyFailing = std::any_of(observedFiles_.begin(), observedFiles_.end(),
                                            [](const Record& record) { return record.facts.failing; });
        if (!anyFailing && recordsKnown_) {
            delay = firstRetry_;
            retrySignal_.wait(lock);  // until a write-back fails, or the end
            continue;
        }
        if (retrySignal_.wait_for(lock, delay) != std::cv_status::timeout || stopRetries_) continue;
        EnsureRecordsKnown();
        for (Record& record : observedFiles_) {
            if (record.facts.failing) WriteBackAndTrack(record);
        }
        delay = std::min(delay * 2, longestRetry_);
        lock.unlock();
        DeliverReports();
        lock.lock();
    }
}

void TempDirListener::NotifyChange(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    const std::lock_guard delivering(deliveryMutex_);
    std::function<void()> changed;
    {
        const std::lock_guard relock(mutex_);
        changed = changeListener_;
    }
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
