#include "sync/TempDirListener.h"

#include <fl/fl_frame.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "common/TextConversion.h"
#include "platform/Folders.h"
#include "sync/CopyPaths.h"
#include "sync/ListenerLog.h"
#include "sync/TempFolderJanitor.h"
#include "sync/UtcTime.h"

namespace tarvex::flvx {

namespace {

namespace fs = std::filesystem;

// Most editors save by writing a temporary file and renaming it over the document (Moved), or by
// deleting it and writing it anew (Add): those are saves too when they name an observed copy.
bool MaySave(Actions::Action action) {
    return action == Actions::Modified || action == Actions::Add || action == Actions::Moved;
}

}  // namespace

TempDirListener::TempDirListener(IConfig* config, IFileEncrypter* engine)
    : watcher_(std::make_unique<FileWatcher>()),
      registry_(config),
      writeBack_(config, engine),
      worker_([this] { WorkLoop(); }) {}

TempDirListener::~TempDirListener() {
    watcher_.reset();  // no notice is queued after this
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    workSignal_.notify_all();
    if (worker_.joinable()) worker_.join();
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
    {
        const std::lock_guard lock(mutex_);
        firstRetry_ = first;
        longestRetry_ = std::max(first, longest);
    }
    workSignal_.notify_all();
}

// ---- The write-back thread ------------------------------------------------------------------------

std::uint64_t TempDirListener::Queue(Task task, std::unique_lock<std::mutex>&) {
    tasks_.push_back(std::move(task));
    workSignal_.notify_all();
    return ++queued_;
}

void TempDirListener::WaitFor(std::uint64_t number) {
    std::unique_lock lock(mutex_);
    doneSignal_.wait(lock, [&] { return done_ >= number; });
}

void TempDirListener::WaitUntilIdle() {
    if (OnWriteBackThread()) return;
    std::uint64_t last = 0;
    {
        const std::lock_guard lock(mutex_);
        last = queued_;
    }
    WaitFor(last);
}

void TempDirListener::WorkLoop() {
    std::unique_lock lock(mutex_);
    std::chrono::milliseconds delay = firstRetry_;
    std::optional<std::chrono::steady_clock::time_point> nextRetry;
    for (;;) {
        // What is queued is done before the end: a notice may carry the last save.
        if (!tasks_.empty()) {
            const Task task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            Run(task);
            lock.lock();
            ++done_;
            doneSignal_.notify_all();
            if (const auto completion = completions_.find(done_); completion != completions_.end()) {
                const std::function<void()> done = std::move(completion->second);
                completions_.erase(completion);
                lock.unlock();
                try {
                    done();
                } catch (const std::exception& e) {
                    fl_log(ListenerLog(), FL_LOG_ERROR, "A write-back's completion failed: %s", e.what());
                }
                lock.lock();
            }
            continue;
        }
        if (stopping_) break;
        if (!retrying_ || (!registry_.AnyFailing() && registry_.Loaded())) {
            delay = firstRetry_;
            nextRetry.reset();
            workSignal_.wait(lock);  // until a task, a retry to wait for, or the end
            continue;
        }
        if (!nextRetry) nextRetry = std::chrono::steady_clock::now() + delay;
        if (workSignal_.wait_until(lock, *nextRetry) == std::cv_status::no_timeout) continue;
        if (!tasks_.empty() || stopping_ || !retrying_) continue;
        lock.unlock();
        RetryRound();
        DeliverReports();
        lock.lock();
        delay = std::min(delay * 2, longestRetry_);
        nextRetry = std::chrono::steady_clock::now() + delay;
    }
}

void TempDirListener::Run(const Task& task) {
    try {
        switch (task.kind) {
            case Task::Kind::Notice: RunNotice(task); return;
            case Task::Kind::WriteBack:
                {
                    std::uint64_t id = 0;
                    {
                        const std::lock_guard lock(mutex_);
                        id = RecordId(task.hash, task.name);
                    }
                    WriteBackRecord(id);
                }
                break;
            case Task::Kind::Pass:
                {
                    const std::lock_guard lock(mutex_);
                    registry_.EnsureLoaded();
                }
                CleanUpPass();
                break;
            case Task::Kind::Start:
                {
                    const std::lock_guard lock(mutex_);
                    registry_.EnsureLoaded();
                }
                CleanUpPass();
                {
                    // After the pass: a write-back that started failing in it keeps the temp folder's
                    // temporaries. Said when the records could not be read: then nothing is removed.
                    const std::lock_guard lock(mutex_);
                    if (registry_.Loaded()) {
                        TempFolderJanitor::RemoveLeftovers(RecordedFiles(), registry_.AnyFailing(),
                                                           task.originalFolders);
                    }
                }
                break;
            case Task::Kind::Stop: RunStop(task); break;
        }
    } catch (const std::exception& e) {
        fl_log(ListenerLog(), FL_LOG_ERROR, "Temp file exception: %s", e.what());
    }
    DeliverReports();
}

void TempDirListener::RunNotice(const Task& task) {
    fl_log(ListenerLog(), FL_LOG_DEBUG, "Temp file action detected: file: %s, action: %d.",
           Utf8Of(task.noticeName).c_str(), static_cast<int>(task.action));
    if (!MaySave(task.action)) return;
    std::uint64_t id = 0;
    {
        const std::lock_guard lock(mutex_);
        // Found by the paths the watcher gave: no text is converted on the way.
        const CopyRecord* record = registry_.FindCopy(task.noticeFolder, task.noticeName);
        // An editor's temporary file, or any other entry.
        if (record == nullptr && task.action != Actions::Modified) return;
        if (record != nullptr) id = record->id;
    }
    // The copy is not wiped here: the user may still be editing it.
    WriteBackRecord(id);
    DeliverReports();
    fl_log(ListenerLog(), FL_LOG_DEBUG, "Temp file action finished");
}

void TempDirListener::RunStop(const Task& task) {
    const std::lock_guard lock(mutex_);
    CopyRecord* record = registry_.Find(task.hash, task.name);
    if (record == nullptr) return;
    if (!task.evenWithChanges && CopyWriteBack::HoldsUnwrittenChanges(*record)) {
        fl_log(ListenerLog(), FL_LOG_ERROR, "Keeping observed file: it holds changes that are not written back yet.");
        return;
    }
    const ObservedFile file = record->file;
    const fs::path folder = PlainFolderPath(GetTempFolderPath(), *record);
    registry_.Remove(file.name, file.hash);
    TempFolderJanitor::WipePlainCopy(file, folder);
}

std::uint64_t TempDirListener::RecordId(const std::wstring& hash, const std::wstring& name) {
    const CopyRecord* record = registry_.Find(hash, name);
    return record != nullptr ? record->id : 0;
}

TempDirListener::WriteBack TempDirListener::WriteBackRecord(std::uint64_t id) {
    CopyRecord work;
    {
        const std::lock_guard lock(mutex_);
        CopyRecord* record = id != 0 ? registry_.FindId(id) : nullptr;
        if (record == nullptr) return WriteBack::Nothing;
        work = *record;
        busyRecord_ = work.id;
    }
    // The encryption, without the lock: the list, the window and the other calls go on meanwhile.
    const CopyWriteBack::Outcome outcome = writeBack_.Run(work);
    WriteBack result = outcome.result;
    {
        const std::lock_guard lock(mutex_);
        busyRecord_ = 0;
        if (CopyRecord* record = registry_.FindId(work.id)) {
            *record = std::move(work);
            result = Commit(*record, outcome);
        } else {
            // Made anew (decrypted again) meanwhile: the new record keeps its own state. What was written
            // stays written; the user hears of a file of its own all the same.
            fl_log(ListenerLog(), FL_LOG_WARNING, "The copy was opened anew while it was written back.");
            if (!outcome.repointedFrom.empty()) {
                pendingReports_.push_back({WriteBackReport::Outcome::Conflict, outcome.repointedFrom,
                                           PlainCopyLocation(work.file), "", work.file.path});
            }
            result = WriteBack::Nothing;
        }
    }
    doneSignal_.notify_all();
    return result;
}

TempDirListener::WriteBack TempDirListener::Commit(CopyRecord& record, CopyWriteBack::Outcome outcome) {
    try {
        if (!outcome.repointedFrom.empty()) {
            registry_.RewriteRow(record);
            pendingReports_.push_back({WriteBackReport::Outcome::Conflict, outcome.repointedFrom,
                                       PlainCopyLocation(record.file), "", record.file.path});
        }
        bool saveFacts = outcome.factsChanged;
        if (outcome.timeRecorded) {
            if (registry_.SaveModified(record)) {
                saveFacts = false;  // written with the time
            } else if (outcome.result == WriteBack::Saved) {
                // A time the database did not take is no evidence for a pass to wipe the copy on.
                outcome.result = WriteBack::Written;
            }
        }
        if (saveFacts) registry_.SaveFacts(record);
        if (outcome.failingChanged) {
            const bool failed = record.facts.failing;
            pendingReports_.push_back({failed ? WriteBackReport::Outcome::Failed : WriteBackReport::Outcome::Recovered,
                                       record.file.path, PlainCopyLocation(record.file),
                                       failed ? record.facts.failure : "", {}});
            if (failed) workSignal_.notify_all();  // the retries begin
        }
    } catch (const std::exception& e) {
        fl_log(ListenerLog(), FL_LOG_ERROR, "Temp file exception: %s", e.what());
    }
    return outcome.result;
}

void TempDirListener::CleanUpPass() {
    std::vector<std::uint64_t> copies;
    {
        const std::lock_guard lock(mutex_);
        for (const CopyRecord& record : registry_.Records()) copies.push_back(record.id);
    }
    // Each record on its own: one that fails is logged and kept, and the pass goes on with the next. A
    // record made anew meanwhile (its file decrypted again) is left to the next pass.
    for (const std::uint64_t id : copies) {
        try {
            const bool writtenBack = WriteBackRecord(id) == WriteBack::Saved;
            const std::lock_guard lock(mutex_);
            CopyRecord* record = registry_.FindId(id);
            if (record == nullptr) continue;
            // A copy with changes that are not in the original is never wiped, however old it is: also
            // not one saved again since the write-back above.
            if (CopyWriteBack::HoldsUnwrittenChanges(*record)) continue;
            if (!writtenBack && !TempFolderJanitor::IsPastItsDay(record->file.modified, std::time(nullptr))) continue;
            const ObservedFile file = record->file;
            const fs::path folder = PlainFolderPath(GetTempFolderPath(), *record);  // before the record goes: it may throw
            // The record and its row go before the wipe: neither the notice that the truncation causes nor
            // a later pass may write the emptied copy back into the original.
            registry_.Remove(file.name, file.hash);
            TempFolderJanitor::WipePlainCopy(file, folder);
        } catch (const std::exception& e) {
            fl_log(ListenerLog(), FL_LOG_ERROR, "Temp file exception: %s", e.what());
        }
    }
}

void TempDirListener::RetryRound() {
    std::vector<std::uint64_t> failing;
    {
        const std::lock_guard lock(mutex_);
        registry_.EnsureLoaded();
        for (const CopyRecord& record : registry_.Records()) {
            if (record.facts.failing) failing.push_back(record.id);
        }
    }
    for (const std::uint64_t id : failing) WriteBackRecord(id);
}

// ---- What the other threads ask ------------------------------------------------------------------

bool TempDirListener::IsBeingWrittenBack(const std::wstring& hash, const std::wstring& name) {
    const CopyRecord* record = registry_.Find(hash, name);
    return busyRecord_ != 0 && record != nullptr && record->id == busyRecord_;
}

std::vector<ObservedFile> TempDirListener::RecordedFiles() const {
    std::vector<ObservedFile> files;
    files.reserve(registry_.Records().size());
    for (const CopyRecord& record : registry_.Records()) files.push_back(record.file);
    return files;
}

std::vector<TempDirListener::CopyState> TempDirListener::Copies() {
    // A snapshot under the lock; the copies are looked at without it.
    std::vector<CopyRecord> records;
    std::uint64_t busy = 0;
    {
        const std::lock_guard lock(mutex_);
        records = registry_.Records();
        busy = busyRecord_;
    }
    std::vector<CopyState> copies;
    copies.reserve(records.size());
    std::vector<ObservedFile> files;
    for (CopyRecord& record : records) {
        files.push_back(record.file);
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
        } else if (record.id == busy || CopyWriteBack::HoldsUnwrittenChanges(record)) {
            copy.state = CopyState::State::Waiting;
        } else if (!record.facts.changedElsewhere.empty()) {
            copy.state = CopyState::State::Conflict;
        } else {
            copy.state = record.lastWriteBack ? CopyState::State::WrittenBack : CopyState::State::Unchanged;
        }
        copies.push_back(std::move(copy));
    }
    try {
        for (const fs::path& entry : TempFolderJanitor::ForeignEntries(files)) {
            CopyState foreign;
            foreign.name = WideOf(entry.filename());
            foreign.plainCopy = WideOf(entry);
            foreign.state = CopyState::State::Foreign;
            copies.push_back(std::move(foreign));
        }
    } catch (const std::exception& e) {
        fl_log(ListenerLog(), FL_LOG_ERROR, "Temp file exception: %s", e.what());
    }
    return copies;
}

