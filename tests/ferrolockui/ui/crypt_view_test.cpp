// The main window under a real GTK display (Xvfb): its controls in each state, the paths it hands to the
// model, the commands it raises, the show-password switch, progress from a worker thread, the busy state,
// the key choice, and a layout in which nothing is clipped or overlaps, in English and German.
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wx/bmpbuttn.h>
#include <wx/dnd.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/gauge.h>
#include <wx/hyperlink.h>
#include <wx/settings.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <fl/fl_keys.h>

#include "../cheap_key.h"
#include "../fake_config.h"
#include "common/TextConversion.h"
#include "common/TextTable.h"
#include "core/Model.h"
#include "engine/CryptoEngine.h"
#include "gui_test_support.h"
#include "test_support.h"
#include "ui/Accessibility.h"
#include "ui/CryptView.h"
#include "ui/ImagePanel.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvex::flvx;

using fltest::CheapKey;

KeyItem Item(const std::wstring& guid, const std::wstring& name) {
    KeyItem item;
    item.guid = guid;
    item.name = name;
    return item;
}

wxString Text(const char* key) { return GetUiText(key); }

// Names a parameterised case by its label.
template <typename Case>
std::string CaseLabel(const ::testing::TestParamInfo<Case>& testCase) {
    return testCase.param.label;
}

using fltest::LanguageScope;
using fltest::Recorder;

enum class FileKind { None, PasswordFile, StoredKeyFile };

// A user's folders in a scratch folder, a real engine over a fake database, the Model and, once made,
// the window, whose commands `commands_` records.
class CryptViewFixture : public ::testing::Test {
protected:
    void SetUp() override {
        fltest::InstallLogCapture();
        fltest::SetEnvironment("HOME", home_.string());
        fltest::SetEnvironment("XDG_DATA_HOME", (home_ / ".local/share").string());
        fltest::SetEnvironment("XDG_CONFIG_HOME", (home_ / ".config").string());
        fltest::SetEnvironment("XDG_CACHE_HOME", (home_ / ".cache").string());
        fltest::SetEnvironment("FLVX_HKLM_REGISTRY_FILE", (scratch_.path() / "etc/registry.reg").string());
        fs::create_directories(Folder());
        model_ = std::make_unique<Model>(&config_, &engine_);
        model_->Attach(&modelSubjects_);
    }
    void TearDown() override {
        CloseView();
        Deliver();
        model_.reset();
    }

    fs::path Folder() const { return scratch_.path() / "files"; }
    std::wstring InFolder(const std::string& name) const { return FromUtf8((Folder() / name).string()); }

    // An encrypted file under Folder() whose key is password-derived; with `store` the key is in the
    // database.
    std::wstring MakeEncrypted(const std::string& name, const Key& key, bool store) {
        const fs::path plain = scratch_.path() / "plain.tmp";
        fltest::WriteFileBytes(plain.string(), {'s', 'e', 'c', 'r', 'e', 't'});
        fs::create_directories((Folder() / name).parent_path());
        engine_.EncryptFile(plain, Folder() / name, key, true, {});
        fs::remove(plain);
        if (store) {
            config_.AddKey(key, L"pw");
            model_->RefreshKeys();  // as the program does once a key has been stored
            Deliver();
        }
        return InFolder(name);
    }
    std::wstring MakeFile(FileKind kind, const std::string& name = "R&D/report.docx.ferrox") {
        switch (kind) {
            case FileKind::PasswordFile: return MakeEncrypted(name, key_, false);
            case FileKind::StoredKeyFile: return MakeEncrypted(name, key_, true);
            case FileKind::None: break;
        }
        return {};
    }

    // What the event loop hands on now: the model's subjects, progress events, X events, deferred
    // deletions.
    void Deliver() { fltest::ProcessGuiEvents(); }

    CryptView* OpenView() {
        view_ = new CryptView(model_.get());
        view_->Attach(&commands_);
        view_->Show();
        Deliver();
        return view_;
    }
    void CloseView() {
        if (view_ == nullptr) return;
        view_->Destroy();
        view_ = nullptr;
        Deliver();
    }

    // Selects the file in the model and lets the model's subject reach the window.
    void Select(const std::wstring& path) {
        model_->SetFile(path);
        Deliver();
    }

    template <typename T>
    T* Find(int id) const {
        return dynamic_cast<T*>(view_->FindWindow(id));
    }
    wxTextCtrl* FileEdit() const { return Find<wxTextCtrl>(CryptView::kFileId); }
    wxStaticText* FilePathLabel() const { return Find<wxStaticText>(CryptView::kFileId); }
    wxTextCtrl* PasswordEdit() const { return Find<wxTextCtrl>(CryptView::kPasswordEditId); }
    wxStaticText* KeyLabel() const { return Find<wxStaticText>(CryptView::kKeyLabelId); }
    wxString FileLabelText() const { return Find<wxStaticText>(CryptView::kFileLabelId)->GetLabelText(); }
    wxStaticText* HeaderText() const { return Find<wxStaticText>(CryptView::kHeaderTextId); }
    wxCheckBox* ShowPasswordCheck() const { return Find<wxCheckBox>(CryptView::kShowPasswordCheckId); }
    wxChoice* KeyChoice() const { return Find<wxChoice>(CryptView::kKeyChoiceId); }
    wxButton* CreateKeyButton() const { return Find<wxButton>(CryptView::kCreateKeyButtonId); }
    wxButton* BrowseButton() const { return Find<wxButton>(CryptView::kBrowseButtonId); }
    wxButton* ActionButton() const { return Find<wxButton>(wxID_OK); }
    wxButton* CancelButton() const { return Find<wxButton>(wxID_CANCEL); }
    wxGauge* Gauge() const { return Find<wxGauge>(CryptView::kGaugeId); }
    wxStaticText* StatusText() const { return Find<wxStaticText>(CryptView::kStatusTextId); }
    wxStaticText* PathVerdictText() const { return Find<wxStaticText>(CryptView::kPathVerdictId); }
    // The information line is the content's only static text without an identifier of its own.
    wxStaticText* InfoText() const {
        for (wxWindow* child : KeyLabel()->GetParent()->GetChildren()) {
            auto* text = dynamic_cast<wxStaticText*>(child);
            if (text != nullptr && text->GetId() != CryptView::kFileLabelId && text->GetId() != CryptView::kFileId &&
                text->GetId() != CryptView::kKeyLabelId && text->GetId() != CryptView::kStatusTextId &&
                text->GetId() != CryptView::kPathVerdictId) {
                return text;
            }
        }
        return nullptr;
    }

    void Click(int id) {
        wxCommandEvent click(wxEVT_BUTTON, id);
        click.SetEventObject(view_->FindWindow(id));
        view_->FindWindow(id)->GetEventHandler()->ProcessEvent(click);
    }
    void Menu(int id) {
        wxCommandEvent command(wxEVT_MENU, id);
        view_->GetEventHandler()->ProcessEvent(command);
    }
    // Drops the files on the window as the toolkit would.
    void Drop(const std::vector<std::wstring>& paths) {
        auto* files = new wxString[paths.size()];
        for (size_t i = 0; i < paths.size(); ++i) files[i] = wxString(paths[i]);
        wxDropFilesEvent drop(wxEVT_DROP_FILES, static_cast<int>(paths.size()), files);  // owns `files`
        drop.SetEventObject(view_);
        view_->GetEventHandler()->ProcessEvent(drop);
    }
    // Types the text one character at a time at the end of the path box.
    void Type(wxTextCtrl* box, const std::wstring& text) {
        for (const wchar_t c : text) box->AppendText(wxString(1, c));
    }
    // The focus leaves the path box (the user clicks elsewhere or tabs on): what was typed is judged.
    void LeavePathBox() {
        wxFocusEvent left(wxEVT_KILL_FOCUS, CryptView::kFileId);
        left.SetEventObject(FileEdit());
        FileEdit()->GetEventHandler()->ProcessEvent(left);
        Deliver();
    }
    // Types a path into the empty box and moves on.
    void TypePath(const std::wstring& path) {
        Type(FileEdit(), path);
        LeavePathBox();
    }
    // A key as the toolkit hands it to the window first, whichever control has the focus.
    void PressKey(int key) {
        wxKeyEvent press(wxEVT_CHAR_HOOK);
        press.m_keyCode = key;
        press.SetEventObject(wxWindow::FindFocus());
        view_->GetEventHandler()->ProcessEvent(press);
    }

