#include "app/CrashHandler.h"

#include <pthread.h>
#include <signal.h>
#include <ucontext.h>

#include <array>
#include <cinttypes>
#include <cstdint>

#include "app/AppLogging.h"

namespace tarvex::flvx {
namespace {

constexpr std::array kFatalSignals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Where the fault happened: the instruction pointer of the interrupted code when the machine context
// has one, else what the kernel reports for the signal.
const void* FaultAddress([[maybe_unused]] const siginfo_t* info, const void* context) {
#if defined(__x86_64__)
    const auto* machine = static_cast<const ucontext_t*>(context);
    return reinterpret_cast<const void*>(machine->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    const auto* machine = static_cast<const ucontext_t*>(context);
    return reinterpret_cast<const void*>(machine->uc_mcontext.pc);
#else
    (void)context;
    return info->si_addr;
#endif
}

void OnFatalSignal(int signalNumber, siginfo_t* info, void* context) {
    // SA_RESETHAND has put the default action back, so a second fault in here ends the process.
    fl_logger* logger = UiLogger();
    // Another thread may have crashed while it held the logger's lock; waiting for it would hang the
    // process instead of ending it, so the line is given up then.
    if (logger != nullptr && pthread_mutex_trylock(&logger->lock) == 0) {
        // The text writes "0x" itself, so the address goes as bare hexadecimal digits (glibc's %p adds
        // its own "0x").
        fl_log(logger, FL_LOG_FATAL, "Unhandled exception occured at 0x%016" PRIXPTR ". Code: 0x%08X ",
               reinterpret_cast<uintptr_t>(FaultAddress(info, context)), static_cast<unsigned>(signalNumber));
        pthread_mutex_unlock(&logger->lock);
    }
    // A fault repeats when the handler returns to the faulting instruction; a raised signal does not,
    // so it is raised again, now with the default action.
    raise(signalNumber);
}

}  // namespace

void InstallCrashHandler() {
    struct sigaction action {};
    action.sa_sigaction = OnFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : kFatalSignals) sigaction(signalNumber, &action, nullptr);
}

}  // namespace tarvex::flvx