bool TempDirListener::MayHoldCopies() {
    const std::lock_guard lock(mutex_);
    return !registry_.Loaded() || !registry_.Records().empty();
}

bool TempDirListener::WriteBackNow(const std::wstring& name, const std::wstring& hash) {
    if (OnWriteBackThread()) {
        fl_log(ListenerLog(), FL_LOG_ERROR, "A write-back cannot be waited for on the write-back thread.");
        return false;
    }
    std::unique_lock lock(mutex_);
    if (registry_.Find(hash, name) == nullptr) return false;
    const std::uint64_t number = Queue({Task::Kind::WriteBack, name, hash, {}, {}, false, {}, {}}, lock);
    lock.unlock();
    WaitFor(number);
    return true;
}

bool TempDirListener::WriteBackSoon(const std::wstring& name, const std::wstring& hash) {
    std::unique_lock lock(mutex_);
    if (registry_.Find(hash, name) == nullptr) return false;
    Queue({Task::Kind::WriteBack, name, hash, {}, {}, false, {}, {}}, lock);
    return true;
}

bool TempDirListener::WriteBackThen(const std::wstring& name, const std::wstring& hash, std::function<void()> done) {
    std::unique_lock lock(mutex_);
    if (registry_.Find(hash, name) == nullptr) return false;
    const std::uint64_t number = Queue({Task::Kind::WriteBack, name, hash, {}, {}, false, {}, {}}, lock);
    if (done) completions_.emplace(number, std::move(done));
    return true;
}

