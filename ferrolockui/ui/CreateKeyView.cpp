#include "ui/CreateKeyView.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <optional>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/gauge.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "common/TextTable.h"
#include "core/Model.h"
#include "core/PasswordRule.h"
#include "ui/DialogFrame.h"
#include "ui/ImagePanel.h"
#include "ui/PasswordBox.h"
#include "ui/TransparentText.h"
#include "ui/WindowTitle.h"

namespace tarvex::flvx {
namespace {

constexpr long kDialogStyle = wxCAPTION | wxCLOSE_BOX;
constexpr int kLongestDerivedName = 128;  // UTF-16 units
constexpr int kFallbackKeyNameLimit = 98;
constexpr int kPulseIntervalMs = 50;

// UTF-16 units of a wide text: wxString holds whole code points where wchar_t is 32 bits, and UTF-16
// units (a surrogate pair for a character above U+FFFF) where it is 16 bits.
size_t Utf16Units(const wxString& text) {
    size_t units = 0;
    for (const wxUniChar c : text) units += c.GetValue() > 0xFFFF ? 2 : 1;
    return units;
}

// The parts of the password rule, in the order CheckPasswordRule answers them.
constexpr const char* kRuleTextKeys[] = {"password_rule_length", "password_rule_upper", "password_rule_lower",
                                         "password_rule_digit", "password_rule_other"};

}  // namespace

wxBEGIN_EVENT_TABLE(CreateKeyView, wxDialog)
    EVT_BUTTON(wxID_OK, CreateKeyView::OnCreate)
    EVT_BUTTON(wxID_CANCEL, CreateKeyView::OnCancel)
    EVT_CHECKBOX(CreateKeyView::kShowPasswordId, CreateKeyView::OnShowPassword)
    EVT_TEXT(CreateKeyView::kKeyNameId, CreateKeyView::OnKeyNameText)
    EVT_TEXT(CreateKeyView::kPasswordId, CreateKeyView::OnPasswordText)
    EVT_CLOSE(CreateKeyView::OnClose)
    EVT_TIMER(wxID_ANY, CreateKeyView::OnPulse)
    EVT_SYS_COLOUR_CHANGED(CreateKeyView::OnSysColourChanged)
wxEND_EVENT_TABLE()

CreateKeyView::CreateKeyView(wxWindow* parent, Model* viewModel)
    : wxDialog(parent, wxID_ANY, WindowTitle(GetUiText("create_new_key_title"), wxString(viewModel->ProductName())),
               wxDefaultPosition, wxDefaultSize, kDialogStyle, wxASCII_STR("dialog")),
      model(viewModel),
      pulseTimer(this) {
    model->Attach(this);
    const int cv = wxALIGN_CENTER_VERTICAL;

    auto* mainPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER);
    const DialogHeader header = MakeDialogHeader(mainPanel, GetUiText("create_new_key_title"));

    // Both labels get the width of the wider one, so that the two entries line up.
    auto* nameLabel = new wxStaticText(mainPanel, wxID_ANY, GetUiText("label_keyname"), wxDefaultPosition,
                                       FromDIP(wxSize(100, -1)));
    keyNameEdit = new wxTextCtrl(mainPanel, kKeyNameId, wxEmptyString, wxDefaultPosition, FromDIP(wxSize(200, -1)), 0);
    passwordLabel = new wxStaticText(mainPanel, wxID_ANY, GetUiText("crypt_passphrase_label"), wxDefaultPosition,
                                     FromDIP(wxSize(100, -1)));
    passwordEdit = new wxTextCtrl(mainPanel, kPasswordId, wxEmptyString, wxDefaultPosition, FromDIP(wxSize(200, -1)),
                                  wxTE_PASSWORD);
    const int labelWidth = std::max({FromDIP(100), nameLabel->GetBestSize().x, passwordLabel->GetBestSize().x});
    nameLabel->SetMinSize(wxSize(labelWidth, -1));
    passwordLabel->SetMinSize(wxSize(labelWidth, -1));
    showPasswordCheck = new wxCheckBox(mainPanel, kShowPasswordId, GetUiText("crypt_show_label"), wxDefaultPosition,
                                       FromDIP(wxSize(320, -1)));
    KeepControlAtLeastWide(showPasswordCheck, 320);