    fltest::ScratchDir scratch_;
    fs::path home_ = scratch_.path() / "home";
    fltest::FakeConfig config_;
    CryptoEngine engine_{fltest::kCheapKdfCost};
    std::unique_ptr<Model> model_;
    Recorder modelSubjects_;
    Recorder commands_;
    CryptView* view_ = nullptr;
    Key key_ = CheapKey("pw", "view");
};

class CryptViewTest : public CryptViewFixture {
protected:
    LanguageScope language_{"en_US.UTF-8"};
};

// ---- the controls in each state --------------------------------------------------------------------

struct StateCase {
    const char* label;
    bool fileAtStart;  // with-file layout
    FileKind file;
    StartMode startMode;
    bool keysStored;  // a key in the database (for None: the choice then has an item)
    // expected
    const char* header;
    const char* action;
    bool actionEnabled;
    const char* keyLabel;
    bool choiceShown;
    bool choiceEnabled;
    bool passwordShown;
    bool createKeyShown;
    bool createKeyEnabled;
    bool infoShown;
};

void PrintTo(const StateCase& testCase, std::ostream* out) { *out << testCase.label; }

class CryptViewStateTest : public CryptViewTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(CryptViewStateTest, ControlsFollowTheProcessingMode) {
    const StateCase& c = GetParam();
    model_->startMode = c.startMode;
    if (c.keysStored) {
        config_.AddKey(CheapKey("other", "other"), L"other");
        model_->RefreshKeys();
        Deliver();
    }
    const std::wstring path = MakeFile(c.file);
    if (c.fileAtStart) Select(path);
    OpenView();
    if (!c.fileAtStart && c.file != FileKind::None) TypePath(path);
    Deliver();

    EXPECT_EQ(HeaderText()->GetLabel(), Text(c.header));
    EXPECT_EQ(ActionButton()->GetLabel(), Text(c.action));
    EXPECT_EQ(ActionButton()->IsEnabled(), c.actionEnabled);
    EXPECT_EQ(CancelButton()->GetLabel(), Text("cancel"));
    EXPECT_TRUE(KeyLabel()->IsShown());
    EXPECT_EQ(KeyLabel()->GetLabel(), Text(c.keyLabel));
    EXPECT_EQ(KeyChoice()->IsShown(), c.choiceShown);
    if (c.choiceShown) {
        EXPECT_EQ(KeyChoice()->IsEnabled(), c.choiceEnabled);
    }
    EXPECT_EQ(PasswordEdit()->IsShown(), c.passwordShown);
    EXPECT_EQ(ShowPasswordCheck()->IsShown(), c.passwordShown);
    const bool passwordUsable = c.file != FileKind::StoredKeyFile;
    EXPECT_EQ(PasswordEdit()->IsEnabled(), passwordUsable);
    EXPECT_EQ(ShowPasswordCheck()->IsEnabled(), passwordUsable);
    EXPECT_EQ(CreateKeyButton()->IsShown(), c.createKeyShown);
    if (c.createKeyShown) {
        EXPECT_EQ(CreateKeyButton()->IsEnabled(), c.createKeyEnabled);
    }
    wxStaticText* info = InfoText();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->IsShown(), c.infoShown);
    if (c.infoShown) {
        EXPECT_EQ(info->GetLabel(), Text("crypt_decrypt_key_available"));
        EXPECT_EQ(info->GetForegroundColour(), wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT));
    }
    if (c.file == FileKind::StoredKeyFile) {
        EXPECT_EQ(KeyChoice()->GetStringSelection(), "view") << "the file's key";
        EXPECT_EQ(model_->kekId, key_.guid);
    }

    // The layout follows the start; the path is shown as it is, an ampersand included.
    EXPECT_EQ(BrowseButton() != nullptr, !c.fileAtStart);
    if (c.fileAtStart) {
        ASSERT_NE(FilePathLabel(), nullptr);
        EXPECT_EQ(FilePathLabel()->GetLabelText(), wxString(path));
    } else {
        ASSERT_NE(FileEdit(), nullptr);
        EXPECT_EQ(FileEdit()->GetValue(), wxString(path));
    }
    // The drop target exists only outside the background start.
    EXPECT_EQ(view_->GetDropTarget() != nullptr, c.startMode != StartMode::Background);
}

INSTANTIATE_TEST_SUITE_P(
    CryptView, CryptViewStateTest,
    ::testing::Values(
        StateCase{"no_file", false, FileKind::None, StartMode::Interactive, false, "crypt_info_select_encrypted",
                  "ok", false, "crypt_select_key_label", true, false, false, true, true, false},
        StateCase{"no_file_with_keys", false, FileKind::None, StartMode::Interactive, true,
                  "crypt_info_select_encrypted", "ok", false, "crypt_select_key_label", true, true, false, true, true,
                  false},
        StateCase{"typed_password_file", false, FileKind::PasswordFile, StartMode::Interactive, true,
                  "crypt_info_decrypt", "crypt_button_decrypt", true, "crypt_passphrase_label", false, false, true,
                  false, false, false},
        StateCase{"typed_stored_key_file", false, FileKind::StoredKeyFile, StartMode::Interactive, false,
                  "crypt_info_decrypt", "crypt_button_decrypt", true, "crypt_select_key_label", true, false, false,
                  true, false, true},
        StateCase{"password_file_at_start", true, FileKind::PasswordFile, StartMode::SingleFile, false,
                  "crypt_info_decrypt", "crypt_button_decrypt", true, "crypt_passphrase_label", false, false, true,
                  false, false, false},
        StateCase{"stored_key_file_at_start", true, FileKind::StoredKeyFile, StartMode::SingleFile, true,
                  "crypt_info_decrypt", "crypt_button_decrypt", true, "crypt_select_key_label", true, false, false,
                  true, false, true},
        StateCase{"background_password_file", true, FileKind::PasswordFile, StartMode::Background, false,
                  "crypt_info_decrypt", "label_open", true, "crypt_passphrase_label", false, false, true, false,
                  false, false},
        StateCase{"background_stored_key_file", true, FileKind::StoredKeyFile, StartMode::Background, false,
                  "crypt_info_decrypt", "crypt_button_decrypt", true, "crypt_select_key_label", true, false, false,
                  true, false, true}),
    CaseLabel<StateCase>);

// A stored-key file disables the create-key button; selecting no file afterwards must give it back.
TEST_F(CryptViewTest, LeavingAStoredKeyFileEnablesKeyCreationAgain) {
    const std::wstring path = MakeFile(FileKind::StoredKeyFile);
    OpenView();
    TypePath(path);
    ASSERT_FALSE(CreateKeyButton()->IsEnabled());
    FileEdit()->SetValue(InFolder("nothing-here"));
    LeavePathBox();
    EXPECT_EQ(model_->processingMode, ProcessingMode::None);
    EXPECT_TRUE(CreateKeyButton()->IsEnabled());
    EXPECT_FALSE(ActionButton()->IsEnabled());
    EXPECT_FALSE(InfoText()->IsShown());
}

// ---- paths typed and dropped -----------------------------------------------------------------------

