// Where a save goes when the encrypted original changed elsewhere while its copy was edited: a new file
// beside it whose name says what happened, so that both versions stay and a person sees why there are two.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>

namespace tarvex::flvx {

// "r.txt.ferrox" at 14:32 on 18 December 2026 gives "r (conflict 2026-12-18 1432).txt.ferrox" in the
// same folder (the label in the user's language), then "... 1432 2).txt.ferrox" and so on while a name is
// taken. The encrypted extension keeps its spelling; a name without one gets the label at its end.
std::filesystem::path ConflictFileName(const std::filesystem::path& original, std::time_t now);

}  // namespace tarvex::flvx
