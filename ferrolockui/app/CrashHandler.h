// The last chance before a crash ends the process: a handler for the fatal signals (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGABRT) that writes one line to the log, then lets the signal end the process as it
// would have without the handler (core dump included).
#pragma once

namespace tarvex::flvx {

void InstallCrashHandler();

}  // namespace tarvex::flvx
