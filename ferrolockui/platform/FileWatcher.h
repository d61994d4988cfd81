// A small file-system watcher with the usual listener shape: add a watch on a folder (with or without
// its sub-folders), start the watcher's thread, and the listener hears about every entry that is added,
// deleted, modified or moved there. The system's own change notices drive it (inotify on Linux,
// ReadDirectoryChangesW on Windows); both report in the same way.
//
// What a listener hears:
// - `dir` is the folder of the entry, absolute, with the system's separator ("/" on Linux, "\" on
//   Windows) and without a trailing one (except a root: "/", "C:\"); `filename` is the entry's name inside
//   it (no folders), so `dir / filename` is the entry; for Moved, `oldFilename` is its name before the
//   rename. Both are paths as the system gave them: no text conversion happens on the way.
// - Add: an entry was created or moved in from outside the watched tree. A folder that appears after
//   watching began is watched at once and then scanned: what is already in it is reported as Add too
//   (an entry created in that short gap may be reported twice).
// - Modified: a file was written, or its attributes or times changed. Linux reports a write session once,
//   when the file is closed after writing; Windows hears of writes while they happen and may report one
//   save more than once. Folders are never reported as Modified.
// - Moved: a rename within one folder. A move between two folders of the watched tree is reported as
//   Delete in the old folder and Add in the new one, like an entry moved out and one moved in.
// - Delete: an entry was deleted or moved out of the watched tree. When the watched folder itself is
//   deleted or moved, Delete is reported with its parent as `dir`; a moved-away watch falls silent.
// - When the system's queue of notices overflows, every watched tree is scanned again: every file found
//   is reported as Modified (it may have changed while notices were lost), and deletions in that gap go
//   unreported. On Linux the folders not watched yet are added too, and reported as Add with their
//   contents; on Windows a tree is watched whole, and folders are not reported.
//
// Threads: the listener is called on the watcher's own thread, one call at a time, never while the
// watcher holds its own tables' lock (the listener may call addWatch and removeWatch). Once removeWatch
// returns on another thread, the watch's listener is not called any more; so never call removeWatch while
// holding a lock that the listener takes. Symbolic links to folders are not followed; a folder inside the
// tree of another watch is left to that watch.
#pragma once

#include <filesystem>
#include <memory>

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
    WatcherFailed = -6,  // the system's notices could not be set up, or it refused the watch (a limit)
};
}

class FileWatchListener {
public:
    virtual ~FileWatchListener() = default;
    virtual void handleFileAction(WatchID watchid, const std::filesystem::path& dir,
                                  const std::filesystem::path& filename, Actions::Action action,
                                  const std::filesystem::path& oldFilename = {}) = 0;
};

class FileWatcher {
public:
    FileWatcher();
    // Stops the thread at once (a listener call in progress is finished first) and joins it. Never
    // destroy the watcher from inside a listener call.
    ~FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    // Watches `directory`; answers a positive identifier, or a negative WatchErrors value. What is
    // in the folder already is not reported. Events arrive once watch() has started the thread (those of
    // the time in between are kept by the system and delivered then).
    WatchID addWatch(const std::filesystem::path& directory, FileWatchListener* listener, bool recursive);
    void removeWatch(WatchID watchid);
    // Starts the watcher's thread; later calls do nothing.
    void watch();

private:
    // The system's side: its notice handles, the thread and the tables of watches.
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvex::flvx