// Typed as a user types: one character at the insertion point (replacing a selection, as a keystroke
// does), events handled between the keystrokes. Nothing may select what was typed, or the next keystroke
// replaces it.
TEST_F(CryptViewTest, TypedPathKeepsEveryCharacter) {
    const std::wstring path = MakeFile(FileKind::PasswordFile, "typed.ferrox");
    OpenView();
    FileEdit()->SetFocus();
    Deliver();
    for (const wchar_t c : path) {
        FileEdit()->WriteText(wxString(1, c));
        Deliver();
    }
    EXPECT_EQ(FileEdit()->GetValue().ToStdWstring(), path);
    LeavePathBox();
    EXPECT_EQ(FileEdit()->GetValue().ToStdWstring(), path);
    EXPECT_EQ(model_->currentFile, path);
    EXPECT_EQ(model_->processingMode, ProcessingMode::DecryptWithPassword);
}

// The path is handed to the model once the user is done with it, not at every keystroke.
TEST_F(CryptViewTest, TypedPathIsJudgedOnceWhenTheUserIsDone) {
    const std::wstring path = MakeFile(FileKind::PasswordFile, "a.ferrox");
    OpenView();
    modelSubjects_.Take();

    Type(FileEdit(), path);
    Deliver();
    EXPECT_EQ(model_->currentFile, L"") << "judged while typing";
    EXPECT_TRUE(modelSubjects_.Take().empty());
    LeavePathBox();
    EXPECT_EQ(model_->currentFile, path);
    EXPECT_EQ(modelSubjects_.Take(), std::vector<Subject>{Subject::StateChanged});
    EXPECT_EQ(model_->processingMode, ProcessingMode::DecryptWithPassword);

    // Setting the same text again (as every refresh does), or leaving the box again, judges nothing.
    FileEdit()->SetValue(wxString(path));
    view_->RefreshState();
    LeavePathBox();
    EXPECT_TRUE(modelSubjects_.Take().empty());

    // Deleting one character is a change.
    FileEdit()->Remove(FileEdit()->GetLastPosition() - 1, FileEdit()->GetLastPosition());
    LeavePathBox();
    EXPECT_EQ(modelSubjects_.Take(), std::vector<Subject>{Subject::StateChanged});
    EXPECT_EQ(model_->processingMode, ProcessingMode::None);
    EXPECT_FALSE(ActionButton()->IsEnabled());
}

// The user types "notes.txt.ferrox" one key at a time beside its plain copy "notes.txt" (as after its
// first decryption), or some other path, and is done by pausing, pressing Enter or leaving the box. The
// names passed on the way are never judged; the path typed is, beside the box: never in a message (the
// model raises nothing but StateChanged) and never by clearing what was typed.
enum class DoneBy { Pause, Enter, Leaving };

struct TypedPathCase {
    const char* label;
    const char* typed;  // below the fixture's folder; "%F" at its start stands for the folder's file:// URI
    DoneBy done;
    const char* boxShows;  // below the fixture's folder; nullptr: what was typed
    const char* verdict;   // text key, nullptr: nothing to say
    ProcessingMode mode;
};

void PrintTo(const TypedPathCase& testCase, std::ostream* out) { *out << testCase.label; }

class CryptViewTypedPathTest : public CryptViewTest, public ::testing::WithParamInterface<TypedPathCase> {
protected:
    // "file://" and the folder's path with every byte outside letters, digits and "/" as %XX.
    std::wstring FolderUri() const {
        std::string uri = "file://";
        static constexpr char kHex[] = "0123456789ABCDEF";
        for (const unsigned char c : Folder().string()) {
            if (std::isalnum(c) != 0 || c == '/') {
                uri.push_back(static_cast<char>(c));
            } else {
                uri += {'%', kHex[c >> 4], kHex[c & 15]};
            }
        }
        return FromUtf8(uri);
    }
    std::wstring Expand(const std::string& text) const {
        if (text.rfind("%F", 0) != 0) return InFolder(text);
        return FolderUri() + FromUtf8(text.substr(2));
    }
};

TEST_P(CryptViewTypedPathTest, IsJudgedBesideTheBoxWhenTheUserIsDone) {
    const TypedPathCase& c = GetParam();
    MakeFile(FileKind::PasswordFile, "notes.txt.ferrox");
    MakeFile(FileKind::PasswordFile, "my notes (1).txt.ferrox");
    fltest::WriteFileBytes((Folder() / "notes.txt").string(), {'p', 'l', 'a', 'i', 'n'});
    fs::create_directories(Folder() / "sub");
    OpenView();
    FileEdit()->SetFocus();
    Deliver();
    modelSubjects_.Take();

    const std::wstring typed = Expand(c.typed);
    for (const wchar_t key : typed) {
        FileEdit()->WriteText(wxString(1, key));
        Deliver();
    }
    EXPECT_EQ(model_->currentFile, L"") << "judged while typing";
    switch (c.done) {
        case DoneBy::Pause:
            // No time is asserted: the test only waits for the judgement that the pause brings.
            EXPECT_TRUE(fltest::ProcessGuiEventsUntil([&] { return !model_->currentFile.empty(); }, 20000));
            Deliver();
            break;
        case DoneBy::Enter:
            PressKey(WXK_RETURN);
            Deliver();
            break;
        case DoneBy::Leaving: LeavePathBox(); break;
    }

    EXPECT_EQ(modelSubjects_.Take(), std::vector<Subject>{Subject::StateChanged});
    EXPECT_TRUE(commands_.Take().empty()) << "Enter in the path box only ends the typing";
    const std::wstring shown = c.boxShows != nullptr ? InFolder(c.boxShows) : typed;
    EXPECT_EQ(FileEdit()->GetValue().ToStdWstring(), shown);
    EXPECT_EQ(model_->currentFile, Model::AbsolutePath(shown));
    EXPECT_EQ(model_->processingMode, c.mode);
    EXPECT_EQ(PathVerdictText()->GetLabel(), c.verdict != nullptr ? Text(c.verdict) : wxString());
    EXPECT_EQ(ActionButton()->IsEnabled(), c.mode != ProcessingMode::None);
}

INSTANTIATE_TEST_SUITE_P(
    CryptView, CryptViewTypedPathTest,
    ::testing::Values(
        TypedPathCase{"encrypted_beside_its_plain_copy", "notes.txt.ferrox", DoneBy::Pause, nullptr, nullptr,
                      ProcessingMode::DecryptWithPassword},
        TypedPathCase{"encrypted_ended_by_enter", "notes.txt.ferrox", DoneBy::Enter, nullptr, nullptr,
                      ProcessingMode::DecryptWithPassword},
        TypedPathCase{"plain_file", "notes.txt", DoneBy::Leaving, nullptr, "error_file_plain", ProcessingMode::None},
        TypedPathCase{"missing", "notes.ferrox", DoneBy::Enter, nullptr, "error_does_not_exist", ProcessingMode::None},
        TypedPathCase{"folder", "sub", DoneBy::Pause, nullptr, "crypt_path_folder", ProcessingMode::None},
        TypedPathCase{"file_uri", "%F/my%20notes%20%281%29.txt.ferrox", DoneBy::Leaving, "my notes (1).txt.ferrox",
                      nullptr, ProcessingMode::DecryptWithPassword},
        TypedPathCase{"file_uri_of_a_missing_file", "%F/gone.ferrox", DoneBy::Enter, "gone.ferrox",
                      "error_does_not_exist", ProcessingMode::None}),
    CaseLabel<TypedPathCase>);

