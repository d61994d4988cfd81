// The one observer that acts. It hears the subjects of the Model, the windows, the tray icon and the
// open-file service, and routes each to the class whose job it is: the background instance's life
// (BackgroundInstance), the decryption jobs (DecryptionJobs), the key commands (KeyCommands), the
// splash (OpeningSplash) and the end of the loops (ModalLoopsExit). It keeps the windows and dialogs,
// the road of a file (its kept copy, its application, its result), Quit and the end of an idle
// instance, and shows messages and desktop notifications.
//
// Threads: everything runs on the UI thread. The decryption's worker and its progress are
// DecryptionJobs'; a write-back the Controller asks for runs on the listener's write-back thread, and
// its completion comes back to the UI thread (OnWindowThread).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <wx/dialog.h>
#include <wx/splash.h>
#include <wx/string.h>
#include <wx/weakref.h>

#include "app/AccountConfirmation.h"
#include "app/BackgroundInstance.h"
#include "app/DecryptionJobs.h"
#include "app/DesktopServices.h"
#include "app/KeyCommands.h"
#include "app/ModalLoopsExit.h"
#include "app/OpeningSplash.h"
#include "app/WorkerThreads.h"
#include "common/AccountSecret.h"
#include "core/Model.h"
#include "core/Observer.h"
#include "core/Subject.h"
#include "platform/AccountCheck.h"
#include "platform/Applications.h"
#include "sync/TempDirListener.h"
#include "ui/AboutView.h"
#include "ui/AccountPasswordDialog.h"
#include "ui/CreateKeyView.h"
#include "ui/CryptView.h"
#include "ui/KeyListView.h"
#include "ui/OpenCopiesView.h"
#include "ui/RenameKeyView.h"
#include "ui/TrayIcon.h"

class wxApp;
class wxTimer;
class wxTimerEvent;
class wxWindow;

namespace tarvex::flvx {

class CryptoEngine;
struct FileStatus;
class IConfig;
class InstanceLock;
class OpenFileIpcFactory;
class OpenFileServer;
class TempDirListener;

class Controller : public IObserver<Subject> {
public:
    // What the Controller asks of the desktop (see DesktopServices).
    using NotificationAction = tarvex::flvx::NotificationAction;
    using Desktop = DesktopServices;

    // The environment variable that shortens the daily check for tests (milliseconds, 1 or more).
    static constexpr const char* kDailyCheckIntervalVariable = DesktopServices::kDailyCheckIntervalVariable;
    static constexpr int kDailyCheckIntervalMs = DesktopServices::kDailyCheckIntervalMs;
    static constexpr int kFatalExitCode = 31;
    // The exit code of a start with --quit when this user's running instance did not end in time.
    static constexpr int kStillRunningExitCode = BackgroundInstance::kStillRunningExitCode;

    // No pointer is owned. Attaches itself to the model.
    Controller(wxApp* app, Model* model, IConfig* config, CryptoEngine* engine, TempDirListener* listener,
               InstanceLock* instanceLock, OpenFileIpcFactory* ipcFactory,
               Desktop desktop = Desktop::Real());
    // By default ShowModal.
    using AccountPrompt = tarvex::flvx::AccountPrompt;

    // Detaches, asks running operations to stop and waits for every worker thread.
    ~Controller() override;
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Stand-ins for the person at the account dialog and for the password check behind it; tests set
    // them, the program keeps the defaults.
    void SetAccountPrompt(AccountPrompt prompt) { keys.SetAccountPrompt(std::move(prompt)); }
    void SetAccountVerifier(AccountVerifier verifier) { keys.SetAccountVerifier(std::move(verifier)); }
    // This start sent its file to the running instance before the toolkit started and got no answer:
    // the instance may have it, so it is not sent again; the start only waits for the lock of an
    // instance that died, and otherwise says that the hand-over failed.
    void SetEarlyRequestUnanswered() { instance.SetEarlyRequestUnanswered(); }

    void Notify(Subject subject, const std::vector<std::wstring>& args) override;

    // The engine's progress callback, on the worker thread: true asks it to stop.
    bool OnProgress(float fraction) { return jobs.OnProgress(fraction); }

    using FileJob = DecryptionJobs::FileJob;

    // True once this instance has become the background instance and watches the temp folder: only that
    // one writes copies back and wipes them when it ends.
    bool WatchesTempFolder() const { return watchingTempFolder; }

