#include "ui/AboutView.h"

#include <algorithm>
#include <cmath>

#include <wx/button.h>
#include <wx/msgdlg.h>
// After msgdlg.h, which it builds on.
#include <wx/generic/msgdlgg.h>
#include <wx/filename.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/stdpaths.h>
#include <wx/utils.h>

#include "common/TextTable.h"
#include "core/Model.h"
#include "core/Version.h"
#include "ui/ImagePanel.h"
#include "ui/Images.h"
#include "ui/TransparentText.h"

namespace tarvex::flvx {
namespace {

constexpr const char* kCopyrightYears = "2021-2022";

// The executable's file name without its extension; documents are looked up only beside a program of
// this name.
constexpr const char* kExecutableName = "ferrolockui";

const wxColour kHeaderRed(200, 16, 46);

// The relative luminance of a colour, 0 for black to 1 for white.
double Luminance(const wxColour& colour) {
    const auto channel = [](unsigned char value) {
        const double c = value / 255.0;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.Red()) + 0.7152 * channel(colour.Green()) + 0.0722 * channel(colour.Blue());
}

// The links keep the desktop's quiet caption colours, each only where it is readable on the dialog's
// background: Windows' highlight text is white, like its window background.
wxHyperlinkCtrl* MakeLink(wxWindow* parent, wxWindowID id, const wxString& label, const wxString& address) {
    auto* link = new wxHyperlinkCtrl(parent, id, label, address, wxDefaultPosition, wxDefaultSize,
                                     wxHL_DEFAULT_STYLE, "hyperlink");
    const wxColour background = wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW);
    const wxColour text = wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT);
    const wxColour normal =
        AboutView::ReadableOn(wxSystemSettings::GetColour(wxSYS_COLOUR_INACTIVECAPTIONTEXT), background, text);
    link->SetNormalColour(normal);
    link->SetHoverColour(
        AboutView::ReadableOn(wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHTTEXT), background, text));
    link->SetVisitedColour(normal);
    return link;
}

}  // namespace

wxBEGIN_EVENT_TABLE(AboutView, wxDialog)
    EVT_BUTTON(wxID_OK, AboutView::OnOk)
    EVT_HYPERLINK(AboutView::kLicenseAgreementLinkId, AboutView::OnDocumentLink)
    EVT_HYPERLINK(AboutView::kThirdPartyLicensesLinkId, AboutView::OnDocumentLink)
    EVT_SYS_COLOUR_CHANGED(AboutView::OnSysColourChanged)
wxEND_EVENT_TABLE()

AboutView::AboutView(wxWindow* parent, Model* programModel) : model(programModel) {
    // Without a Model (never the case in the program) the name comes from the same text.
    const wxString productName =
        model != nullptr ? wxString(model->ProductName()) : GetUiText("program_name_reader");
    Create(parent, wxID_ANY, wxString::Format(GetUiText("about_title"), productName), wxDefaultPosition,
           wxDefaultSize, wxCAPTION | wxCLOSE_BOX, "dialog");

    auto* mainPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER);

    // The header strip: the picture's right part with the program name in bold white over it.
    // Sizes in pixels at 96 DPI, made the screen's with FromDIP (Windows draws at the monitor's scale).
    auto* header =
        new wxImagePanel(mainPanel, LoadHeaderImage(), FromDIP(wxSize(300, 60)), wxImagePanel::TopRight);
    header->SetBackgroundColour(kHeaderRed);
    auto* title = new wxTransparentText(header, wxID_ANY, productName, FromDIP(wxPoint(12, 20)),
                                        FromDIP(wxSize(250, 20)), wxALIGN_CENTRE_HORIZONTAL);
    wxFont titleFont = title->GetFont();
    titleFont.SetPointSize(titleFont.GetPointSize() + 2);
    titleFont.SetWeight(wxFONTWEIGHT_BOLD);
    title->SetFont(titleFont);
    title->SetForegroundColour(*wxWHITE);
    // Desktop fonts differ in width; the name gets the room it needs on the header (up to its edge).
    // Its height too: a larger font, or a larger scale, must not cut the letters off.
    const wxSize titleExtent = title->GetTextExtent(productName) + wxSize(2, 2);
    const int titleWidth = std::max(FromDIP(250), std::min(titleExtent.x, FromDIP(300 - 12)));
    const int titleHeight = std::max(FromDIP(20), titleExtent.y);
    title->SetSize(FromDIP(12), std::max(0, std::min(FromDIP(20), FromDIP(60) - titleHeight)), titleWidth, titleHeight);
    auto* headerRow = new wxBoxSizer(wxHORIZONTAL);
    headerRow->Add(header, 1, wxEXPAND | wxRIGHT, 0);

    auto* version = new wxStaticText(
        mainPanel, wxID_ANY,
        wxString::Format(GetUiText("version"), kVersionMajor, kVersionMinor, kVersionPatch, kVersionBuild),
        wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL);
    auto* copyright = new wxStaticText(
        mainPanel, wxID_ANY, wxString::Format(GetUiText("copyright"), wxString::FromUTF8(kCopyrightYears)),
        wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL);

    auto* homepage = MakeLink(mainPanel, wxID_ANY, GetUiText("label_company_homepage"), GetUiText("about_link"));
    auto* licenseAgreement = MakeLink(mainPanel, kLicenseAgreementLinkId, GetUiText("label_license_agreement"),
                                      DocumentPath("file_eula", true));
    auto* thirdPartyLicenses = MakeLink(mainPanel, kThirdPartyLicensesLinkId,
                                        GetUiText("lable_third_party_licenses"), DocumentPath("License.txt", false));

    auto* ok = new wxButton(mainPanel, wxID_OK, GetUiText("ok"), wxDefaultPosition, FromDIP(wxSize(80, 25)));

    const int kCentred = wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT;
    const int kCentredLink = kCentred | wxBOTTOM;
    auto* info = new wxBoxSizer(wxVERTICAL);
    info->AddSpacer(FromDIP(10));
    info->Add(version, 1, kCentred, FromDIP(5));
    info->Add(copyright, 1, kCentred, FromDIP(5));
    info->AddSpacer(FromDIP(10));
    info->Add(homepage, 0, kCentredLink, FromDIP(5));
    info->Add(licenseAgreement, 0, kCentredLink, FromDIP(5));
    info->Add(thirdPartyLicenses, 0, kCentredLink, FromDIP(5));
    info->AddSpacer(FromDIP(15));
    info->Add(ok, 1, kCentredLink, FromDIP(10));

    auto* panelSizer = new wxBoxSizer(wxVERTICAL);
    panelSizer->Add(headerRow, 0, wxEXPAND | wxALL, 0);
    panelSizer->Add(info, 0, wxEXPAND | wxALL, 0);
    mainPanel->SetSizer(panelSizer);
    auto* dialogSizer = new wxBoxSizer(wxHORIZONTAL);
    dialogSizer->Add(mainPanel, 1, wxEXPAND | wxALL, 0);
    SetSizer(dialogSizer);

    Fit();
    SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
    CentreOnParent(wxBOTH);
    ok->SetFocus();
    InitDialog();
}

