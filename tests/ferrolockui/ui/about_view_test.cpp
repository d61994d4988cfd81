// The about dialog: its texts in both languages, its document links, the OK button's notification,
// and a layout without clipped or overlapping parts (screenshots on request).
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/dcclient.h>
#include <wx/filename.h>
#include <wx/hyperlink.h>
#include <wx/settings.h>
#include <wx/stattext.h>
#include <wx/stdpaths.h>

#include "../fake_config.h"
#include "common/TextTable.h"
#include "core/Model.h"
#include "gui_test_support.h"
#include "test_support.h"
#include "ui/AboutView.h"
#include "ui/ImagePanel.h"
#include "ui/TransparentText.h"

namespace {

using namespace tarvex::flvx;
namespace fs = std::filesystem;

// Keeps the subjects in order and with repeats, so a test can check how often something was raised
// as well as what; the text arguments are dropped.
class RecordingObserver : public IObserver<Subject> {
public:
    void Notify(Subject subject, const std::vector<std::wstring>&) override { subjects.push_back(subject); }
    std::vector<Subject> subjects;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    // An empty optional removes the variable for the life of the object; a string, even an empty
    // one, sets it.
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        // The old value is copied into a std::string before Set runs, because the pointer from
        // getenv may no longer be valid once the environment changes.
        if (const char* old = std::getenv(name)) old_ = old;
        Set(value);
    }
    // A variable that did not exist before left old_ empty, so it is removed again here and not
    // left behind as an empty string.
    ~ScopedEnv() { Set(old_); }

private:
    void Set(const std::optional<std::string>& value) {
        if (value) fltest::SetEnvironment(name_, *value);
        else fltest::UnsetEnvironment(name_);
    }
    // Only the pointer is kept and it is used again in the destructor, so the name must outlive
    // the object; the callers pass string literals.
    const char* name_;
    std::optional<std::string> old_;
};

// The text table in the language that LANG names, for one test.
class LanguageScope {
public:
    // LC_ALL and LC_MESSAGES take precedence over LANG by the POSIX rules, so both are removed or
    // a developer's own settings could decide the language.
    explicit LanguageScope(const std::string& lang)
        : lcAll_("LC_ALL", std::nullopt), lcMessages_("LC_MESSAGES", std::nullopt), lang_("LANG", lang) {
        // A table loaded earlier in the process would otherwise stay in force, since the first
        // load wins.
        detail::ResetTextTableForTesting();
        LoadTextTable();
    }
    // Runs before the members restore the environment, so the table of this language is gone by
    // then and a later load reads the restored variables.
    ~LanguageScope() { detail::ResetTextTableForTesting(); }

private:
    // Members are constructed before the constructor's body, which is why the variables are
    // already in place when the table is loaded.
    ScopedEnv lcAll_, lcMessages_, lang_;
};

// The expected strings are UTF-8, so the tests compare them with utf8_string() and not with a
// conversion that depends on the locale.
struct LanguageCase {
    std::string lang;
    std::string title;
    std::string homepage;
    std::string licenseAgreement;
    std::string thirdPartyLicenses;
    std::string eula;
    std::string copyright;
};

// googletest finds this overload by argument-dependent lookup and prints the language in messages,
// where it would otherwise dump the bytes of the struct.
void PrintTo(const LanguageCase& language, std::ostream* out) { *out << language.lang; }