TempDirListener::StopResult TempDirListener::StopWatchingCopy(const std::wstring& name, const std::wstring& hash,
                                                              bool evenWithChanges) {
    std::unique_lock lock(mutex_);
    CopyRecord* record = registry_.Find(hash, name);
    if (record == nullptr) return StopResult::NotFound;
    if (record->id == busyRecord_) {
        // Its latest save is being written: the wipe waits for that on the write-back thread.
        Queue({Task::Kind::Stop, name, hash, {}, {}, evenWithChanges, {}, {}}, lock);
        return StopResult::Queued;
    }
    if (!evenWithChanges && CopyWriteBack::HoldsUnwrittenChanges(*record)) return StopResult::HoldsChanges;
    StopResult result = StopResult::NotFound;
    try {
        const ObservedFile file = record->file;
        const fs::path folder = PlainFolderPath(GetTempFolderPath(), *record);
        // As in a pass: the record goes before the wipe, so that the truncation's notice finds none.
        registry_.Remove(name, hash);
        TempFolderJanitor::WipePlainCopy(file, folder);
        result = StopResult::Wiped;
    } catch (const std::exception& e) {
        fl_log(ListenerLog(), FL_LOG_ERROR, "Temp file exception: %s", e.what());
    }
    NotifyChange(lock);
    return result;
}