// Typing again takes back what was said of the path before; a dropped path is judged at once.
TEST_F(CryptViewTest, VerdictBelongsToThePathItSpeaksOf) {
    const std::wstring plain = InFolder("notes.txt");
    fltest::WriteFileBytes(ToUtf8(plain), {'p', 'l', 'a', 'i', 'n'});
    OpenView();
    TypePath(plain);
    ASSERT_EQ(PathVerdictText()->GetLabel(), Text("error_file_plain"));

    Type(FileEdit(), L".ferrox");
    Deliver();
    EXPECT_EQ(PathVerdictText()->GetLabel(), wxString()) << "it spoke of the path as it was";

    // A dropped plain file brings its message (the model's own subject) and keeps its path in the box.
    modelSubjects_.Take();
    Drop({plain});
    Deliver();
    EXPECT_EQ(modelSubjects_.Take(), std::vector<Subject>{Subject::EncryptNotSupported});
    view_->RefreshState();  // as the Controller does once the message is answered
    EXPECT_EQ(FileEdit()->GetValue().ToStdWstring(), plain);
    EXPECT_EQ(PathVerdictText()->GetLabel(), Text("error_file_plain"));
}

TEST_F(CryptViewTest, OneDroppedFileIsSelectedAndTheFocusGoesToThePassword) {
    const std::wstring path = MakeFile(FileKind::PasswordFile);
    OpenView();
    modelSubjects_.Take();

    Drop({path});
    Deliver();
    EXPECT_EQ(model_->currentFile, path);
    EXPECT_EQ(modelSubjects_.Take(), std::vector<Subject>{Subject::StateChanged});
    EXPECT_TRUE(commands_.Take().empty());
    EXPECT_EQ(FileEdit()->GetValue(), wxString(path));
    EXPECT_EQ(wxWindow::FindFocus(), PasswordEdit());

    // Without a pending choice of the user the focus stays where it is.
    FileEdit()->SetFocus();
    view_->RefreshState();
    EXPECT_EQ(wxWindow::FindFocus(), FileEdit());
}

TEST_F(CryptViewTest, SeveralDroppedFilesOnlyRaiseMultipleFiles) {
    const std::wstring first = MakeFile(FileKind::PasswordFile, "one.ferrox");
    const std::wstring second = MakeFile(FileKind::PasswordFile, "two.ferrox");
    OpenView();
    modelSubjects_.Take();

    Drop({first, second});
    Deliver();
    EXPECT_EQ(commands_.Take(), std::vector<Subject>{Subject::MultipleFiles});
    EXPECT_TRUE(modelSubjects_.Take().empty());
    EXPECT_EQ(model_->currentFile, L"");
    EXPECT_EQ(model_->processingMode, ProcessingMode::None);

    Drop({});
    Deliver();
    EXPECT_TRUE(commands_.Take().empty());
    EXPECT_TRUE(modelSubjects_.Take().empty());
}

TEST_F(CryptViewTest, FocusGoesToTheEmptyPathBoxAtStart) {
    OpenView();
    EXPECT_EQ(wxWindow::FindFocus(), FileEdit());
}

TEST_F(CryptViewTest, BackgroundStartPutsTheFocusIntoThePasswordBox) {
    model_->startMode = StartMode::Background;
    Select(MakeFile(FileKind::PasswordFile));
    OpenView();
    EXPECT_EQ(wxWindow::FindFocus(), PasswordEdit());
}

// ---- commands --------------------------------------------------------------------------------------

struct CommandCase {
    const char* label;
    StartMode startMode;
    enum { Button, MenuEntry, AboutLink } kind;
    int id;
    Subject raised;
};

void PrintTo(const CommandCase& testCase, std::ostream* out) { *out << testCase.label; }

class CryptViewCommandTest : public CryptViewTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CryptViewCommandTest, RaisesItsSubject) {
    const CommandCase& c = GetParam();
    model_->startMode = c.startMode;
    OpenView();
    switch (c.kind) {
        case CommandCase::Button: Click(c.id); break;
        case CommandCase::MenuEntry: Menu(c.id); break;
        case CommandCase::AboutLink: {
            wxHyperlinkEvent link(view_, c.id, "https://www.tarvex.com");
            view_->GetEventHandler()->ProcessEvent(link);
            break;
        }
    }
    EXPECT_EQ(commands_.Take(), std::vector<Subject>{c.raised});
}

INSTANTIATE_TEST_SUITE_P(
    CryptView, CryptViewCommandTest,
    ::testing::Values(
        CommandCase{"cancel_single_file", StartMode::SingleFile, CommandCase::Button, wxID_CANCEL, Subject::Exit},
        CommandCase{"cancel_interactive", StartMode::Interactive, CommandCase::Button, wxID_CANCEL, Subject::Exit},
        CommandCase{"cancel_background", StartMode::Background, CommandCase::Button, wxID_CANCEL,
                    Subject::CloseMainView},
        CommandCase{"browse", StartMode::Interactive, CommandCase::Button, CryptView::kBrowseButtonId,
                    Subject::BrowseFile},
        CommandCase{"create_key", StartMode::Interactive, CommandCase::Button, CryptView::kCreateKeyButtonId,
                    Subject::ShowCreateKey},
        CommandCase{"key_list_menu", StartMode::Interactive, CommandCase::MenuEntry, CryptView::kKeyListMenuId,
                    Subject::ShowKeyList},
        CommandCase{"about_menu", StartMode::Interactive, CommandCase::MenuEntry, wxID_ABOUT, Subject::ShowAbout},
        CommandCase{"about_link", StartMode::Interactive, CommandCase::AboutLink, wxID_ABOUT, Subject::ShowAbout}),
    CaseLabel<CommandCase>);

// A file chosen through Browse gets the same focus as a dropped one.
TEST_F(CryptViewTest, BrowsedFileMovesTheFocusToThePassword) {
    const std::wstring path = MakeFile(FileKind::PasswordFile);
    OpenView();
    FileEdit()->SetFocus();
    Click(CryptView::kBrowseButtonId);
    model_->SetFile(path);  // what the Controller does with the chosen file
    Deliver();
    EXPECT_EQ(wxWindow::FindFocus(), PasswordEdit());
}

// ---- show password ---------------------------------------------------------------------------------

// The focusable controls in keyboard order.
std::vector<int> TabOrder(wxWindow* panel) {
    std::vector<int> ids;
    for (wxWindow* child : panel->GetChildren()) {
        if (child->IsShown() && child->IsEnabled() && child->CanAcceptFocus()) ids.push_back(child->GetId());
    }
    return ids;
}

class CryptViewShowPasswordTest : public CryptViewTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CryptViewShowPasswordTest, KeepsTextPlaceAndKeyboardOrder) {
    const bool fileAtStart = GetParam();
    const std::wstring path = MakeFile(FileKind::PasswordFile);
    if (fileAtStart) Select(path);
    OpenView();
    if (!fileAtStart) TypePath(path);
    Deliver();

    PasswordEdit()->ChangeValue("s3cret & more");
    wxWindow* panel = PasswordEdit()->GetParent();
    const std::vector<int> order = TabOrder(panel);
    const wxRect place = PasswordEdit()->GetRect();
    const wxRect labelPlace = KeyLabel()->GetRect();

    for (const bool shown : {true, false, true}) {
        SCOPED_TRACE(shown ? "shown" : "hidden");
        ShowPasswordCheck()->SetValue(shown);
        wxCommandEvent toggle(wxEVT_CHECKBOX, CryptView::kShowPasswordCheckId);
        toggle.SetInt(shown ? 1 : 0);
        toggle.SetEventObject(ShowPasswordCheck());
        ShowPasswordCheck()->GetEventHandler()->ProcessEvent(toggle);

        EXPECT_EQ(PasswordEdit()->GetValue(), "s3cret & more");
        EXPECT_EQ(PasswordEdit()->HasFlag(wxTE_PASSWORD), !shown);
        EXPECT_EQ(PasswordEdit()->GetRect(), place);
        EXPECT_EQ(KeyLabel()->GetRect(), labelPlace);
        EXPECT_EQ(KeyLabel()->GetLabel(), Text("crypt_passphrase_label"));
        EXPECT_EQ(TabOrder(panel), order);
    }