// SetUp builds the model but not the dialog: each test opens its LanguageScope first and then
// calls MakeView, so that the dialog is built with that language's texts. The scope ends with the
// test body, before TearDown destroys the dialog.
class AboutViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        fltest::LogCapture::Instance().Clear();
        model = std::make_unique<Model>(&config, nullptr);
    }
    // Destroy on a top-level window only schedules the deletion. The events are processed here so
    // that it can happen while the model and the observer, members of the fixture, still exist. A
    // test that never called MakeView leaves view null.
    void TearDown() override {
        if (view != nullptr) view->Destroy();
        fltest::ProcessGuiEvents();
    }

    // Call it once per test: the dialog has no parent that would delete it, and TearDown destroys
    // only the one view points to. The dialog stays hidden until a test shows it.
    void MakeView() {
        view = new AboutView(nullptr, model.get());
        view->Attach(&observer);
    }

    // Searches all levels below the dialog. The result is null both when no window has the id and
    // when the window is of another type, so callers assert on it before use.
    template <typename T>
    T* Child(wxWindowID id) const {
        return dynamic_cast<T*>(view->FindWindow(id));
    }

    // The static texts of the dialog's body, in creation order (version first, then copyright).
    std::vector<wxStaticText*> BodyTexts() const {
        std::vector<wxStaticText*> texts;
        AppendTexts(view, texts);
        return texts;
    }

    // Walks depth-first: a text inside an earlier panel comes before the next sibling of that
    // panel. BodyTexts relies on this order for its indices.
    static void AppendTexts(wxWindow* parent, std::vector<wxStaticText*>& texts) {
        for (wxWindow* child : parent->GetChildren()) {
            // Checked before the wxStaticText cast, so that the header's title is left out even if
            // its class also counts as a wxStaticText; the body is expected to hold exactly two
            // texts.
            if (dynamic_cast<wxTransparentText*>(child) != nullptr) continue;
            if (auto* text = dynamic_cast<wxStaticText*>(child)) texts.push_back(text);
            AppendTexts(child, texts);
        }
    }

    // Looks only at the direct children of the first image panel and gives null when the panel or
    // the text is missing.
    wxTransparentText* HeaderTitle() const {
        wxImagePanel* header = FindHeader(view);
        if (header == nullptr) return nullptr;
        for (wxWindow* child : header->GetChildren()) {
            if (auto* text = dynamic_cast<wxTransparentText*>(child)) return text;
        }
        return nullptr;
    }

    // Depth-first search that stops at the first image panel, so an image panel placed earlier in
    // the dialog would be taken for the header.
    static wxImagePanel* FindHeader(wxWindow* parent) {
        for (wxWindow* child : parent->GetChildren()) {
            if (auto* panel = dynamic_cast<wxImagePanel*>(child)) return panel;
            if (wxImagePanel* inner = FindHeader(child)) return inner;
        }
        return nullptr;
    }

    // Declared before the model, which is given its address: members are destroyed in reverse
    // order, so the model goes first.
    fltest::FakeConfig config;
    std::unique_ptr<Model> model;
    AboutView* view = nullptr;
    RecordingObserver observer;
};

// Uses WithParamInterface because the fixture already derives from ::testing::Test; TestWithParam
// would bring in that base a second time.
class AboutViewLanguageTest : public AboutViewTest, public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(AboutViewLanguageTest, ShowsTheTextsOfTheLanguage) {
    const LanguageCase& language = GetParam();
    LanguageScope scope(language.lang);
    MakeView();