void TempDirListener::StartWatching() {
    // The watch is added before the pass, so that a save made during the pass is not missed; its notice
    // waits in the kernel until the thread starts.
    try {
        if (watchId_ < 0) watchId_ = watcher_->addWatch(GetTempFolderPath(), this, true);
    } catch (const std::exception& e) {
        fl_log(ListenerLog(), FL_LOG_ERROR, "Could not watch the temp folder: %s", e.what());
    }
    {
        std::unique_lock lock(mutex_);
        // Taken before the pass, which may drop records: their originals' folders may hold temporaries too.
        Task start{Task::Kind::Start, {}, {}, {}, {}, false, {}, {}};
        for (const CopyRecord& record : registry_.Records()) {
            if (record.original.is_absolute()) start.originalFolders.push_back(record.original.parent_path());
        }
        startTask_ = Queue(std::move(start), lock);
        retrying_ = true;
    }
    try {
        watcher_->watch();
    } catch (const std::exception& e) {
        fl_log(ListenerLog(), FL_LOG_ERROR, "Could not watch the temp folder: %s", e.what());
    }
}

void TempDirListener::CleanUp() {
    if (OnWriteBackThread()) {
        fl_log(ListenerLog(), FL_LOG_ERROR, "A pass cannot be waited for on the write-back thread.");
        return;
    }
    std::unique_lock lock(mutex_);
    const std::uint64_t number = Queue({Task::Kind::Pass, {}, {}, {}, {}, false, {}, {}}, lock);
    lock.unlock();
    WaitFor(number);
}

