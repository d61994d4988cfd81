// The Controller's file operations under a real display (Xvfb): what it does with each kind of file sent
// to the background instance, the password road in the main window, the order of several requests, the
// end of a single decryption and the daily check. The desktop (message boxes, launching applications,
// notifications, the end of the process) is replaced by a recorder.
#include "controller_fixture.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <wx/splash.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace {

using namespace fltest;

// ---- What the background instance does with a file ----------------------------------------------------

struct RequestCase {
    const char* label;
    FileKind kind;
    const char* message;  // text key of the one message, or nullptr for none
    bool launched;
    bool windowShown;
};

void PrintTo(const RequestCase& testCase, std::ostream* out) { *out << testCase.label; }

class RequestTest : public ControllerTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestTest, OpensOrExplains) {
    const RequestCase& c = GetParam();
    const std::wstring path = Make(c.kind, "Grüße €/report.docx.ferrox");

    Request(path);
    DeliverUntil([&] {
        return !desktop_.launched.empty() || !desktop_.messages.empty() || controller_->MainViewForTesting();
    });
    Deliver();

    if (c.message) {
        EXPECT_EQ(MessageTexts(), std::vector<wxString>{GetUiText(c.message)});
        EXPECT_TRUE(desktop_.messages.front().error);
    } else {
        EXPECT_TRUE(desktop_.messages.empty()) << desktop_.messages.front().text;
    }
    // The background instance never ends because of a file it was sent.
    EXPECT_TRUE(desktop_.exitCodes.empty());
    EXPECT_EQ(controller_->MainViewForTesting() != nullptr, c.windowShown);
    ASSERT_EQ(desktop_.launched.size(), c.launched ? 1u : 0u);
    if (c.launched) {
        const fs::path copy(ToUtf8(desktop_.launched.front()));
        EXPECT_EQ(copy.parent_path(), TempFolder() / ToUtf8(Model::TempSubfolderName(path)));
        EXPECT_EQ(copy.filename(), "report.docx");
        EXPECT_EQ(fltest::ReadFileBytes(copy.string()), (std::vector<uint8_t>{'s', 'e', 'c', 'r', 'e', 't', ' ', 't',
                                                                                'e', 'x', 't'}));
        std::vector<ObservedFile> observed;
        config_.GetObservedFiles(observed);
        ASSERT_EQ(observed.size(), 1u);
        EXPECT_EQ(observed.front().path, path);
        EXPECT_EQ(observed.front().name, L"report.docx");
    } else {
        EXPECT_EQ(PlainCopies(), std::vector<fs::path>{}) << "no plain copy may be left behind";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, RequestTest,
    ::testing::Values(RequestCase{"stored_key", FileKind::StoredKey, nullptr, true, false},
                      RequestCase{"password_key", FileKind::PasswordKey, nullptr, false, true},
                      RequestCase{"unknown_client_key", FileKind::UnknownClientKey, "error_kek_not_available", false,
                                  false},
                      RequestCase{"damaged", FileKind::Damaged, "error_integrity", false, false},
                      RequestCase{"damaged_header", FileKind::DamagedHeader, "error_file_damaged", false, false},
                      RequestCase{"plain", FileKind::Plain, "error_file_plain", false, false},
                      RequestCase{"directory", FileKind::Directory, "error_does_not_exist", false, false},
                      RequestCase{"missing", FileKind::Missing, "error_does_not_exist", false, false},
                      // Its header is never read: that would wait for a writer and freeze the program.
                      RequestCase{"named_pipe", FileKind::NamedPipe, "error_encryption_state", false, false}),
    [](const ::testing::TestParamInfo<RequestCase>& param) { return std::string(param.param.label); });

// A request without a path (the program started without a file while this one runs) shows the watched
// copies; asking again brings the same window back.
TEST_F(ControllerTest, RequestWithoutAPathShowsTheWatchedCopies) {
    const std::wstring path = Make(FileKind::StoredKey, "listed.txt.ferrox");
    Request(path);
    ASSERT_TRUE(DeliverUntil([&] { return !desktop_.launched.empty(); }));

    controller_->Notify(Subject::OpenFileRequest, {L""});
    Deliver();
    OpenCopiesView* view = controller_->OpenCopiesViewForTesting();
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->IsShown());
    ASSERT_EQ(view->CopyList()->RowCount(), 1);
    EXPECT_EQ(view->CopyList()->RowText(0, 0).ToStdWstring(), path);