    EXPECT_EQ(view->GetTitle().utf8_string(), language.title);
    EXPECT_EQ(view->GetName(), "dialog");
    // The mask limits the check to these two bits; other style flags may change without failing
    // the test.
    EXPECT_EQ(view->GetWindowStyleFlag() & (wxCAPTION | wxCLOSE_BOX), wxCAPTION | wxCLOSE_BOX);
    EXPECT_FALSE(view->HasFlag(wxRESIZE_BORDER));
    EXPECT_EQ(view->GetBackgroundColour(), wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
    EXPECT_FALSE(view->IsShown());

    wxTransparentText* title = HeaderTitle();
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->GetLabel().utf8_string(), "tarvex Ferrolock Vix Reader");
    EXPECT_EQ(title->GetFont().GetWeight(), wxFONTWEIGHT_BOLD);
    // Measured against the system font, so the check holds whatever size the desktop is set to.
    EXPECT_EQ(title->GetFont().GetPointSize(), wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT).GetPointSize() + 2);
    EXPECT_EQ(title->GetForegroundColour(), *wxWHITE);

    const std::vector<wxStaticText*> texts = BodyTexts();
    // An assertion and not an expectation, because the lines below index into the vector.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0]->GetLabel(), "Version: 4.0.0.1614");
    EXPECT_EQ(texts[1]->GetLabel().utf8_string(), language.copyright);

    auto* licenseAgreement = Child<wxHyperlinkCtrl>(AboutView::kLicenseAgreementLinkId);
    auto* thirdParty = Child<wxHyperlinkCtrl>(AboutView::kThirdPartyLicensesLinkId);
    ASSERT_NE(licenseAgreement, nullptr);
    ASSERT_NE(thirdParty, nullptr);
    EXPECT_EQ(licenseAgreement->GetLabel().utf8_string(), language.licenseAgreement);
    EXPECT_EQ(thirdParty->GetLabel().utf8_string(), language.thirdPartyLicenses);
    // The test program is not named ferrolockui: neither link has a document (wx then shows the label
    // as the address), and neither may start the program that shows them.
    const wxString executable = wxStandardPaths::Get().GetExecutablePath();
    EXPECT_NE(licenseAgreement->GetURL(), executable);
    EXPECT_FALSE(wxFileName(licenseAgreement->GetURL()).IsAbsolute()) << licenseAgreement->GetURL();
    EXPECT_NE(thirdParty->GetURL(), executable);
    EXPECT_FALSE(wxFileName(thirdParty->GetURL()).IsAbsolute()) << thirdParty->GetURL();

    wxHyperlinkCtrl* homepage = nullptr;
    // The homepage link is recognised as the hyperlink beside the two documents' links that is
    // neither of them. This needs all three to share one parent; with a fourth link, the last one
    // found would be checked.
    for (wxWindow* child : licenseAgreement->GetParent()->GetChildren()) {
        auto* link = dynamic_cast<wxHyperlinkCtrl*>(child);
        if (link != nullptr && link != licenseAgreement && link != thirdParty) homepage = link;
    }
    ASSERT_NE(homepage, nullptr);
    EXPECT_EQ(homepage->GetLabel().utf8_string(), language.homepage);
    EXPECT_EQ(homepage->GetURL(), "https://www.tarvex.com");

    auto* ok = Child<wxButton>(wxID_OK);
    ASSERT_NE(ok, nullptr);
    // The ampersand marks the access key and is part of GetLabel; the layout test measures
    // GetLabelText, which leaves it out.
    EXPECT_EQ(ok->GetLabel(), "&OK");
}

// Checks the geometry the dialog has after construction, without showing it. Running it per
// language matters because the labels differ in length.
TEST_P(AboutViewLanguageTest, LaysOutWithoutClippingOrOverlap) {
    const LanguageCase& language = GetParam();
    LanguageScope scope(language.lang);
    MakeView();

    // The body's controls: inside the dialog, and none over another.
    auto* ok = Child<wxButton>(wxID_OK);
    ASSERT_NE(ok, nullptr);
    wxWindow* body = ok->GetParent();
    // Child rectangles are relative to the parent's client area, so the area they must stay in
    // starts at (0, 0).
    const wxRect client(wxPoint(0, 0), body->GetClientSize());
    std::vector<wxRect> rects;
    for (wxWindow* child : body->GetChildren()) {
        const wxRect rect = child->GetRect();
        EXPECT_TRUE(client.Contains(rect)) << child->GetClassInfo()->GetClassName() << " leaves the dialog";
        // The OK button has a fixed size, below GTK's preferred one: its label must fit, not its frame.
        const wxSize needed = child == ok ? child->GetTextExtent(ok->GetLabelText()) : child->GetBestSize();
        EXPECT_GE(rect.width, needed.x) << child->GetLabel().utf8_string() << " is cut";
        EXPECT_GE(rect.height, needed.y) << child->GetLabel().utf8_string() << " is cut";
        // Each control is compared with those before it, which covers every pair once.
        for (const wxRect& other : rects) EXPECT_FALSE(rect.Intersects(other)) << child->GetLabel().utf8_string();
        rects.push_back(rect);
    }

    // The bold title fits its box (250 × 20, wider when the font needs it) inside the 300 × 60 header.
    wxTransparentText* title = HeaderTitle();
    ASSERT_NE(title, nullptr);
    // Measured with the title's own bold font, which needs more room than the normal one.
    const wxSize extent = title->GetTextExtent(title->GetLabel());
    EXPECT_EQ(title->GetPosition(), wxPoint(12, 20));
    // A text 230 pixels wide still gets a box of at least 250; one of 270 needs at least 270.
    EXPECT_GE(title->GetSize().x, std::max(250, extent.x));
    // GetRight is the last pixel inside the rectangle: from x = 12 a width of 288 ends at 12 + 288
    // - 1 = 299, the last column of a 300 pixel header.
    EXPECT_LE(title->GetRect().GetRight(), 299);
    EXPECT_LE(extent.y, 20 + 2) << "a line may reach two pixels below the box, into the header's margin";

    // Screenshots for a look by eye: FL_SCREENSHOT_DIR=<folder> ui_tests --gtest_filter=*LaysOut*
    if (const char* folder = std::getenv("FL_SCREENSHOT_DIR")) {
        // Leaves room for the 10 pixel border added to the captured area, which then starts at
        // about 10 and not off the screen.
        view->SetPosition(wxPoint(20, 20));
        view->Show();
        const std::string lang = language.lang.substr(0, 2);
        const fs::path file = fs::path(folder) / ("about-" + lang + ".png");
        // Repeated until a capture succeeds; the window's rectangle is read anew each time, since
        // the window manager may still move the dialog.
        const auto captured = [&] {
            fltest::ProcessGuiEvents();
            const wxRect area = view->GetScreenRect().Inflate(10);
            return fltest::CaptureScreen(area, file).IsOk();
        };
        // Give the dialog time to be painted before the final capture.
        fltest::ProcessGuiEventsUntil([] { return false; }, 500);
        EXPECT_TRUE(fltest::ProcessGuiEventsUntil(captured));
    }
}

