// Keeps the temp folder clean: wipes a plain copy (emptied first, then removed), tells when a copy has
// had its day, removes what interrupted writes and decryptions left behind, and lists what is not the
// program's. It removes only what is certainly the program's and certainly unneeded; anything else is
// left alone. It knows the records only as the list its caller passes.
#pragma once

#include <ctime>
#include <filesystem>
#include <vector>

#include "common/IConfig.h"

namespace tarvex::flvx {

class TempFolderJanitor {
public:
    // Empties the record's copy and removes it, and its folder when nothing else is in it. A file saved
    // beside the copy ("Save As"), an editor's swap or autosave file stays, and so does their folder.
    // `folder`: PlainFolderPath(file), worked out before the record was dropped. A record whose name or
    // hash is not a single component of a path (a damaged row) is refused: the wipe would reach outside.
    static void WipePlainCopy(const ObservedFile& file, const std::filesystem::path& folder);

    // A copy unchanged for a day since its record's time is wiped by a pass.
    static bool IsPastItsDay(const std::tm& modified, std::time_t now);

    // The entries of the temp folder that are not the program's: neither a copy that `records` name nor
    // an engine temporary.
    static std::vector<std::filesystem::path> ForeignEntries(const std::vector<ObservedFile>& records);

    // Removes the engine's abandoned temporaries in the temp folder (only while no write-back fails: a
    // write in place that failed part way keeps the only whole encrypted version there) and in its copy
    // folders, the empty copy folders no record names, and abandoned temporaries in the given folders
    // of originals. Never throws.
    static void RemoveLeftovers(const std::vector<ObservedFile>& records, bool anyFailing,
                                const std::vector<std::filesystem::path>& originalFolders);
};

}  // namespace tarvex::flvx
