// The engine writes every output into a temporary file in the target's folder and renames it over the
// target once it is complete; a write that was killed leaves the temporary behind. These tell such
// files and remove the abandoned ones.
#pragma once

#include <filesystem>
#include <string>

namespace tarvex::flvx {

// Whether a file name (UTF-8, no folder) is one of the engine's temporaries.
bool IsEngineTemporaryName(const std::string& nameUtf8);

// Removes the engine's temporaries in `folder` (not below it) whose writer is gone: a writer holds its
// temporary locked until it is renamed, and the lock dies with the writer. One being written stays.
// Answers how many went; never throws.
int RemoveAbandonedEngineTemporaries(const std::filesystem::path& folder);

}  // namespace tarvex::flvx