// The generator keeps "en" or "de" because test names may hold only letters, digits and
// underscores, which rules out "en_US.UTF-8". Two cases with the same first two letters would
// clash.
INSTANTIATE_TEST_SUITE_P(
    Languages, AboutViewLanguageTest,
    ::testing::Values(LanguageCase{"en_US.UTF-8", "About tarvex Ferrolock Vix Reader", "Company Website",
                                   "License agreement", "Third-party licenses", "EULA_en-US.pdf",
                                   "Copyright © 2021-2022 tarvex GmbH.\nAll rights reserved."},
                      LanguageCase{"de_DE.UTF-8", "Über tarvex Ferrolock Vix Reader", "Firmen Webseite",
                                   "Lizenzvereinbarung", "Drittanbieterlizenzen", "EULA_de-DE.pdf",
                                   "Copyright © 2021-2022 tarvex GmbH.\nAlle Rechte vorbehalten."}),
    [](const ::testing::TestParamInfo<LanguageCase>& param) { return param.param.lang.substr(0, 2); });

// Where the two documents are found, for a program installed as "ferrolockui".
struct DocumentCase {
    // Also becomes the test's name, so it must be unique and made of letters, digits and
    // underscores.
    std::string description;
    std::string lang;
    // A key of the text table when fromTable is true, otherwise the file name itself: "file_eula"
    // gives "EULA_de-DE.pdf" in German, while "License.txt" stays as it is.
    std::string name;
    bool fromTable;
    bool besideExists;
    bool installedExists;
    std::string executableName;
    std::string expected;  // "beside", "installed" or "none" (an empty path)
    std::string fileName;  // the document's file name
};

void PrintTo(const DocumentCase& document, std::ostream* out) { *out << document.description; }

// DocumentPathFor is called without a dialog, so this needs none of the AboutViewTest fixture.
class DocumentPathTest : public ::testing::TestWithParam<DocumentCase> {};

// Lays out a small installation in a scratch folder, with the documents the case asks for, and
// compares the path returned with the one expected.
TEST_P(DocumentPathTest, FindsTheDocument) {
    const DocumentCase& document = GetParam();
    LanguageScope scope(document.lang);
    fltest::ScratchDir scratch;
    // The folder carries the program's name on purpose: matching the whole path instead of the
    // file name would accept "vixreader" and fail the other_executable case.
    const fs::path bin = scratch.path() / "ferrolockui-4" / "bin";
    const fs::path share = scratch.path() / "share" / "ferrolockui";
    fs::create_directories(bin);
    fs::create_directories(share);
    const fs::path executable = bin / document.executableName;
    fltest::WriteFileBytes(executable.string(), {'x'});
    if (document.besideExists) fltest::WriteFileBytes((bin / document.fileName).string(), {'d'});
    if (document.installedExists) fltest::WriteFileBytes((share / document.fileName).string(), {'d'});

    const wxString path = AboutView::DocumentPathFor(wxString::FromUTF8(executable.string()),
                                                     wxString::FromUTF8(share.string()), document.name,
                                                     document.fromTable);
    // "none" falls through to the empty path, whose string is empty like the result for a program
    // of another name.
    const fs::path expected = document.expected == "beside"      ? bin / document.fileName
                              : document.expected == "installed" ? share / document.fileName
                                                                 : fs::path();
    EXPECT_EQ(path.utf8_string(), expected.string());
}

