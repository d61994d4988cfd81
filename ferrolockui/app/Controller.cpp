#include "app/Controller.h"


#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <cwchar>
#include <filesystem>
#include <system_error>

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/filedlg.h>
#include <wx/log.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
// After msgdlg.h, which it builds on.
#include <wx/generic/msgdlgg.h>
#include <wx/notifmsg.h>
#include <wx/snglinst.h>
#include <wx/splash.h>
#include <wx/timer.h>
#include <wx/utils.h>

#include <fl/fl_frame.h>

#include "app/DesktopNotifications.h"
#include "app/StartupMarks.h"
#include "common/IConfig.h"
#include "common/TextConversion.h"
#include "common/TextTable.h"
#include "core/InstanceLock.h"
#include "core/OpenFileIpcFactory.h"
#include "core/PasswordRule.h"
#include "engine/CryptoEngine.h"
#include "engine/DerivedKeyName.h"
#include "platform/Applications.h"
#include "platform/FileAccess.h"
#include "platform/Folders.h"
#include "platform/MasterKeyStore.h"
#include "platform/RecentDocuments.h"
#include "sync/TempDirListener.h"
#include "ui/BrowseWildcard.h"
#include "ui/Images.h"

namespace tarvex::flvx {
namespace {

// What the window of open copies asks of the temp-folder listener.
OpenCopiesView::Copies CopiesOf(TempDirListener& listener) {
    OpenCopiesView::Copies copies;
    copies.list = [&listener] { return listener.Copies(); };
    // Writing a large copy back takes seconds: it runs on the listener's write-back thread, and the list
    // learns of its end through the listener's change listener.
    copies.writeBack = [&listener](const std::wstring& name, const std::wstring& hash) {
        return listener.WriteBackSoon(name, hash);
    };
    copies.stop = [&listener](const std::wstring& name, const std::wstring& hash, bool evenWithChanges) {
        return listener.StopWatchingCopy(name, hash, evenWithChanges);
    };
    return copies;
}

namespace fs = std::filesystem;

fl_module_logger g_log = FL_MODULE_LOGGER_INIT;

fl_logger* Log() { return fl_module_logger_get(&g_log, "UI Controller"); }
// The account check before a stored password is shown logs as part of the key list, whose command it is.
fl_module_logger g_keyListLog = FL_MODULE_LOGGER_INIT;
fl_logger* KeyListLog() { return fl_module_logger_get(&g_keyListLog, "UI KeyListView"); }

// The least time the splash screen is up, so that a quick decryption does not make it flash.
constexpr auto kSplashMilliseconds = std::chrono::milliseconds(750);
// How long a file's work may take before the splash screen comes up.
constexpr auto kSplashDelay = std::chrono::milliseconds(300);
constexpr int kLastSubject = static_cast<int>(Subject::EndRunningInstance);
// How many turns of the event loop ExitMainLoop waits for modal loops to return.
constexpr int kModalExitRetries = 100;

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

fs::path ToPath(const std::wstring& path) { return PathFromWide(path); }

// Overwrites a wide string's characters, so that a secret does not stay in freed memory, then empties it.
void Wipe(std::wstring& text) {
    fl_secure_fill(text.data(), text.size() * sizeof(wchar_t), 0, text.size() * sizeof(wchar_t));
    text.clear();
}
std::wstring FileNameOf(const std::wstring& path) { return PathToWide(ToPath(path).filename()); }

// The results that end a decryption started by StartWorker.
bool IsFileOperationResult(OperationResult result) {
    switch (result) {
        case OperationResult::NoResult:
        case OperationResult::DecryptFailed:
        case OperationResult::WrongPassword:
        case OperationResult::IntegrityFailed:
        case OperationResult::KeyNotStored:
        case OperationResult::Decrypted:
        case OperationResult::Cancelled:
        case OperationResult::KdfRefused: return true;
        default: return false;
    }
}

void ShowMessageBox(const wxString& text, const wxString& caption, bool error, wxWindow* parent) {
    // wx's own dialog rather than the toolkit's: its modal loop is wx's, so a request to end the program
    // can close it (the toolkit's box runs a loop of its own that swallows the request).
    wxGenericMessageDialog dialog(parent, text, caption, wxOK | wxCENTRE | (error ? wxICON_ERROR : wxICON_INFORMATION));
    dialog.ShowModal();
}

bool AskToConfirm(const wxString& text, const wxString& caption, const wxString& yes, wxWindow* parent) {
    wxGenericMessageDialog dialog(parent, text, caption, wxYES_NO | wxNO_DEFAULT | wxCENTRE | wxICON_WARNING);
    dialog.SetYesNoLabels(yes, GetUiText("cancel"));
    return dialog.ShowModal() == wxID_YES;
}

bool LaunchDefaultApplication(const std::wstring& path) { return wxLaunchDefaultApplication(wxString(path)); }

// The desktop's notifications. One that offers a command must live until the desktop says it is gone
// (the command picked, the notification dismissed or expired), since the command's answer reaches it; a
// few are kept at most, the oldest going first. Where the desktop shows no commands (the balloons of
// Windows' notification area) the notification comes without it.
class DesktopNotifier : public std::enable_shared_from_this<DesktopNotifier> {
public:
    void Show(const wxString& title, const wxString& message, const Controller::NotificationAction& action) {
        PrepareDesktopNotifications();
        // The information icon, never "no icon" (0): the libnotify side of wx knows only the three icons
        // and refuses any other flags without a word, so nothing would reach the desktop.
        auto notification = std::make_unique<wxNotificationMessage>(title, message, nullptr, wxICON_INFORMATION);
        wxNotificationMessage* shown = notification.get();
        const bool withCommand = action.run && shown->AddAction(kCommandId, action.label);
        if (withCommand) {
            shown->Bind(wxEVT_NOTIFICATION_MESSAGE_ACTION, [this, shown, run = action.run](wxCommandEvent&) {
                run();
                Forget(shown);
            });
            shown->Bind(wxEVT_NOTIFICATION_MESSAGE_DISMISSED, [this, shown](wxCommandEvent&) { Forget(shown); });
        }
        if (!shown->Show(wxNotificationMessage::Timeout_Auto)) {
            fl_log(Log(), FL_LOG_WARNING, "The desktop did not take the notification.");
            return;
        }
        if (!withCommand) return;
        kept.push_back(std::move(notification));
        if (kept.size() > kMostKept) kept.pop_front();
    }

private:
    static constexpr int kCommandId = 1;
    static constexpr size_t kMostKept = 8;

    // Later: the notification's own event is being handled.
    void Forget(wxNotificationMessage* notification) {
        wxTheApp->CallAfter([weak = weak_from_this(), notification] {
            if (const auto self = weak.lock()) {
                std::erase_if(self->kept, [notification](const auto& entry) { return entry.get() == notification; });
            }
        });
    }