    // For the window tests: the main window, or null.
    CryptView* MainViewForTesting() const { return mainView; }
    // The open copies window, or null.
    OpenCopiesView* OpenCopiesViewForTesting() const { return openCopiesView; }
    // The notification area's icon while it is up, or null.
    TrayIcon* TrayIconForTesting() const { return instance.Tray(); }
    // The splash screen while it is up, or null.
    wxSplashScreen* SplashForTesting() const { return splash.Window(); }
    bool StopRequestedForTesting() const { return stopRequested.load(); }
    // True while a worker thread (also one that was let go) has not ended.
    bool WorkerRunningForTesting() const { return threads.AnyRunning(); }

private:
    // File operations.
    void ShowMainView();
    void CloseMainView();
    void BrowseFile();
    void OpenFile();
    void ShowOpenCopies();
    void HandleFile(const std::wstring& path);
    bool WriteBackKeptCopyFirst(const std::wstring& path, const FileStatus& status);
    void ContinueWithFile(const std::wstring& path, const FileStatus& status);
    bool OpenKeptCopy(const std::wstring& path, bool passwordDerived);
    // What became of a plain copy handed to an application.
    enum class CopyOpening { Opened, NoneChosen, LaunchFailed };
    // Hands a plain copy to an application: the desktop's own for its type, else the one the user chooses.
    CopyOpening OpenWithApplication(const std::wstring& copy);
    // Tells that a copy holding changes not written back has no application; it stays as it is.
    void TellKeptCopyNotOpened(const std::wstring& copy);
    void OnWriteBackReport(const TempDirListener::WriteBackReport& report);
    void HandleNextPendingFile();
    void EndWhenIdle();
    // The notification area's icon is up exactly while copies are watched, and says how many.
    void UpdateTrayIcon();
    // The tray icon's Quit: writes back what can be written, asks when a copy still holds changes that
    // are not written back, and ends the instance. The write-backs run on the listener's thread;
    // QuitUnlessUnwritten follows once they have ended.
    void QuitInstance();
    void QuitUnlessUnwritten();
    // Wraps work for the window's thread into a completion that any thread may call: it goes through the
    // application's queue, and is dropped once the Controller has gone.
    std::function<void()> OnWindowThread(std::function<void()> work);
    void OnOperationFinished();
    // The splash screen for a file opened without a window, while its decryption runs.
    void ShowSplashLater(const std::wstring& path);
    void OpenDecryptedCopy(const FileJob& job);
    void OnDailyCheck(wxTimerEvent& event);
    // Ends the program's main loop; modal windows still open are closed first, since ending their loops
    // instead would swallow the request.
    void ExitMainLoop();
    // The user asked to stop the file being opened: its job is let go (DecryptionJobs::Cancel), and the
    // splash goes.
    void CancelFileOperation();

    // Messages.
    void ShowMessage(const wxString& text, bool error);
    void ShowErrorAndMaybeExit(const std::string& textKey);
    void ShowNotification(const wxString& title, const wxString& message, const NotificationAction& action = {});
    // Tells the user once when the desktop keyring refused the key of the stored passwords.
    void TellWhenKeyringRefused();

    // Dialogs.
    template <typename View>
    void ShowDialog(wxWeakRef<View>& view);
    template <typename View>
    void CloseDialog(wxWeakRef<View>& view);

    wxApp* app;
    // Weak, like the main window: a dialog's pointer turns null when the toolkit destroys it.
    wxWeakRef<AboutView> aboutView;
    wxWeakRef<CreateKeyView> createKeyView;
    wxWeakRef<KeyListView> keyListView;
    wxWeakRef<OpenCopiesView> openCopiesView;
    wxWeakRef<RenameKeyView> renameKeyView;
    // Weak: the toolkit destroys the main window itself when the user closes it with the close box.
    wxWeakRef<CryptView> mainView;
    OpeningSplash splash;
    std::unique_ptr<wxTimer> timer;
    IConfig* config;
    CryptoEngine* engine;
    Model* model;
    TempDirListener* listener;
    Desktop desktop;
    // Goes with the Controller: window events that arrive later find it expired.
    std::shared_ptr<const bool> alive = std::make_shared<const bool>(true);

    bool watchingTempFolder = false;
    bool handlingFileResult = false;    // while OnOperationFinished handles a file operation's result
    bool exitRequested = false;
    ModalLoopsExit loopsExit;
    // Files sent by other instances while one is being opened; handled one after the other.
    std::deque<std::wstring> pendingFiles;

    std::atomic<bool> stopRequested{false};
    // After what they use: made after it, and gone before it.
    WorkerThreads threads;
    DecryptionJobs jobs{model, config, engine, listener, &threads, &stopRequested};
    BackgroundInstance instance;
    KeyCommands keys{model, config, engine, &threads, [this](const wxString& text, bool error) { ShowMessage(text, error); }};

    // Where completions of other threads are posted; emptied when the Controller goes.
    struct WindowThread {
        explicit WindowThread(wxApp* application) : app(application) {}
        std::mutex mutex;
        wxApp* app;
    };
    std::shared_ptr<WindowThread> windowThread;
    // A kept copy's write-back asked for before its file goes on; no other file is taken up meanwhile.
    bool keptCopyWriteBackPending = false;
    // The write-backs Quit waits for before it asks.
    int quitWriteBacksLeft = 0;

};

}  // namespace tarvex::flvx
