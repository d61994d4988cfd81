// Watches the temp folder and writes every save of an observed plain copy back into its encrypted
// original, with the key stored in the configuration database. It keeps the list of observed files in
// step with the database and wipes plain copies: after a final write-back during a clean-up pass, and
// when they have not changed for a day.
//
// A save that cannot be written back (no key, the original's folder read-only or gone, an engine error)
// is never lost: the copy is kept, by every pass and past its day, until a later write-back succeeds (on
// the next notice of the copy or the next pass), and the reporter hears of the failure and of the
// recovery.
//
// Threads: the watcher calls handleFileAction on its own thread, the controller's worker thread calls
// ForgetObservedFile, the user-interface thread everything else. One lock covers the list and every
// database call made with it; a write-back runs under it. The reporter is called without it.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/WatchedCopy.h"
#include "common/IConfig.h"
#include "common/IFileEncrypter.h"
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
        enum class Outcome { Failed, Recovered };
        Outcome outcome;
        std::wstring original;   // the encrypted original's path
        std::wstring plainCopy;  // the plain copy's full path
        std::string reason;      // Failed: what went wrong, in words (UTF-8), e.g. the error's message
    };
    // Hears Failed once when a record's write-back starts failing, and Recovered when a later one
    // succeeds. Called on the thread that tried, after the listener's lock is released; reports keep their
    // order. It must not call StartWatching, CleanUp or StopWatching.
    using WriteBackReporter = std::function<void(const WriteBackReport&)>;
    void SetReporter(WriteBackReporter reporter);  // set once before watching; may be empty

    // Watches the temp folder, then runs a clean-up pass that also wipes what no record names in the temp
    // folder (copies of a decryption that was killed, editors' leftovers) and removes the engine's stale
    // temporary files beside the records' originals. A watch that cannot be added is logged only.
    // This and the next two never throw: each record's failure is logged, reported, and the record kept.
    void StartWatching();
    // Clean-up pass: writes back what was saved, and wipes copies written back for a certain save or
    // unchanged for a day; never a copy that holds changes not written back.
    void CleanUp();
    // Removes the watch, then runs a clean-up pass.
    void StopWatching();

    void RememberObservedFile(const std::wstring& name, const std::wstring& hash, const std::wstring& path,
                              const std::wstring& plainPath, const std::wstring& keyGuid, int derived);
    // Drops the record and its row; false, and nothing dropped, when its copy holds unwritten changes
    // (the copy must then be opened as it is, not decrypted over).
    bool ForgetObservedFile(const std::wstring& name, const std::wstring& hash);
    // True when the record's copy holds changes that could not be written back yet: its write-back
    // failed, or the copy is newer than the record's time (for a record loaded from the database, newer
    // than the recorded second).
    bool HoldsUnwrittenChanges(const std::wstring& name, const std::wstring& hash);

    using CopyState = WatchedCopy;
    // Every watched copy, in the order they were opened. Any thread.
    std::vector<CopyState> Copies();

    // Writes the copy back now if it holds a save not yet in the original (a failed one is tried
    // again); false when the record is gone. The reporter hears of a change of state as usual.
    bool WriteBackNow(const std::wstring& name, const std::wstring& hash);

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
    using WriteTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
    // What a plain copy looked like when it was last written back or remembered: its last write time
    // with the file system's full precision, its size and which file it is.
    using CopyStamp = FileStamp;
    struct Record {
        ObservedFile file;  // file.modified: `written` in whole seconds, as the database keeps it
        // Empty for a record loaded from the database, which knows whole seconds only.
        std::optional<CopyStamp> stamp;
        bool failing = false;  // its last write-back failed (and Failed was reported)
        std::string failure;   // why, while failing
        std::optional<std::time_t> lastWriteBack;  // the last successful write-back of this run
    };

    enum class CopyChange {
        None,
        Saved,       // saved since the record's time
        MaybeSaved,  // within the record's whole second, after it: saved or not, the database cannot tell
    };

    enum class WriteBack {
        Nothing,  // no save since the record's time, no copy, or a change that its own notice finishes
        Written,  // written back; the copy stays
        Saved,    // written back for a certain save: a pass wipes the copy
        Failed,   // the change could not be written back
    };

    static std::optional<CopyStamp> ReadStamp(const std::filesystem::path& file);
    static CopyChange ChangeSince(const Record& record, const CopyStamp& current);
    static std::filesystem::path PlainFolderPath(const ObservedFile& file);
    static std::filesystem::path PlainCopyPath(const ObservedFile& file);

    // The following run with mutex_ held.
    // Writes the copy back into the original when it may have been saved since the record's time; a
    // failure says why in `failure`.
    WriteBack CheckAndWriteBack(Record& record, std::string& failure);
    // CheckAndWriteBack that never throws: it logs a failure and queues Failed or Recovered when the
    // record's state changes.
    WriteBack WriteBackAndTrack(Record& record);
    bool UpdateOriginal(const ObservedFile& file, const std::filesystem::path& plainCopy,
                        std::string& failure);
    bool HoldsUnwrittenChanges(const Record& record);
    // `folder`: PlainFolderPath(file), worked out before the record was dropped.
    void WipePlainCopy(const ObservedFile& file, const std::filesystem::path& folder);
    void CleanUpPass();
    // Wipes the entries of the temp folder that no record names, and removes stale engine temporaries
    // in the given folders of originals.
    void RemoveLeftovers(const std::vector<std::filesystem::path>& originalFolders);
    Record* Find(const std::wstring& hash, const std::wstring& name);

    // Calls the change listener after releasing `lock` (on mutex_).
    void NotifyChange(std::unique_lock<std::mutex>& lock);
    // Calls the reporter with the queued reports, then the change listener, without mutex_.
    void DeliverReports();

    std::unique_ptr<FileWatcher> watcher_;
    WatchID watchId_ = -1;
    IConfig* config_;
    IFileEncrypter* engine_;
    std::vector<Record> observedFiles_;
    std::vector<WriteBackReport> pendingReports_;
    WriteBackReporter reporter_;
    std::function<void()> changeListener_;
    // Over observedFiles_, pendingReports_, reporter_ and the database calls made with them.
    std::mutex mutex_;
    // Held while reports are taken from the queue and delivered, so that they arrive in their order.
    std::mutex deliveryMutex_;
};

}  // namespace tarvex::flvx
