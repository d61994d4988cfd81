// Watches the temp folder and writes every save of an observed plain copy back into its encrypted
// original, with the key stored in the configuration database. It ties together the registry of copies
// (CopyRegistry, in step with the database), their write-back (CopyWriteBack) and the temp folder's
// janitor (TempFolderJanitor), which wipes plain copies: after a final write-back during a clean-up
// pass, and when they have not changed for a day.
//
// A save that cannot be written back (no key, the original's folder read-only or gone, an engine error)
// is never lost: the copy is kept, by every pass, past its day and across restarts, until a later
// write-back succeeds (on the next notice of the copy, the next pass, or a retry that follows a failure
// within seconds to minutes), and the reporter hears of the failure and of the recovery.
//
// The temp folder's sweep removes only what is certainly the program's and certainly unneeded; when the
// records cannot be read it removes nothing. Anything else there is left alone and listed as foreign.
//
// Threads: every write-back runs on the listener's own write-back thread, one at a time, in the order
// asked for: the watcher's notices, the passes, the retries of failed write-backs and the write-backs
// asked for by name. The watcher's thread only queues its notices. One short lock covers the list, the
// queue and every database call made with them; no encryption runs under it. A write-back works on a
// copy of its record and puts the result back under the lock, unless the record was made anew
// meanwhile. A call that drops or wipes a record waits for that record's write-back
// (ForgetObservedFile, on the controller's worker thread) or is queued behind it (StopWatchingCopy, on
// the user-interface thread), so that no save is taken away while it is being written. The reporter
// and the change listener are called without the lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/IConfig.h"
#include "common/IFileEncrypter.h"
#include "common/WatchedCopy.h"
#include "platform/FileWatcher.h"
#include "platform/PlainFileAccess.h"
#include "sync/CopyFacts.h"
#include "sync/CopyRegistry.h"
#include "sync/CopyWriteBack.h"

namespace tarvex::flvx {

class TempDirListener : public FileWatchListener {
public:
    // Loads the list of observed files from the database (a failure leaves it empty) and starts the
    // write-back thread. Neither pointer is owned; both must outlive the listener.
    TempDirListener(IConfig* config, IFileEncrypter* engine);
    // Stops the watcher's thread, then lets the write-back thread finish what is queued and ends it.
    ~TempDirListener() override;
    TempDirListener(const TempDirListener&) = delete;
    TempDirListener& operator=(const TempDirListener&) = delete;

    struct WriteBackReport {
        // Conflict: the original changed elsewhere, and the copy was saved as `savedAs` instead.
        enum class Outcome { Failed, Recovered, Conflict };
        Outcome outcome;
        std::wstring original;   // the encrypted original's path
        std::wstring plainCopy;  // the plain copy's full path
        std::string reason;      // Failed: what went wrong, in words (UTF-8), e.g. the error's message
        std::wstring savedAs;    // Conflict: the new encrypted file that holds the copy's content
    };
    // Hears Failed once when a record's write-back starts failing, Recovered when a later one succeeds,
    // and Conflict each time a save goes to a file of its own. Called on the write-back thread without the
    // listener's lock; reports keep their order. It must not call a member that waits for the write-back
    // thread (WriteBackNow, CleanUp, StopWatching, WaitUntilIdle, ForgetObservedFile) or a setter of a
    // callback.
    using WriteBackReporter = std::function<void(const WriteBackReport&)>;
    void SetReporter(WriteBackReporter reporter);  // set once before watching; may be empty

    // Watches the temp folder and queues a clean-up pass and the sweep: the engine's abandoned temporary
    // files in the temp folder and beside the records' originals are removed; nothing else that no record
    // names is touched. A watch that cannot be added is logged only. Starts the retry of failed
    // write-backs. Returns without waiting for the pass (WaitUntilIdle does; ForgetObservedFile waits for
    // it too). This and the next ones never throw: each record's failure is logged, reported, and the
    // record kept.
    void StartWatching();
    // Clean-up pass: writes back what was saved, and wipes copies written back for a certain save or
    // unchanged for a day; never a copy that holds changes not written back. CleanUp returns once it is
    // done; CleanUpSoon queues it and returns at once (for the user-interface thread).
    void CleanUp();
    void CleanUpSoon();
    // Removes the watch and ends the retries, then runs a clean-up pass and returns once it is done.
    void StopWatching();
    // Returns once everything queued before the call is done. Not on the write-back thread.
    void WaitUntilIdle();

