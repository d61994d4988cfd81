// What the program answers on its command line without starting: `--help` and `--version` print to
// standard output and end; a start without a graphical display says so in one line instead of the
// toolkit's own complaint.
#pragma once

#include <cstdio>
#include <optional>

namespace tarvex::flvx {

// The exit code when the arguments ask only for information (printed to `out`) or when no display can
// be reached (said on `err`); nothing when the program should start. `environment` answers a variable's
// value or null (getenv by default).
std::optional<int> AnswerInfoOptions(int argc, char** argv, std::FILE* out, std::FILE* err,
                                     const char* (*environment)(const char*) = nullptr);

}  // namespace tarvex::flvx
