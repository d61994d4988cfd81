// What the Controller promises the user when things do not go the happy way: Cancel stops the work and
// keeps nothing, an exit request ends the program even while a message box is open, a relative start
// path never sends an edit into another file, a second start while one decryption runs is refused, a
// key that cannot be remembered does not cost the user the opened file, and a file whose early hand-over
// went unanswered is never sent twice.
#include <unistd.h>

#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <fl/fl_file_header.h>
#include <fl/fl_file_manager.h>

#include "controller_fixture.h"
#include "core/InstanceLock.h"
#include "core/OpenFileServer.h"
#include "platform/DataProtection.h"
#include "platform/MasterKeyStore.h"
#include "ui/OpenCopiesView.h"

namespace {

using namespace fltest;

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

struct CancelCase {
    const char* label;
    FileKind kind;
};

void PrintTo(const CancelCase& testCase, std::ostream* out) { *out << testCase.label; }

class CancelTest : public ControllerTest, public ::testing::WithParamInterface<CancelCase> {};

// Cancel during the work: the window goes at once; nothing is opened, no key is stored and no plain copy
// is left once the worker, let go, has ended.
TEST_P(CancelTest, StopsTheWorkAndKeepsNothing) {
    const std::wstring path = Make(GetParam().kind, "report.docx.ferrox", std::string(300000, 'x'));
    const size_t keysBefore = config_.KeyCount();
    model_->startMode = StartMode::Background;
    model_->SetFile(path);
    Deliver();
    ASSERT_NE(controller_->MainViewForTesting(), nullptr);

    model_->password = L"pw";
    controller_->Notify(Subject::ProcessFile, {});
    controller_->Notify(Subject::CloseMainView, {});
    EXPECT_EQ(controller_->MainViewForTesting(), nullptr) << "the window goes at once";

    ASSERT_TRUE(DeliverUntil([&] { return !controller_->WorkerRunningForTesting(); }));
    Deliver();
    EXPECT_TRUE(desktop_.launched.empty());
    EXPECT_TRUE(desktop_.messages.empty()) << desktop_.messages.front().text;
    EXPECT_EQ(config_.KeyCount(), keysBefore);
    EXPECT_EQ(PlainCopies(), std::vector<fs::path>{});
    std::vector<ObservedFile> observed;
    config_.GetObservedFiles(observed);
    EXPECT_TRUE(observed.empty());
}

INSTANTIATE_TEST_SUITE_P(Roads, CancelTest,
                         ::testing::Values(CancelCase{"password", FileKind::PasswordKey},
                                           CancelCase{"stored_key", FileKind::StoredKey}),
                         [](const ::testing::TestParamInfo<CancelCase>& param) { return std::string(param.param.label); });

// The user gives up while "Checking the password…" shows: the key is derived from the password as a real
// one is (tens of megabytes, several passes), which cannot be interrupted. Cancel, Escape or the close box
// end the wait at once; the derivation's result is dropped when it comes.
enum class GiveUp { CancelButton, Escape, CloseBox };

struct CheckingCancelCase {
    const char* label;
    StartMode start;
    GiveUp how;
    bool windowStays;  // returns to its file, idle; otherwise it closes
};

void PrintTo(const CheckingCancelCase& testCase, std::ostream* out) { *out << testCase.label; }

class CheckingCancelTest : public ControllerTest, public ::testing::WithParamInterface<CheckingCancelCase> {
protected:
    // The window's own button, as the user presses it.
    static void Press(wxWindow* view, int id) {
        wxWindow* button = view->FindWindow(id);
        ASSERT_NE(button, nullptr);
        wxCommandEvent click(wxEVT_BUTTON, id);
        click.SetEventObject(button);
        button->GetEventHandler()->ProcessEvent(click);
    }
    static void TypePassword(wxWindow* view, const wxString& password) {
        auto* box = dynamic_cast<wxTextCtrl*>(view->FindWindow(CryptView::kPasswordEditId));
        ASSERT_NE(box, nullptr);
        box->ChangeValue(password);
    }
    // Files beside the original other than the original itself.
    std::vector<fs::path> BesideTheOriginal(const fs::path& original) const {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(Folder())) {
            if (entry.path() != original) files.push_back(entry.path());
        }
        return files;
    }

    Key costlyKey_ = fltest::KeyWithCost("pw", "costly", 65536, 3);
};

