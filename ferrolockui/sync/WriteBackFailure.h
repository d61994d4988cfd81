// What the user reads when a save could not be written back into its encrypted file: a sentence about
// the file and what to do, in the user's language, instead of the system's terse error name.
#pragma once

#include <exception>
#include <string>
#include <system_error>

namespace tarvex::flvx {

// For an error with a system error number (generic category); other errors get a sentence that names the
// error's own text.
std::string WriteBackFailureText(const std::system_error& error);
std::string WriteBackFailureText(const std::exception& error);

}  // namespace tarvex::flvx
