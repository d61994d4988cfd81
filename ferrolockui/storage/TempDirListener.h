// Watches the temp folder and writes every save of an observed plain copy back into its encrypted
// original, with the key stored in the configuration database. It keeps the list of observed files in
// step with the database and wipes plain copies: after a final write-back during a clean-up pass, and
// when they have not changed for a day.
//
// Threads: the watcher calls handleFileAction on its own thread, the controller's worker thread calls
// ForgetObservedFile, the user-interface thread everything else. One lock covers the list and every
// database call made with it; a write-back runs under it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "storage/FileWatcher.h"
#include "storage/IConfig.h"

namespace tarvex::flvx {

class CryptoEngine;

class TempDirListener : public FileWatchListener {
public:
    // Loads the list of observed files from the database (a failure leaves it empty). Neither pointer is
    // owned; both must outlive the listener.
    TempDirListener(IConfig* config, CryptoEngine* engine);
    // Stops the watcher's thread before the list goes away.
    ~TempDirListener() override;
    TempDirListener(const TempDirListener&) = delete;
    TempDirListener& operator=(const TempDirListener&) = delete;

    // Clean-up pass, then watches the temp folder (a watch that cannot be added is not reported).
    // Exceptions of the write-back and of GetTempFolderPath reach the caller, here and in the next two.
    void StartWatching();
    // Clean-up pass.
    void CleanUp();
    // Removes the watch, then runs a clean-up pass.
    void StopWatching();

    void RememberObservedFile(const std::wstring& name, const std::wstring& hash, const std::wstring& path,
                              const std::wstring& plainPath, const std::wstring& keyGuid, int derived);
    void ForgetObservedFile(const std::wstring& name, const std::wstring& hash);

    void handleFileAction(WatchID watchid, const std::string& dir, const std::string& filename,
                          Actions::Action action, std::string oldFilename = "") override;

private:
    using WriteTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
    // What a plain copy looked like when it was last written back or remembered.
    struct CopyStamp {
        WriteTime written;  // last write time with the file system's full precision
        off_t size = 0;
        ino_t inode = 0;
        bool operator==(const CopyStamp&) const = default;
    };
    struct Record {
        ObservedFile file;  // file.modified: `written` in whole seconds, as the database keeps it
        // Empty for a record loaded from the database, which knows whole seconds only.
        std::optional<CopyStamp> stamp;
    };

    enum class CopyChange {
        None,
        Saved,       // saved since the record's time
        MaybeSaved,  // within the record's whole second, after it: saved or not, the database cannot tell
    };

    static std::optional<CopyStamp> ReadStamp(const std::filesystem::path& file);
    static CopyChange ChangeSince(const Record& record, const CopyStamp& current);
    static std::filesystem::path PlainFolderPath(const ObservedFile& file);
    static std::filesystem::path PlainCopyPath(const ObservedFile& file);

    // The following run with mutex_ held.
    // Writes the copy back into the original when it may have been saved since the record's time;
    // answers true when it did so for a certain save (a pass then wipes the copy).
    bool CheckAndWriteBack(Record& record);
    bool UpdateOriginal(const ObservedFile& file, const std::filesystem::path& plainCopy);
    void WipePlainCopy(const ObservedFile& file);
    void CleanUpPass();
    Record* Find(const std::wstring& hash, const std::wstring& name);

    std::unique_ptr<FileWatcher> watcher_;
    WatchID watchId_ = -1;
    IConfig* config_;
    CryptoEngine* engine_;
    std::vector<Record> observedFiles_;
    std::mutex mutex_;  // over observedFiles_ and the database calls made with it
};

}  // namespace tarvex::flvx