TEST_P(CheckingCancelTest, EndsTheWaitAtOnceAndKeepsNothing) {
    const CheckingCancelCase& c = GetParam();
    const std::wstring path = Make(FileKind::PasswordKey, "report.docx.ferrox", "secret", &costlyKey_);
    const size_t keysBefore = config_.KeyCount();
    model_->startMode = c.start;
    model_->SetFile(path);
    Deliver();
    CryptView* view = controller_->MainViewForTesting();
    ASSERT_NE(view, nullptr);

    TypePassword(view, "pw");
    Press(view, wxID_OK);
    ASSERT_TRUE(controller_->WorkerRunningForTesting());
    switch (c.how) {
        case GiveUp::CancelButton: Press(view, wxID_CANCEL); break;
        case GiveUp::Escape: {
            wxKeyEvent escape(wxEVT_CHAR_HOOK);
            escape.m_keyCode = WXK_ESCAPE;
            view->GetEventHandler()->ProcessEvent(escape);
            break;
        }
        case GiveUp::CloseBox: view->Close(); break;
    }
    Deliver();

    if (c.windowStays) {
        ASSERT_EQ(controller_->MainViewForTesting(), view);
        EXPECT_TRUE(view->FindWindow(wxID_OK)->IsEnabled()) << "idle again, for the same file";
        EXPECT_TRUE(view->FindWindow(CryptView::kPasswordEditId)->IsEnabled());
        EXPECT_FALSE(view->FindWindow(CryptView::kGaugeId)->IsShown());
        EXPECT_EQ(dynamic_cast<wxStaticText*>(view->FindWindow(CryptView::kStatusTextId))->GetLabelText(),
                  GetUiText("crypt_cancelled"));
        EXPECT_EQ(model_->currentFile, path);
        EXPECT_FALSE(controller_->StopRequestedForTesting());
    } else {
        EXPECT_EQ(controller_->MainViewForTesting(), nullptr) << "the window goes at once";
    }

    // The derivation runs on to its end; what it found is dropped.
    ASSERT_TRUE(DeliverUntil([&] { return !controller_->WorkerRunningForTesting(); }));
    Deliver();
    EXPECT_EQ(config_.KeyCount(), keysBefore) << "no key stored";
    EXPECT_TRUE(desktop_.launched.empty()) << "nothing opened";
    EXPECT_TRUE(desktop_.notifications.empty()) << desktop_.notifications.front().first;
    EXPECT_TRUE(desktop_.recent.empty());
    EXPECT_TRUE(desktop_.messages.empty()) << desktop_.messages.front().text;
    EXPECT_EQ(PlainCopies(), std::vector<fs::path>{});
    EXPECT_EQ(BesideTheOriginal(ToUtf8(path)), std::vector<fs::path>{}) << "no plain file written";
    if (c.windowStays) {
        EXPECT_TRUE(view->FindWindow(wxID_OK)->IsEnabled());
        EXPECT_EQ(model_->currentFile, path) << "the late result does not empty the window";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Roads, CheckingCancelTest,
    ::testing::Values(CheckingCancelCase{"background_cancel", StartMode::Background, GiveUp::CancelButton, false},
                      CheckingCancelCase{"background_escape", StartMode::Background, GiveUp::Escape, false},
                      CheckingCancelCase{"background_close_box", StartMode::Background, GiveUp::CloseBox, false},
                      CheckingCancelCase{"interactive_cancel", StartMode::Interactive, GiveUp::CancelButton, true},
                      CheckingCancelCase{"interactive_escape", StartMode::Interactive, GiveUp::Escape, true},
                      // Closing the window ends the program, the work with it.
                      CheckingCancelCase{"interactive_close_box", StartMode::Interactive, GiveUp::CloseBox, false},
                      CheckingCancelCase{"single_file_cancel", StartMode::SingleFile, GiveUp::CancelButton, true}),
    [](const ::testing::TestParamInfo<CheckingCancelCase>& param) { return std::string(param.param.label); });

// A file chosen right after a cancel gets its own result, never the one the abandoned derivation brings.
TEST_F(CheckingCancelTest, NextFileDoesNotReceiveTheAbandonedResult) {
    const std::wstring first = Make(FileKind::PasswordKey, "first.txt.ferrox", "first", &costlyKey_);
    const std::wstring second = Make(FileKind::StoredKey, "second.txt.ferrox", "second");
    model_->startMode = StartMode::Interactive;
    model_->SetFile(first);
    Deliver();
    CryptView* view = controller_->MainViewForTesting();
    ASSERT_NE(view, nullptr);
    TypePassword(view, "pw");
    Press(view, wxID_OK);
    Press(view, wxID_CANCEL);
    Deliver();

    model_->SetFile(second);
    Deliver();
    Press(view, wxID_OK);
    ASSERT_TRUE(DeliverUntil([&] { return !desktop_.notifications.empty() && !controller_->WorkerRunningForTesting(); }));
    Deliver();

    const std::wstring copy = FromUtf8((Folder() / "second.txt").string());
    ASSERT_EQ(desktop_.notifications.size(), 1u);
    EXPECT_EQ(desktop_.notifications.front().second, wxString(copy));
    EXPECT_EQ(desktop_.recent, std::vector<std::wstring>{copy});
    EXPECT_FALSE(fs::exists(Folder() / "first.txt"));
    EXPECT_EQ(config_.KeyCount(), 1u) << "only the stored key of the second file";
    EXPECT_EQ(dynamic_cast<wxStaticText*>(view->FindWindow(CryptView::kStatusTextId))->GetLabelText(),
              wxString::Format(GetUiText("crypt_decrypted_to"), wxString(copy)));
}

// The program ends while a derivation that was let go still runs: the Controller waits for its worker
// (the window is long gone), and nothing is kept.
TEST_F(CheckingCancelTest, ProgramEndsWhileALetGoDerivationRuns) {
    const std::wstring path = Make(FileKind::PasswordKey, "report.docx.ferrox", "secret", &costlyKey_);
    model_->startMode = StartMode::Interactive;
    model_->SetFile(path);
    Deliver();
    CryptView* view = controller_->MainViewForTesting();
    ASSERT_NE(view, nullptr);
    TypePassword(view, "pw");
    Press(view, wxID_OK);
    Press(view, wxID_CANCEL);  // stops the work
    Deliver();
    Press(view, wxID_CANCEL);  // ends the program
    EXPECT_TRUE(controller_->StopRequestedForTesting());
    view->Destroy();
    Deliver();
    controller_.reset();  // joins the worker
    EXPECT_EQ(config_.KeyCount(), 0u);
    EXPECT_EQ(BesideTheOriginal(ToUtf8(path)), std::vector<fs::path>{});
}

// A modal message box is open when the session ends (SIGTERM arrives as Exit): the box closes and the
// request is not swallowed by its loop.
TEST_F(ControllerTest, ExitClosesAnOpenMessageBox) {
    bool watchdogFired = false;
    wxTimer watchdog;
    watchdog.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        watchdogFired = true;
        for (wxWindow* window : wxTopLevelWindows) {
            if (auto* dialog = dynamic_cast<wxDialog*>(window); dialog != nullptr && dialog->IsModal()) {
                dialog->EndModal(wxID_OK);
            }
        }
    });
    watchdog.StartOnce(10000);
    wxTheApp->CallAfter([this] { controller_->Notify(Subject::Exit, {}); });
    Controller::Desktop::Real().showMessage("A message the user has not answered", "Vix Reader", true, nullptr);
    watchdog.Stop();
    EXPECT_FALSE(watchdogFired) << "the exit request did not close the message box";
    EXPECT_TRUE(controller_->StopRequestedForTesting());
}

