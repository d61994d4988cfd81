#include "sync/TempDirListener.h"

#include <fl/fl_frame.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "common/TextConversion.h"
#include "platform/Folders.h"
#include "sync/CopyPaths.h"
#include "sync/TempFolderJanitor.h"
#include "sync/UtcTime.h"

namespace tarvex::flvx {

static fl_module_logger g_log = FL_MODULE_LOGGER_INIT;

namespace {

namespace fs = std::filesystem;

fl_logger* Log() {
    return fl_module_logger_get(&g_log, "TempDirListener");
}

// The separators of paths on this system: "/" everywhere, "\\" too on Windows.
bool IsSeparator(char c) {
    return c == '/' || c == static_cast<char>(fs::path::preferred_separator);
}

}  // namespace

TempDirListener::TempDirListener(IConfig* config, IFileEncrypter* engine)
    : watcher_(std::make_unique<FileWatcher>()), registry_(config), writeBack_(config, engine) {}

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

std::vector<ObservedFile> TempDirListener::RecordedFiles() const {
    std::vector<ObservedFile> files;
    files.reserve(registry_.Records().size());
    for (const CopyRecord& record : registry_.Records()) files.push_back(record.file);
    return files;
}

std::vector<TempDirListener::CopyState> TempDirListener::Copies() {
    const std::lock_guard lock(mutex_);
    std::vector<CopyState> copies;
    copies.reserve(registry_.Records().size());
    for (CopyRecord& record : registry_.Records()) {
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
        for (const fs::path& entry : TempFolderJanitor::ForeignEntries(RecordedFiles())) {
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
    return !registry_.Loaded() || !registry_.Records().empty();
}

bool TempDirListener::WriteBackNow(const std::wstring& name, const std::wstring& hash) {
    bool found = false;
    {
        const std::lock_guard lock(mutex_);
        if (CopyRecord* record = registry_.Find(hash, name)) {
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
        CopyRecord* record = registry_.Find(hash, name);
        if (record != nullptr && !evenWithChanges && HoldsUnwrittenChanges(*record)) {
            result = StopResult::HoldsChanges;
        } else if (record != nullptr) {
            try {
                const ObservedFile file = record->file;
                const fs::path folder = PlainFolderPath(file);
                // As in a pass: the record goes before the wipe, so that the truncation's notice finds none.
                registry_.Remove(name, hash);
                TempFolderJanitor::WipePlainCopy(file, folder);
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
        for (const CopyRecord& record : registry_.Records()) {
            try {
                const fs::path original = PathOfWide(record.file.path);
                if (original.is_absolute()) originalFolders.push_back(original.parent_path());
            } catch (const std::exception& e) {
                fl_log(Log(), FL_LOG_ERROR, "Temp file exception: %s", e.what());
            }
        }
        registry_.EnsureLoaded();
        CleanUpPass();
        // Said when the records could not be read: then nothing is removed.
        if (registry_.Loaded()) {
            TempFolderJanitor::RemoveLeftovers(RecordedFiles(), registry_.AnyFailing(), originalFolders);
        }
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
        registry_.EnsureLoaded();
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
    const std::optional<FileStamp> stamp = ReadFileStamp(plainCopy);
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
    // A record of the same copy that was kept (its changes could not be written back) is replaced.
    registry_.Add({name, hash, path, keyGuid, derived, ToUtc(WholeSeconds(stamp->written)), {}}, std::move(facts));
    NotifyChange(lock);
}

bool TempDirListener::ForgetObservedFile(const std::wstring& name, const std::wstring& hash) {
    std::unique_lock lock(mutex_);
    CopyRecord* record = registry_.Find(hash, name);
    if (record != nullptr && HoldsUnwrittenChanges(*record)) {
        fl_log(Log(), FL_LOG_ERROR, "Keeping observed file: it holds changes that are not written back yet.");
        return false;
    }
    registry_.Remove(name, hash);
    NotifyChange(lock);
    return true;
}

bool TempDirListener::HoldsUnwrittenChanges(const std::wstring& name, const std::wstring& hash) {
    const std::lock_guard lock(mutex_);
    CopyRecord* record = registry_.Find(hash, name);
    return record != nullptr && HoldsUnwrittenChanges(*record);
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
        CopyRecord* record = registry_.Find(hash, name);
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

TempDirListener::WriteBack TempDirListener::WriteBackAndTrack(CopyRecord& record) {
    CopyWriteBack::Outcome outcome = writeBack_.Run(record);
    try {
        if (!outcome.repointedFrom.empty()) {
            registry_.RewriteRow(record);
            pendingReports_.push_back({WriteBackReport::Outcome::Conflict, outcome.repointedFrom,
                                       PlainCopyLocation(record.file), "", record.file.path});
        }
        bool saveFacts = outcome.factsChanged;
        if (outcome.timeRecorded) {
            if (registry_.SaveModified(record)) {
                saveFacts = true;
            } else if (outcome.result == WriteBack::Saved) {
                // A time the database did not take is no evidence for a pass to wipe the copy on.
                outcome.result = WriteBack::Written;
            }
        }
        if (saveFacts) registry_.SaveFacts(record);
        if (outcome.failingChanged) {
            const bool failed = record.facts.failing;
            if (failed) retrySignal_.notify_all();
            pendingReports_.push_back({failed ? WriteBackReport::Outcome::Failed : WriteBackReport::Outcome::Recovered,
                                       record.file.path, PlainCopyLocation(record.file),
                                       failed ? record.facts.failure : "", {}});
        }
    } catch (const std::exception& e) {
        fl_log(Log(), FL_LOG_ERROR, "Temp file exception: %s", e.what());
    }
    return outcome.result;
}

void TempDirListener::CleanUpPass() {
    // Each record on its own: one that fails is logged and kept, and the pass goes on with the next.
    std::vector<CopyRecord>& records = registry_.Records();
    for (size_t index = 0; index < records.size();) {
        try {
            CopyRecord& record = records[index];
            const bool writtenBack = WriteBackAndTrack(record) == WriteBack::Saved;
            // A copy with changes that are not in the original is never wiped, however old it is.
            const bool expired = TempFolderJanitor::IsPastItsDay(record.file.modified, std::time(nullptr)) &&
                                 !HoldsUnwrittenChanges(record);
            if (!writtenBack && !expired) {
                ++index;
                continue;
            }
            const ObservedFile file = record.file;
            const fs::path folder = PlainFolderPath(file);  // before the record goes: it may throw
            // The record and its row go before the wipe: neither the notice that the truncation causes nor
            // a later pass may write the emptied copy back into the original.
            registry_.Remove(file.name, file.hash);
            TempFolderJanitor::WipePlainCopy(file, folder);
        } catch (const std::exception& e) {
            fl_log(Log(), FL_LOG_ERROR, "Temp file exception: %s", e.what());
            ++index;
        }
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
        if (!registry_.AnyFailing() && registry_.Loaded()) {
            delay = firstRetry_;
            retrySignal_.wait(lock);  // until a write-back fails, or the end
            continue;
        }
        if (retrySignal_.wait_for(lock, delay) != std::cv_status::timeout || stopRetries_) continue;
        registry_.EnsureLoaded();
        for (CopyRecord& record : registry_.Records()) {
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