AboutView::~AboutView() = default;

wxString AboutView::DocumentPath(const std::string& name, bool fromTable) {
    const wxStandardPathsBase& paths = wxStandardPaths::Get();
    return DocumentPathFor(paths.GetExecutablePath(), paths.GetDataDir(), name, fromTable);
}

wxString AboutView::DocumentPathFor(const wxString& executablePath, const wxString& dataFolder,
                                    const std::string& name, bool fromTable) {
    const wxString fileName = fromTable ? GetUiText(name) : wxString::FromUTF8(name);
    const wxFileName executable(executablePath);
    // "ferrolockui", or "ferrolockui.exe" on Windows, where file names are the same in any case.
    const bool caseSensitive = wxFileName::IsCaseSensitive();
    const bool isProgram = executable.GetName().IsSameAs(wxString::FromUTF8(kExecutableName), caseSensitive) &&
                           (!executable.HasExt() || executable.GetExt().IsSameAs("exe", caseSensitive));
    if (!isProgram) return {};

    const wxFileName beside(executable.GetPath(), fileName);
    if (beside.FileExists()) return beside.GetFullPath();
    const wxFileName installed(dataFolder, fileName);
    if (!dataFolder.empty() && installed.FileExists()) return installed.GetFullPath();
    return beside.GetFullPath();
}

void AboutView::OnOk(wxCommandEvent&) { Notify(Subject::CloseAbout); }

wxColour AboutView::ReadableOn(const wxColour& colour, const wxColour& background, const wxColour& fallback) {
    const double lighter = std::max(Luminance(colour), Luminance(background));
    const double darker = std::min(Luminance(colour), Luminance(background));
    return (lighter + 0.05) / (darker + 0.05) >= 3.0 ? colour : fallback;
}

AboutView::Desktop AboutView::Desktop::Real() {
    Desktop desktop;
    desktop.openDocument = [](const wxString& path) { return wxLaunchDefaultApplication(path); };
    desktop.showError = [](const wxString& text, wxWindow* parent) {
        // wx's own dialog, as the program's other messages: a request to end the program can close it.
        wxGenericMessageDialog dialog(parent, text, GetUiText("program_name_reader"), wxOK | wxCENTRE | wxICON_ERROR);
        dialog.ShowModal();
    };
    return desktop;
}

void AboutView::OnDocumentLink(wxHyperlinkEvent& event) {
    // The document opens with the desktop's application for its type, never by starting a program;
    // the user hears when it is missing or nothing could show it.
    const wxString path = event.GetURL();
    const wxString shown = wxFileName(path).GetFullName();
    // A link without a document carries its label as its address, which is no absolute path.
    if (!wxFileName(path).IsAbsolute() || !wxFileName::FileExists(path)) {
        desktop.showError(wxString::Format(GetUiText("error_document_missing"), shown), this);
        return;
    }
    if (!desktop.openDocument(path)) {
        desktop.showError(wxString::Format(GetUiText("error_document_no_viewer"), shown), this);
    }
}

void AboutView::OnSysColourChanged(wxSysColourChangedEvent& event) {
    SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
    Refresh();
    event.Skip();
}

}  // namespace tarvex::flvx