// The user starts the program with a path relative to one folder; the save is written back later while
// the program's working folder is another one, which holds an unrelated file of the same relative name.
TEST_F(ControllerTest, RelativeStartPathWritesBackIntoItsOwnOriginal) {
    const std::wstring original = Make(FileKind::StoredKey, "files/q.txt.ferrox", "first version");
    const fs::path elsewhere = scratch_.path() / "elsewhere";
    fs::create_directories(elsewhere / "files");
    const std::vector<uint8_t> unrelated = Bytes("someone else's file");
    WriteFileBytes((elsewhere / "files/q.txt.ferrox").string(), unrelated);

    {
        const WorkingDirectory inFolder(Folder());
        StartWithFile("./files/../files/q.txt.ferrox");
        ASSERT_TRUE(DeliverUntil([&] { return !desktop_.launched.empty() || !desktop_.messages.empty(); }));
    }
    ASSERT_EQ(desktop_.launched.size(), 1u);
    std::vector<ObservedFile> observed;
    config_.GetObservedFiles(observed);
    ASSERT_EQ(observed.size(), 1u);
    EXPECT_EQ(observed.front().path, original) << "the observed original is absolute and normal";

    const WorkingDirectory inElsewhere(elsewhere);
    wxMilliSleep(1100);  // the save gets a later write time than the decryption
    WriteFileBytes(ToUtf8(desktop_.launched.front()), Bytes("edited"));
    listener_->CleanUp();
    EXPECT_EQ(Decrypted(engine_, ToUtf8(original), key_, scratch_.path()), "edited");
    EXPECT_EQ(ReadFileBytes((elsewhere / "files/q.txt.ferrox").string()), unrelated);
}

