#include "app/CrashHandler.h"

#include <windows.h>

#include <pthread.h>

#include <cinttypes>
#include <cstdint>

#include "app/AppLogging.h"

namespace tarvex::flvx {
namespace {

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* exception) {
    fl_logger* logger = UiLogger();
    const EXCEPTION_RECORD* record = exception != nullptr ? exception->ExceptionRecord : nullptr;
    // Another thread may have crashed while it held the logger's lock; waiting for it would hang the
    // process instead of ending it, so the line is given up then.
    if (logger != nullptr && record != nullptr && pthread_mutex_trylock(&logger->lock) == 0) {
        // The text writes "0x" itself, so the address goes as bare hexadecimal digits, the same on every
        // C runtime.
        fl_log(logger, FL_LOG_FATAL, "Unhandled exception occured at 0x%016" PRIXPTR ". Code: 0x%08X ",
               reinterpret_cast<uintptr_t>(record->ExceptionAddress), static_cast<unsigned>(record->ExceptionCode));
        pthread_mutex_unlock(&logger->lock);
    }
    // The system goes on with its own handling: error reporting, a debugger, the end of the process.
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void InstallCrashHandler() { SetUnhandledExceptionFilter(OnUnhandledException); }

}  // namespace tarvex::flvx
