// Opens the main window in one of its states, or one of the key dialogs, and saves a picture of it, so
// that its look can be checked by eye in both languages (scripts/screenshots.sh runs it under Xvfb for
// every state).
//   screenshot_tool <none|password|stored|busy|checking|wrong|wide|typing|verdict|decrypted|cancelled|
//                    keylist|createkey|createkey-busy|rename|opencopies|about|account|splash> <en|de> <output.png>
// "about" is the About dialog; "account" the dialog that confirms the account before a stored key's
// password is shown (the Linux program's; on Windows the system asks).
// "wide" is the password state in a window its user has made 250 pixels wider; "createkey-busy" is the
// create-key dialog while the key is being made; "checking" is the window while the password is checked,
// "busy" while the file is decrypted, "wrong" after a wrong password; "splash" is the splash screen's
// picture for a file. Without a file at start: "typing" while a path is being typed, "verdict" with a
// typed path that names a plain file, "decrypted" after a decryption (the line says where the copy went),
// "cancelled" after Cancel while the password was checked.
// With "--hold" in place of the picture's file the window stays open, with no picture taken, until the
// tool is ended (or for two minutes), for checks of what the accessibility tree shows of it; "shown" on
// its output says that it is drawn.
// The window is fed a model over an in-memory key list; no real file is needed, since the window shows
// only what the model says.
#include <chrono>
#include <ctime>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/imagpng.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include "../ferrolockui/fake_config.h"
#include "common/TextTable.h"
#include "core/Model.h"
#include "engine/CryptoEngine.h"
#include "ui/AboutView.h"
#include "ui/AccountPasswordDialog.h"
#include "ui/CreateKeyView.h"
#include "ui/CryptView.h"
#include "ui/Images.h"
#include "ui/KeyListView.h"
#include "ui/OpenCopiesView.h"
#include "ui/RenameKeyView.h"