// Two ProcessFile notices in a row (a double click on the action button): one decryption runs, and the
// Model's password is wiped once the worker has its copy.
TEST_F(ControllerTest, SecondStartWhileOneRunsIsRefused) {
    const std::wstring path = Make(FileKind::PasswordKey, "report.docx.ferrox");
    Request(path);
    Deliver();
    ASSERT_NE(controller_->MainViewForTesting(), nullptr);

    model_->password = L"pw";
    controller_->Notify(Subject::ProcessFile, {});
    EXPECT_TRUE(model_->password.empty());
    model_->password = L"pw";
    controller_->Notify(Subject::ProcessFile, {});
    ASSERT_TRUE(DeliverUntil([&] { return !desktop_.launched.empty(); }));
    wxMilliSleep(300);
    Deliver();
    EXPECT_EQ(desktop_.launched.size(), 1u);
    EXPECT_TRUE(desktop_.messages.empty()) << desktop_.messages.front().text;
}

// A keyring that is locked: asking it for the key of the stored passwords is refused.
class LockedKeyring : public platform::IKeyring {
public:
    platform::KeyringStatus Lookup(platform::MasterKey&) override { return platform::KeyringStatus::Refused; }
    platform::KeyringStatus Store(const platform::MasterKey&) override { return platform::KeyringStatus::Refused; }
};

// The keyring refused while the stored passwords were read: the window, once it shows, says so in a
// notification, and only once.
TEST_F(ControllerTest, KeyringRefusalIsToldOnceWhenTheWindowShows) {
    platform::UseKeyring(std::make_shared<LockedKeyring>());
    std::vector<uint8_t> data;
    std::wstring description;
    platform::Unprotect(std::vector<uint8_t>(64, 1), std::vector<uint8_t>(32, 0), data, description);
    platform::UseKeyring(nullptr);

    Request(Make(FileKind::PasswordKey, "report.docx.ferrox"));
    Deliver();
    ASSERT_NE(controller_->MainViewForTesting(), nullptr);
    ASSERT_EQ(desktop_.notifications.size(), 1u);
    EXPECT_EQ(desktop_.notifications.front().first, GetUiText("notification_keyring_refused"));
    EXPECT_EQ(desktop_.notifications.front().second, GetUiText("notification_keyring_refused_text"));

    model_->password = L"pw";
    controller_->Notify(Subject::ProcessFile, {});
    ASSERT_TRUE(DeliverUntil([&] { return !desktop_.launched.empty(); }));
    Deliver();
    for (size_t i = 1; i < desktop_.notifications.size(); ++i) {
        EXPECT_NE(desktop_.notifications[i].first, GetUiText("notification_keyring_refused"));
    }
}

// The database refuses the key learnt from the password: the file still opens, and the user hears that
// the password will be asked again; no error box, no plain copy left without a watcher.
TEST_F(ControllerTest, KeyThatCannotBeRememberedStillOpensTheFile) {
    const std::wstring path = Make(FileKind::PasswordKey, "report.docx.ferrox");
    config_.refuseAdd = true;
    Request(path);
    Deliver();
    ASSERT_NE(controller_->MainViewForTesting(), nullptr);
    model_->password = L"pw";
    controller_->Notify(Subject::ProcessFile, {});
    ASSERT_TRUE(DeliverUntil([&] { return !desktop_.launched.empty() || !desktop_.messages.empty(); }));
    Deliver();
    EXPECT_TRUE(desktop_.messages.empty()) << desktop_.messages.front().text;
    ASSERT_EQ(desktop_.launched.size(), 1u);
    ASSERT_EQ(desktop_.notifications.size(), 1u);
    EXPECT_EQ(desktop_.notifications.front().first, GetUiText("notification_key_not_remembered"));
    std::vector<ObservedFile> observed;
    config_.GetObservedFiles(observed);
    EXPECT_EQ(observed.size(), 1u) << "the copy is watched like any other";
}

}  // namespace