    // How soon a failed write-back is tried again: `first` after the failure, then twice as long each time
    // up to `longest`. Set before watching.
    void SetRetryDelays(std::chrono::milliseconds first, std::chrono::milliseconds longest);

    // What an encrypted original is, read before it is decrypted: the copy made from it is later checked
    // against this, so that a version put in its place meanwhile is never overwritten. Any thread.
    struct Origin {
        std::optional<FileStamp> stamp;
        std::string headerDigest;
    };
    static Origin ReadOrigin(const std::wstring& original);

    // `origin`: the original as read before the decryption; without it, as it is now. A record of the
    // same copy is replaced at once; a write-back of it that is under way keeps its result to itself.
    void RememberObservedFile(const std::wstring& name, const std::wstring& hash, const std::wstring& path,
                              const std::wstring& plainPath, const std::wstring& keyGuid, int derived,
                              const std::optional<Origin>& origin = std::nullopt);
    // Drops the record and its row; false, and nothing dropped, when its copy holds unwritten changes
    // (the copy must then be opened as it is, not decrypted over). Waits for a write-back of the copy
    // that is under way: not for the user-interface thread.
    bool ForgetObservedFile(const std::wstring& name, const std::wstring& hash);
    // True when the record's copy holds changes that could not be written back yet: its write-back
    // failed, is under way, or the copy changed since it was last written (for a record of an older
    // build, which knows only whole seconds, newer than the recorded second). Does not wait.
    bool HoldsUnwrittenChanges(const std::wstring& name, const std::wstring& hash);

    using CopyState = WatchedCopy;
    // Every watched copy, in the order they were opened, then the entries of the temp folder that are not
    // the program's (State::Foreign). Any thread; does not wait for a write-back (one under way shows as
    // Waiting).
    std::vector<CopyState> Copies();

    // Writes the copy back if it holds a save not yet in the original (a failed one is tried again);
    // false when the record is gone. Also after a reopen of its file: a cause that is gone (a folder
    // writable again, the key back) is not waited out. The reporter hears of a change of state as usual.
    // WriteBackNow returns once it is done; WriteBackSoon queues it and returns at once.
    bool WriteBackNow(const std::wstring& name, const std::wstring& hash);
    bool WriteBackSoon(const std::wstring& name, const std::wstring& hash);
    // Queues it like WriteBackSoon and calls `done` on the write-back thread once it has ended (after its
    // reports), without the lock; false, and `done` never called, when the record is gone. `done` must not
    // call a member that waits for the write-back thread. A listener that ends first still runs it.
    bool WriteBackThen(const std::wstring& name, const std::wstring& hash, std::function<void()> done);

    // True while a copy may need watching: a record is kept, or the records could not be read (then the
    // copies they name are not known, but may be open). Any thread.
    bool MayHoldCopies();

    using StopResult = StopWatchingResult;
    // Stops watching the copy, drops its record and wipes it. A copy holding changes that are not
    // written back is kept (HoldsChanges) unless `evenWithChanges`: then the changes are lost. A copy
    // being written back is not waited for: the stop is queued behind its write-back (Queued), and then
    // keeps a copy whose changes could still not be written back unless `evenWithChanges`.
    StopResult StopWatchingCopy(const std::wstring& name, const std::wstring& hash, bool evenWithChanges);

    // Hears that the list or a copy's state may have changed, on the thread that changed it, without
    // the listener's lock. Set once before watching; may be empty.
    void SetChangeListener(std::function<void()> listener);