// Together the cases fix the order of the search. A document beside the program wins over an
// installed one (eula_beside), and when neither exists the path beside the program is still
// returned (licenses_nowhere), so there is a name to report. A program name other than
// "ferrolockui", with or without ".exe", gives no path even where both files exist.
INSTANTIATE_TEST_SUITE_P(
    Documents, DocumentPathTest,
    ::testing::Values(
        DocumentCase{"eula_beside", "en_US.UTF-8", "file_eula", true, true, true, "ferrolockui", "beside",
                     "EULA_en-US.pdf"},
        DocumentCase{"eula_german", "de_DE.UTF-8", "file_eula", true, true, false, "ferrolockui", "beside",
                     "EULA_de-DE.pdf"},
        DocumentCase{"licenses_installed", "en_US.UTF-8", "License.txt", false, false, true, "ferrolockui",
                     "installed", "License.txt"},
        DocumentCase{"licenses_nowhere", "en_US.UTF-8", "License.txt", false, false, false, "ferrolockui", "beside",
                     "License.txt"},
        // The Windows program's file name ends in ".exe": its documents are beside it too.
        DocumentCase{"windows_program", "en_US.UTF-8", "License.txt", false, true, false, "ferrolockui.exe",
                     "beside", "License.txt"},
        DocumentCase{"windows_program_eula", "de_DE.UTF-8", "file_eula", true, true, false, "ferrolockui.exe",
                     "beside", "EULA_de-DE.pdf"},
        DocumentCase{"other_executable", "en_US.UTF-8", "License.txt", false, true, true, "vixreader", "none",
                     "License.txt"},
        DocumentCase{"name_inside_other_name", "en_US.UTF-8", "file_eula", true, true, true, "ferrolockui-old",
                     "none", "EULA_en-US.pdf"},
        DocumentCase{"program_name_with_another_extension", "en_US.UTF-8", "License.txt", false, true, true,
                     "ferrolockui.bak", "none", "License.txt"}),
    [](const ::testing::TestParamInfo<DocumentCase>& param) { return param.param.description; });

// ProcessWindowEvent runs the handlers before it returns, so the observer can be checked without
// an event loop. The second click shows that the dialog survives the first: it only notifies and
// leaves closing to others.
TEST_F(AboutViewTest, OkRaisesCloseAboutOncePerClick) {
    LanguageScope scope("en_US.UTF-8");
    MakeView();
    auto* ok = Child<wxButton>(wxID_OK);
    ASSERT_NE(ok, nullptr);

    wxCommandEvent click(wxEVT_BUTTON, wxID_OK);
    click.SetEventObject(ok);
    ok->ProcessWindowEvent(click);
    EXPECT_EQ(observer.subjects, std::vector<Subject>{Subject::CloseAbout});
    ok->ProcessWindowEvent(click);
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // comma inside the braces.
    EXPECT_EQ(observer.subjects, (std::vector<Subject>{Subject::CloseAbout, Subject::CloseAbout}));
}

// Exactly one notification is expected, so a close handler that also notified by itself, besides
// the button, would fail here.
TEST_F(AboutViewTest, CloseBoxRaisesCloseAboutThroughTheOkButton) {
    LanguageScope scope("en_US.UTF-8");
    MakeView();
    view->Show();
    fltest::ProcessGuiEvents();
    view->Close();
    EXPECT_EQ(observer.subjects, std::vector<Subject>{Subject::CloseAbout});
}