    std::deque<std::unique_ptr<wxNotificationMessage>> kept;
};

void ExitAtOnce(int code) {
    // The log is written with immediate flushes; what remains is wx's and the C library's buffers,
    // which must not run their clean-up now.
    std::fflush(nullptr);
    std::_Exit(code);
}

int DailyCheckIntervalFromEnvironment() {
    if (const char* value = std::getenv(Controller::kDailyCheckIntervalVariable)) {
        char* end = nullptr;
        const long milliseconds = std::strtol(value, &end, 10);
        if (end != value && *end == '\0' && milliseconds > 0 && milliseconds <= Controller::kDailyCheckIntervalMs) {
            return static_cast<int>(milliseconds);
        }
    }
    return Controller::kDailyCheckIntervalMs;
}

// A regular file (after links) is the only kind whose header the engine may read: reading a named pipe
// would wait for a writer and freeze the program.
bool IsRegularFile(const std::wstring& path) {
    std::error_code error;
    return fs::is_regular_file(ToPath(path), error);
}

}  // namespace

// The modal dialogs in the order their loops were entered, whoever showed them (wx tells every one of
// them, message boxes included).
class ModalLoops : public wxModalDialogHook {
public:
    explicit ModalLoops(std::function<void()> onLoopEnded) : loopEnded(std::move(onLoopEnded)) { Register(); }
    ~ModalLoops() override { Unregister(); }
    ModalLoops(const ModalLoops&) = delete;
    ModalLoops& operator=(const ModalLoops&) = delete;

