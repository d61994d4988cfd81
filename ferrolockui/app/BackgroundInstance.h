// The open-file request and the life of the background instance: which start becomes the instance
// (the instance lock) and which hands its file over to it, the start that asks the running instance to
// show its copies or to end, the service that takes the requests of later starts, and the icon in the
// notification area while copies are watched. The observer (the Controller) hears the service's and the
// icon's subjects.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <wx/string.h>

#include "core/Observer.h"
#include "core/Subject.h"
#include "ui/TrayIcon.h"

class wxApp;

namespace tarvex::flvx {

class InstanceLock;
class OpenFileIpcFactory;
class OpenFileServer;
struct DesktopServices;

class BackgroundInstance {
public:
    // The exit code of a start with --quit when this user's running instance did not end in time.
    static constexpr int kStillRunningExitCode = 32;

    // Shows a message box; `error` chooses its icon.
    using ShowMessage = std::function<void(const wxString& text, bool error)>;

    // No pointer is owned.
    BackgroundInstance(wxApp* app, InstanceLock* instanceLock, OpenFileIpcFactory* ipcFactory,
                       const DesktopServices* desktop, IObserver<Subject>* observer, ShowMessage showMessage);
    ~BackgroundInstance();
    BackgroundInstance(const BackgroundInstance&) = delete;
    BackgroundInstance& operator=(const BackgroundInstance&) = delete;

    // This start sent its file to the running instance before the toolkit started and got no answer:
    // the instance may have it, so it is not sent again; the start only waits for the lock of an
    // instance that died, and otherwise says that the hand-over failed.
    void SetEarlyRequestUnanswered() { earlyRequestUnanswered = true; }

    // True when this process has become the background instance; otherwise the file was handed to the
    // running one, or the user was told that it could not be.
    bool BecomeInstanceOrHandOver(const std::wstring& path);
    bool AskRunningInstanceForOpenCopies();
    void EndRunningInstance();
    bool StartServer();
    void StopServer();
    // The observer hears nothing more from the service.
    void DetachServer();

    // The notification area's icon is up exactly while copies are watched, and says how many: none
    // removes it.
    void ShowTrayIcon(std::size_t watched);
    void RemoveTrayIcon();
    TrayIcon* Tray() const { return trayIcon.get(); }

private:
    wxApp* app;
    InstanceLock* instanceLock;
    OpenFileIpcFactory* ipcFactory;
    const DesktopServices* desktop;
    IObserver<Subject>* observer;
    ShowMessage showMessage;
    std::unique_ptr<OpenFileServer> server;
    std::unique_ptr<TrayIcon> trayIcon;
    bool earlyRequestUnanswered = false;
};

}  // namespace tarvex::flvx