namespace {

using namespace fltest;

// A save that cannot reach its original (here: its key was deleted meanwhile) is told to the user, the
// copy with the save is kept, opening the file again opens that copy instead of decrypting over it while
// the cause lasts, and once it is gone the reopen writes the save back and the user hears of it.
TEST_F(ControllerTest, FailedWriteBackIsToldAndTheCopyKept) {
    const std::wstring original = Make(FileKind::StoredKey, "report.txt.ferrox", "first version");
    StartWithFile(wxString(original));
    ASSERT_TRUE(DeliverUntil([&] { return !desktop_.launched.empty() || !desktop_.messages.empty(); }));
    ASSERT_EQ(desktop_.launched.size(), 1u);
    const std::string copy = ToUtf8(desktop_.launched.front());
    const auto notified = [&](const char* key) {
        for (const auto& [title, text] : desktop_.notifications) {
            if (title == GetUiText(key)) return true;
        }
        return false;
    };

    ASSERT_TRUE(config_.DeleteKey(key_.guid));
    wxMilliSleep(1100);  // a later write time than the decryption's
    WriteFileBytes(copy, Bytes("edited"));
    ASSERT_TRUE(DeliverUntil([&] { return notified("notification_writeback_failed"); }));
    EXPECT_NE(desktop_.notifications.back().second.find(wxString(original)), wxString::npos);

    // Opened again while the cause lasts: the kept copy, as it is.
    Request(original);
    ASSERT_TRUE(DeliverUntil([&] { return desktop_.launched.size() == 2; }));
    EXPECT_EQ(ToUtf8(desktop_.launched.back()), copy);
    EXPECT_EQ(ReadFileBytes(copy), Bytes("edited"));
    EXPECT_TRUE(notified("notification_copy_kept"));

    // Opened again once the key is back: the save is tried again at once and reaches the original.
    config_.AddKey(key_, L"pw");
    Request(original);
    ASSERT_TRUE(DeliverUntil([&] { return desktop_.launched.size() == 3; }));
    EXPECT_EQ(ToUtf8(desktop_.launched.back()), copy);
    ASSERT_TRUE(DeliverUntil([&] { return notified("notification_writeback_recovered"); }));
    EXPECT_EQ(Decrypted(engine_, ToUtf8(original), key_, scratch_.path()), "edited");
    EXPECT_EQ(ReadFileBytes(copy), Bytes("edited"));

    // The next save gets through as usual.
    wxMilliSleep(1100);
    WriteFileBytes(copy, Bytes("edited twice"));
    ASSERT_TRUE(DeliverUntil(
        [&] { return Decrypted(engine_, ToUtf8(original), key_, scratch_.path()) == "edited twice"; }));
    EXPECT_TRUE(desktop_.messages.empty()) << desktop_.messages.front().text;
}

// "Write back now" in the window of open copies writes a copy whose write-back failed, off the UI thread;
// the window learns of the result from the watcher.
TEST_F(ControllerTest, WriteBackNowFromTheWindowReachesTheOriginal) {
    const std::wstring original = Make(FileKind::StoredKey, "now.txt.ferrox", "first version");
    StartWithFile(wxString(original));  // the instance that watches the temp folder
    ASSERT_TRUE(DeliverUntil([&] { return !desktop_.launched.empty(); }));
    const std::string copy = ToUtf8(desktop_.launched.front());
    ASSERT_TRUE(config_.DeleteKey(key_.guid));
    wxMilliSleep(1100);  // a later write time than the decryption's
    WriteFileBytes(copy, Bytes("edited"));
    ASSERT_TRUE(DeliverUntil([&] {
        for (const auto& notification : desktop_.notifications) {
            if (notification.first == GetUiText("notification_writeback_failed")) return true;
        }
        return false;
    }));

    config_.AddKey(key_, L"pw");
    controller_->Notify(Subject::ShowOpenCopies, {});
    Deliver();
    OpenCopiesView* view = controller_->OpenCopiesViewForTesting();
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(view->CopyList()->RowCount(), 1);
    view->CopyList()->SelectRow(0);
    wxCommandEvent press(wxEVT_BUTTON, OpenCopiesView::kWriteBackId);
    view->GetEventHandler()->ProcessEvent(press);

    ASSERT_TRUE(DeliverUntil([&] { return Decrypted(engine_, ToUtf8(original), key_, scratch_.path()) == "edited"; }));
    WatchedCopy writtenBack;
    writtenBack.state = WatchedCopy::State::WrittenBack;
    EXPECT_TRUE(DeliverUntil(
        [&] { return view->CopyList()->RowText(0, 2) == OpenCopiesView::StateText(writtenBack); }));
}

}  // namespace