    const std::vector<wxDialog*>& Dialogs() const { return dialogs; }
    wxDialog* Innermost() const { return dialogs.empty() ? nullptr : dialogs.back(); }

protected:
    int Enter(wxDialog* dialog) override {
        dialogs.push_back(dialog);
        return wxID_NONE;  // show it
    }
    // After the dialog's loop has returned: the loop below it is the active one again.
    void Exit(wxDialog* dialog) override {
        const auto entered = std::find(dialogs.rbegin(), dialogs.rend(), dialog);
        if (entered != dialogs.rend()) dialogs.erase(std::next(entered).base());
        loopEnded();
    }

private:
    std::vector<wxDialog*> dialogs;
    std::function<void()> loopEnded;
};

Controller::Desktop Controller::Desktop::Real() {
    auto notifier = std::make_shared<DesktopNotifier>();
    return Desktop{ShowMessageBox,
                   LaunchDefaultApplication,
                   HasAssociatedApplication,
                   OpenWithChosenApplication,
                   AddRecentDocument,
                   [notifier](const wxString& title, const wxString& message, const NotificationAction& action) {
                       notifier->Show(title, message, action);
                   },
                   AskToConfirm,
                   MakeTrayIcon,
                   ExitAtOnce,
                   DailyCheckIntervalFromEnvironment};
}

Controller::Controller(wxApp* application, Model* theModel, IConfig* configuration, CryptoEngine* cryptoEngine,
                       TempDirListener* tempDirListener, InstanceLock* lock,
                       OpenFileIpcFactory* factory, Desktop desktopServices)
    : app(application),
      config(configuration),
      engine(cryptoEngine),
      model(theModel),
      listener(tempDirListener),
      instanceLock(lock),
      ipcFactory(factory),
      desktop(std::move(desktopServices)),
      modalLoops(std::make_unique<ModalLoops>([this] { EndDialogsToEnd(); })) {
    model->Attach(this);
}

Controller::~Controller() {
    RemoveTrayIcon();
    if (watchingTempFolder) {
        listener->SetReporter({});
        listener->SetChangeListener({});
    }
    // It reads the listener, which may go with the Controller.
    if (openCopiesView) openCopiesView->Destroy();
    model->Detach(this);
    if (server) server->Detach(this);
    stopRequested.store(true);
    for (Worker& worker : workers) {
        if (worker.thread.joinable()) worker.thread.join();
    }
    StopServer();
    CloseSplash();
    if (timer) timer->Stop();
    timer.reset();
}

void Controller::Notify(Subject subject, const std::vector<std::wstring>& args) {
    fl_log(Log(), FL_LOG_DEBUG, "Notification received. Subject: %d", static_cast<int>(subject));
    if (static_cast<int>(subject) < 0 || static_cast<int>(subject) > kLastSubject) {
        fl_log(Log(), FL_LOG_ERROR, "Unrecognized notification received. Subject: %d", static_cast<int>(subject));
        return;
    }
    switch (subject) {
        case Subject::Exit:
            stopRequested.store(true);
            ExitMainLoop();
            break;
        case Subject::StateChanged: ShowMainView(); break;
        case Subject::OpenFile: OpenFile(); break;
        case Subject::OpenFileRequest:
            // An empty path: started without a file while this instance runs, the user wants to see
            // what is watched.
            if (args.size() == 1 && args.front().empty()) {
                ShowOpenCopies();
                break;
            }
            if (args.size() != 1) {
                fl_log(Log(), FL_LOG_ERROR, "Notification to open file over IPC with missing file info received.");
                break;
            }
            if (args.front() == FromUtf8(kEndRequest)) {
                fl_log(Log(), FL_LOG_DEBUG, "Another start asked this instance to end.");
                // After the sender's transaction: ending stops the service that is answering it.
                app->CallAfter([this] { Notify(Subject::Exit, {}); });
                break;
            }
            // The sender makes its path absolute; a relative one would name a file in our working folder.
            pendingFiles.push_back(Model::AbsolutePath(args.front()));
            // Queued is all the sender waits for: the file may bring a message box, whose loop would hold
            // up the answer to it and to every sender behind it.
            app->CallAfter([this] { HandleNextPendingFile(); });
            break;
        case Subject::CommandLineError: ShowErrorAndMaybeExit("error_command_line"); break;
        case Subject::BrowseFile: BrowseFile(); break;
        case Subject::ProcessFile: StartWorker(); break;
        case Subject::CreateFileError: ShowErrorAndMaybeExit("error_create"); break;
        case Subject::KeyNotAvailable: ShowErrorAndMaybeExit("error_kek_not_available"); break;
        case Subject::ClientInstalled: ShowErrorAndMaybeExit("error_ferrolock_installed"); break;
        case Subject::OperationFinished: OnOperationFinished(); break;
        case Subject::MultipleFiles: ShowErrorAndMaybeExit("error_multiple_files"); break;
        case Subject::EncryptNotSupported:
            ShowErrorAndMaybeExit(model->pathVerdict == PathVerdict::Damaged ? "error_file_damaged" : "reader_encrypt_not_supported");
            break;
        case Subject::CloseMainView: CloseMainView(); break;
        case Subject::EncryptionStateError: ShowErrorAndMaybeExit("error_encryption_state"); break;
        case Subject::ShowAbout: ShowDialog(aboutView); break;
        case Subject::CloseAbout: CloseDialog(aboutView); break;
        case Subject::ShowCreateKey: ShowDialog(createKeyView); break;
        case Subject::CloseCreateKey: CloseDialog(createKeyView); break;
        case Subject::CreateKey: CreateKey(); break;
        case Subject::ShowKeyList: ShowDialog(keyListView); break;
        case Subject::CloseKeyList: CloseDialog(keyListView); break;
        case Subject::DeleteKey: DeleteKey(); break;
        case Subject::ShowRenameKey: ShowDialog(renameKeyView); break;
        case Subject::CloseRenameKey: CloseDialog(renameKeyView); break;
        case Subject::RenameKey: RenameKey(); break;
        case Subject::ShowOpenCopies: ShowOpenCopies(); break;
        case Subject::QuitInstance: QuitInstance(); break;
        case Subject::ShowPassword: ShowPassword(); break;
        case Subject::CancelOperation:
            if (!fileOperationRunning || !currentJob) break;
            CancelFileOperation();
            // The window leaves its busy state now, not when the worker ends.
            model->SetResult(OperationResult::Cancelled);
            break;
        case Subject::EndRunningInstance: EndRunningInstance(); break;
        default: break;
    }
}

// ---- Windows ------------------------------------------------------------------------------------------

void Controller::ShowMainView() {
    if (!mainView && model->startMode == StartMode::Interactive) AskRunningInstanceForOpenCopies();
    if (!mainView) {
        auto* view = new CryptView(model);
        view->Attach(this);
        mainView = view;
        {
            const std::lock_guard lock(progressMutex);
            progressTarget = view->ProgressForwarder();
        }
        // The user may close the window with its close box, which the toolkit handles alone: a file that
        // waited for the window is taken up then.
        view->Bind(wxEVT_DESTROY, [this, view](wxWindowDestroyEvent& event) {
            event.Skip();
            if (event.GetEventObject() != view) return;
            if (app->GetTopWindow() == view) app->SetTopWindow(nullptr);
            app->CallAfter([this] { HandleNextPendingFile(); });
        });
    }
    app->SetTopWindow(mainView);
    mainView->Show();
    mainView->Raise();
    TellWhenKeyringRefused();
}

// Started without a file: when another instance runs and watches copies, it shows them; this one still
// opens its own window.
bool Controller::AskRunningInstanceForOpenCopies() {
    std::unique_ptr<OpenFileClient> client = ipcFactory->CreateClient();
    if (!client->Connect() || !client->Send(std::wstring())) return false;
    fl_log(Log(), FL_LOG_DEBUG, "Asked the running instance to show its open copies.");
    return true;
}

// The window of the watched copies; one at a time, brought to the front when asked for again. An
// instance that does not watch leaves them to the one that does: two write-backs of one copy must not
// race. With none running, it shows the list the database keeps.
void Controller::ShowOpenCopies() {
    if (!watchingTempFolder && AskRunningInstanceForOpenCopies()) return;
    if (!openCopiesView) {
        wxWindow* parent = mainView ? static_cast<wxWindow*>(mainView.get()) : nullptr;
        OpenCopiesView::Copies copies = CopiesOf(*listener);
        auto* view = new OpenCopiesView(parent, std::move(copies));
        openCopiesView = view;
        // The window may have been all that kept the instance (its last copy wiped from it). The event
        // can come after the Controller has gone (it destroys the window last): `alive` tells.
        view->Bind(wxEVT_DESTROY, [this, view, controllerAlive = std::weak_ptr<const bool>(alive)](
                                      wxWindowDestroyEvent& event) {
            event.Skip();
            if (event.GetEventObject() != view || controllerAlive.expired()) return;
            app->CallAfter([this, controllerAlive] {
                if (!controllerAlive.expired()) EndWhenIdle();
            });
        });
    } else {
        openCopiesView->Reload();
    }
    openCopiesView->Show();
    openCopiesView->Raise();
}

void Controller::CloseMainView() {
    // The window goes at once, also while its file is being opened: that work is dropped.
    if (fileOperationRunning && currentJob) CancelFileOperation();
    if (!mainView || !mainView->IsShown()) return;
    CryptView* view = mainView;
    view->Detach(this);
    view->Hide();
    view->Destroy();
    mainView = nullptr;
    app->SetTopWindow(nullptr);
    HandleNextPendingFile();
}

// The pointer of a kind is set exactly while its dialog's modal loop runs below this call; the dialog
// opens on top of the window that was in front (the key list for its rename and create dialogs), and
// that one is in front again afterwards.
template <typename View>
void Controller::ShowDialog(wxWeakRef<View>& view) {
    if (view) {
        view->Raise();
        return;
    }
    const wxWeakRef<wxWindow> below(app->GetTopWindow());
    auto* created = new View(below.get(), model);
    created->Attach(this);
    view = created;
    const wxWeakRef<View> dialog(created);
    app->SetTopWindow(created);
    // Returns when the dialog's modal loop ends; notifications keep arriving meanwhile.
    created->ShowModal();
    // Destroyed only now that its loop has returned: destroyed from inside the loop, the toolkit could
    // delete it at the next idle time while ShowModal still works with it.
    if (view.get() == dialog.get()) view = nullptr;
    if (dialog) {
        dialog->Detach(this);
        dialog->Destroy();
    }
    if (below && !app->IsScheduledForDestruction(below.get())) {
        app->SetTopWindow(below.get());
    } else {
        app->SetTopWindow(mainView.get());
    }
}

// Ends the dialog's modal loop; ShowDialog, below on the stack, destroys it once the loop has returned.
template <typename View>
void Controller::CloseDialog(wxWeakRef<View>& view) {
    if (!view) return;
    dialogsToEnd.emplace_back(view.get());
    view = nullptr;
    EndDialogsToEnd();
}

void Controller::BrowseFile() {
    const wxString path = wxFileSelector(GetUiText("crypt_info_select_encrypted"), wxEmptyString, wxEmptyString,
                                         wxEmptyString, BrowseWildcard(),
                                         wxFD_OPEN | wxFD_NO_FOLLOW | wxFD_CHANGE_DIR | wxFD_PREVIEW | wxFD_SHOW_HIDDEN,
                                         mainView);
    if (!path.empty()) model->SetFile(path.ToStdWstring());
}

// ---- Messages -----------------------------------------------------------------------------------------

void Controller::ShowMessage(const wxString& text, bool error) {
    CloseSplash();
    if (exitRequested) {
        // The program is ending: a new modal window would hold it up.
        fl_log(Log(), FL_LOG_DEBUG, "Message not shown while exiting.");
        return;
    }
    try {
        desktop.showMessage(text, wxString(model->ProductName()), error, app->GetTopWindow());
    } catch (const std::system_error& failure) {
        fl_log(Log(), FL_LOG_ERROR, "Cannot show message: ErrorCode %d - %s", failure.code().value(), failure.what());
    }
    if (mainView) mainView->RefreshState();
}

void Controller::ShowErrorAndMaybeExit(const std::string& textKey) {
    ShowMessage(GetUiText(textKey), true);
    if (!mainView && model->startMode != StartMode::Background) desktop.exitProcess(kFatalExitCode);
}

void Controller::ShowNotification(const wxString& title, const wxString& message, const NotificationAction& action) {
    desktop.showNotification(title, message, action);
}

// The stored passwords still work from the key file; a notification (no message box) says why the
// keyring is not used, once per refusal.
void Controller::TellWhenKeyringRefused() {
    if (platform::TakeKeyringRefusal()) {
        ShowNotification(GetUiText("notification_keyring_refused"), GetUiText("notification_keyring_refused_text"));
    }
}

// ---- Opening files ------------------------------------------------------------------------------------

void Controller::OpenFile() {
    app->SetExitOnFrameDelete(false);
    MarkStartup("file-chosen");
    if (!BecomeInstanceOrHandOver(model->currentFile)) {
        stopRequested.store(true);
        ExitMainLoop();
        return;
    }

    MarkStartup("instance-lock-taken");
    if (!StartServer()) {
        ShowMessage(GetUiText("error_generic"), true);
        stopRequested.store(true);
        ExitMainLoop();
        return;
    }
    MarkStartup("service-started");
    // The watcher tells of saves that cannot reach their originals, on its own thread: the user hears of
    // them on the UI thread.
    listener->SetReporter([this](const TempDirListener::WriteBackReport& report) {
        app->CallAfter([this, report] { OnWriteBackReport(report); });
    });
    // The open copies window and the tray icon follow the watcher's list on the UI thread; once the
    // last copy has gone, nothing may be left to keep the instance.
    listener->SetChangeListener([this] {
        app->CallAfter([this] {
            if (openCopiesView) openCopiesView->Reload();
            UpdateTrayIcon();
            EndWhenIdle();
        });
    });
    listener->StartWatching();
    watchingTempFolder = true;
    MarkStartup("temp-folder-watched");

    timer = std::make_unique<wxTimer>();
    timer->Bind(wxEVT_TIMER, &Controller::OnDailyCheck, this);
    timer->Start(desktop.dailyCheckInterval(), wxTIMER_CONTINUOUS);

    pendingFiles.push_back(model->currentFile);
    HandleNextPendingFile();
}

// The process that holds the instance lock is the instance; the others hand their file to its service.
// Many may start at once (a file manager starts one per selected file): the lock makes exactly one of
// them the instance, and the others keep trying until its service answers.
bool Controller::BecomeInstanceOrHandOver(const std::wstring& path) {
    // The running instance has another working folder: a relative path would name another file there.
    std::error_code error;
    const fs::path absolute = fs::absolute(ToPath(path), error);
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
            ShowMessage(GetUiText("error_generic"), true);
            return false;
        }
        if (!foundRunning) {
            fl_log(Log(), FL_LOG_DEBUG, "Found running 'open file' process.");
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
    ShowMessage(wxString::Format(GetUiText("error_hand_over"), wxString(sent)), true);
    fl_log(Log(), FL_LOG_ERROR, "Failed to send 'open file' request.");
    return false;
}

// Started with --quit: the running instance of this user is asked to end as it does at the end of the
// session (writing back and wiping what it holds), and this start waits until the instance lock comes
// free, which it does only once that process has ended. Ends with 0 once no instance runs, else with
// kStillRunningExitCode; it shows nothing, since the setup program starts it without a user to answer.
void Controller::EndRunningInstance() {
    app->SetExitOnFrameDelete(false);
    bool asked = false;
    // Kept until this start ends, so that the ending instance is the side that hangs up (over DDE a
    // client hanging up at the same moment makes the instance's own goodbye fail).
    std::unique_ptr<OpenFileClient> client;
    const auto giveUp = std::chrono::steady_clock::now() + kEndPatience;
    for (;;) {
        const InstanceLock::Attempt attempt = instanceLock->TryTake();
        if (attempt == InstanceLock::Attempt::Taken) {
            if (asked) fl_log(Log(), FL_LOG_DEBUG, "The running instance has ended.");
            desktop.exitProcess(0);
            return;
        }
        if (attempt == InstanceLock::Attempt::Failed) break;
        // Asked again until a request got through: the instance may be starting and not listening yet,
        // and a second request to end does no harm.
        if (!asked) {
            client = ipcFactory->CreateClient();
            asked = client->Connect() && client->Send(FromUtf8(kEndRequest));
            if (asked) fl_log(Log(), FL_LOG_DEBUG, "Asked the running instance to end.");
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
    fl_log(Log(), FL_LOG_ERROR, "The running instance did not end.");
    desktop.exitProcess(kStillRunningExitCode);
}

// Over DDE, ending the service while a client hangs up (a start with --quit does so as this instance
// ends) makes wx report a failed disconnect, and wx would show that in a message box that holds up the
// end of the program; the service goes either way.
void Controller::StopServer() {
    if (!server) return;
    server->Detach(this);
    const wxLogNull quiet;
    server.reset();
}

bool Controller::StartServer() {
    if (server) server->Detach(this);
    server = ipcFactory->CreateServer();
    if (!server->Start()) {
        server.reset();
        return false;
    }
    server->Attach(this);
    return true;
}

void Controller::OnDailyCheck(wxTimerEvent&) {
    // On the listener's write-back thread; the list's change ends the instance when nothing is left.
    listener->CleanUpSoon();
    // A file being opened (decrypting, waiting in the queue or for its password in the window) is not
    // observed yet, but ending now would drop it.
    if (fileOperationRunning || !pendingFiles.empty() || (mainView && mainView->IsShown())) return;
    // A list that cannot be read (a locked keyring, a busy database) is not an empty one: the copies may
    // be open, so the instance stays and looks again at the next check.
    std::vector<ObservedFile> observed;
    if (!config->GetObservedFiles(observed)) {
        fl_log(Log(), FL_LOG_ERROR, "The observed files could not be read; checking again later.");
        return;
    }
    if (observed.empty() && !listener->MayHoldCopies()) {
        stopRequested.store(true);
        ExitMainLoop();
    }
}

void Controller::HandleNextPendingFile() {
    // One file at a time: the worker reads the Model's file fields until its result arrives, and a file
    // waiting for its password in the main window would be replaced by the next one.
    const bool waitingForPassword = mainView && mainView->IsShown() && model->startMode == StartMode::Background &&
                                    model->processingMode == ProcessingMode::DecryptWithPassword;
    while (!pendingFiles.empty() && !fileOperationRunning && !waitingForPassword && !stopRequested.load()) {
        const std::wstring path = pendingFiles.front();
        pendingFiles.pop_front();
        HandleFile(path);
        if (mainView && mainView->IsShown()) break;
    }
    EndWhenIdle();
}

// Nothing keeps the background instance once it has no window, no file on its way and no copy to
// watch: it ends at once instead of at the daily check. A copy it watches keeps it running, so that
// every save is written back; the end runs the last write-back all the same.
void Controller::EndWhenIdle() {
    if (!watchingTempFolder || stopRequested.load() || exitRequested) return;
    if (fileOperationRunning || handlingFileResult || !pendingFiles.empty()) return;
    if (mainView && mainView->IsShown() && !app->IsScheduledForDestruction(mainView.get())) return;
    if (openCopiesView && openCopiesView->IsShown()) return;
    if (listener->MayHoldCopies()) return;
    fl_log(Log(), FL_LOG_DEBUG, "No window and no copy to watch: ending.");
    stopRequested.store(true);
    ExitMainLoop();
}

void Controller::UpdateTrayIcon() {
    std::size_t watched = 0;
    if (watchingTempFolder && !exitRequested) {
        for (const WatchedCopy& copy : listener->Copies()) {
            if (copy.state != WatchedCopy::State::Foreign) ++watched;
        }
    }
    if (watched == 0) {
        RemoveTrayIcon();
        return;
    }
    if (!trayIcon) {
        trayIcon = desktop.makeTrayIcon();
        if (!trayIcon) return;  // the desktop has no notification area
        trayIcon->Attach(this);
    }
    trayIcon->ShowCopyCount(watched);
}

void Controller::RemoveTrayIcon() {
    if (!trayIcon) return;
    trayIcon->Detach(this);
    trayIcon.reset();
}

void Controller::QuitInstance() {
    if (!watchingTempFolder || exitRequested) return;
    // A save that can still reach its original goes there first; only what cannot is asked about.
    wxString unwritten;
    for (const WatchedCopy& copy : listener->Copies()) {
        if (copy.state == WatchedCopy::State::Foreign) continue;
        if (listener->HoldsUnwrittenChanges(copy.name, copy.hash)) listener->WriteBackNow(copy.name, copy.hash);
        if (listener->HoldsUnwrittenChanges(copy.name, copy.hash)) {
            if (!unwritten.empty()) unwritten += "\n";
            unwritten += wxString(copy.original);
        }
    }
    if (!unwritten.empty()) {
        fl_log(Log(), FL_LOG_WARNING, "Quit asked for while copies hold changes that are not written back.");
        CloseSplash();
        const bool quit = desktop.confirm(wxString::Format(GetUiText("quit_unwritten"), unwritten),
                                          wxString(model->ProductName()), GetUiText("quit_anyway"),
                                          app->GetTopWindow());
        if (!quit || exitRequested) return;
    }
    fl_log(Log(), FL_LOG_DEBUG, "Quit from the tray icon: ending.");
    stopRequested.store(true);
    ExitMainLoop();
}

void Controller::HandleFile(const std::wstring& path) {
    std::error_code error;
    const fs::file_status entry = fs::status(ToPath(path), error);
    if (entry.type() == fs::file_type::not_found || fs::is_directory(entry)) {
        ShowErrorAndMaybeExit("error_does_not_exist");
        return;
    }
    if (error) {
        ShowMessage(GetUiText("error_generic"), true);
        return;
    }
    const FileStatus status = IsRegularFile(path) ? engine->GetFileStatus(path) : FileStatus{};
    MarkStartup("header-read");
    if (!status.ok) {
        ShowErrorAndMaybeExit("error_encryption_state");
        return;
    }
    if (!status.encrypted) {
        ShowMessage(GetUiText(status.damaged ? "error_file_damaged" : "error_file_plain"), true);
        return;
    }
    model->currentFile = path;
    model->passwordDerived = status.passwordDerived ? 1 : 0;
    model->kekId = status.kekId;
    if (model->startMode == StartMode::Background && OpenKeptCopy(path, status.passwordDerived)) return;
    MarkStartup("kept-copy-checked");

    if (config->HasKey(status.kekId)) {
        MarkStartup("key-found");
        model->processingMode = ProcessingMode::DecryptWithStoredKey;
        StartWorker();
        ShowSplashLater(path);
    } else if (status.passwordDerived) {
        model->processingMode = ProcessingMode::DecryptWithPassword;
        if (mainView && mainView->IsShown()) {
            mainView->RefreshState();
        } else {
            ShowMainView();
        }
    } else {
        ShowErrorAndMaybeExit("error_kek_not_available");
    }
}

void Controller::ShowSplashLater(const std::wstring& path) {
    CloseSplash();  // an earlier file's, still up for its least time
    if (!fileOperationRunning) return;
    splashPending = {path, currentJob};
    if (!splashDelayTimer) {
        splashDelayTimer = std::make_unique<wxTimer>();
        splashDelayTimer->Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
            // Only for the work it was set for: that one may have ended, or been cancelled, meanwhile.
            const std::shared_ptr<FileJob> job = splashPending.job.lock();
            if (fileOperationRunning && job && job == currentJob) ShowSplash(splashPending.path);
        });
    }
    splashDelayTimer->StartOnce(static_cast<int>(kSplashDelay.count()));
}

void Controller::ShowSplash(const std::wstring& path) {
    CloseSplash();  // an earlier file's, still up for its least time
    const wxString name(FileNameOf(path));
    const std::unique_ptr<wxBitmap> picture = LoadSplashBitmapFor(name);
    if (!picture->IsOk()) return;  // the loader has logged it
    // No timeout of its own: it stays while the work runs, however long that is.
    splash = new wxSplashScreen(*picture, wxSPLASH_CENTRE_ON_SCREEN | wxSPLASH_NO_TIMEOUT, 0, nullptr, wxID_ANY,
                                wxDefaultPosition, wxDefaultSize, wxSIMPLE_BORDER | wxSTAY_ON_TOP);
    splash->SetTitle(wxString::Format(GetUiText("splash_opening"), name));  // for screen readers
    splashShownAt = std::chrono::steady_clock::now();
}

void Controller::EndSplash() {
    if (splashDelayTimer) splashDelayTimer->Stop();
    if (!splash) return;
    const auto left = kSplashMilliseconds - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - splashShownAt);
    if (left.count() <= 0) {
        CloseSplash();
        return;
    }
    if (!splashTimer) {
        splashTimer = std::make_unique<wxTimer>();
        splashTimer->Bind(wxEVT_TIMER, [this](wxTimerEvent&) { CloseSplash(); });
    }
    splashTimer->StartOnce(static_cast<int>(left.count()));
}

