// <regex> for the program's code. GCC 12 warns falsely about std::function members inside libstdc++'s
// regex automaton when the sanitizers are on; the warning is silenced for this header only.
#pragma once

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#else
#include <regex>
#endif