    // The rebuilt box is the one whose text goes to the model.
    Click(wxID_OK);
    EXPECT_EQ(model_->password, L"s3cret & more");
    EXPECT_EQ(commands_.Take(), std::vector<Subject>{Subject::ProcessFile});
}

INSTANTIATE_TEST_SUITE_P(
    CryptView, CryptViewShowPasswordTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& layout) {
                             return std::string(layout.param ? "with_file" : "no_file");
                         });

TEST_F(CryptViewTest, KeyboardOrderPutsTheKeyChoiceAfterBrowse) {
    model_->keys = {Item(L"{AAAA}", L"Derived_One@2022-01-01T00:00:00Z")};
    OpenView();
    const std::vector<int> expected = {CryptView::kFileId, CryptView::kBrowseButtonId, CryptView::kKeyChoiceId,
                                       CryptView::kCreateKeyButtonId};
    std::vector<int> order = TabOrder(FileEdit()->GetParent());
    // The button bar follows as one panel.
    ASSERT_GE(order.size(), expected.size());
    order.resize(expected.size());
    EXPECT_EQ(order, expected);
}

// ---- progress --------------------------------------------------------------------------------------

TEST(CryptViewProgressConversion, FractionsBecomeThousandthsTruncated) {
    struct Case {
        float fraction;
        int thousandths;
    };
    const Case cases[] = {{0.9996f, 999}, {0.0009f, 0}, {0.5f, 500}, {1.0f, 1000}, {0.0f, 0},
                          {-0.5f, 0},     {3.0f, 1000}, {std::numeric_limits<float>::quiet_NaN(), 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(CryptProgressForwarder::ToThousandths(c.fraction), c.thousandths) << c.fraction;
    }
}

class CryptViewProgressTest : public CryptViewTest {
protected:
    void SetUp() override {
        CryptViewTest::SetUp();
        Select(MakeFile(FileKind::PasswordFile));
        OpenView();
        Click(wxID_OK);  // busy: the gauge is shown
    }
    // Reports from a worker thread, as the engine's progress callback does.
    void ReportFromWorker(float fraction) {
        std::thread worker([view = view_, fraction] { view->ReportProgress(fraction); });
        worker.join();
    }
};

TEST_F(CryptViewProgressTest, ReachesTheGaugeThroughTheEventQueueAndOnlyMovesForward) {
    ASSERT_TRUE(Gauge()->IsShown());
    struct Step {
        float fraction;
        int gauge;
    };
    const Step steps[] = {{0.3f, 300}, {0.25f, 300}, {0.3f, 300},     {0.0f, 300},
                          {-1.0f, 300}, {0.5f, 500}, {0.9996f, 999}, {2.0f, 1000}};
    for (const Step& step : steps) {
        ReportFromWorker(step.fraction);
        Deliver();
        EXPECT_EQ(Gauge()->GetValue(), step.gauge) << step.fraction;
    }
}

// Until the engine's first report the key is being derived: the window says so. From the first report
// on (even one of 0 thousandths, as the first chunk of a large file gives) it counts the file's size; a
// report that arrives after the result changes nothing.
TEST_F(CryptViewProgressTest, SaysThePasswordIsCheckedUntilTheFirstReportThenCountsTheFile) {
    const std::uintmax_t size = fs::file_size(fs::path(ToUtf8(model_->currentFile)));
    EXPECT_TRUE(StatusText()->IsShown());
    EXPECT_EQ(StatusText()->GetLabel(), Text("progress_checking_password"));

    const struct {
        float fraction;
        double shown;
    } steps[] = {{0.0f, 0.0}, {0.5f, 0.5}, {0.25f, 0.5}, {1.0f, 1.0}};
    for (const auto& step : steps) {
        ReportFromWorker(step.fraction);
        Deliver();
        EXPECT_EQ(StatusText()->GetLabel(), CryptView::DecryptingText(step.shown, size)) << step.fraction;
    }

    // At the end the line says where the copy went.
    const std::wstring copy = InFolder("R&D/report.docx");
    model_->SetResult(OperationResult::Decrypted, copy);
    Deliver();
    const wxString saysWhere = wxString::Format(Text("crypt_decrypted_to"), wxString(copy));
    EXPECT_EQ(StatusText()->GetLabelText(), saysWhere) << "an ampersand of the path is shown as it is";
    ReportFromWorker(0.5f);
    Deliver();
    EXPECT_EQ(StatusText()->GetLabelText(), saysWhere) << "a late report brings nothing back";
    EXPECT_FALSE(Gauge()->IsShown());
}

// A stored key needs no derivation: the window counts from the start.
TEST_F(CryptViewTest, StoredKeyDecryptionCountsFromTheStart) {
    Select(MakeFile(FileKind::StoredKeyFile));
    OpenView();
    Click(wxID_OK);
    const std::uintmax_t size = fs::file_size(fs::path(ToUtf8(model_->currentFile)));
    EXPECT_EQ(StatusText()->GetLabel(), CryptView::DecryptingText(0.0, size));
}

struct SizeTextCase {
    const char* label;
    const char* lang;
    double fraction;
    std::uintmax_t size;
    const char* text;
};

void PrintTo(const SizeTextCase& testCase, std::ostream* out) { *out << testCase.label; }

class CryptViewSizeTextTest : public ::testing::TestWithParam<SizeTextCase> {};

TEST_P(CryptViewSizeTextTest, CountsWholeMegabytesOrKilobytes) {
    const SizeTextCase& c = GetParam();
    LanguageScope language(c.lang);
    EXPECT_EQ(CryptView::DecryptingText(c.fraction, c.size), wxString::FromUTF8(c.text));
}

INSTANTIATE_TEST_SUITE_P(
    CryptView, CryptViewSizeTextTest,
    ::testing::Values(
        SizeTextCase{"megabytes", "en_US.UTF-8", 0.4, 300'000'000, "Decrypting – 120 of 300 MB"},
        SizeTextCase{"megabytes_de", "de_DE.UTF-8", 0.4, 300'000'000, "Entschlüsseln – 120 von 300 MB"},
        SizeTextCase{"whole_file", "en_US.UTF-8", 1.0, 300'000'000, "Decrypting – 300 of 300 MB"},
        SizeTextCase{"rounded", "en_US.UTF-8", 0.5, 2'500'000, "Decrypting – 1 of 3 MB"},
        SizeTextCase{"beyond_4_gb", "en_US.UTF-8", 0.5, 6'000'000'000, "Decrypting – 3000 of 6000 MB"},
        SizeTextCase{"just_under_a_megabyte", "en_US.UTF-8", 0.5, 999'999, "Decrypting – 500 of 1000 KB"},
        SizeTextCase{"kilobytes_de", "de_DE.UTF-8", 0.25, 4'000, "Entschlüsseln – 1 von 4 KB"},
        // A few bytes are one kilobyte, not nothing.
        SizeTextCase{"few_bytes", "en_US.UTF-8", 0.0, 300, "Decrypting – 0 of 1 KB"},
        SizeTextCase{"unknown_size", "en_US.UTF-8", 0.5, 0, "Decrypting – 0 of 0 KB"},
        // Fractions outside 0 to 1 are held to that range.
        SizeTextCase{"beyond_the_end", "en_US.UTF-8", 3.0, 300'000'000, "Decrypting – 300 of 300 MB"},
        SizeTextCase{"not_a_number", "en_US.UTF-8", std::numeric_limits<double>::quiet_NaN(), 300'000'000,
                     "Decrypting – 0 of 300 MB"}),
    CaseLabel<SizeTextCase>);

TEST_F(CryptViewProgressTest, ReportsAfterTheWindowIsGoneAreDropped) {
    const std::shared_ptr<CryptProgressForwarder> forwarder = view_->ProgressForwarder();
    ReportFromWorker(0.4f);  // still queued when the window goes
    CloseView();
    std::thread worker([forwarder] {
        for (int i = 1; i <= 10; ++i) forwarder->Report(static_cast<float>(i) / 10);
    });
    worker.join();
    Deliver();  // nothing arrives at a destroyed window (the sanitizer build would catch it)
    SUCCEED();
}

// ---- busy state ------------------------------------------------------------------------------------

TEST_F(CryptViewTest, BusyFromTheActionButtonUntilOperationFinished) {
    const std::wstring path = MakeFile(FileKind::PasswordFile);
    const std::wstring other = MakeFile(FileKind::PasswordFile, "other.ferrox");
    OpenView();
    TypePath(path);
    PasswordEdit()->ChangeValue("pw");
    modelSubjects_.Take();

    Click(wxID_OK);
    EXPECT_EQ(commands_.Take(), std::vector<Subject>{Subject::ProcessFile});
    EXPECT_EQ(model_->password, L"pw");
    EXPECT_FALSE(ActionButton()->IsEnabled());
    EXPECT_TRUE(Gauge()->IsShown());
    Deliver();
    EXPECT_EQ(wxWindow::FindFocus(), CancelButton()) << "Escape must reach Cancel while the entries are off";

    // While the worker reads the model's file, nothing may change it; a refresh does not unlock it.
    model_->RefreshKeys();
    Deliver();
    EXPECT_FALSE(ActionButton()->IsEnabled());
    EXPECT_FALSE(FileEdit()->IsEnabled());
    EXPECT_FALSE(PasswordEdit()->IsEnabled());
    Drop({other});
    FileEdit()->SetValue(wxString(other));
    Click(wxID_OK);
    Deliver();
    EXPECT_EQ(model_->currentFile, path);
    EXPECT_TRUE(commands_.Take().empty());
    modelSubjects_.Take();

    // A wrong password: the window can be used again at once, Cancel stays Cancel.
    model_->SetResult(OperationResult::WrongPassword);
    Deliver();
    EXPECT_FALSE(Gauge()->IsShown());
    EXPECT_TRUE(ActionButton()->IsEnabled());
    EXPECT_TRUE(FileEdit()->IsEnabled());
    EXPECT_TRUE(PasswordEdit()->IsEnabled());
    EXPECT_EQ(CancelButton()->GetLabel(), Text("cancel"));

    // A decrypted file: Cancel reads Close until the next refresh.
    Click(wxID_OK);
    model_->SetResult(OperationResult::Decrypted);
    Deliver();
    EXPECT_FALSE(Gauge()->IsShown());
    EXPECT_EQ(CancelButton()->GetLabel(), Text("close"));
    model_->SetFile(path);
    Deliver();
    EXPECT_EQ(CancelButton()->GetLabel(), Text("cancel"));
}

// A refused password is said beside the box, in red; the typed text is selected in the focused box, so
// that typing starts it anew. The line stays until the user types or another file is chosen.
enum class AfterRefusal { Typing, OtherFile, KeyListReadAgain, PasswordShown };

struct WrongPasswordCase {
    const char* label;
    AfterRefusal then;
    bool stays;
};

void PrintTo(const WrongPasswordCase& testCase, std::ostream* out) { *out << testCase.label; }

class CryptViewWrongPasswordTest : public CryptViewTest, public ::testing::WithParamInterface<WrongPasswordCase> {};

TEST_P(CryptViewWrongPasswordTest, IsSaidBesideTheBoxUntilTheUserTypes) {
    const WrongPasswordCase& c = GetParam();
    Select(MakeFile(FileKind::PasswordFile));
    OpenView();
    PasswordEdit()->ChangeValue("wrong");
    Click(wxID_OK);
    model_->SetResult(OperationResult::WrongPassword);
    Deliver();

    EXPECT_EQ(StatusText()->GetLabel(), Text("error_passphrase"));
    EXPECT_NE(StatusText()->GetForegroundColour(), wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT));
    EXPECT_EQ(PasswordEdit()->GetValue(), "wrong");
    EXPECT_EQ(wxWindow::FindFocus(), PasswordEdit());
    long from = -1;
    long to = -1;
    PasswordEdit()->GetSelection(&from, &to);
    EXPECT_EQ(from, 0);
    EXPECT_EQ(to, 5);

    switch (c.then) {
        case AfterRefusal::Typing: PasswordEdit()->WriteText("p"); break;  // replaces the selection
        case AfterRefusal::OtherFile: Select(MakeFile(FileKind::PasswordFile, "other.docx.ferrox")); break;
        case AfterRefusal::KeyListReadAgain: model_->RefreshKeys(); break;
        case AfterRefusal::PasswordShown: {
            ShowPasswordCheck()->SetValue(true);
            wxCommandEvent toggle(wxEVT_CHECKBOX, CryptView::kShowPasswordCheckId);
            toggle.SetInt(1);
            toggle.SetEventObject(ShowPasswordCheck());
            ShowPasswordCheck()->GetEventHandler()->ProcessEvent(toggle);
            break;
        }
    }
    Deliver();
    EXPECT_EQ(StatusText()->GetLabel(), c.stays ? Text("error_passphrase") : wxString());
}

INSTANTIATE_TEST_SUITE_P(
    CryptView, CryptViewWrongPasswordTest,
    ::testing::Values(WrongPasswordCase{"typing", AfterRefusal::Typing, false},
                      WrongPasswordCase{"other_file", AfterRefusal::OtherFile, false},
                      WrongPasswordCase{"key_list_read_again", AfterRefusal::KeyListReadAgain, true},
                      // The box is rebuilt with the same text: nothing was typed.
                      WrongPasswordCase{"password_shown", AfterRefusal::PasswordShown, true}),
    CaseLabel<WrongPasswordCase>);

// A finished key operation (no decryption running) changes nothing but the gauge and, for a decryption
// result, Cancel's caption.
TEST_F(CryptViewTest, OperationFinishedWithoutBusyStateLeavesTheControls) {
    OpenView();
    model_->SetResult(OperationResult::KeyCreated);
    Deliver();
    EXPECT_FALSE(ActionButton()->IsEnabled());
    EXPECT_FALSE(Gauge()->IsShown());
    EXPECT_EQ(CancelButton()->GetLabel(), Text("cancel"));
}

// ---- key choice ------------------------------------------------------------------------------------

TEST_F(CryptViewTest, KeyChoiceListsDisplayNamesInModelOrder) {
    model_->keys = {Item(L"{C}", L"Derived_Zed@2022-01-01T00:00:00Z"),
                    Item(L"{A}", L"Derived_Alpha@2022-01-01T00:00:00Z"), Item(L"{B}", L"plain name"),
                    Item(L"{D}", L"Derived_with_under@score@2023-05-05T10:00:00Z")};
    OpenView();
    const wxArrayString names = KeyChoice()->GetStrings();
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[0], "Zed");
    EXPECT_EQ(names[1], "Alpha");
    EXPECT_EQ(names[2], "plain name");
    EXPECT_EQ(names[3], "with_under@score");

    // The user's choice goes to the model.
    KeyChoice()->SetSelection(2);
    wxCommandEvent chosen(wxEVT_CHOICE, CryptView::kKeyChoiceId);
    chosen.SetInt(2);
    chosen.SetEventObject(KeyChoice());
    KeyChoice()->GetEventHandler()->ProcessEvent(chosen);
    EXPECT_EQ(model_->kekId, L"{B}");
}

struct SelectionCase {
    const char* label;
    const wchar_t* kekId;
    const wchar_t* lastUsed;
    int selection;
    const wchar_t* kekIdAfter;
};

void PrintTo(const SelectionCase& testCase, std::ostream* out) { *out << testCase.label; }

class CryptViewKeySelectionTest : public CryptViewTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(CryptViewKeySelectionTest, SelectsTheFilesKeyElseTheLastUsedElseTheFirst) {
    const SelectionCase& c = GetParam();
    model_->keys = {Item(L"{AAAA}", L"Derived_One@2022-01-01T00:00:00Z"),
                    Item(L"{BBBB}", L"Derived_Two@2022-01-01T00:00:00Z"),
                    Item(L"{CCCC}", L"Derived_Three@2022-01-01T00:00:00Z")};
    model_->kekId = c.kekId;
    if (*c.lastUsed != L'\0') config_.SetLastUsedKey(L"flvx", c.lastUsed);
    OpenView();
    EXPECT_EQ(KeyChoice()->GetSelection(), c.selection);
    EXPECT_EQ(model_->kekId, c.kekIdAfter);
}

INSTANTIATE_TEST_SUITE_P(
    CryptView, CryptViewKeySelectionTest,
    ::testing::Values(SelectionCase{"current_key", L"{BBBB}", L"{CCCC}", 1, L"{BBBB}"},
                      SelectionCase{"last_used_key", L"", L"{CCCC}", 2, L"{CCCC}"},
                      SelectionCase{"nothing_known", L"", L"", 0, L"{AAAA}"},
                      SelectionCase{"last_used_gone", L"", L"{DDDD}", 0, L"{AAAA}"},
                      SelectionCase{"current_key_gone", L"{DDDD}", L"{CCCC}", 0, L"{AAAA}"},
                      // GUIDs are compared exactly.
                      SelectionCase{"other_case", L"{bbbb}", L"", 0, L"{AAAA}"}),
    CaseLabel<SelectionCase>);

// A stored key the window's list does not hold yet (another instance stored it after the list was
// read): the decryption must still get the file's key, not the first of the list.
// ---- the keyboard and assistive technology ---------------------------------------------------------

struct WindowKeyCase {
    const char* label;
    FileKind file;
    StartMode startMode;
    int key;
    int focus;  // the identifier of the control with the focus
    std::vector<Subject> raised;
};

class CryptViewKeyTest : public CryptViewTest, public ::testing::WithParamInterface<WindowKeyCase> {};

// The key as the toolkit hands it to the window first (wxEVT_CHAR_HOOK), whichever control has the focus.
TEST_P(CryptViewKeyTest, EscapeCancelsAndEnterStartsTheAction) {
    const WindowKeyCase& c = GetParam();
    model_->startMode = c.startMode;
    if (c.file != FileKind::None) Select(MakeFile(c.file));
    OpenView();
    view_->FindWindow(c.focus)->SetFocus();
    Deliver();
    commands_.Take();
    wxKeyEvent press(wxEVT_CHAR_HOOK);
    press.m_keyCode = c.key;
    press.SetEventObject(wxWindow::FindFocus());
    view_->GetEventHandler()->ProcessEvent(press);
    EXPECT_EQ(commands_.Take(), c.raised);
}

INSTANTIATE_TEST_SUITE_P(
    CryptView, CryptViewKeyTest,
    ::testing::Values(
        WindowKeyCase{"escape_exits", FileKind::None, StartMode::Interactive, WXK_ESCAPE, CryptView::kFileId,
                      {Subject::Exit}},
        WindowKeyCase{"escape_closes_in_background", FileKind::PasswordFile, StartMode::Background, WXK_ESCAPE,
                      CryptView::kPasswordEditId, {Subject::CloseMainView}},
        WindowKeyCase{"enter_in_password_decrypts", FileKind::PasswordFile, StartMode::SingleFile, WXK_RETURN,
                      CryptView::kPasswordEditId, {Subject::ProcessFile}},
        WindowKeyCase{"keypad_enter_decrypts", FileKind::PasswordFile, StartMode::SingleFile, WXK_NUMPAD_ENTER,
                      CryptView::kPasswordEditId, {Subject::ProcessFile}},
        // Without a file the action is off: Enter does nothing.
        WindowKeyCase{"enter_without_file", FileKind::None, StartMode::Interactive, WXK_RETURN, CryptView::kFileId, {}},
        // A focused button acts on Enter itself (GTK presses it): Enter on Cancel must not decrypt.
        WindowKeyCase{"enter_on_cancel", FileKind::PasswordFile, StartMode::SingleFile, WXK_RETURN, wxID_CANCEL, {}}),
    [](const ::testing::TestParamInfo<WindowKeyCase>& testCase) { return std::string(testCase.param.label); });

struct FirstFocusCase {
    const char* label;
    FileKind file;
    int focus;
};

class CryptViewFirstFocusTest : public CryptViewTest, public ::testing::WithParamInterface<FirstFocusCase> {};

// Started with a file: the first keystroke goes to the password, or with a stored key to the action
// button; never to the cog, the first control GTK would pick.
TEST_P(CryptViewFirstFocusTest, FirstFocusIsWhereTheUserActs) {
    Select(MakeFile(GetParam().file));
    OpenView();
    ASSERT_NE(wxWindow::FindFocus(), nullptr);
    EXPECT_EQ(wxWindow::FindFocus()->GetId(), GetParam().focus);
    EXPECT_NE(wxWindow::FindFocus()->GetId(), CryptView::kCogButtonId);
}

INSTANTIATE_TEST_SUITE_P(CryptView, CryptViewFirstFocusTest,
                         ::testing::Values(FirstFocusCase{"password", FileKind::PasswordFile, CryptView::kPasswordEditId},
                                           FirstFocusCase{"stored_key", FileKind::StoredKeyFile, wxID_OK}),
                         [](const ::testing::TestParamInfo<FirstFocusCase>& testCase) {
                             return std::string(testCase.param.label);
                         });

TEST_F(CryptViewTest, ControlsWithoutTextHaveAccessibleNames) {
    OpenView();
    EXPECT_EQ(AccessibleName(view_->FindWindow(CryptView::kCogButtonId)), GetUiText("accessible_menu_button"));
    EXPECT_EQ(AccessibleName(Gauge()), GetUiText("accessible_progress"));
    EXPECT_EQ(AccessibleLabelText(FileEdit()), FileLabelText());
}

// The key row's label names the control the row shows: the password box, or the key choice, never the
// hidden one; also after the password box was rebuilt by the show-password box.
TEST_F(CryptViewTest, KeyLabelNamesTheShownControl) {
    const std::wstring path = MakeFile(FileKind::PasswordFile);
    OpenView();
    EXPECT_EQ(AccessibleLabelText(KeyChoice()), KeyLabel()->GetLabelText());
    EXPECT_EQ(AccessibleLabelText(PasswordEdit()), wxString());
    TypePath(path);
    ASSERT_EQ(KeyLabel()->GetLabel(), GetUiText("crypt_passphrase_label"));
    EXPECT_EQ(AccessibleLabelText(PasswordEdit()), KeyLabel()->GetLabelText());
    EXPECT_EQ(AccessibleLabelText(KeyChoice()), wxString());
    ShowPasswordCheck()->SetValue(true);
    wxCommandEvent toggle(wxEVT_CHECKBOX, CryptView::kShowPasswordCheckId);
    toggle.SetInt(1);
    toggle.SetEventObject(ShowPasswordCheck());
    ShowPasswordCheck()->GetEventHandler()->ProcessEvent(toggle);
    EXPECT_EQ(AccessibleLabelText(PasswordEdit()), KeyLabel()->GetLabelText());
}

TEST_F(CryptViewTest, StoredKeyMissingFromTheListKeepsTheFilesKey) {
    model_->keys = {Item(L"{AAAA}", L"Derived_One@2022-01-01T00:00:00Z")};
    const std::wstring path = MakeFile(FileKind::StoredKeyFile);
    model_->SetFile(path);
    Deliver();
    ASSERT_EQ(model_->processingMode, ProcessingMode::DecryptWithStoredKey);
    model_->keys = {Item(L"{AAAA}", L"Derived_One@2022-01-01T00:00:00Z")};
    OpenView();
    EXPECT_EQ(model_->kekId, key_.guid);
    EXPECT_EQ(KeyChoice()->GetSelection(), wxNOT_FOUND);
}

// ---- layout ----------------------------------------------------------------------------------------

// Every visible control lies inside its parent, shows its whole text, and overlaps no sibling.
std::vector<std::string> LayoutFaults(wxWindow* window) {
    std::vector<std::string> faults;
    const auto name = [](wxWindow* w) {
        return wxString(w->GetClassInfo()->GetClassName()).utf8_string() + "#" + std::to_string(w->GetId()) + " '" +
               w->GetLabel().utf8_string() + "'";
    };
    std::vector<wxWindow*> visible;
    for (wxWindow* child : window->GetChildren()) {
        if (child->IsShown()) visible.push_back(child);
    }
    const wxSize area = window->GetClientSize();
    for (wxWindow* child : visible) {
        const wxRect r = child->GetRect();
        if (r.x < 0 || r.y < 0 || r.GetRight() >= area.x || r.GetBottom() >= area.y) {
            faults.push_back(name(child) + " outside its parent");
        }
        // Texts and buttons must have room for their content; the path display shortens itself.
        const bool ellipsizes = child->HasFlag(wxST_ELLIPSIZE_MIDDLE) && dynamic_cast<wxStaticText*>(child);
        const bool hasText = dynamic_cast<wxStaticText*>(child) || dynamic_cast<wxButton*>(child) ||
                             dynamic_cast<wxCheckBox*>(child);
        const wxSize best = child->GetBestSize();
        if (hasText && !ellipsizes && r.width < best.x) {
            faults.push_back(name(child) + " too narrow: " + std::to_string(r.width) + " < " + std::to_string(best.x));
        }
        if ((hasText || dynamic_cast<wxTextCtrl*>(child) || dynamic_cast<wxChoice*>(child)) && r.height < best.y) {
            faults.push_back(name(child) + " too low");
        }
    }
    for (size_t i = 0; i < visible.size(); ++i) {
        for (size_t j = i + 1; j < visible.size(); ++j) {
            if (visible[i]->GetRect().Intersects(visible[j]->GetRect())) {
                faults.push_back(name(visible[i]) + " overlaps " + name(visible[j]));
            }
        }
    }
    for (wxWindow* child : visible) {
        if (!child->GetChildren().empty()) {
            const std::vector<std::string> inner = LayoutFaults(child);
            faults.insert(faults.end(), inner.begin(), inner.end());
        }
    }
    return faults;
}

struct LayoutCase {
    const char* label;
    const char* lang;
    bool fileAtStart;
    FileKind file;
    StartMode startMode;
};

void PrintTo(const LayoutCase& testCase, std::ostream* out) { *out << testCase.label; }

class CryptViewLayoutTest : public CryptViewFixture, public ::testing::WithParamInterface<LayoutCase> {
protected:
    // Resizes the window as its user would. Without a window manager the X server's answer to an earlier
    // size can still be on its way and undo the request, so it is repeated until the window keeps it.
    void ResizeTo(const wxSize& size) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            view_->SetSize(size);
            fltest::ProcessGuiEventsUntil([&] { return view_->GetSize() == size; }, 200);
            Deliver();
            if (view_->GetSize() == size) return;
        }
        FAIL() << "the window does not keep its new size";
    }

    void Check(const char* when) {
        SCOPED_TRACE(when);
        view_->Layout();
        std::vector<std::string> faults = LayoutFaults(view_);
        for (const std::string& fault : faults) ADD_FAILURE() << fault;
        // The header line fits into the strip.
        wxStaticText* header = HeaderText();
        const wxRect strip = header->GetParent()->GetClientRect();
        EXPECT_LE(header->GetPosition().x + header->GetBestSize().x, strip.width) << "header text clipped";
        EXPECT_LE(header->GetPosition().y + header->GetBestSize().y, strip.height) << "header text clipped";
        // The lines under the entries start where the entries start.
        const wxWindow* entry = PasswordEdit()->IsShown() ? static_cast<wxWindow*>(PasswordEdit()) : KeyChoice();
        EXPECT_EQ(StatusText()->GetPosition().x, entry->GetPosition().x) << "status line";
        if (FileEdit() != nullptr) {
            EXPECT_EQ(PathVerdictText()->GetPosition().x, FileEdit()->GetPosition().x) << "path verdict";
        }
        // The strip spans the window; Cancel keeps its margin at the right edge.
        EXPECT_EQ(header->GetParent()->GetSize().x, view_->GetClientSize().x);
        const wxWindow* bar = CancelButton()->GetParent();
        EXPECT_EQ(CancelButton()->GetRect().GetRight() + 1 + 12, bar->GetClientSize().x);
    }
};