void Controller::CloseSplash() {
    if (splashTimer) splashTimer->Stop();
    if (splashDelayTimer) splashDelayTimer->Stop();
    if (!splash) return;
    wxSplashScreen* window = splash;
    splash = nullptr;
    window->Hide();
    window->Destroy();
}

// A copy whose changes could not be written back is never decrypted over: opening its file again opens
// that copy as it is, and says so. True when there was such a copy.
bool Controller::OpenKeptCopy(const std::wstring& path, bool passwordDerived) {
    const std::wstring hash = Model::TempSubfolderName(path);
    const std::wstring name = FileNameOf(Model::CopyFileName(path, passwordDerived));
    if (hash.empty()) return false;
    // A copy without unwritten changes is decrypted anew at once. A failed write-back is tried again
    // first: its cause (a folder that was read-only, a key that was away) may be gone, and then the file
    // opens as usual.
    if (!listener->HoldsUnwrittenChanges(name, hash)) return false;
    listener->WriteBackNow(name, hash);
    if (!listener->HoldsUnwrittenChanges(name, hash)) return false;
    std::wstring copy;
    try {
        copy = PathToWide(GetTempFolderPath() / ToPath(hash) / ToPath(name));
    } catch (const std::exception& failure) {
        fl_log(Log(), FL_LOG_ERROR, "Failed to find the kept copy: %s", failure.what());
        return false;
    }
    fl_log(Log(), FL_LOG_WARNING, "Opening the kept copy: it holds changes that are not written back.");
    ShowNotification(GetUiText("notification_copy_kept"), wxString(path));
    if (OpenWithApplication(copy) != CopyOpening::Opened) TellKeptCopyNotOpened(copy);
    return true;
}