    auto* nameRow = new wxBoxSizer(wxHORIZONTAL);
    nameRow->Add(nameLabel, 0, cv, 0);
    nameRow->Add(keyNameEdit, 1, cv | wxLEFT | wxRIGHT, FromDIP(10));
    auto* passwordRow = new wxBoxSizer(wxHORIZONTAL);
    passwordRow->Add(passwordLabel, 0, cv, 0);
    passwordRow->Add(passwordEdit, 1, cv | wxLEFT | wxRIGHT, FromDIP(10));
    auto* checkRow = new wxBoxSizer(wxHORIZONTAL);
    checkRow->AddSpacer(labelWidth + FromDIP(10));  // under the entries
    checkRow->Add(showPasswordCheck, 0, 0, 0);
    // The rule, shown before Create: each part says whether the password typed so far meets it.
    auto* rules = new wxBoxSizer(wxVERTICAL);
    for (size_t index = 0; index < std::size(kRuleTextKeys); ++index) {
        auto* line = new wxStaticText(mainPanel, wxID_ANY, wxEmptyString);
        rules->Add(line, 0, wxTOP, FromDIP(2));
        ruleLines.push_back(line);
    }
    auto* rulesRow = new wxBoxSizer(wxHORIZONTAL);
    rulesRow->AddSpacer(labelWidth + FromDIP(10));
    rulesRow->Add(rules, 0, 0, 0);

    const int rowFlags = wxEXPAND | wxLEFT | wxRIGHT;
    auto* content = new wxBoxSizer(wxVERTICAL);
    content->AddSpacer(FromDIP(30));
    content->Add(nameRow, 0, rowFlags, FromDIP(12));
    content->AddSpacer(FromDIP(20));
    content->Add(passwordRow, 0, rowFlags, FromDIP(12));
    content->AddSpacer(FromDIP(10));
    content->Add(checkRow, 0, rowFlags, FromDIP(12));
    content->AddSpacer(FromDIP(8));
    content->Add(rulesRow, 0, rowFlags, FromDIP(12));
    content->AddSpacer(FromDIP(25));

    gauge = new wxGauge(mainPanel, kGaugeId, 1000, wxDefaultPosition, FromDIP(wxSize(100, 4)), wxGA_HORIZONTAL);
    gauge->Pulse();
    busyText = new wxStaticText(mainPanel, wxID_ANY, GetUiText("create_key_busy"));
    auto* gaugeRow = new wxBoxSizer(wxVERTICAL);
    gaugeRow->Add(busyText, 0, wxLEFT | wxRIGHT | wxBOTTOM | wxRESERVE_SPACE_EVEN_IF_HIDDEN, FromDIP(12));
    gaugeRow->Add(gauge, 0, wxEXPAND | wxLEFT | wxRIGHT | wxRESERVE_SPACE_EVEN_IF_HIDDEN, 0);
    separator = MakeSeparator(mainPanel);

    const DialogButtonBar bar =
        MakeButtonBar(mainPanel, wxID_OK, GetUiText("label_create"), GetUiText("cancel"));
    buttonPanel = bar.panel;
    createButton = bar.first;
    cancelButton = bar.second;
    createButton->SetDefault();
    createButton->Disable();

    StackDialogFrame(this, mainPanel, header, content, 0, gaugeRow, separator, buttonPanel);
    keyNameEdit->SetFocus();
    keyNameLimit = KeyNameLimit();
    // GTK counts characters; OnKeyNameText trims to UTF-16 units, which a character above U+FFFF
    // takes two of.
    keyNameEdit->SetMaxLength(static_cast<unsigned long>(keyNameLimit));
    SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
    mainPanel->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
    gauge->Hide();
    busyText->Hide();
    UpdateRuleLines();
    Layout();
    Fit();
    CentreOnParent(wxBOTH);
    InitDialog();
}

CreateKeyView::~CreateKeyView() {
    pulseTimer.Stop();
    model->Detach(this);
}

int CreateKeyView::KeyNameLimit() {
    const std::optional<size_t> units = Model::DerivedKeyNameUnits("x");
    if (!units) return kFallbackKeyNameLimit;
    return kLongestDerivedName - static_cast<int>(*units);
}

void CreateKeyView::Notify(Subject subject, const std::vector<std::wstring>&) {
    if (subject == Subject::OperationFinished) SetBusy(false);
}

