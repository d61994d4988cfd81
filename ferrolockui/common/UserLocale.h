// The name of the user's default locale, which chooses the language of the texts.
#pragma once

#include <string>

namespace tarvex::flvx {

// As the system names it: "de_DE.UTF-8" from the first non-empty of LC_ALL, LC_MESSAGES and LANG on
// POSIX systems, "de-DE" from the user's settings on Windows. Empty when none is set.
std::string UserLocaleName();

}  // namespace tarvex::flvx