// Never wiped, opened or not: it holds the only version of the changes.
void Controller::TellKeptCopyNotOpened(const std::wstring& copy) {
    ShowMessage(wxString::Format(GetUiText("error_no_application_kept"), wxString(FileNameOf(copy))), true);
}

Controller::CopyOpening Controller::OpenWithApplication(const std::wstring& copy) {
    const bool associated = desktop.hasApplication(copy);
    MarkStartup("application-found");
    if (associated && desktop.launchDefaultApplication(copy)) {
        MarkStartup("application-launched");
        LogStartupMarks();
        return CopyOpening::Opened;
    }
    // No application for the type, or the one set for it did not start: the user may pick one.
    fl_log(Log(), FL_LOG_DEBUG, associated ? "The application could not be started: offering the choice."
                                           : "No application for the copy's type: offering the choice.");
    CloseSplash();
    switch (desktop.openWith(copy, app->GetTopWindow())) {
        case ChosenApplication::Opened: return CopyOpening::Opened;
        case ChosenApplication::Failed: return CopyOpening::LaunchFailed;
        case ChosenApplication::Declined: break;
    }
    return associated ? CopyOpening::LaunchFailed : CopyOpening::NoneChosen;
}

void Controller::OnWriteBackReport(const TempDirListener::WriteBackReport& report) {
    if (report.outcome == TempDirListener::WriteBackReport::Outcome::Failed) {
        fl_log(Log(), FL_LOG_ERROR, "Changes could not be written back: %s", report.reason.c_str());
        wxString reason;
        try {
            reason = wxString(FromUtf8(report.reason));
        } catch (const std::exception&) {
            reason = wxString::FromUTF8(report.reason.c_str());
        }
        ShowNotification(GetUiText("notification_writeback_failed"),
                         wxString::Format(GetUiText("notification_writeback_failed_text"), wxString(report.original),
                                          reason));
    } else if (report.outcome == TempDirListener::WriteBackReport::Outcome::Conflict) {
        fl_log(Log(), FL_LOG_WARNING, "The encrypted file changed elsewhere; the changes are kept in a file of their own.");
        ShowNotification(GetUiText("notification_conflict"),
                         wxString::Format(GetUiText("notification_conflict_text"), wxString(report.original),
                                          wxString(report.savedAs)));
    } else {
        ShowNotification(GetUiText("notification_writeback_recovered"), wxString(report.original));
    }
}

