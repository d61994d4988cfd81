// A small file-system watcher on inotify with the usual listener shape: add a watch on a folder (with
// or without its sub-folders), start the watcher's thread, and the listener hears about every entry
// that is added, deleted, modified or moved there.
//
// What a listener hears:
// - `dir` is the folder of the entry, absolute, always ending in "/"; `filename` is the entry's name
//   inside it (no folders); for Moved, `oldFilename` is its name before the rename.
// - Add: an entry was created or moved in from outside the watched tree. A folder that appears after
//   watching began is watched at once and then scanned: what is already in it is reported as Add too
//   (an entry created in that short gap may be reported twice).
// - Modified: a file was closed after writing (once per write session, not once per write() call), or
//   its attributes or times changed. Folders are never reported as Modified.
// - Moved: a rename within one folder. A move between two folders of the watched tree is reported as
//   Delete in the old folder and Add in the new one, like an entry moved out and one moved in.
// - Delete: an entry was deleted or moved out of the watched tree. When the watched folder itself is
//   deleted or moved, Delete is reported with its parent as `dir`; a moved-away watch falls silent.
// - When the kernel's event queue overflows, every watched tree is scanned again: folders not watched yet
//   are added and reported as Add with their contents, every file found is reported as Modified (it may
//   have changed while notices were lost), and deletions in that gap go unreported.
//
// Threads: the listener is called on the watcher's own thread, one call at a time, never while the
// watcher holds its own tables' lock (the listener may call addWatch and removeWatch). Once removeWatch
// returns on another thread, the watch's listener is not called any more; so never call removeWatch while
// holding a lock that the listener takes. Symbolic links to folders are not followed; a folder inside the
// tree of another watch is left to that watch.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tarvex::flvx {

using WatchID = long;

namespace Actions {
enum Action { Add = 1, Delete = 2, Modified = 3, Moved = 4 };
}

// Negative answers of addWatch.
namespace WatchErrors {
enum Error : WatchID {
    FileNotFound = -1,  // missing, or not a folder
    FileRepeated = -2,  // already watched, itself or as part of another watch's tree
    FileNotReadable = -4,
    WatcherFailed = -6,  // inotify could not be set up or refused the watch (for instance its limit)
};
}

class FileWatchListener {
public:
    virtual ~FileWatchListener() = default;
    virtual void handleFileAction(WatchID watchid, const std::string& dir, const std::string& filename,
                                  Actions::Action action, std::string oldFilename = "") = 0;
};

class FileWatcher {
public:
    FileWatcher();
    // Stops the thread at once (a listener call in progress is finished first) and joins it. Never
    // destroy the watcher from inside a listener call.
    ~FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    // Watches `directory`; answers a positive identifier, or a negative WatchErrors value. What is in the
    // folder already is not reported. Events arrive once watch() has started the thread (those of the
    // time in between are kept by the kernel and delivered then).
    WatchID addWatch(const std::string& directory, FileWatchListener* listener, bool recursive);
    void removeWatch(WatchID watchid);
    // Starts the watcher's thread; later calls do nothing.
    void watch();

private:
    struct Watch {
        WatchID id = 0;
        std::string root;  // absolute, without a trailing "/"
        FileWatchListener* listener = nullptr;
        bool recursive = false;
        int rootDescriptor = -1;
    };
    // One inotify watch: a folder of some watch's tree.
    struct Folder {
        WatchID watchId = 0;
        std::string path;
    };
    struct RawEvent {
        int descriptor;
        uint32_t mask;
        uint32_t cookie;
        std::string name;
    };
    struct Notice {
        WatchID watchId;
        std::string dir;
        std::string filename;
        Actions::Action action;
        std::string oldFilename;
    };
    enum class Report {
        Nothing,     // a watch being added: only set up the inotify watches
        AllAsAdded,  // a folder that just appeared: everything in it is new
        Rescan,      // after an overflow: known files as Modified, unknown folders as added
    };

    void Run();
    std::vector<RawEvent> ReadEvents();
    bool ReadAvailable(std::vector<RawEvent>& events);
    std::vector<Notice> Translate(const std::vector<RawEvent>& events);
    void TranslateOne(const RawEvent& event, const RawEvent* moveSource, std::vector<Notice>& notices);
    void TranslateMove(const RawEvent& from, const RawEvent& to, std::vector<Notice>& notices);
    void Dispatch(const std::vector<Notice>& notices);

    // Watches one folder (and, for a recursive watch, every folder below it) and reports what it finds.
    // `seen` collects the descriptors of the folders found (for a rescan).
    void WatchTree(Watch& watch, const std::string& path, Report report, std::vector<Notice>& notices,
                   std::set<int>* seen);
    void RescanAll(std::vector<Notice>& notices);
    void ForgetTree(WatchID watchId, const std::string& path);
    void RenameTree(WatchID watchId, const std::string& oldPath, const std::string& newPath);
    void ForgetWatch(WatchID watchId);

    int inotifyFd_ = -1;
    int stopFd_ = -1;  // an eventfd that wakes the thread to end it
    std::thread thread_;
    std::once_flag started_;
    std::atomic<bool> stopping_{false};  // set by the destructor: notices not yet delivered are dropped

    std::mutex tablesMutex_;  // guards the two tables and nextId_
    std::map<WatchID, Watch> watches_;
    std::map<int, Folder> folders_;  // by inotify watch descriptor
    WatchID nextId_ = 1;

    // Held by the thread around each listener call, so that removeWatch can wait for one in progress.
    std::mutex dispatchMutex_;
};

}  // namespace tarvex::flvx
