// Writes a whole file so that a reader sees either nothing new or all of it, also after a crash: the
// bytes go into a new file beside the target (mode 0600 while written), are synced, and the file is then
// put in place and the folder synced.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace tarvex::flvx::platform {

enum class AtomicPlacement {
    Replace,    // renamed over the target, which may exist
    CreateNew,  // linked as the target; fails with EEXIST when the target exists, which stays as it was
};

// 0, or the errno of the step that failed; no temporary file is left behind either way.
int WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                        AtomicPlacement placement);

}  // namespace tarvex::flvx::platform