// ---- The worker ---------------------------------------------------------------------------------------

void Controller::StartWorker() {
    if (fileOperationRunning) {
        // The window is locked while a worker runs; a second start would read the first one's fields.
        fl_log(Log(), FL_LOG_ERROR, "A file operation is running already.");
        return;
    }
    auto job = std::make_shared<FileJob>();
    job->source = model->currentFile;
    job->target = model->MakeTargetPath();
    job->tempSubfolder = model->tempSubfolder;
    job->password = model->password;
    Wipe(model->password);  // the worker has its copy
    job->kekId = model->kekId;
    job->passwordDerived = model->passwordDerived;
    job->mode = model->processingMode;
    job->startMode = model->startMode;
    fileOperationRunning = true;
    currentJob = job;
    StartThread([this, job] { RunFileWorker(job); });
}

void Controller::CancelFileOperation() {
    fl_log(Log(), FL_LOG_DEBUG, "Cancelling the file operation.");
    // Checked by the worker before it decrypts, by the engine at every chunk and before the key is stored,
    // and by the result's delivery.
    currentJob->cancelled.store(true);
    currentJob.reset();
    fileOperationRunning = false;
    EndSplash();
}

Controller::FileJob::~FileJob() { Wipe(password); }

void Controller::StartThread(std::function<void()> work) {
    // Threads that have ended are joined now (at once); one still running is kept for the destructor.
    std::erase_if(workers, [](Worker& worker) {
        if (!worker.finished->load()) return false;
        worker.thread.join();
        return true;
    });
    auto finished = std::make_shared<std::atomic<bool>>(false);
    workers.push_back(Worker{std::thread([work = std::move(work), finished] {
                                 work();
                                 finished->store(true);
                             }),
                             finished});
}

namespace {

// A plain copy written by a decryption the user cancelled after all (the cancel came after the engine's
// last look at it) is not kept.
void DiscardCopy(const std::wstring& target) {
    std::error_code error;
    fs::remove(ToPath(target), error);
    if (error) fl_log(Log(), FL_LOG_ERROR, "Failed to remove the copy of a cancelled decryption.");
}

}  // namespace

void Controller::RunFileWorker(const std::shared_ptr<FileJob>& shared) {
    FileJob& job = *shared;
    MarkStartup("worker-started");
    OperationResult result = OperationResult::NoResult;
    if (job.cancelled.load()) {
        // Cancelled before it began: nothing is touched.
        result = OperationResult::Cancelled;
    } else {
        if (job.startMode == StartMode::Background &&
            !listener->ForgetObservedFile(FileNameOf(job.target), job.tempSubfolder)) {
            // Its copy started to hold changes that could not be written back since the file was chosen:
            // it is opened as it is instead of being decrypted over.
            job.keptCopy = true;
        }
        MarkStartup("worker-copy-forgotten");
        if (job.startMode == StartMode::Background && !job.keptCopy) {
            job.origin = TempDirListener::ReadOrigin(job.source);
            // A clean-up pass on the listener's thread may have wiped the copy kept there before, and its
            // folder with it, since the target was chosen.
            std::error_code folderError;
            if (!job.target.empty()) fs::create_directories(ToPath(job.target).parent_path(), folderError);
        }
        switch (job.keptCopy ? ProcessingMode::None : job.mode) {
            case ProcessingMode::DecryptWithPassword: result = DecryptWithPasswordWorker(job); break;
            case ProcessingMode::DecryptWithStoredKey: result = DecryptWithStoredKeyWorker(job); break;
            default:
                if (job.keptCopy) {
                    result = OperationResult::Decrypted;
                    break;
                }
                fl_log(Log(), FL_LOG_ERROR, "Unrecognized file processing mode: %d", static_cast<int>(job.mode));
                break;
        }
        if (result == OperationResult::Decrypted && !job.keptCopy && job.cancelled.load()) {
            DiscardCopy(job.target);
            result = OperationResult::Cancelled;
        }
    }
    Wipe(job.password);
    job.result = result;
    // The result reaches the Model on the UI thread; the job travels with it, so the Controller reads the
    // finished job, not fields another start may have changed. A job the user cancelled was let go: its
    // result is dropped there, whatever it is (the cancel may have come after the worker's last look).
    model->CallAfter([theModel = model, shared] {
        const FileJob& finished = *shared;
        if (finished.cancelled.load()) {
            fl_log(Log(), FL_LOG_DEBUG, "Dropped the result of a cancelled file operation: %d",
                   static_cast<int>(finished.result));
            if (finished.result == OperationResult::Decrypted && !finished.keptCopy) DiscardCopy(finished.target);
            return;
        }
        // The derived key is stored now: in the interactive start the window empties itself and lists it.
        if (finished.result == OperationResult::Decrypted && finished.mode == ProcessingMode::DecryptWithPassword &&
            finished.startMode == StartMode::Interactive) {
            theModel->processingMode = ProcessingMode::None;
            theModel->currentFile.clear();
            theModel->pathVerdict = PathVerdict::None;
            theModel->RefreshKeys();
        }
        theModel->SetResult(finished.result, finished.target);
    });
}

namespace {

// The result of a decryption that the engine refused.
enum class DecryptKind { Password, StoredKey };
OperationResult MapDecryptError(const CryptoError& failure, DecryptKind worker) {
    const int code = failure.code().value();
    switch (failure.kind()) {
        case CryptoError::Kind::Cancelled: return OperationResult::Cancelled;
        case CryptoError::Kind::NoUsableKey: return OperationResult::WrongPassword;
        case CryptoError::Kind::Integrity: return OperationResult::IntegrityFailed;
        case CryptoError::Kind::KdfLimit:
            fl_log(Log(), FL_LOG_ERROR, "Refused the file's key-derivation parameters: ErrorCode %d", code);
            return OperationResult::KdfRefused;
        case CryptoError::Kind::Io: break;
    }
    if (worker == DecryptKind::Password) {
        fl_log(Log(), FL_LOG_ERROR, "Unable to decrypt file: ErrorCode %d - %s", code, failure.what());
    } else {
        fl_log(Log(), FL_LOG_ERROR, "Unable to decrypt with stored key: ErrorCode %d - %s", code, failure.what());
    }
    return OperationResult::DecryptFailed;
}

// Clears a write protection of an earlier copy at the path, so that the new copy can replace it.
void ClearReadOnly(const std::wstring& path) {
    const fs::path file = ToPath(path);
    std::error_code queryError;
    if (!fs::exists(fs::status(file, queryError)) || platform::MayWriteFile(file)) return;
    std::error_code error;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, error);
    if (error) fl_log(Log(), FL_LOG_ERROR, "Failed to clear read-only flag from file.");
}