namespace {

using namespace fltest;

// How the user's original is laid out on disk before a save is written back into it.
enum class OriginalShape { Ordinary, Mode0666, HardLinked, ReachedThroughLink };

struct ShapeCase {
    const char* label;
    OriginalShape shape;
};

void PrintTo(const ShapeCase& testCase, std::ostream* out) { *out << testCase.label; }

class WriteBackShapeTest : public ControllerTest, public ::testing::WithParamInterface<ShapeCase> {};

// A save reaches the original and leaves it what it was: its mode, its other hard link, the link the
// user opened it through.
TEST_P(WriteBackShapeTest, SaveReachesTheOriginalAndKeepsItsShape) {
    const OriginalShape shape = GetParam().shape;
    const std::wstring real = Make(FileKind::StoredKey, "docs/report.txt.ferrox", "first version");
    const fs::path realPath = ToUtf8(real);
    fs::path opened = realPath;
    switch (shape) {
        case OriginalShape::Ordinary: break;
        case OriginalShape::Mode0666: fs::permissions(realPath, fs::perms(0666), fs::perm_options::replace); break;
        case OriginalShape::HardLinked: fs::create_hard_link(realPath, Folder() / "second name.ferrox"); break;
        case OriginalShape::ReachedThroughLink:
            opened = Folder() / "shortcut.txt.ferrox";
            fs::create_symlink(realPath, opened);
            break;
    }
    StartWithFile(wxString(FromUtf8(opened.string())));
    ASSERT_TRUE(DeliverUntil([&] { return !desktop_.launched.empty() || !desktop_.messages.empty(); }));
    ASSERT_EQ(desktop_.launched.size(), 1u);

    wxMilliSleep(1100);
    WriteFileBytes(ToUtf8(desktop_.launched.front()), Bytes("saved"));
    ASSERT_TRUE(DeliverUntil([&] { return Decrypted(engine_, realPath, key_, scratch_.path()) == "saved"; }))
        << "the save did not reach the original";
    EXPECT_TRUE(desktop_.notifications.empty()) << desktop_.notifications.front().first;
    switch (shape) {
        case OriginalShape::Ordinary: break;
        case OriginalShape::Mode0666:
            EXPECT_EQ(fs::status(realPath).permissions() & fs::perms::all, fs::perms(0666));
            break;
        case OriginalShape::HardLinked:
            EXPECT_EQ(Decrypted(engine_, Folder() / "second name.ferrox", key_, scratch_.path()), "saved");
            EXPECT_EQ(fs::hard_link_count(realPath), 2u);
            break;
        case OriginalShape::ReachedThroughLink: EXPECT_TRUE(fs::is_symlink(opened)); break;
    }
    std::vector<fs::path> leftovers;
    for (const auto& entry : fs::recursive_directory_iterator(Folder())) {
        if (fl_is_temporary_name(entry.path().filename().c_str()) == 1) leftovers.push_back(entry.path());
    }
    EXPECT_EQ(leftovers, std::vector<fs::path>{});
}

INSTANTIATE_TEST_SUITE_P(Originals, WriteBackShapeTest,
                         ::testing::Values(ShapeCase{"ordinary", OriginalShape::Ordinary},
                                           ShapeCase{"mode_0666", OriginalShape::Mode0666},
                                           ShapeCase{"hard_linked", OriginalShape::HardLinked},
                                           ShapeCase{"through_link", OriginalShape::ReachedThroughLink}),
                         [](const ::testing::TestParamInfo<ShapeCase>& param) { return std::string(param.param.label); });

}  // namespace

