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
#include <wx/filedlg.h>
#include <wx/timer.h>
#include <wx/utils.h>

#include <fl/fl_frame.h>

#include "app/ControllerLog.h"
#include "app/StartupMarks.h"
#include "common/IConfig.h"
#include "common/TextConversion.h"
#include "common/TextTable.h"
#include "core/OpenFileIpcFactory.h"
#include "engine/CryptoEngine.h"
#include "platform/Applications.h"
#include "platform/Folders.h"
#include "platform/MasterKeyStore.h"
#include "sync/TempDirListener.h"
#include "ui/BrowseWildcard.h"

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

constexpr int kLastSubject = static_cast<int>(Subject::EndRunningInstance);

// The results that end a decryption started by DecryptionJobs::Start.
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

// A regular file (after links) is the only kind whose header the engine may read: reading a named pipe
// would wait for a writer and freeze the program.
bool IsRegularFile(const std::wstring& path) {
    std::error_code error;
    return fs::is_regular_file(PathFromWide(path), error);
}

}  // namespace

Controller::Controller(wxApp* application, Model* theModel, IConfig* configuration, CryptoEngine* cryptoEngine,
                       TempDirListener* tempDirListener, InstanceLock* lock,
                       OpenFileIpcFactory* factory, Desktop desktopServices)
    : app(application),
      config(configuration),
      engine(cryptoEngine),
      model(theModel),
      listener(tempDirListener),
      desktop(std::move(desktopServices)),
      loopsExit(application),
      instance(application, lock, factory, &desktop, this, [this](const wxString& text, bool error) { ShowMessage(text, error); }),
      windowThread(std::make_shared<WindowThread>(application)) {
    model->Attach(this);
}

Controller::~Controller() {
    {
        // No completion of the listener's reaches the window's thread any more.
        const std::lock_guard lock(windowThread->mutex);
        windowThread->app = nullptr;
    }
    instance.RemoveTrayIcon();
    if (watchingTempFolder) {
        listener->SetReporter({});
        listener->SetChangeListener({});
    }
    // It reads the listener, which may go with the Controller.
    if (openCopiesView) openCopiesView->Destroy();
    model->Detach(this);
    instance.DetachServer();
    stopRequested.store(true);
    threads.JoinAll();
    instance.StopServer();
    splash.Close();
    if (timer) timer->Stop();
    timer.reset();
}

std::function<void()> Controller::OnWindowThread(std::function<void()> work) {
    return [post = windowThread, controllerAlive = std::weak_ptr<const bool>(alive), work = std::move(work)] {
        const std::lock_guard lock(post->mutex);
        if (post->app == nullptr) return;
        // Checked on the window's thread, where the Controller goes.
        post->app->CallAfter([controllerAlive, work] {
            if (!controllerAlive.expired()) work();
        });
    };
}

void Controller::Notify(Subject subject, const std::vector<std::wstring>& args) {
    fl_log(ControllerLog(), FL_LOG_DEBUG, "Notification received. Subject: %d", static_cast<int>(subject));
    if (static_cast<int>(subject) < 0 || static_cast<int>(subject) > kLastSubject) {
        fl_log(ControllerLog(), FL_LOG_ERROR,
               "Unrecognized notification received. Subject: %d", static_cast<int>(subject));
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
                fl_log(ControllerLog(), FL_LOG_ERROR,
                       "Notification to open file over IPC with missing file info received.");
                break;
            }
            if (args.front() == FromUtf8(kEndRequest)) {
                fl_log(ControllerLog(), FL_LOG_DEBUG, "Another start asked this instance to end.");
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
        case Subject::ProcessFile: jobs.Start(); break;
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
        case Subject::CreateKey: keys.CreateKey(); break;
        case Subject::ShowKeyList: ShowDialog(keyListView); break;
        case Subject::CloseKeyList: CloseDialog(keyListView); break;
        case Subject::DeleteKey: keys.DeleteKey(); break;
        case Subject::ShowRenameKey: ShowDialog(renameKeyView); break;
        case Subject::CloseRenameKey: CloseDialog(renameKeyView); break;
        case Subject::RenameKey: keys.RenameKey(); break;
        case Subject::ShowOpenCopies: ShowOpenCopies(); break;
        case Subject::QuitInstance: QuitInstance(); break;
        case Subject::ShowPassword:
            // Over the key list, whose command it is, else over the main window.
            keys.ShowPassword(keyListView ? static_cast<wxWindow*>(keyListView.get())
                                          : static_cast<wxWindow*>(mainView.get()));
            break;
        case Subject::CancelOperation:
            if (!jobs.Running()) break;
            CancelFileOperation();
            // The window leaves its busy state now, not when the worker ends.
            model->SetResult(OperationResult::Cancelled);
            break;
        case Subject::EndRunningInstance: instance.EndRunningInstance(); break;
        default: break;
    }
}