// A copy whose changes could not be written back opens read-only: the original is write-protected, or
// it is a mail program's cached attachment.
void ApplyReadOnlyRule(StartMode mode, const std::wstring& source, const std::wstring& target) {
    if (mode != StartMode::Background) return;
    const bool mailCache = source.find(L"\\INetCache\\Content.Outlook\\") != std::wstring::npos;
    if (!mailCache && platform::MayWriteFile(ToPath(source))) return;
    std::error_code error;
    fs::permissions(ToPath(target), fs::perms::owner_read, fs::perm_options::replace, error);
    if (error) fl_log(Log(), FL_LOG_WARNING, "Failed to set read-only access for decrypted file.");
}

}  // namespace

OperationResult Controller::DecryptWithPasswordWorker(FileJob& job) {
    try {
        ClearReadOnly(job.target);
        const PasswordDecryption learnt =
            engine->DecryptFileWithPassword(job.source, job.target, job.password, [this, &job](float fraction) {
                return job.cancelled.load() || OnProgress(fraction);
            });
        // The plain copy is made; a key that cannot be remembered does not undo it, the user is told.
        job.keyRemembered = learnt.keyReadBack && (!learnt.key || config->AddKey(*learnt.key, job.password));
        if (!job.keyRemembered) fl_log(Log(), FL_LOG_ERROR, "Failed to remember the key of the decrypted file.");
        ApplyReadOnlyRule(job.startMode, job.source, job.target);
        return OperationResult::Decrypted;
    } catch (const CryptoError& failure) {
        return MapDecryptError(failure, DecryptKind::Password);
    } catch (const std::exception& failure) {
        fl_log(Log(), FL_LOG_ERROR, "Unable to decrypt file: %s", failure.what());
        return OperationResult::DecryptFailed;
    }
}

OperationResult Controller::DecryptWithStoredKeyWorker(FileJob& job) {
    Key key;
    if (!config->GetKey(job.kekId, key)) return OperationResult::KeyNotStored;
    MarkStartup("worker-key-read");
    try {
        ClearReadOnly(job.target);
        engine->DecryptFileWithKey(job.source, job.target, key, [this, &job](float fraction) {
            return job.cancelled.load() || OnProgress(fraction);
        });
        MarkStartup("worker-decrypted");
        ApplyReadOnlyRule(job.startMode, job.source, job.target);
        return OperationResult::Decrypted;
    } catch (const CryptoError& failure) {
        return MapDecryptError(failure, DecryptKind::StoredKey);
    } catch (const std::exception& failure) {
        fl_log(Log(), FL_LOG_ERROR, "Unable to decrypt with stored key: %s", failure.what());
        return OperationResult::DecryptFailed;
    }
}

bool Controller::OnProgress(float fraction) {
    if (stopRequested.load()) return true;
    std::shared_ptr<CryptProgressForwarder> target;
    {
        const std::lock_guard lock(progressMutex);
        target = progressTarget;
    }
    // The forwarder drops the report once its window is gone.
    if (target) target->Report(fraction);
    return false;
}

// ---- Results ------------------------------------------------------------------------------------------

void Controller::OnOperationFinished() {
    MarkStartup("result-on-ui-thread");
    fl_log(Log(), FL_LOG_DEBUG, "Crypto finished, result: %d", static_cast<int>(model->result));
    // Only the running job's result arrives (a cancelled one's is dropped on its way).
    const bool fileResult = fileOperationRunning && IsFileOperationResult(model->result);
    const std::shared_ptr<FileJob> job = fileResult ? currentJob : nullptr;
    if (fileResult) {
        fileOperationRunning = false;
        currentJob.reset();
        EndSplash();
    }
    // Until the result is handled: the password window closes before the new copy is watched.
    handlingFileResult = fileResult;
    TellWhenKeyringRefused();
    switch (model->result) {
        case OperationResult::WeakPassword: ShowMessage(GetUiText("error_weak_passphrase"), true); break;
        case OperationResult::DecryptFailed: ShowErrorAndMaybeExit("error_create"); break;
        case OperationResult::WrongPassword:
            // The main window says so itself, beside the password box; a box is needed only when the
            // window went while the password was checked.
            if (!mainView || !mainView->IsShown() || app->IsScheduledForDestruction(mainView.get())) {
                ShowMessage(GetUiText("error_passphrase"), true);
            }
            break;
        case OperationResult::IntegrityFailed: ShowErrorAndMaybeExit("error_integrity"); break;
        case OperationResult::EmptyKeyName: ShowMessage(GetUiText("error_empty_keyname"), true); break;
        case OperationResult::KeyNotStored: ShowErrorAndMaybeExit("error_kek_not_available"); break;
        case OperationResult::UnexpectedFailure: ShowMessage(GetUiText("error_generic"), true); break;
        case OperationResult::Decrypted:
            if (job) OpenDecryptedCopy(*job);
            break;
        case OperationResult::Cancelled:
            // The user stopped the work; its worker, let go, keeps nothing.
            fl_log(Log(), FL_LOG_DEBUG, "File operation cancelled.");
            break;
        case OperationResult::KdfRefused: ShowErrorAndMaybeExit("error_kdf_limit"); break;
        case OperationResult::KeyCreated: CloseDialog(createKeyView); break;
        case OperationResult::KeyRenamed: CloseDialog(renameKeyView); break;
        case OperationResult::KeyNameExists: ShowMessage(GetUiText("error_keyname_exists"), true); break;
        default: break;
    }
    handlingFileResult = false;
    if (fileResult) {
        HandleNextPendingFile();
    }
}

void Controller::OpenDecryptedCopy(const FileJob& job) {
    if (!job.keyRemembered) ShowNotification(GetUiText("notification_key_not_remembered"), wxString(job.source));
    if (job.startMode == StartMode::Background && job.keptCopy) {
        CloseMainView();
        ShowNotification(GetUiText("notification_copy_kept"), wxString(job.source));
        if (!stopRequested.load() && OpenWithApplication(job.target) != CopyOpening::Opened) {
            TellKeptCopyNotOpened(job.target);
        }
        return;
    }
    if (job.startMode == StartMode::Background) {
        CloseMainView();
        // The copy is watched before its application starts: a save made at once must not be missed.
        // It stays remembered even when no application could be started, so that the clean-up wipes it
        // instead of leaving a plain copy behind. It is remembered also when the program is ending, for
        // the same reason.
        listener->RememberObservedFile(FileNameOf(job.target), job.tempSubfolder, job.source, job.target, job.kekId,
                                       job.passwordDerived, job.origin);
        MarkStartup("copy-remembered");
        if (stopRequested.load()) return;
        const CopyOpening opening = OpenWithApplication(job.target);
        if (opening == CopyOpening::Opened) return;
        // No application has the copy: it is wiped now rather than watched (one that was changed after
        // all stays watched).
        listener->StopWatchingCopy(FileNameOf(job.target), job.tempSubfolder, false);
        if (opening == CopyOpening::NoneChosen) {
            ShowMessage(wxString::Format(GetUiText("error_no_application"), wxString(FileNameOf(job.target))), true);
        } else {
            ShowMessage(GetUiText("error_launch_application"), true);
        }
        return;
    }
    desktop.addRecentDocument(job.target);
    // The copy lies beside its original (or in Downloads): the notification names it and opens its folder
    // in the desktop's file manager. The command may come after the Controller is gone.
    const std::wstring folder = PathToWide(ToPath(job.target).parent_path());
    ShowNotification(GetUiText("notification_decrypt"), wxString(job.target),
                     NotificationAction{GetUiText("notification_open_folder"),
                                        [launch = desktop.launchDefaultApplication, folder] { launch(folder); }});
    if (stopRequested.load()) return;
    if (job.startMode == StartMode::SingleFile) {
        stopRequested.store(true);
        ExitMainLoop();
    }
}