void TempDirListener::CleanUpSoon() {
    std::unique_lock lock(mutex_);
    Queue({Task::Kind::Pass, {}, {}, {}, {}, false, {}, {}}, lock);
}

void TempDirListener::StopWatching() {
    // Not under mutex_: removeWatch waits for a notice in progress, which takes it.
    if (watchId_ != -1) {
        watcher_->removeWatch(watchId_);
        watchId_ = -1;
    }
    {
        const std::lock_guard lock(mutex_);
        retrying_ = false;
    }
    workSignal_.notify_all();
    CleanUp();
}

TempDirListener::Origin TempDirListener::ReadOrigin(const std::wstring& original) {
    Origin origin;
    try {
        const fs::path file = PathOfWide(original);
        origin.stamp = ReadFileStamp(file);
        if (origin.stamp) origin.headerDigest = HeaderDigest(file);
    } catch (const std::exception& e) {
        fl_log(ListenerLog(), FL_LOG_ERROR, "Temp file exception: %s", e.what());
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
        fl_log(ListenerLog(), FL_LOG_ERROR, "Failed to get info for observed file.");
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
    // The first pass goes first (it may wipe the copy, or find a save in it), and a write-back of the copy
    // under way ends before its record can go.
    if (!OnWriteBackThread()) {
        doneSignal_.wait(lock, [&] { return done_ >= startTask_ && !IsBeingWrittenBack(hash, name); });
    }
    CopyRecord* record = registry_.Find(hash, name);
    if (record != nullptr && CopyWriteBack::HoldsUnwrittenChanges(*record)) {
        fl_log(ListenerLog(), FL_LOG_ERROR, "Keeping observed file: it holds changes that are not written back yet.");
        return false;
    }
    registry_.Remove(name, hash);
    NotifyChange(lock);
    return true;
}

bool TempDirListener::HoldsUnwrittenChanges(const std::wstring& name, const std::wstring& hash) {
    CopyRecord record;
    {
        const std::lock_guard lock(mutex_);
        const CopyRecord* kept = registry_.Find(hash, name);
        if (kept == nullptr) return false;
        if (kept->id == busyRecord_) return true;  // its save is on its way
        record = *kept;
    }
    return CopyWriteBack::HoldsUnwrittenChanges(record);
}

void TempDirListener::handleFileAction(WatchID, const fs::path& dir, const fs::path& filename,
                                       Actions::Action action, const fs::path&) {
    // The copy's folder is the last component of `dir`, which the watcher gives without a trailing separator.
    Task notice{Task::Kind::Notice, {}, {}, filename, action, false, {}, dir.filename()};
    std::unique_lock lock(mutex_);
    Queue(std::move(notice), lock);
}

// ---- Reports ------------------------------------------------------------------------------------------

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
        fl_log(ListenerLog(), FL_LOG_ERROR, "The change listener failed: %s", e.what());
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
        fl_log(ListenerLog(), FL_LOG_ERROR, "The write-back reporter failed: %s", e.what());
    } catch (...) {
        fl_log(ListenerLog(), FL_LOG_ERROR, "The write-back reporter failed");
    }
}

}  // namespace tarvex::flvx