namespace {

using namespace fltest;

struct DispatchCase {
    const char* label;
    Subject subject;
    std::vector<std::wstring> args;
    const char* error;  // the one error line
};

void PrintTo(const DispatchCase& testCase, std::ostream* out) { *out << testCase.label; }

class DispatchTest : public ControllerTest, public ::testing::WithParamInterface<DispatchCase> {};

// A notification the Controller cannot act on is logged once and changes nothing.
TEST_P(DispatchTest, LogsAnErrorAndDoesNothing) {
    const DispatchCase& c = GetParam();
    LogCapture::Instance().Clear();
    controller_->Notify(c.subject, c.args);
    Deliver();
    std::vector<std::string> errors;
    bool received = false;
    for (const LogLine& line : LogCapture::Instance().Lines()) {
        if (line.module != "UI Controller") continue;
        if (line.level == FL_LOG_ERROR) errors.push_back(line.text);
        if (line.level == FL_LOG_DEBUG && line.text.starts_with("Notification received. Subject: ")) received = true;
    }
    EXPECT_TRUE(received);
    EXPECT_EQ(errors, std::vector<std::string>{c.error});
    EXPECT_EQ(controller_->MainViewForTesting(), nullptr);
    EXPECT_TRUE(desktop_.messages.empty());
    EXPECT_TRUE(desktop_.launched.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Notifications, DispatchTest,
    ::testing::Values(DispatchCase{"request_without_path", Subject::OpenFileRequest, {},
                                   "Notification to open file over IPC with missing file info received."},
                      DispatchCase{"request_with_two_paths", Subject::OpenFileRequest, {L"/a.ferrox", L"/b.ferrox"},
                                   "Notification to open file over IPC with missing file info received."},
                      DispatchCase{"unknown_subject", static_cast<Subject>(32), {},
                                   "Unrecognized notification received. Subject: 32"}),
    [](const ::testing::TestParamInfo<DispatchCase>& param) { return std::string(param.param.label); });

}  // namespace

namespace {

using namespace fltest;

// A header crafted to ask for 65535 Argon2 passes: the password is refused before anything is derived,
// with a message that says why, and the program stays responsive.
TEST_F(ControllerTest, CraftedKeyDerivationIsRefusedWithAMessage) {
    const std::wstring path = Make(FileKind::PasswordKey, "crafted.txt.ferrox");
    std::vector<uint8_t> bytes = ReadFileBytes(ToUtf8(path));
    fl_put_le16(bytes.data() + FL_HDR_ARGO_ENTRY + 14, 65535);  // the passes of the Argon2 entry
    WriteFileBytes(ToUtf8(path), bytes);

    Request(path);
    Deliver();
    ASSERT_NE(controller_->MainViewForTesting(), nullptr);
    model_->password = L"pw";
    controller_->Notify(Subject::ProcessFile, {});
    ASSERT_TRUE(DeliverUntil([&] { return !desktop_.messages.empty(); }));
    EXPECT_EQ(MessageTexts(), std::vector<wxString>{GetUiText("error_kdf_limit")});
    EXPECT_TRUE(desktop_.launched.empty());
    EXPECT_EQ(config_.KeyCount(), 0u);
}

// A start sent its file to the running instance before the toolkit started and got no answer: the
// instance may have it. The usual start then sends nothing more (it would open the file twice) and, with
// the instance still holding its lock, tells the user that the hand-over failed.
class RequestRecorder : public IObserver<Subject> {
public:
    void Notify(Subject subject, const std::vector<std::wstring>& args) override {
        if (subject == Subject::OpenFileRequest) heard.push_back(args);
    }
    std::vector<std::vector<std::wstring>> heard;
};

TEST_F(ControllerTest, UnansweredEarlyRequestIsNotSentAgain) {
    const std::wstring path = Make(FileKind::PasswordKey, "report.docx.ferrox");
    InstanceLock running;
    ASSERT_EQ(running.TryTake(), InstanceLock::Attempt::Taken);
    OpenFileServer service;
    ASSERT_TRUE(service.Start());
    RequestRecorder recorder;
    service.Attach(&recorder);

    controller_->SetEarlyRequestUnanswered();
    StartWithFile(path);
    Deliver();

    EXPECT_TRUE(recorder.heard.empty());
    EXPECT_EQ(service.ConnectionCount(), 0u) << "not even connected";
    EXPECT_EQ(MessageTexts(), std::vector<wxString>{wxString::Format(GetUiText("error_hand_over"), wxString(path))});
    EXPECT_FALSE(controller_->WatchesTempFolder());
    service.Detach(&recorder);
}

}  // namespace
