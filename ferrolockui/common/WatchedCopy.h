// One plain copy that the background instance watches (or an entry of its folder that is not the
// program's), as the user sees it, and the answer to a request to stop watching one: what the
// temp-folder listener reports and the window of open copies shows, without either knowing the other.
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace tarvex::flvx {

struct WatchedCopy {
    enum class State {
        Unchanged,    // not saved since it was opened
        WrittenBack,  // the last save reached the original
        Waiting,      // saved, not written back yet
        Failed,       // the last write-back failed; `reason` says why
        Conflict,     // its original changed elsewhere: the copy went to a file of its own (`original`)
        Foreign,      // not the program's: an entry of the temp folder that no record names, left alone
    };
    std::wstring name;       // the record: the copy's file name ...
    std::wstring hash;       // ... and its folder in the temp folder
    std::wstring original;   // the encrypted original's path
    std::wstring plainCopy;  // the plain copy's full path
    std::optional<std::time_t> lastWriteBack;  // none before the first write-back of this run
    State state = State::Unchanged;
    std::string reason;  // Failed: what went wrong, in words (UTF-8)
    bool originalDamaged = false;  // Failed: a write in place failed part way; the copy is the only good text
    std::wstring changedElsewhere;  // Conflict: the original that changed elsewhere
};

// Queued: the copy's save is being written back; the stop follows once that is done (and keeps a copy
// whose save still could not be written).
enum class StopWatchingResult { Wiped, HoldsChanges, NotFound, Queued };

}  // namespace tarvex::flvx