TEST_P(CryptViewLayoutTest, NothingClippedOrOverlapping) {
    const LayoutCase& c = GetParam();
    LanguageScope language(c.lang);
    model_->startMode = c.startMode;
    config_.AddKey(CheapKey("k", "A key with a rather long name for the choice"), L"k");
    model_->RefreshKeys();
    Deliver();
    const std::wstring path = MakeFile(c.file, "Quartalsberichte & Planung/Übersicht der Entschlüsselung.docx.ferrox");
    if (c.fileAtStart) Select(path);
    OpenView();
    if (!c.fileAtStart && c.file != FileKind::None) TypePath(path);
    Deliver();
    Check("fitted");

    const wxSize fitted = view_->GetSize();
    EXPECT_EQ(view_->GetMinSize(), fitted) << "the window may grow but not shrink below its content";

    ResizeTo(wxSize(fitted.x + 250, fitted.y + 40));
    Check("wider");
    // A refresh (one per typed character) keeps the size the user gave the window.
    view_->RefreshState();
    EXPECT_EQ(view_->GetSize(), wxSize(fitted.x + 250, fitted.y + 40));

    // The busy state shows the gauge in the room kept for it.
    if (ActionButton()->IsEnabled()) {
        Click(wxID_OK);
        Check("busy");
        EXPECT_EQ(view_->GetSize(), wxSize(fitted.x + 250, fitted.y + 40));
    }
}

