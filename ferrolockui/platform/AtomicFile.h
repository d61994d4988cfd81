// Writes a whole file so that a reader sees either nothing new or all of it, also after a crash: the
// bytes go into a new file beside the target (private to the user while written), are synced, and the
// file is then put in place (and on POSIX the folder synced).
#pragma once

#include <filesystem>
#include <string_view>

namespace tarvex::flvx::platform {

enum class AtomicPlacement {
    Replace,    // renamed over the target, which may exist
    CreateNew,  // linked as the target; fails with EEXIST when the target exists, which stays as it was
};

// 0, or the errno value of the step that failed; no temporary file is left behind either way. `mode`
// is the file's permissions on POSIX; on Windows, whose files take their access from the folder, only a
// missing owner_write counts (the file is made read-only).
int WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes, std::filesystem::perms mode,
                        AtomicPlacement placement);

}  // namespace tarvex::flvx::platform