// ---- Windows ------------------------------------------------------------------------------------------

void Controller::ShowMainView() {
    if (!mainView && model->startMode == StartMode::Interactive) instance.AskRunningInstanceForOpenCopies();
    if (!mainView) {
        auto* view = new CryptView(model);
        view->Attach(this);
        mainView = view;
        jobs.SetProgressTarget(view->ProgressForwarder());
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

// The window of the watched copies; one at a time, brought to the front when asked for again. An
// instance that does not watch leaves them to the one that does: two write-backs of one copy must not
// race. With none running, it shows the list the database keeps.
void Controller::ShowOpenCopies() {
    if (!watchingTempFolder && instance.AskRunningInstanceForOpenCopies()) return;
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

void Controller::ShowSplashLater(const std::wstring& path) {
    splash.Close();  // an earlier file's, still up for its least time
    if (!jobs.Running()) return;
    // Only for the work it was set for: that one may have ended, or been cancelled, meanwhile.
    splash.ShowLater(path, [this, pending = std::weak_ptr<FileJob>(jobs.Current())] {
        const std::shared_ptr<FileJob> job = pending.lock();
        return jobs.Running() && job && job == jobs.Current();
    });
}

void Controller::CloseMainView() {
    // The window goes at once, also while its file is being opened: that work is dropped.
    if (jobs.Running()) CancelFileOperation();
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
    wxDialog* dialog = view.get();
    view = nullptr;
    loopsExit.EndDialog(dialog);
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
    splash.Close();
    if (exitRequested) {
        // The program is ending: a new modal window would hold it up.
        fl_log(ControllerLog(), FL_LOG_DEBUG, "Message not shown while exiting.");
        return;
    }
    try {
        desktop.showMessage(text, wxString(model->ProductName()), error, app->GetTopWindow());
    } catch (const std::system_error& failure) {
        fl_log(ControllerLog(), FL_LOG_ERROR,
               "Cannot show message: ErrorCode %d - %s", failure.code().value(), failure.what());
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
    if (!instance.BecomeInstanceOrHandOver(model->currentFile)) {
        stopRequested.store(true);
        ExitMainLoop();
        return;
    }

    MarkStartup("instance-lock-taken");
    if (!instance.StartServer()) {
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

void Controller::OnDailyCheck(wxTimerEvent&) {
    // On the listener's write-back thread; the list's change ends the instance when nothing is left.
    listener->CleanUpSoon();
    // A file being opened (decrypting, waiting in the queue or for its password in the window) is not
    // observed yet, but ending now would drop it.
    if (jobs.Running() || keptCopyWriteBackPending || !pendingFiles.empty() || (mainView && mainView->IsShown())) {
        return;
    }
    // A list that cannot be read (a locked keyring, a busy database) is not an empty one: the copies may
    // be open, so the instance stays and looks again at the next check.
    std::vector<ObservedFile> observed;
    if (!config->GetObservedFiles(observed)) {
        fl_log(ControllerLog(), FL_LOG_ERROR, "The observed files could not be read; checking again later.");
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
    while (!pendingFiles.empty() && !jobs.Running() && !keptCopyWriteBackPending && !waitingForPassword &&
           !stopRequested.load()) {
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
    if (jobs.Running() || handlingFileResult || keptCopyWriteBackPending || quitWriteBacksLeft > 0) return;
    if (!pendingFiles.empty()) return;
    if (mainView && mainView->IsShown() && !app->IsScheduledForDestruction(mainView.get())) return;
    if (openCopiesView && openCopiesView->IsShown()) return;
    if (listener->MayHoldCopies()) return;
    fl_log(ControllerLog(), FL_LOG_DEBUG, "No window and no copy to watch: ending.");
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
    instance.ShowTrayIcon(watched);
}

void Controller::QuitInstance() {
    // A second Quit while the first one's write-backs run is the same request.
    if (!watchingTempFolder || exitRequested || quitWriteBacksLeft > 0) return;
    // A save that can still reach its original goes there first, on the listener's write-back thread;
    // only what cannot is asked about, once those write-backs have ended.
    for (const WatchedCopy& copy : listener->Copies()) {
        if (copy.state == WatchedCopy::State::Foreign) continue;
        if (!listener->HoldsUnwrittenChanges(copy.name, copy.hash)) continue;
        const bool queued = listener->WriteBackThen(copy.name, copy.hash, OnWindowThread([this] {
            if (--quitWriteBacksLeft == 0) QuitUnlessUnwritten();
        }));
        if (queued) ++quitWriteBacksLeft;
    }
    if (quitWriteBacksLeft == 0) QuitUnlessUnwritten();
}

void Controller::QuitUnlessUnwritten() {
    if (exitRequested) return;
    wxString unwritten;
    for (const WatchedCopy& copy : listener->Copies()) {
        if (copy.state == WatchedCopy::State::Foreign) continue;
        if (listener->HoldsUnwrittenChanges(copy.name, copy.hash)) {
            if (!unwritten.empty()) unwritten += "\n";
            unwritten += wxString(copy.original);
        }
    }
    if (!unwritten.empty()) {
        fl_log(ControllerLog(), FL_LOG_WARNING,
               "Quit asked for while copies hold changes that are not written back.");
        splash.Close();
        const bool quit = desktop.confirm(wxString::Format(GetUiText("quit_unwritten"), unwritten),
                                          wxString(model->ProductName()), GetUiText("quit_anyway"),
                                          app->GetTopWindow());
        if (!quit || exitRequested) return;
    }
    fl_log(ControllerLog(), FL_LOG_DEBUG, "Quit from the tray icon: ending.");
    stopRequested.store(true);
    ExitMainLoop();
}

void Controller::HandleFile(const std::wstring& path) {
    std::error_code error;
    const fs::file_status entry = fs::status(PathFromWide(path), error);
    if (entry.type() == fs::file_type::not_found || fs::is_directory(entry)) {
        ShowErrorAndMaybeExit("error_does_not_exist");
        return;
    }
    if (error) {
        ShowMessage(GetUiText("error_generic"), true);
        return;
    }
    const FileStatus status = IsRegularFile(path) ? engine->GetFileStatus(PathFromWide(path)) : FileStatus{};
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
    if (model->startMode == StartMode::Background && WriteBackKeptCopyFirst(path, status)) return;
    ContinueWithFile(path, status);
}

// The file's road once its kept copy, if any, has been dealt with: decrypted with its stored key, or its
// password asked for.
void Controller::ContinueWithFile(const std::wstring& path, const FileStatus& status) {
    MarkStartup("kept-copy-checked");

    if (config->HasKey(status.kekId)) {
        MarkStartup("key-found");
        model->processingMode = ProcessingMode::DecryptWithStoredKey;
        jobs.Start();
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

// A copy whose changes could not be written back is never decrypted over. A copy without unwritten
// changes is decrypted anew at once. A failed write-back is tried again first, on the listener's
// write-back thread: its cause (a folder that was read-only, a key that was away) may be gone, and then
// the file opens as usual. Until it has ended no other file is taken up, so that a second request for
// this one waits behind it. True when the file's road goes on once that write-back has ended.
bool Controller::WriteBackKeptCopyFirst(const std::wstring& path, const FileStatus& status) {
    const std::wstring hash = Model::TempSubfolderName(path);
    const std::wstring name = FileNameOf(Model::CopyFileName(path, status.passwordDerived));
    if (hash.empty() || !listener->HoldsUnwrittenChanges(name, hash)) return false;
    const bool queued = listener->WriteBackThen(name, hash, OnWindowThread([this, path, status] {
        keptCopyWriteBackPending = false;
        if (!stopRequested.load() && !exitRequested) {
            model->currentFile = path;
            model->passwordDerived = status.passwordDerived ? 1 : 0;
            model->kekId = status.kekId;
            if (!OpenKeptCopy(path, status.passwordDerived)) ContinueWithFile(path, status);
        }
        HandleNextPendingFile();
    }));
    if (!queued) return false;  // its record went meanwhile: nothing is kept
    keptCopyWriteBackPending = true;
    return true;
}

// Opening its file again opens a copy that still holds changes not written back as it is, and says so.
// True when there was such a copy.
bool Controller::OpenKeptCopy(const std::wstring& path, bool passwordDerived) {
    const std::wstring hash = Model::TempSubfolderName(path);
    const std::wstring name = FileNameOf(Model::CopyFileName(path, passwordDerived));
    if (hash.empty() || !listener->HoldsUnwrittenChanges(name, hash)) return false;
    std::wstring copy;
    try {
        copy = PathToWide(GetTempFolderPath() / PathFromWide(hash) / PathFromWide(name));
    } catch (const std::exception& failure) {
        fl_log(ControllerLog(), FL_LOG_ERROR, "Failed to find the kept copy: %s", failure.what());
        return false;
    }
    fl_log(ControllerLog(), FL_LOG_WARNING,
           "Opening the kept copy: it holds changes that are not written back.");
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
    fl_log(ControllerLog(), FL_LOG_DEBUG,
           associated ? "The application could not be started: offering the choice."
                      : "No application for the copy's type: offering the choice.");
    splash.Close();
    switch (desktop.openWith(copy, app->GetTopWindow())) {
        case ChosenApplication::Opened: return CopyOpening::Opened;
        case ChosenApplication::Failed: return CopyOpening::LaunchFailed;
        case ChosenApplication::Declined: break;
    }
    return associated ? CopyOpening::LaunchFailed : CopyOpening::NoneChosen;
}

void Controller::OnWriteBackReport(const TempDirListener::WriteBackReport& report) {
    if (report.outcome == TempDirListener::WriteBackReport::Outcome::Failed) {
        fl_log(ControllerLog(), FL_LOG_ERROR, "Changes could not be written back: %s", report.reason.c_str());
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
        fl_log(ControllerLog(), FL_LOG_WARNING,
               "The encrypted file changed elsewhere; the changes are kept in a file of their own.");
        ShowNotification(GetUiText("notification_conflict"),
                         wxString::Format(GetUiText("notification_conflict_text"), wxString(report.original),
                                          wxString(report.savedAs)));
    } else {
        ShowNotification(GetUiText("notification_writeback_recovered"), wxString(report.original));
    }
}

// ---- The worker ---------------------------------------------------------------------------------------

void Controller::CancelFileOperation() {
    jobs.Cancel();
    splash.End();
}

// ---- Results ------------------------------------------------------------------------------------------

void Controller::OnOperationFinished() {
    MarkStartup("result-on-ui-thread");
    fl_log(ControllerLog(), FL_LOG_DEBUG, "Crypto finished, result: %d", static_cast<int>(model->result));
    // Only the running job's result arrives (a cancelled one's is dropped on its way).
    const bool fileResult = jobs.Running() && IsFileOperationResult(model->result);
    const std::shared_ptr<FileJob> job = fileResult ? jobs.Finish() : nullptr;
    if (fileResult) splash.End();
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
            fl_log(ControllerLog(), FL_LOG_DEBUG, "File operation cancelled.");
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
    const std::wstring folder = PathToWide(PathFromWide(job.target).parent_path());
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
    instance.RemoveTrayIcon();
    // No request is taken any more that would not be opened: a sender finds the service gone and waits
    // for the lock instead, which comes free when this process has ended.
    instance.StopServer();
    jobs.MarkCancelled();
    loopsExit.EndAll();
}

}  // namespace tarvex::flvx