    controller_->Notify(Subject::ShowOpenCopies, {});
    Deliver();
    EXPECT_EQ(controller_->OpenCopiesViewForTesting(), view);
    EXPECT_TRUE(desktop_.messages.empty());
}

TEST_F(ControllerTest, WrongPasswordKeepsTheWindowAndTheRightOneOpensTheCopy) {
    const std::wstring path = Make(FileKind::PasswordKey, "report.docx.ferrox");
    Request(path);
    Deliver();
    ASSERT_NE(controller_->MainViewForTesting(), nullptr);

    // The window says it beside the password box; no message box stands in the way of retyping.
    model_->password = L"wrong";
    controller_->Notify(Subject::ProcessFile, {});
    const auto statusLine = [&] {
        return controller_->MainViewForTesting()->FindWindow(CryptView::kStatusTextId)->GetLabel();
    };
    ASSERT_TRUE(DeliverUntil([&] { return statusLine() == GetUiText("error_passphrase"); }));
    Deliver();
    EXPECT_TRUE(desktop_.messages.empty()) << desktop_.messages.front().text;
    EXPECT_NE(controller_->MainViewForTesting(), nullptr);
    EXPECT_TRUE(desktop_.launched.empty());
    EXPECT_EQ(config_.KeyCount(), 0u);

    model_->password = L"pw";
    controller_->Notify(Subject::ProcessFile, {});
    ASSERT_TRUE(DeliverUntil([&] { return !desktop_.launched.empty(); }));
    Deliver();
    EXPECT_EQ(controller_->MainViewForTesting(), nullptr) << "the window closes once the copy opens";
    EXPECT_EQ(config_.KeyCount(), 1u) << "the key that opened the file is stored";
    EXPECT_TRUE(desktop_.messages.empty());
}

// The window the password was typed in went while it was checked: only a message box can say it.
TEST_F(ControllerTest, WrongPasswordAfterTheWindowWentIsToldInABox) {
    const std::wstring path = Make(FileKind::PasswordKey, "report.docx.ferrox");
    Request(path);
    Deliver();
    ASSERT_NE(controller_->MainViewForTesting(), nullptr);

    model_->password = L"wrong";
    controller_->Notify(Subject::ProcessFile, {});
    controller_->MainViewForTesting()->Destroy();  // the close box: the window goes at the next idle time
    ASSERT_TRUE(DeliverUntil([&] { return !desktop_.messages.empty(); }));
    EXPECT_EQ(MessageTexts(), std::vector<wxString>{GetUiText("error_passphrase")});
    EXPECT_TRUE(desktop_.messages.front().error);
}

TEST_F(ControllerTest, FilesSentWhileOneOpensAreOpenedInTurn) {
    const std::vector<std::wstring> files = {Make(FileKind::StoredKey, "a/first.txt.ferrox", "one"),
                                             Make(FileKind::StoredKey, "b/second.txt.ferrox", "two"),
                                             Make(FileKind::StoredKey, "c/third.txt.ferrox", "three")};
    for (const std::wstring& file : files) Request(file);
    ASSERT_TRUE(DeliverUntil([&] { return desktop_.launched.size() == 3; }));

    const std::vector<std::string> names = {"first.txt", "second.txt", "third.txt"};
    const std::vector<std::string> contents = {"one", "two", "three"};
    for (size_t i = 0; i < names.size(); ++i) {
        const fs::path copy(ToUtf8(desktop_.launched[i]));
        EXPECT_EQ(copy.filename(), names[i]);
        const std::vector<uint8_t> bytes = fltest::ReadFileBytes(copy.string());
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), contents[i]);
    }
    EXPECT_TRUE(desktop_.messages.empty());
}

