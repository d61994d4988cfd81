// The last chance before a crash ends the process: one line to the log, then the system ends the process
// as it would have without the handler. On POSIX a handler of the fatal signals (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT) that re-raises the signal with its default action (core dump included); on Windows the
// process's unhandled-exception filter, which lets the search go on (error reporting included).
#pragma once

namespace tarvex::flvx {

void InstallCrashHandler();

}  // namespace tarvex::flvx
