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
// Threads: the watcher calls handleFileAction on its own thread, the controller's worker thread calls
// ForgetObservedFile, the retry thread retries failed write-backs, the user-interface thread everything
// else. One lock covers the list and every database call made with it; a write-back runs under it. The
// reporter is called without it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/WatchedCopy.h"
#include "common/IConfig.h"
#include "common/IFileEncrypter.h"
#include "sync/CopyFacts.h"
#include "sync/CopyRegistry.h"
#include "sync/CopyWriteBack.h"
#include "platform/FileWatcher.h"
#include "platform/PlainFileAccess.h"

namespace tarvex::flvx {

class TempDirListener : public FileWatchListener {
public:
    // Loads the list of observed files from the database (a failure leaves it empty). Neither pointer is
    // owned; both must outlive the listener.
    TempDirListener(IConfig* config, IFileEncrypter* engine);
    // Stops the watcher's thread before the list goes away.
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
    // and Conflict each time a save goes to a file of its own. Called on the thread that tried, after the listener's lock is released; reports keep their
    // order. It must not call StartWatching, CleanUp, StopWatching or a setter of a callback.
    using WriteBackReporter = std::function<void(const WriteBackReport&)>;
    void SetReporter(WriteBackReporter reporter);  // set once before watching; may be empty

    // Watches the temp folder, then runs a clean-up pass and the sweep: the engine's abandoned temporary
    // files in the temp folder and beside the records' originals are removed; nothing else that no record
    // names is touched. A watch that cannot be added is logged only. Starts the retry of failed
    // write-backs. This and the next two never throw: each record's failure is logged, reported, and the
    // record kept.
    void StartWatching();
    // Clean-up pass: writes back what was saved, and wipes copies written back for a certain save or
    // unchanged for a day; never a copy that holds changes not written back.
    void CleanUp();
    // Removes the watch and ends the retries, then runs a clean-up pass.
    void StopWatching();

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

    // `origin`: the original as read before the decryption; without it, as it is now.
    void RememberObservedFile(const std::wstring& name, const std::wstring& hash, const std::wstring& path,
                              const std::wstring& plainPath, const std::wstring& keyGuid, int derived,
                              const std::optional<Origin>& origin = std::nullopt);
    // Drops the record and its row; false, and nothing dropped, when its copy holds unwritten changes
    // (the copy must then be opened as it is, not decrypted over).
    bool ForgetObservedFile(const std::wstring& name, const std::wstring& hash);
    // True when the record's copy holds changes that could not be written back yet: its write-back
    // failed, or the copy changed since it was last written (for a record of an older build, which knows
    // only whole seconds, newer than the recorded second).
    bool HoldsUnwrittenChanges(const std::wstring& name, const std::wstring& hash);

    using CopyState = WatchedCopy;
    // Every watched copy, in the order they were opened, then the entries of the temp folder that are not
    // the program's (State::Foreign). Any thread.
    std::vector<CopyState> Copies();

    // Writes the copy back now if it holds a save not yet in the original (a failed one is tried
    // again); false when the record is gone. Also after a reopen of its file: a cause that is gone
    // (a folder writable again, the key back) is not waited out. The reporter hears of a change of state as usual.
    bool WriteBackNow(const std::wstring& name, const std::wstring& hash);

    // True while a copy may need watching: a record is kept, or the records could not be read (then the
    // copies they name are not known, but may be open). Any thread.
    bool MayHoldCopies();

    using StopResult = StopWatchingResult;
    // Stops watching the copy, drops its record and wipes it. A copy holding changes that are not
    // written back is kept (HoldsChanges) unless `evenWithChanges`: then the changes are lost.
    StopResult StopWatchingCopy(const std::wstring& name, const std::wstring& hash, bool evenWithChanges);

    // Hears that the list or a copy's state may have changed, on the thread that changed it, without
    // the listener's lock. Set once before watching; may be empty.
    void SetChangeListener(std::function<void()> listener);

    void handleFileAction(WatchID watchid, const std::string& dir, const std::string& filename,
                          Actions::Action action, std::string oldFilename = "") override;

private:
    using WriteBack = CopyWriteBack::Result;

    // The following run with mutex_ held.
    // Writes the record back, keeps what changed in the database and queues Failed, Recovered or
    // Conflict. Never throws.
    WriteBack WriteBackAndTrack(CopyRecord& record);
    bool HoldsUnwrittenChanges(CopyRecord& record) { return CopyWriteBack::HoldsUnwrittenChanges(record); }
    void CleanUpPass();
    std::vector<ObservedFile> RecordedFiles() const;

    // Calls the change listener after releasing `lock` (on mutex_).
    void NotifyChange(std::unique_lock<std::mutex>& lock);
    // Calls the reporter with the queued reports, then the change listener, without mutex_.
    void DeliverReports();

    void StartRetries();
    void StopRetries();
    void RetryLoop();

    std::unique_ptr<FileWatcher> watcher_;
    WatchID watchId_ = -1;
    CopyRegistry registry_;
    CopyWriteBack writeBack_;
    std::vector<WriteBackReport> pendingReports_;
    WriteBackReporter reporter_;
    std::function<void()> changeListener_;
    // Over registry_, pendingReports_, reporter_ and the database calls made with them.
    std::mutex mutex_;
    // Held while reports are taken from the queue and delivered (and while the change listener is called),
    // so that they arrive in their order and a setter can wait for a delivery in progress.
    std::mutex deliveryMutex_;
    // The retry thread waits on this (with mutex_) for its next round, a new failure or the end.
    std::condition_variable retrySignal_;
    bool stopRetries_ = false;
    std::chrono::milliseconds firstRetry_{std::chrono::seconds(5)};
    std::chrono::milliseconds longestRetry_{std::chrono::minutes(5)};
    std::thread retryThread_;
};

}  // namespace tarvex::flvx