INSTANTIATE_TEST_SUITE_P(
    CryptView, CryptViewLayoutTest,
    ::testing::Values(LayoutCase{"no_file_en", "en_US.UTF-8", false, FileKind::None, StartMode::Interactive},
                      LayoutCase{"no_file_de", "de_DE.UTF-8", false, FileKind::None, StartMode::Interactive},
                      LayoutCase{"typed_password_de", "de_DE.UTF-8", false, FileKind::PasswordFile,
                                 StartMode::Interactive},
                      LayoutCase{"password_en", "en_US.UTF-8", true, FileKind::PasswordFile, StartMode::SingleFile},
                      LayoutCase{"password_de", "de_DE.UTF-8", true, FileKind::PasswordFile, StartMode::SingleFile},
                      LayoutCase{"background_de", "de_DE.UTF-8", true, FileKind::PasswordFile,
                                 StartMode::Background},
                      LayoutCase{"stored_en", "en_US.UTF-8", true, FileKind::StoredKeyFile, StartMode::SingleFile},
                      LayoutCase{"stored_de", "de_DE.UTF-8", true, FileKind::StoredKeyFile, StartMode::SingleFile},
                      LayoutCase{"typed_stored_de", "de_DE.UTF-8", false, FileKind::StoredKeyFile,
                                 StartMode::Interactive}),
    CaseLabel<LayoutCase>);

}  // namespace