// SetDesktop is not called, so this goes the way a real click does, down to starting another
// process. DocumentLinkTest covers the outcomes with callbacks in its place.
TEST_F(AboutViewTest, DocumentLinkOpensItsAddressWithTheDesktopApplication) {
    LanguageScope scope("en_US.UTF-8");
    // A stand-in for xdg-open that writes down what it was asked to open.
    fltest::ScratchDir scratch;
    const fs::path opened = scratch.path() / "opened.txt";
    const fs::path fake = scratch.path() / "xdg-open";
    {
        // The inner block closes the script before it is used: Linux refuses to execute a file
        // that is still open for writing.
        std::ofstream script(fake);
        // Appending keeps the line of the first link when the second is opened, and the quoted
        // "$1" keeps an address with spaces whole.
        script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
    }
    // Without the execute permission the search through PATH would pass over the script.
    fs::permissions(fake, fs::perms::owner_all);
    const char* oldPath = std::getenv("PATH");
    // The scratch folder comes first so that the script is found before an installed xdg-open; the
    // old entries stay for whatever else is started. Declared after scratch, it restores PATH
    // before the folder goes.
    ScopedEnv path("PATH", scratch.path().string() + ":" + (oldPath != nullptr ? oldPath : "/usr/bin:/bin"));

    MakeView();
    for (const int id : {AboutView::kLicenseAgreementLinkId, AboutView::kThirdPartyLicensesLinkId}) {
        auto* link = Child<wxHyperlinkCtrl>(id);
        ASSERT_NE(link, nullptr);
        // The id makes the name different for each link, so the second round cannot pass on the
        // line written in the first.
        const std::string document = (scratch.path() / ("document-" + std::to_string(id) + ".txt")).string();
        // The file must exist, as a missing document leads to a message instead of an opened
        // application.
        fltest::WriteFileBytes(document, {'d'});
        // The address travels in the event, which lets the test supply a document although the
        // link itself has none in this program.
        wxHyperlinkEvent event(link, id, wxString::FromUTF8(document));
        link->ProcessWindowEvent(event);
        // Another process writes the file at some later time, so it is read anew on each poll. A
        // missing file or a half-written line simply does not match yet.
        const auto launched = [&] {
            std::ifstream in(opened);
            for (std::string line; std::getline(in, line);) {
                if (line == document) return true;
            }
            return false;
        };
        EXPECT_TRUE(fltest::ProcessGuiEventsUntil(launched, 10000)) << document << " was not opened";
    }
    EXPECT_TRUE(observer.subjects.empty());
}

// What a click on a document link does: the document opens with the desktop's application for it;
// a missing document, or one that no application opened, brings a message naming it.
struct LinkCase {
    const char* label;
    bool documentExists;
    // What the replaced openDocument returns; without effect in the missing_document case, where
    // it is never called.
    bool viewerOpensIt;
    bool opened;               // the desktop was asked to open the document
    const char* messageStart;  // the start of the message, or "" for none
};

void PrintTo(const LinkCase& link, std::ostream* out) { *out << link.label; }

class DocumentLinkTest : public AboutViewTest, public ::testing::WithParamInterface<LinkCase> {};