    // Queues the notice for the write-back thread.
    void handleFileAction(WatchID watchid, const std::filesystem::path& dir, const std::filesystem::path& filename,
                          Actions::Action action, const std::filesystem::path& oldFilename = {}) override;

private:
    using WriteBack = CopyWriteBack::Result;

    // One piece of the write-back thread's work.
    struct Task {
        enum class Kind { Notice, WriteBack, Pass, Start, Stop };
        Kind kind = Kind::Pass;
        std::wstring name;  // WriteBack, Stop: the record's row
        std::wstring hash;
        std::filesystem::path noticeName;  // Notice: the entry's name, as the watcher gave it
        Actions::Action action = Actions::Modified;
        bool evenWithChanges = false;                       // Stop
        std::vector<std::filesystem::path> originalFolders;  // Start: where the sweep looks beside originals
        std::filesystem::path noticeFolder;  // Notice: the name of the entry's folder in the temp folder
    };

    // Queues the task and answers its number; WaitFor(number) returns once it is done.
    std::uint64_t Queue(Task task, std::unique_lock<std::mutex>& lock);
    void WaitFor(std::uint64_t number);
    void Run(const Task& task);
    void RunNotice(const Task& task);
    void RunStop(const Task& task);
    void WorkLoop();
    bool OnWriteBackThread() const { return std::this_thread::get_id() == worker_.get_id(); }

    // On the write-back thread: writes the record back outside the lock and puts the result back under
    // it (the record's row, the reports). Nothing when the record is gone (or was made anew).
    WriteBack WriteBackRecord(std::uint64_t id);
    // The id of the record, 0 when there is none; with mutex_ held.
    std::uint64_t RecordId(const std::wstring& hash, const std::wstring& name);
    // Keeps what changed in the database and queues Failed, Recovered or Conflict; with mutex_ held.
    WriteBack Commit(CopyRecord& record, CopyWriteBack::Outcome outcome);
    // On the write-back thread, taking the lock for each record in turn.
    void CleanUpPass();
    void RetryRound();
    // With mutex_ held.
    bool IsBeingWrittenBack(const std::wstring& hash, const std::wstring& name);
    std::vector<ObservedFile> RecordedFiles() const;

    // Calls the change listener after releasing `lock` (on mutex_).
    void NotifyChange(std::unique_lock<std::mutex>& lock);
    // Calls the reporter with the queued reports, then the change listener, without mutex_.
    void DeliverReports();

    std::unique_ptr<FileWatcher> watcher_;
    WatchID watchId_ = -1;
    CopyRegistry registry_;
    CopyWriteBack writeBack_;
    std::vector<WriteBackReport> pendingReports_;
    WriteBackReporter reporter_;
    std::function<void()> changeListener_;
    // Over registry_, the queue and what follows, pendingReports_, reporter_ and the database calls made
    // with them. Never held during an encryption.
    std::mutex mutex_;
    // Held while reports are taken from the queue and delivered (and while the change listener is called),
    // so that they arrive in their order and a setter can wait for a delivery in progress.
    std::mutex deliveryMutex_;
    std::deque<Task> tasks_;
    std::uint64_t queued_ = 0;  // the number of the last task queued
    std::uint64_t done_ = 0;    // the number of the last task done
    std::uint64_t busyRecord_ = 0;  // the id of the record being written back; 0 while none is
    std::uint64_t startTask_ = 0;   // the number of StartWatching's pass
    // What to call once the task of that number is done (WriteBackThen).
    std::map<std::uint64_t, std::function<void()>> completions_;
    // The write-back thread waits on this for a task, its next retry or the end.
    std::condition_variable workSignal_;
    // Signalled when a task or a record's write-back is done.
    std::condition_variable doneSignal_;
    bool retrying_ = false;  // between StartWatching and StopWatching
    bool stopping_ = false;
    std::chrono::milliseconds firstRetry_{std::chrono::seconds(5)};
    std::chrono::milliseconds longestRetry_{std::chrono::minutes(5)};
    std::thread worker_;  // last: it starts once everything above is made
};

}  // namespace tarvex::flvx