namespace {

using namespace tarvex::flvx;

#ifdef _WIN32
constexpr wchar_t kFile[] = L"C:\\Users\\alex\\Documents\\Quarterly reports\\Q3 planning & budget.docx.ferrox";
#else
constexpr wchar_t kFile[] = L"/home/alex/Documents/Quarterly reports/Q3 planning & budget.docx.ferrox";
#endif

tarvex::flvx::Key MakeKey(const wchar_t* guid, const wchar_t* name, int year, int month, int day) {
    tarvex::flvx::Key key;
    key.guid = guid;
    key.name = name;
    key.date.tm_year = year - 1900;
    key.date.tm_mon = month - 1;
    key.date.tm_mday = day;
    key.date.tm_hour = 9;
    key.date.tm_min = 30;
    return key;
}

// Lets wx draw and deliver what is queued for about `ms` milliseconds.
void Settle(int ms) {
    for (int elapsed = 0; elapsed < ms; elapsed += 20) {
        wxTheApp->ProcessPendingEvents();
        wxTheApp->Yield(true);
        wxTheApp->ProcessIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The window's pixels from the screen (the X server has no window manager, so no frame is drawn round it).
#ifdef _WIN32
// Under Wine a screen read through GDI misses what the windows draw themselves; the X server's picture
// is the true one. The tool writes the window's place as ImageMagick's crop into <file>.area, goes on
// drawing, and ends the picture when the caller (tests/tools/windows_screenshot.sh) has taken it with
// `import` and removed that file.
bool Capture(const wxRect& area, const std::string& file) {
    const std::filesystem::path areaFile = file + ".area";
    {
        std::ofstream out(areaFile);
        out << area.width << "x" << area.height << "+" << area.x << "+" << area.y << "\n";
        if (!out) return false;
    }
    for (int waited = 0; waited < 60000 && std::filesystem::exists(areaFile); waited += 50) Settle(50);
    return !std::filesystem::exists(areaFile) && std::filesystem::exists(file);
}
#else
bool Capture(const wxRect& area, const std::string& file) {
    const std::string crop = std::to_string(area.width) + "x" + std::to_string(area.height) + "+" +
                             std::to_string(area.x) + "+" + std::to_string(area.y);
    const std::string target = "png:" + file;
    const char* const argv[] = {"import", "-silent", "-window", "root", "-crop", crop.c_str(), "+repage",
                                target.c_str(), nullptr};
    return wxExecute(argv, wxEXEC_SYNC | wxEXEC_NOEVENTS) == 0;
}
#endif

// The window's place on the screen in the screen's own pixels (at GDK_SCALE=2 twice its size in wx's
// units), as `import` reads them. Under Wine only the client area: without a window manager the frame's
// title bar stays black.
wxRect PhysicalRect(const wxWindow* window) {
#ifdef _WIN32
    const wxRect area(window->ClientToScreen(wxPoint(0, 0)), window->GetClientSize());
#else
    const wxRect area = window->GetScreenRect();
#endif
    const double scale = window->GetContentScaleFactor();
    const auto scaled = [scale](int value) { return static_cast<int>(value * scale); };
    return {scaled(area.x), scaled(area.y), scaled(area.width), scaled(area.height)};
}

int Usage() {
    std::fprintf(stderr,
                 "usage: screenshot_tool <none|password|stored|busy|checking|wrong|wide|keylist|createkey|createkey-busy|"
                 "rename|opencopies|about|account|splash> "
                 "<en|de> <output.png>\n");
    return 2;
}

bool IsMainWindowState(const std::string& state) {
    return state == "none" || state == "password" || state == "stored" || state == "busy" || state == "checking" ||
           state == "wrong" || state == "wide" || state == "typing" || state == "verdict" || state == "decrypted" ||
           state == "cancelled";
}

bool IsDialogState(const std::string& state) {
    return state == "keylist" || state == "createkey" || state == "createkey-busy" || state == "rename" ||
           state == "opencopies" || state == "about" || state == "account";
}

// One of the key dialogs, filled as a user would have it, shown without a modal loop.
// Watched copies in the states a user meets after saving, one saved beside an original that changed
// elsewhere, and a file in the private folder that is not the program's.
std::vector<WatchedCopy> SampleCopies() {
    using State = WatchedCopy::State;
    const std::time_t now = std::time(nullptr);
    std::vector<WatchedCopy> copies(5);
    copies[0].name = L"Quarterly report.docx";
#ifdef _WIN32
    copies[0].original = L"C:\\Users\\anna\\Documents\\Quarterly report.docx.ferrox";
    copies[1].original = L"C:\\Users\\anna\\Documents\\Finance\\Budget 2024.xlsx.ferrox";
    copies[2].original = L"E:\\Minutes.odt.ferrox";
#else
    copies[0].original = L"/home/anna/Documents/Quarterly report.docx.ferrox";
    copies[1].original = L"/home/anna/Documents/Finance/Budget 2024.xlsx.ferrox";
    copies[2].original = L"/media/anna/USB STICK/Minutes.odt.ferrox";
#endif
    copies[0].state = State::WrittenBack;
    copies[0].lastWriteBack = now - 240;
    copies[1].name = L"Budget 2024.xlsx";
    copies[1].state = State::Waiting;
    copies[1].lastWriteBack = now - 3600;
    copies[2].name = L"Minutes.odt";
    copies[2].state = State::Failed;
    copies[2].reason = "The folder of the original is gone.";
    copies[3].name = L"Plan.txt";
    copies[3].state = State::Conflict;
    copies[3].lastWriteBack = now - 60;
    copies[4].name = L"Plan (Save As).txt";
    copies[4].state = State::Foreign;
#ifdef _WIN32
    copies[3].changedElsewhere = L"C:\\Users\\anna\\Shared\\Plan.txt.ferrox";
    copies[3].original = L"C:\\Users\\anna\\Shared\\Plan (conflict 2026-12-18 1432).txt.ferrox";
    copies[4].plainCopy = L"C:\\Users\\anna\\AppData\\Local\\tarvex\\Ferrolock\\Vix Reader\\Temp\\Plan (Save As).txt";
#else
    copies[3].changedElsewhere = L"/home/anna/Shared/Plan.txt.ferrox";
    copies[3].original = L"/home/anna/Shared/Plan (conflict 2026-12-18 1432).txt.ferrox";
    copies[4].plainCopy = L"/home/anna/.local/share/tarvex/Ferrolock/Vix Reader/Temp/Plan (Save As).txt";
#endif
    return copies;
}

wxDialog* OpenDialog(const std::string& state, Model& model) {
    if (state == "keylist") return new KeyListView(nullptr, &model);
    if (state == "about") return new AboutView(nullptr, &model);
    if (state == "account") {
        return new AccountPasswordDialog(nullptr, "anna",
                                         [](const std::string&, const AccountSecret&) { return AccountCheckResult{}; });
    }
    if (state == "opencopies") {
        OpenCopiesView::Copies copies;
        copies.list = [] { return SampleCopies(); };
        return new OpenCopiesView(nullptr, copies);
    }
    if (state == "rename") {
        model.renameKeyGuid = L"{6A1F0C2E-0000-4000-8000-000000000002}";
        model.renameNewName = L"Family photos";
        return new RenameKeyView(nullptr, &model);
    }
    auto* view = new CreateKeyView(nullptr, &model);
    auto* name = dynamic_cast<wxTextCtrl*>(view->FindWindow(CreateKeyView::kKeyNameId));
    auto* password = dynamic_cast<wxTextCtrl*>(view->FindWindow(CreateKeyView::kPasswordId));
    if (name != nullptr) name->SetValue("Quarterly reports");
    if (password != nullptr) password->SetValue("correct horse");
    return view;
}

// The window started without a file, in which the path is typed.
bool TypedPathState(const std::string& state) {
    return state == "typing" || state == "verdict" || state == "decrypted" || state == "cancelled";
}

// Presses one of the window's buttons as its user would.
void Press(CryptView* view, int id) {
    wxCommandEvent press(wxEVT_BUTTON, id);
    press.SetEventObject(view->FindWindow(id));
    view->FindWindow(id)->GetEventHandler()->ProcessEvent(press);
}

// The states of the window started without a file: the path box as the user leaves it.
void TypePathState(const std::string& state, Model& model, CryptView* view) {
    auto* box = dynamic_cast<wxTextCtrl*>(view->FindWindow(CryptView::kFileId));
    const std::wstring file(kFile);
    if (state == "typing") {
        // Half way through the name: the plain copy's name has been passed, nothing is judged yet.
        box->SetFocus();
        box->WriteText(wxString(file.substr(0, file.size() - 9)));
        return;
    }
    if (state == "verdict") {
        model.currentFile = file.substr(0, file.size() - 7);  // the plain copy beside it
        model.pathVerdict = PathVerdict::NotEncrypted;
        view->RefreshState();
        return;
    }
    model.currentFile = file;
    model.processingMode = ProcessingMode::DecryptWithPassword;
    view->RefreshState();
    if (auto* password = dynamic_cast<wxTextCtrl*>(view->FindWindow(CryptView::kPasswordEditId))) {
        password->ChangeValue("correct horse");
    }
    Press(view, wxID_OK);
    if (state == "cancelled") {
        Press(view, wxID_CANCEL);
        model.SetResult(OperationResult::Cancelled);
        return;
    }
    // The decryption of a typed path empties the window and tells where the copy went.
    model.currentFile.clear();
    model.processingMode = ProcessingMode::None;
    view->RefreshState();
    model.SetResult(OperationResult::Decrypted, file.substr(0, file.size() - 7));
}

// The main window in one of its states; 0 when its picture was saved.
int ShowMainWindow(const std::string& state, Model& model, const std::string& output) {
    if (TypedPathState(state)) {
        model.startMode = StartMode::Interactive;
    } else if (state != "none") {
        model.startMode = StartMode::SingleFile;
        model.currentFile = kFile;
        model.processingMode =
            state == "stored" ? ProcessingMode::DecryptWithStoredKey : ProcessingMode::DecryptWithPassword;
        if (state == "stored") model.kekId = L"{6A1F0C2E-0000-4000-8000-000000000001}";
    } else {
        model.startMode = StartMode::Interactive;
    }

    auto* view = new CryptView(&model);
    view->Show();
    Settle(300);
    if (state == "wide") view->SetSize(view->GetSize() + wxSize(250, 0));
    if (TypedPathState(state)) {
        TypePathState(state, model, view);
    } else if (state != "none" && state != "stored") {
        auto* password = dynamic_cast<wxTextCtrl*>(view->FindWindow(CryptView::kPasswordEditId));
        if (password != nullptr) password->ChangeValue("correct horse");
    }
    if (state == "busy" || state == "checking" || state == "wrong") {
        wxCommandEvent start(wxEVT_BUTTON, wxID_OK);
        view->GetEventHandler()->ProcessEvent(start);
    }
    if (state == "busy") view->ReportProgress(0.42f);
    if (state == "wrong") model.SetResult(OperationResult::WrongPassword);
    Settle(500);
    int status = 0;
    if (output == "--hold") {
        std::printf("shown\n");
        std::fflush(stdout);
        Settle(120000);
    } else if (!Capture(PhysicalRect(view), output)) {
        std::fprintf(stderr, "screenshot_tool: import failed\n");
        status = 1;
    }
    view->Destroy();
    Settle(50);
    return status;
}

// One of the key dialogs in its state; 0 when its picture was saved.
int ShowDialog(const std::string& state, Model& model, const std::string& output) {
    wxDialog* dialog = OpenDialog(state, model);
    dialog->Show();
    Settle(300);
    if (state == "createkey-busy") {
        wxCommandEvent create(wxEVT_BUTTON, wxID_OK);
        dialog->GetEventHandler()->ProcessEvent(create);
    }
    Settle(500);
    int status = 0;
    if (output == "--hold") {
        std::printf("shown\n");
        std::fflush(stdout);
        Settle(120000);
    } else if (!Capture(PhysicalRect(dialog), output)) {
        std::fprintf(stderr, "screenshot_tool: import failed\n");
        status = 1;
    }
    dialog->Destroy();
    Settle(50);
    return status;
}

// The splash screen's picture for the sample file, as the program shows it; 0 when it was saved.
int SaveSplash(const std::string& output) {
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);
    const std::unique_ptr<wxBitmap> picture =
        LoadSplashBitmapFor(std::filesystem::path(kFile).filename().wstring());
    if (!picture->IsOk() || !picture->SaveFile(output, wxBITMAP_TYPE_PNG)) {
        std::fprintf(stderr, "screenshot_tool: the splash picture could not be saved\n");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return Usage();
    const std::string state = argv[1];
    const std::string language = argv[2];
    const std::string output = argv[3];
    if (!IsMainWindowState(state) && !IsDialogState(state) && state != "splash") return Usage();
    if (language != "en" && language != "de") return Usage();

    // The language comes from the environment, as in the program. Wine makes the user's locale from a
    // LANG only where the build machine has that locale installed, so there the tool names it.
#ifdef _WIN32
    detail::UseLocaleNameForTesting(language == "de" ? "de-DE" : "en-US");
#else
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", language == "de" ? "de_DE.UTF-8" : "en_US.UTF-8", 1);
#endif
    std::setlocale(LC_ALL, "");
    LoadTextTable();

    wxApp::SetInstance(new wxApp);
    int wxArgc = 1;
    char* wxArgv[] = {argv[0], nullptr};
    if (!wxEntryStart(wxArgc, wxArgv)) {
        std::fprintf(stderr, "screenshot_tool: no display\n");
        return 1;
    }
    delete wxLog::SetActiveTarget(new wxLogStderr);
    int status = 0;
    {
        wxGUIEventLoop loop;
        wxEventLoopBase::SetActive(&loop);

        fltest::FakeConfig config;
        config.AddKey(MakeKey(L"{6A1F0C2E-0000-4000-8000-000000000001}", L"Derived_Project Falcon@2024-02-01T09:30:00Z",
                              2024, 2, 1),
                      L"x");
        config.AddKey(MakeKey(L"{6A1F0C2E-0000-4000-8000-000000000002}", L"Derived_Family photos@2023-11-12T18:02:41Z",
                              2023, 11, 12),
                      L"x");
        config.AddKey(MakeKey(L"{6A1F0C2E-0000-4000-8000-000000000003}",
                              L"Derived_Steuerunterlagen \u00dcbersicht 2023@2024-03-15T07:45:12Z", 2024, 3, 15),
                      L"x");
        CryptoEngine engine;
        Model model(&config, &engine);
        if (state == "splash") {
            status = SaveSplash(output);
        } else {
            status = IsDialogState(state) ? ShowDialog(state, model, output) : ShowMainWindow(state, model, output);
        }
        wxEventLoopBase::SetActive(nullptr);
    }
    wxEntryCleanup();
    return status;
}