// Sends a click with both desktop callbacks replaced by recorders, then checks what was asked to
// open and what the user was told.
TEST_P(DocumentLinkTest, OpensTheDocumentOrSaysWhyNot) {
    const LinkCase& c = GetParam();
    LanguageScope scope("en_US.UTF-8");
    fltest::ScratchDir scratch;
    const fs::path document = scratch.path() / "License.txt";
    if (c.documentExists) fltest::WriteFileBytes(document.string(), {'d'});
    MakeView();
    std::vector<wxString> opened;
    std::vector<wxString> messages;
    AboutView::Desktop desktop;
    // Both callbacks capture locals by reference, so they may run only during the test body; the
    // dialog itself lives on until TearDown.
    desktop.openDocument = [&](const wxString& path) {
        opened.push_back(path);
        return c.viewerOpensIt;
    };
    desktop.showError = [&](const wxString& text, wxWindow*) { messages.push_back(text); };
    view->SetDesktop(desktop);

    auto* link = Child<wxHyperlinkCtrl>(AboutView::kThirdPartyLicensesLinkId);
    ASSERT_NE(link, nullptr);
    wxHyperlinkEvent event(link, AboutView::kThirdPartyLicensesLinkId, wxString::FromUTF8(document.string()));
    link->ProcessWindowEvent(event);

    // Comparing whole vectors checks the path and also that the document was asked for once at
    // most.
    EXPECT_EQ(opened, c.opened ? std::vector<wxString>{wxString::FromUTF8(document.string())} : std::vector<wxString>{});
    if (*c.messageStart == '\0') {
        EXPECT_TRUE(messages.empty());
    } else {
        // Stops here when there is no message, since front() on an empty vector is undefined.
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_TRUE(messages.front().StartsWith(wxString::FromUTF8(c.messageStart))) << messages.front();
        // Needed besides the start of the message: in the no_viewer case the start does not
        // contain the document's name.
        EXPECT_NE(messages.front().Find("\"License.txt\""), wxNOT_FOUND) << messages.front();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Clicks, DocumentLinkTest,
    ::testing::Values(LinkCase{"opens", true, true, true, ""},
                      LinkCase{"missing_document", false, true, false, "The document \"License.txt\" was not found."},
                      LinkCase{"no_viewer", true, false, true, "No application could open the document"}),
    [](const ::testing::TestParamInfo<LinkCase>& param) { return std::string(param.param.label); });

// A link without a document (the program is not where its documents are) opens nothing and says so.
TEST_F(AboutViewTest, LinkWithoutADocumentStartsNothing) {
    LanguageScope scope("en_US.UTF-8");
    MakeView();
    bool asked = false;
    std::vector<wxString> messages;
    // Returns true, as if the document had opened, so a wrong call would show twice: asked is set,
    // and no failure to open is reported.
    view->SetDesktop({[&](const wxString&) { return asked = true; },
                      [&](const wxString& text, wxWindow*) { messages.push_back(text); }});
    auto* link = Child<wxHyperlinkCtrl>(AboutView::kLicenseAgreementLinkId);
    ASSERT_NE(link, nullptr);
    // Passes on the link's own address, which is its label here, as wx fills in the label when the
    // address is empty.
    wxHyperlinkEvent event(link, AboutView::kLicenseAgreementLinkId, link->GetURL());
    link->ProcessWindowEvent(event);
    EXPECT_FALSE(asked);
    ASSERT_EQ(messages.size(), 1u);
    // With no file name to give, the message names the link's label.
    EXPECT_EQ(messages.front(), "The document \"License agreement\" was not found. Installing the program again brings it back.");
}

// Each link stays readable on the dialog in all its states (Windows' highlight text is white, like its
// window background).
TEST_F(AboutViewTest, LinksAreReadableOnTheDialogWhenHovered) {
    LanguageScope scope("en_US.UTF-8");
    MakeView();
    const wxColour background = view->GetBackgroundColour();
    for (const int id : {AboutView::kLicenseAgreementLinkId, AboutView::kThirdPartyLicensesLinkId}) {
        auto* link = Child<wxHyperlinkCtrl>(id);
        ASSERT_NE(link, nullptr);
        for (const wxColour& colour : {link->GetNormalColour(), link->GetHoverColour(), link->GetVisitedColour()}) {
            // ReadableOn returns the colour itself when it can be read on the background and the
            // last argument otherwise. The invalid wxNullColour differs from any real colour, so
            // equality means that no replacement was made.
            EXPECT_EQ(AboutView::ReadableOn(colour, background, wxNullColour), colour)
                << colour.GetAsString(wxC2S_HTML_SYNTAX) << " on " << background.GetAsString(wxC2S_HTML_SYNTAX);
        }
    }
    EXPECT_EQ(AboutView::ReadableOn(*wxWHITE, *wxWHITE, *wxBLACK), *wxBLACK);
    EXPECT_EQ(AboutView::ReadableOn(wxColour(0, 102, 204), *wxWHITE, *wxBLACK), wxColour(0, 102, 204));
    // Close to white is replaced as well as white itself, so the check is about contrast and not
    // about equal colours; the blue above is kept.
    EXPECT_EQ(AboutView::ReadableOn(wxColour(240, 240, 240), *wxWHITE, *wxBLACK), *wxBLACK);
}

}  // namespace