void Controller::ExitMainLoop() {
    exitRequested = true;
    RemoveTrayIcon();
    // No request is taken any more that would not be opened: a sender finds the service gone and waits
    // for the lock instead, which comes free when this process has ended.
    StopServer();
    if (currentJob) currentJob->cancelled.store(true);
    // Every modal window is ended, the innermost first; each loop returns to the one below it, and the
    // main loop ends when it is the active one again.
    for (wxDialog* dialog : modalLoops->Dialogs()) dialogsToEnd.emplace_back(dialog);
    EndDialogsToEnd();
    modalExitRetries = kModalExitRetries;
    LeaveMainLoop();
}

void Controller::LeaveMainLoop() {
    // Ending the main loop while a modal loop still runs would end that one instead: wait until the
    // modal loops have returned (a bounded number of turns, should a loop of another kind be running).
    wxEventLoopBase* active = wxEventLoopBase::GetActive();
    if (active != nullptr && !active->IsMain() && modalExitRetries > 0) {
        --modalExitRetries;
        app->CallAfter([this] { LeaveMainLoop(); });
        return;
    }
    app->ExitMainLoop();
}

// wx ends a dialog's modal loop only while that loop is the active one: a dialog ended while another
// modal window runs above it would only hide, its loop running on with nothing left to end it (and
// everything below it waiting). So a dialog is ended when it is the innermost; the others wait until
// the windows above them have closed (ModalLoops calls again then).
void Controller::EndDialogsToEnd() {
    std::erase_if(dialogsToEnd, [](const wxWeakRef<wxDialog>& dialog) { return !dialog || !dialog->IsModal(); });
    wxDialog* innermost = modalLoops->Innermost();
    if (innermost == nullptr || !innermost->IsModal()) return;
    const auto marked = std::find_if(dialogsToEnd.begin(), dialogsToEnd.end(),
                                     [innermost](const wxWeakRef<wxDialog>& dialog) { return dialog == innermost; });
    if (marked == dialogsToEnd.end()) return;
    dialogsToEnd.erase(marked);
    innermost->EndModal(wxID_CANCEL);
}

// ---- Keys ---------------------------------------------------------------------------------------------

void Controller::CreateKey() {
    std::wstring name = model->newKeyName;
    std::wstring password = model->newKeyPassword;
    // The dialog keeps what the user typed; the Model's copy of the password is not needed any more.
    Wipe(model->newKeyPassword);
    if (name.empty()) {
        Wipe(password);
        model->SetResult(OperationResult::EmptyKeyName);
        return;
    }
    if (config->HasKeyName(name)) {
        Wipe(password);
        model->SetResult(OperationResult::KeyNameExists);
        return;
    }
    if (!IsStrongPassword(password)) {
        Wipe(password);
        model->SetResult(OperationResult::WeakPassword);
        return;
    }
    StartThread([this, name = std::move(name), password = std::move(password)]() mutable {
        RunKeyCreation(std::move(name), std::move(password));
    });
}

void Controller::RunKeyCreation(std::wstring name, std::wstring password) {
    KeyItem created;
    try {
        const Key key = engine->CreateKey(name, password);
        if (!config->AddKey(key, password)) throw std::system_error(EIO, std::generic_category(), "not stored");
        created = key;
    } catch (const std::system_error& failure) {
        Wipe(password);
        model->SetResult(OperationResult::UnexpectedFailure);
        fl_log(Log(), FL_LOG_ERROR, "Unable to create new key: ErrorCode %d - %s", failure.code().value(), failure.what());
        return;
    }
    Wipe(password);
    // The key list is read again on the UI thread, where the windows read it, and the result follows.
    model->CallAfter([theModel = model, guid = created.guid] {
        if (theModel->processingMode == ProcessingMode::None) theModel->kekId = guid;
        theModel->RefreshKeys();
        theModel->SetResult(OperationResult::KeyCreated);
    });
}

void Controller::DeleteKey() {
    if (!config->DeleteKey(model->deleteKeyGuid)) {
        fl_log(Log(), FL_LOG_ERROR, "Failed to delete key.");
        model->SetResult(OperationResult::UnexpectedFailure);
        return;
    }
    model->RefreshKeys();
    model->SetResult(OperationResult::KeyDeleted);
}

void Controller::RenameKey() {
    const std::wstring newName = model->renameNewName;
    if (newName.empty()) {
        model->SetResult(OperationResult::EmptyKeyName);
        return;
    }
    const std::wstring derivedName = DerivedKeyName(newName);
    if (derivedName.empty()) {
        fl_log(Log(), FL_LOG_ERROR, "Failed to rename key. Unable to make derived kek name.");
        model->SetResult(OperationResult::UnexpectedFailure);
        return;
    }
    if (!config->RenameKey(model->renameKeyGuid, derivedName)) {
        fl_log(Log(), FL_LOG_ERROR, "Failed to rename key.");
        model->SetResult(OperationResult::UnexpectedFailure);
        return;
    }
    model->RefreshKeys();
    model->SetResult(OperationResult::KeyRenamed);
}

// Every road to a stored password passes here, whoever raised the subject.
bool Controller::ConfirmAccount() {
    wxWindow* parent = keyListView ? static_cast<wxWindow*>(keyListView.get()) : static_cast<wxWindow*>(mainView.get());
    return ConfirmAccountOwner(parent, accountPrompt, accountVerifier, KeyListLog());
}

void Controller::ShowPassword() {
    if (!ConfirmAccount()) return;
    std::vector<wchar_t> password;
    if (!config->GetPassword(model->passwordKeyGuid, password)) {
        fl_log(Log(), FL_LOG_ERROR, "Failed to get password for key.");
        ShowMessage(GetUiText("error_generic"), true);
        return;
    }
    const std::wstring_view passwordText(password.data(), std::wcslen(password.data()));
    const std::wstring keyName = GetKeyDisplayName(model->passwordKeyName);
    const std::wstring pattern = GetWideText("show_password_message");

    // Filled by hand into one buffer of the final size: a formatting library would leave copies of the
    // password in buffers of its own that nobody wipes.
    std::wstring text;
    text.reserve(pattern.size() + keyName.size() + passwordText.size());
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern.compare(i, 3, L"%1%") == 0) {
            text.append(keyName);
            i += 2;
        } else if (pattern.compare(i, 3, L"%2%") == 0) {
            text.append(passwordText);
            i += 2;
        } else {
            text.push_back(pattern[i]);
        }
    }
    fl_secure_fill(password.data(), password.size() * sizeof(wchar_t), 0, password.size() * sizeof(wchar_t));

    wxString shown(text);
    ShowMessage(shown, false);
    // wx keeps wide text in a buffer of its own: that one is wiped in place too.
    fl_secure_fill(const_cast<wchar_t*>(shown.wc_str()), shown.length() * sizeof(wchar_t), 0,
                   shown.length() * sizeof(wchar_t));
    Wipe(text);
}

}  // namespace tarvex::flvx
