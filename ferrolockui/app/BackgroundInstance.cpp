#include "app/BackgroundInstance.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include <wx/app.h>
#include <wx/log.h>

#include <fl/fl_frame.h>

#include "app/ControllerLog.h"
#include "app/DesktopServices.h"
#include "common/TextConversion.h"
#include "common/TextTable.h"
#include "core/InstanceLock.h"
#include "core/OpenFileIpcFactory.h"
#include "core/OpenFileServer.h"

namespace tarvex::flvx {
namespace {

namespace fs = std::filesystem;

// How long a start keeps trying to hand its file over while another process holds the instance lock: the
// holder may have taken it a moment ago and not be listening yet, its service may be busy with many
// senders at once, or it may be ending (then the lock comes free and this start becomes the instance).
constexpr auto kHandOverPatience = std::chrono::seconds(10);
constexpr auto kServiceRetryPause = std::chrono::milliseconds(100);
// After a request went out without an answer, how long to wait for the lock of an instance that died.
constexpr auto kDeadInstanceGrace = std::chrono::seconds(2);
// How long a start with --quit waits for the running instance to end: it writes back what was saved
// into its copies first, which for large files takes seconds.
constexpr auto kEndPatience = std::chrono::seconds(20);
constexpr auto kEndYieldPause = std::chrono::milliseconds(10);

}  // namespace

BackgroundInstance::BackgroundInstance(wxApp* application, InstanceLock* lock, OpenFileIpcFactory* factory,
                                       const DesktopServices* desktopServices, IObserver<Subject>* subjectObserver,
                                       ShowMessage show)
    : app(application),
      instanceLock(lock),
      ipcFactory(factory),
      desktop(desktopServices),
      observer(subjectObserver),
      showMessage(std::move(show)) {}

BackgroundInstance::~BackgroundInstance() {
    RemoveTrayIcon();
    StopServer();
}

void BackgroundInstance::DetachServer() {
    if (server) server->Detach(observer);
}

// Started without a file: when another instance runs and watches copies, it shows them; this one still
// opens its own window.
bool BackgroundInstance::AskRunningInstanceForOpenCopies() {
    std::unique_ptr<OpenFileClient> client = ipcFactory->CreateClient();
    if (!client->Connect() || !client->Send(std::wstring())) return false;
    fl_log(ControllerLog(), FL_LOG_DEBUG, "Asked the running instance to show its open copies.");
    return true;
}

// The process that holds the instance lock is the instance; the others hand their file to its service.
// Many may start at once (a file manager starts one per selected file): the lock makes exactly one of
// them the instance, and the others keep trying until its service answers.
bool BackgroundInstance::BecomeInstanceOrHandOver(const std::wstring& path) {
    // The running instance has another working folder: a relative path would name another file there.
    std::error_code error;
    const fs::path absolute = fs::absolute(PathFromWide(path), error);
    const std::wstring sent = error ? path : PathToWide(absolute);

    const auto lockIsOurs = [this] { return instanceLock->TryTake() == InstanceLock::Attempt::Taken; };
    bool foundRunning = false;
    const auto giveUp = std::chrono::steady_clock::now() + kHandOverPatience;
    for (;;) {
        const InstanceLock::Attempt attempt = instanceLock->TryTake();
        if (attempt == InstanceLock::Attempt::Taken) return true;
        if (attempt == InstanceLock::Attempt::Failed) {
            // The lock lies beside the service: where it cannot be used, no service can be reached or
            // offered either (logged).
            showMessage(GetUiText("error_generic"), true);
            return false;
        }
        if (!foundRunning) {
            fl_log(ControllerLog(), FL_LOG_DEBUG, "Found running 'open file' process.");
            foundRunning = true;
        }
        // Sent, but no answer: a live instance may have the file, and sending it again could open it
        // twice. Only an instance that died has surely not opened it; then its lock comes free.
        const auto waitForDeadInstance = [&] {
            const auto graceEnd = std::chrono::steady_clock::now() + kDeadInstanceGrace;
            while (std::chrono::steady_clock::now() < graceEnd) {
                if (lockIsOurs()) return true;
                std::this_thread::sleep_for(kServiceRetryPause);
            }
            return false;
        };
        if (earlyRequestUnanswered) {
            if (waitForDeadInstance()) return true;
            break;
        }
        std::unique_ptr<OpenFileClient> client = ipcFactory->CreateClient();
        if (client->Connect()) {
            if (client->Send(sent)) return false;
            if (waitForDeadInstance()) return true;
            break;
        }
        // Refused, busy or not listening yet: nothing reached the instance, so trying again is safe.
        if (std::chrono::steady_clock::now() >= giveUp) break;
        std::this_thread::sleep_for(kServiceRetryPause);
    }
    showMessage(wxString::Format(GetUiText("error_hand_over"), wxString(sent)), true);
    fl_log(ControllerLog(), FL_LOG_ERROR, "Failed to send 'open file' request.");
    return false;
}

// Started with --quit: the running instance of this user is asked to end as it does at the end of the
// session (writing back and wiping what it holds), and this start waits until the instance lock comes
// free, which it does only once that process has ended. Ends with 0 once no instance runs, else with
// kStillRunningExitCode; it shows nothing, since the setup program starts it without a user to answer.
void BackgroundInstance::EndRunningInstance() {
    app->SetExitOnFrameDelete(false);
    bool asked = false;
    // Kept until this start ends, so that the ending instance is the side that hangs up (over DDE a
    // client hanging up at the same moment makes the instance's own goodbye fail).
    std::unique_ptr<OpenFileClient> client;
    const auto giveUp = std::chrono::steady_clock::now() + kEndPatience;
    for (;;) {
        const InstanceLock::Attempt attempt = instanceLock->TryTake();
        if (attempt == InstanceLock::Attempt::Taken) {
            if (asked) fl_log(ControllerLog(), FL_LOG_DEBUG, "The running instance has ended.");
            desktop->exitProcess(0);
            return;
        }
        if (attempt == InstanceLock::Attempt::Failed) break;
        // Asked again until a request got through: the instance may be starting and not listening yet,
        // and a second request to end does no harm.
        if (!asked) {
            client = ipcFactory->CreateClient();
            asked = client->Connect() && client->Send(FromUtf8(kEndRequest));
            if (asked) fl_log(ControllerLog(), FL_LOG_DEBUG, "Asked the running instance to end.");
        }
        if (std::chrono::steady_clock::now() >= giveUp) break;
        // DDE speaks through window messages: the ending instance's service says goodbye to every
        // client and waits for each answer, so this start lets its messages through while it waits.
        const auto pauseEnd = std::chrono::steady_clock::now() + kServiceRetryPause;
        while (std::chrono::steady_clock::now() < pauseEnd) {
            app->Yield(true);
            std::this_thread::sleep_for(kEndYieldPause);
        }
    }
    fl_log(ControllerLog(), FL_LOG_ERROR, "The running instance did not end.");
    desktop->exitProcess(kStillRunningExitCode);
}

// Over DDE, ending the service while a client hangs up (a start with --quit does so as this instance
// ends) makes wx report a failed disconnect, and wx would show that in a message box that holds up the
// end of the program; the service goes either way.
void BackgroundInstance::StopServer() {
    if (!server) return;
    server->Detach(observer);
    const wxLogNull quiet;
    server.reset();
}

bool BackgroundInstance::StartServer() {
    if (server) server->Detach(observer);
    server = ipcFactory->CreateServer();
    if (!server->Start()) {
        server.reset();
        return false;
    }
    server->Attach(observer);
    return true;
}

void BackgroundInstance::ShowTrayIcon(std::size_t watched) {
    if (watched == 0) {
        RemoveTrayIcon();
        return;
    }
    if (!trayIcon) {
        trayIcon = desktop->makeTrayIcon();
        if (!trayIcon) return;  // the desktop has no notification area
        trayIcon->Attach(observer);
    }
    trayIcon->ShowCopyCount(watched);
}

void BackgroundInstance::RemoveTrayIcon() {
    if (!trayIcon) return;
    trayIcon->Detach(observer);
    trayIcon.reset();
}

}  // namespace tarvex::flvx