// Holds a worker until it is opened; it opens itself when the test ends, so that no worker is left waiting.
class Gate {
public:
    void Wait() {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }
    void Open() {
        {
            const std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// A file opened with a stored key whose work takes longer than a moment shows the splash screen with its
// name until the work's end, also when the work lasts longer than the splash's least time.
TEST_F(ControllerTest, SplashNamesTheFileAndStaysUntilTheWorkHasEnded) {
    const std::wstring path = Make(FileKind::StoredKey, "Grüße & more/report.docx.ferrox");
    auto gate = std::make_shared<Gate>();
    config_.beforeGetKey = [gate] { gate->Wait(); };  // the worker asks for the key first
    const std::unique_ptr<Gate, void (*)(Gate*)> openAtEnd(gate.get(), [](Gate* g) { g->Open(); });

    Request(path);
    DeliverUntil([&] { return controller_->SplashForTesting() != nullptr; });
    wxSplashScreen* splash = controller_->SplashForTesting();
    ASSERT_NE(splash, nullptr) << "up while the work is held";
    EXPECT_TRUE(splash->IsShown());
    EXPECT_EQ(splash->GetTitle(), wxString::Format(GetUiText("splash_opening"), "report.docx.ferrox"));

    // Well past the least time, the work still held: the splash is still up.
    const auto later = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    DeliverUntil([&] { return std::chrono::steady_clock::now() >= later; });
    EXPECT_EQ(controller_->SplashForTesting(), splash);
    EXPECT_TRUE(splash->IsShown());
    EXPECT_TRUE(desktop_.launched.empty());

    gate->Open();
    ASSERT_TRUE(DeliverUntil([&] { return !desktop_.launched.empty(); }));
    EXPECT_TRUE(DeliverUntil([&] { return controller_->SplashForTesting() == nullptr; }))
        << "it goes once the work has ended";
    EXPECT_TRUE(desktop_.messages.empty());
}

TEST_F(ControllerTest, FileSentWhileThePasswordIsAskedForWaitsForTheWindow) {
    const std::wstring asked = Make(FileKind::PasswordKey, "a/asked.txt.ferrox");
    const Key otherKey = fltest::CheapKey("other", "waiting");
    const std::wstring waiting = Make(FileKind::StoredKey, "b/waiting.txt.ferrox", "waiting", &otherKey);
    Request(asked);
    Deliver();
    Request(waiting);
    Deliver();
    EXPECT_EQ(model_->currentFile, asked) << "the window's file is not replaced";
    EXPECT_TRUE(desktop_.launched.empty());

    controller_->Notify(Subject::CloseMainView, {});  // the user gives up on the first one
    ASSERT_TRUE(DeliverUntil([&] { return !desktop_.launched.empty(); }));
    EXPECT_EQ(fs::path(ToUtf8(desktop_.launched.front())).filename(), "waiting.txt");
}

// ---- The end of a decryption in the main window -------------------------------------------------------

struct WindowDecryptionCase {
    const char* label;
    StartMode mode;
    bool stops;             // the program ends afterwards
    bool fileStaysChosen;   // the window keeps the file
};

void PrintTo(const WindowDecryptionCase& testCase, std::ostream* out) { *out << testCase.label; }

class WindowDecryptionTest : public ControllerTest, public ::testing::WithParamInterface<WindowDecryptionCase> {};

TEST_P(WindowDecryptionTest, NotifiesAndRemembersTheCopy) {
    const WindowDecryptionCase& c = GetParam();
    const std::wstring path = Make(FileKind::PasswordKey, "report.docx.ferrox");
    model_->startMode = c.mode;
    model_->SetFile(path);
    Deliver();  // StateChanged: the window opens
    CryptView* view = controller_->MainViewForTesting();
    ASSERT_NE(view, nullptr);

    // The user types the password and presses Decrypt.
    dynamic_cast<wxTextCtrl*>(view->FindWindow(CryptView::kPasswordEditId))->ChangeValue("pw");
    wxCommandEvent decrypt(wxEVT_BUTTON, wxID_OK);
    decrypt.SetEventObject(view->FindWindow(wxID_OK));
    view->FindWindow(wxID_OK)->GetEventHandler()->ProcessEvent(decrypt);
    ASSERT_TRUE(DeliverUntil([&] { return !desktop_.notifications.empty(); }));

    const std::wstring copy = FromUtf8((Folder() / "report.docx").string());
    EXPECT_EQ(desktop_.recent, std::vector<std::wstring>{copy});
    EXPECT_EQ(desktop_.notifications.front().first, GetUiText("notification_decrypt"));
    EXPECT_EQ(desktop_.notifications.front().second, wxString(copy));
    EXPECT_TRUE(desktop_.launched.empty()) << "only the background start opens the copy";
    EXPECT_EQ(controller_->StopRequestedForTesting(), c.stops);
    EXPECT_EQ(model_->currentFile.empty(), !c.fileStaysChosen);
    EXPECT_EQ(config_.KeyCount(), 1u);

    // The window says where the copy went, and stays so while other work refreshes it.
    Deliver();
    ASSERT_EQ(controller_->MainViewForTesting(), view);
    const auto* status = dynamic_cast<wxStaticText*>(view->FindWindow(CryptView::kStatusTextId));
    ASSERT_NE(status, nullptr);
    const wxString saysWhere = wxString::Format(GetUiText("crypt_decrypted_to"), wxString(copy));
    EXPECT_EQ(status->GetLabelText(), saysWhere);
    model_->RefreshKeys();
    Deliver();
    EXPECT_EQ(status->GetLabelText(), saysWhere);

    // The notification's command opens the copy's folder in the desktop's file manager.
    ASSERT_EQ(desktop_.notificationActions.size(), 1u);
    const Controller::NotificationAction& openFolder = desktop_.notificationActions.front();
    EXPECT_EQ(openFolder.label, GetUiText("notification_open_folder"));
    ASSERT_TRUE(openFolder.run);
    openFolder.run();
    EXPECT_EQ(desktop_.launched, std::vector<std::wstring>{FromUtf8(Folder().string())});

    // Another file chosen: the line has said its piece.
    model_->SetFile(Make(FileKind::PasswordKey, "other.docx.ferrox"));
    Deliver();
    EXPECT_EQ(status->GetLabelText(), wxString());
}

INSTANTIATE_TEST_SUITE_P(Modes, WindowDecryptionTest,
                         ::testing::Values(WindowDecryptionCase{"single_file", StartMode::SingleFile, true, true},
                                           WindowDecryptionCase{"interactive", StartMode::Interactive, false, false}),
                         [](const ::testing::TestParamInfo<WindowDecryptionCase>& param) {
                             return std::string(param.param.label);
                         });

// ---- Errors with and without a window -----------------------------------------------------------------

struct FatalCase {
    const char* label;
    Subject subject;
    const char* message;
    StartMode mode;
    bool withWindow;
    bool exits;
};

void PrintTo(const FatalCase& testCase, std::ostream* out) { *out << testCase.label; }

class FatalErrorTest : public ControllerTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(FatalErrorTest, EndsOnlyWithoutAWindowOutsideTheBackground) {
    const FatalCase& c = GetParam();
    model_->startMode = c.mode;
    if (c.withWindow) {
        controller_->Notify(Subject::StateChanged, {});
        ASSERT_NE(controller_->MainViewForTesting(), nullptr);
    }
    controller_->Notify(c.subject, {});
    EXPECT_EQ(MessageTexts(), std::vector<wxString>{GetUiText(c.message)});
    EXPECT_EQ(desktop_.exitCodes, c.exits ? std::vector<int>{31} : std::vector<int>{});
}

INSTANTIATE_TEST_SUITE_P(
    Errors, FatalErrorTest,
    ::testing::Values(
        FatalCase{"command_line", Subject::CommandLineError, "error_command_line", StartMode::SingleFile, false, true},
        FatalCase{"plain_file", Subject::EncryptNotSupported, "reader_encrypt_not_supported", StartMode::SingleFile,
                  false, true},
        FatalCase{"state", Subject::EncryptionStateError, "error_encryption_state", StartMode::SingleFile, false, true},
        FatalCase{"no_key", Subject::KeyNotAvailable, "error_kek_not_available", StartMode::SingleFile, false, true},
        FatalCase{"with_window", Subject::MultipleFiles, "error_multiple_files", StartMode::Interactive, true, false},
        FatalCase{"background", Subject::KeyNotAvailable, "error_kek_not_available", StartMode::Background, false,
                  false}),
    [](const ::testing::TestParamInfo<FatalCase>& param) { return std::string(param.param.label); });

// ---- The background instance's own start and its daily check -----------------------------------------

struct DailyCheckCase {
    const char* label;
    FileKind kind;
    bool keepsRunning;
    bool listUnreadable = false;  // the observed files cannot be read (a locked keyring)
};

void PrintTo(const DailyCheckCase& testCase, std::ostream* out) { *out << testCase.label; }

class DailyCheckTest : public ControllerTest, public ::testing::WithParamInterface<DailyCheckCase> {};

TEST_P(DailyCheckTest, EndsWhenNoObservedFileIsLeft) {
    const DailyCheckCase& c = GetParam();
    desktop_.dailyCheckMs = 200;
    if (c.listUnreadable) {
        // From the start, as with a keyring that stays locked: the copies of earlier runs are unknown.
        config_.refuseObservedFiles = true;
        controller_.reset();
        listener_ = std::make_unique<TempDirListener>(&config_, &engine_);
        controller_ = std::make_unique<Controller>(wxTheApp, model_.get(), &config_, &engine_, listener_.get(),
                                                   &instanceLock_, &ipcFactory_, desktop_.Desktop());
    }
    const std::wstring path = Make(c.kind, "report.docx.ferrox");
    StartWithFile(wxString(path));
    ASSERT_TRUE(DeliverUntil([&] {
        return !desktop_.launched.empty() || !desktop_.messages.empty() || controller_->MainViewForTesting();
    }));

    // A few checks pass.
    wxMilliSleep(700);
    Deliver();
    EXPECT_EQ(controller_->StopRequestedForTesting(), !c.keepsRunning);
    EXPECT_TRUE(desktop_.exitCodes.empty());
}

INSTANTIATE_TEST_SUITE_P(Starts, DailyCheckTest,
                         ::testing::Values(DailyCheckCase{"copy_observed", FileKind::StoredKey, true},
                                           DailyCheckCase{"nothing_observed", FileKind::Damaged, false},
                                           // Copies may be open: a list that cannot be read is not empty.
                                           DailyCheckCase{"list_unreadable", FileKind::Damaged, true, true},
                                           // Nothing observed yet, but the window waits for a password.
                                           DailyCheckCase{"password_asked", FileKind::PasswordKey, true}),
                         [](const ::testing::TestParamInfo<DailyCheckCase>& param) {
                             return std::string(param.param.label);
                         });

// ---- The background instance ends once nothing is left for it -----------------------------------------

enum class IdleRoad {
    PasswordCancelled,     // the password window's Cancel
    PasswordWindowClosed,  // its close box
    LaunchFailed,          // no application opens the copy
    PasswordGiven,         // the password opens the file: its copy is watched
    HandedOverDismissed,   // a file another start handed over asks for its password; the user says no
    CopyWatched,           // the same, while a copy is watched
};

struct IdleCase {
    const char* label;
    IdleRoad road;
    bool ends;
};

void PrintTo(const IdleCase& testCase, std::ostream* out) { *out << testCase.label; }

class IdleEndTest : public ControllerTest, public ::testing::WithParamInterface<IdleCase> {
protected:
    // The start with a file, as a double click makes it: this instance watches the temp folder.
    void Start(const std::wstring& path) {
        StartWithFile(wxString(path));
        ASSERT_TRUE(DeliverUntil([&] {
            return !desktop_.launched.empty() || !desktop_.messages.empty() || PasswordWindowShown();
        }));
    }
    bool PasswordWindowShown() const {
        return controller_->MainViewForTesting() != nullptr && controller_->MainViewForTesting()->IsShown();
    }
    // Cancel in the password window.
    void Cancel() {
        ASSERT_TRUE(PasswordWindowShown());
        controller_->Notify(Subject::CloseMainView, {});
        Deliver();
    }

    Key otherKey_ = fltest::CheapKey("other", "handed over");
};

TEST_P(IdleEndTest, EndsAtOnceWithoutWindowOrCopy) {
    const IdleCase& c = GetParam();
    switch (c.road) {
        case IdleRoad::PasswordCancelled:
            Start(Make(FileKind::PasswordKey, "a.txt.ferrox"));
            Cancel();
            break;
        case IdleRoad::PasswordWindowClosed:
            Start(Make(FileKind::PasswordKey, "a.txt.ferrox"));
            ASSERT_TRUE(PasswordWindowShown());
            controller_->MainViewForTesting()->Close();
            Deliver();
            break;
        case IdleRoad::PasswordGiven:
            Start(Make(FileKind::PasswordKey, "a.txt.ferrox"));
            ASSERT_TRUE(PasswordWindowShown());
            model_->password = L"pw";
            controller_->Notify(Subject::ProcessFile, {});
            ASSERT_TRUE(DeliverUntil([&] { return !desktop_.launched.empty(); })) << "the copy was not opened";
            break;
        case IdleRoad::LaunchFailed:
            desktop_.launchWorks = false;
            Start(Make(FileKind::StoredKey, "a.txt.ferrox"));
            ASSERT_TRUE(DeliverUntil([&] { return !desktop_.messages.empty(); }));
            EXPECT_EQ(MessageTexts(), std::vector<wxString>{GetUiText("error_launch_application")});
            break;
        case IdleRoad::HandedOverDismissed:
        case IdleRoad::CopyWatched:
            if (c.road == IdleRoad::CopyWatched) {
                Start(Make(FileKind::StoredKey, "watched.txt.ferrox"));
                ASSERT_EQ(desktop_.launched.size(), 1u);
                Request(Make(FileKind::PasswordKey, "handed over.txt.ferrox", "text", &otherKey_));
            } else {
                // The handed-over file waits while the first one's password is asked for.
                Start(Make(FileKind::PasswordKey, "first.txt.ferrox"));
                Request(Make(FileKind::PasswordKey, "handed over.txt.ferrox", "text", &otherKey_));
                Deliver();
                Cancel();
            }
            Deliver();
            ASSERT_EQ(model_->currentFile, FromUtf8((Folder() / "handed over.txt.ferrox").string()));
            Cancel();
            break;
    }
    if (c.ends) {
        EXPECT_TRUE(DeliverUntil([&] { return controller_->StopRequestedForTesting(); }))
            << "the instance stayed without a window and without a copy to watch";
        EXPECT_EQ(PlainCopies(), std::vector<fs::path>{}) << "no plain copy may be left behind";
    } else {
        Deliver();
        EXPECT_FALSE(controller_->StopRequestedForTesting()) << "a watched copy must keep the instance";
        EXPECT_EQ(PlainCopies().size(), 1u);
    }
    EXPECT_TRUE(desktop_.exitCodes.empty());
}

INSTANTIATE_TEST_SUITE_P(Roads, IdleEndTest,
                         ::testing::Values(IdleCase{"password_cancelled", IdleRoad::PasswordCancelled, true},
                                           IdleCase{"password_window_closed", IdleRoad::PasswordWindowClosed, true},
                                           IdleCase{"launch_failed", IdleRoad::LaunchFailed, true},
                                           IdleCase{"handed_over_dismissed", IdleRoad::HandedOverDismissed, true},
                                           IdleCase{"copy_watched", IdleRoad::CopyWatched, false},
                                           IdleCase{"password_given", IdleRoad::PasswordGiven, false}),
                         [](const ::testing::TestParamInfo<IdleCase>& param) { return std::string(param.param.label); });

TEST_F(ControllerTest, ProgressStopsOnceTheProgramEnds) {
    EXPECT_FALSE(controller_->OnProgress(0.5f));
    controller_->Notify(Subject::Exit, {});
    EXPECT_TRUE(controller_->OnProgress(0.5f));
}

}  // namespace