// Busy: nothing can be edited and the dialog cannot be closed while the Controller works with the
// entries; the gauge pulses in the room kept for it.
void CreateKeyView::SetBusy(bool on) {
    busy = on;
    for (wxWindow* control : std::initializer_list<wxWindow*>{createButton, cancelButton, keyNameEdit,
                                                              passwordEdit, showPasswordCheck}) {
        control->Enable(!on);
    }
    if (!on) UpdateCreateButton();
    gauge->Show(on);
    busyText->Show(on);
    if (on) {
        gauge->Pulse();
        pulseTimer.Start(kPulseIntervalMs);
    } else {
        pulseTimer.Stop();
    }
    Fit();
    EnableCloseButton(!on);
    Layout();
}

void CreateKeyView::UpdateCreateButton() {
    createButton->Enable(!keyNameEdit->IsEmpty() && !passwordEdit->IsEmpty());
}

void CreateKeyView::OnCreate(wxCommandEvent&) {
    if (busy || !createButton->IsEnabled()) return;  // Enter in a box reaches the default button too
    model->newKeyName = keyNameEdit->GetValue().ToStdWstring();
    model->newKeyPassword = passwordEdit->GetValue().ToStdWstring();
    SetBusy(true);
    Announce(Subject::CreateKey);
}

void CreateKeyView::OnCancel(wxCommandEvent&) {
    if (busy) return;
    Announce(Subject::CloseCreateKey);
}

void CreateKeyView::OnKeyNameText(wxCommandEvent&) {
    // Longer than the limit in UTF-16 units (characters above U+FFFF count two): the end is cut off.
    wxString name = keyNameEdit->GetValue();
    if (Utf16Units(name) > static_cast<size_t>(keyNameLimit)) {
        while (!name.empty() && Utf16Units(name) > static_cast<size_t>(keyNameLimit)) {
            name.RemoveLast();
            // Where the text is UTF-16, never leave the first half of a surrogate pair behind.
            const wxUniChar last = name.empty() ? wxUniChar(0) : name.Last();
            if (last.GetValue() >= 0xD800 && last.GetValue() <= 0xDBFF) name.RemoveLast();
        }
        keyNameEdit->ChangeValue(name);
        keyNameEdit->SetInsertionPointEnd();
    }
    UpdateCreateButton();
}

void CreateKeyView::OnPasswordText(wxCommandEvent&) {
    UpdateCreateButton();
    UpdateRuleLines();
}

// A mark a screen reader reads and colour for the eye: met parts in green, the others in the dimmed
// text colour.
void CreateKeyView::UpdateRuleLines() {
    const PasswordRuleParts parts = CheckPasswordRule(passwordEdit->GetValue().ToStdWstring());
    const bool met[] = {parts.longEnough, parts.upper, parts.lower, parts.digit, parts.other};
    for (size_t index = 0; index < ruleLines.size(); ++index) {
        wxStaticText* line = ruleLines[index];
        const wxString mark = wxString::FromUTF8(met[index] ? "\xE2\x9C\x93 " : "\xE2\x80\x93 ");  // check, dash
        const wxString text = mark + GetUiText(kRuleTextKeys[index]);
        if (line->GetLabel() != text) line->SetLabel(text);
        line->SetForegroundColour(met[index] ? wxColour(0x1E, 0x7B, 0x34)
                                             : wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT));
    }
}

// The close box is disabled while busy; a window manager that still asks to close is refused.
void CreateKeyView::OnClose(wxCloseEvent& event) {
    if (busy && event.CanVeto()) {
        event.Veto();
        return;
    }
    event.Skip();
}

void CreateKeyView::OnPulse(wxTimerEvent&) {
    if (busy) gauge->Pulse();
}

void CreateKeyView::OnShowPassword(wxCommandEvent&) {
    Freeze();
    RebuildPasswordBox(passwordLabel, passwordEdit, !showPasswordCheck->IsChecked());

    passwordEdit->MoveAfterInTabOrder(keyNameEdit);
    passwordLabel->MoveBeforeInTabOrder(passwordEdit);
    showPasswordCheck->MoveAfterInTabOrder(passwordEdit);
    Thaw();
}

void CreateKeyView::OnSysColourChanged(wxSysColourChangedEvent& event) {
    ApplyDialogColours(this, buttonPanel, separator);
    event.Skip();
}

}  // namespace tarvex::flvx
