/*
 * The password check runs off the UI thread, one at a time. OnOk moves the typed text into a
 * secret and gives it to a std::async task, SetBusy locks the inputs and starts the timer, and
 * OnTimer polls the future until it is ready, then ends the dialog or shows the reason and unlocks
 * it for another try. The worker gets its own copies and touches no member or control, so the
 * `checking` flag that the handlers test needs no lock.
 */
#include "ui/AccountPasswordDialog.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string_view>
#include <utility>

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "common/TextTable.h"
#include "ui/DialogFrame.h"
#include "ui/ImagePanel.h"

namespace tarvex::flvx {
namespace {

constexpr long kDialogStyle = wxCAPTION | wxCLOSE_BOX;
constexpr int kPollIntervalMs = 50;
constexpr int kTextWidth = 420;  // where the caption and the reason wrap
const wxColour kReasonRed(200, 0, 0);

}  // namespace

wxBEGIN_EVENT_TABLE(AccountPasswordDialog, wxDialog)
    EVT_BUTTON(wxID_OK, AccountPasswordDialog::OnOk)
    EVT_BUTTON(wxID_CANCEL, AccountPasswordDialog::OnCancel)
    EVT_TEXT(AccountPasswordDialog::kPasswordId, AccountPasswordDialog::OnPasswordText)
    EVT_CLOSE(AccountPasswordDialog::OnClose)
    EVT_TIMER(wxID_ANY, AccountPasswordDialog::OnTimer)
    EVT_SYS_COLOUR_CHANGED(AccountPasswordDialog::OnSysColourChanged)
wxEND_EVENT_TABLE()

AccountPasswordDialog::AccountPasswordDialog(wxWindow* parent, const std::string& accountName, Verifier check)
    : wxDialog(parent, wxID_ANY, GetUiText("program_name_reader"), wxDefaultPosition, wxDefaultSize, kDialogStyle,
               wxASCII_STR("dialog")),
      userName(accountName),
      verifier(std::move(check)),
      timer(this) {
    const int cv = wxALIGN_CENTER_VERTICAL;
    auto* mainPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER);
    const DialogHeader header =
        MakeDialogHeader(mainPanel, wxStripMenuCodes(GetUiText("label_show_password"), wxStrip_Mnemonics));

    auto* caption = new wxStaticText(mainPanel, wxID_ANY, GetUiText("account_login_text"));
    caption->Wrap(kTextWidth);

    auto* user = new wxStaticText(mainPanel, kUserNameId, wxString::FromUTF8(userName));
    wxFont userFont = user->GetFont();
    userFont.SetWeight(wxFONTWEIGHT_BOLD);
    user->SetFont(userFont);

    auto* passwordLabel = new wxStaticText(mainPanel, wxID_ANY, GetUiText("crypt_passphrase_label"),
                                           wxDefaultPosition, FromDIP(wxSize(100, -1)));
    KeepControlAtLeastWide(passwordLabel, 100);
    passwordEdit = new wxTextCtrl(mainPanel, kPasswordId, wxEmptyString, wxDefaultPosition, FromDIP(wxSize(200, -1)),
                                  wxTE_PASSWORD);
    auto* passwordRow = new wxBoxSizer(wxHORIZONTAL);
    passwordRow->Add(passwordLabel, 0, cv, 0);
    passwordRow->Add(passwordEdit, 1, cv | wxLEFT, FromDIP(10));
    auto* userRow = new wxBoxSizer(wxHORIZONTAL);
    // Reads the label's minimum width, so it must follow KeepControlAtLeastWide. At standard scale
    // a label 100 wide gives 100 + 10 = 110, which is where the password box starts, its left
    // border being 10 as well.
    userRow->AddSpacer(passwordLabel->GetMinSize().x + FromDIP(10));  // above the password box
    userRow->Add(user, 1, cv, 0);

    reasonText = new wxStaticText(mainPanel, kReasonId, wxEmptyString);
    reasonText->SetForegroundColour(kReasonRed);

    const int rowFlags = wxEXPAND | wxLEFT | wxRIGHT;
    auto* content = new wxBoxSizer(wxVERTICAL);
    content->AddSpacer(FromDIP(20));
    content->Add(caption, 0, rowFlags, FromDIP(12));
    content->AddSpacer(FromDIP(15));
    content->Add(userRow, 0, rowFlags, FromDIP(12));
    content->AddSpacer(FromDIP(10));
    content->Add(passwordRow, 0, rowFlags, FromDIP(12));
    content->AddSpacer(FromDIP(10));
    content->Add(reasonText, 0, rowFlags, FromDIP(12));
    content->AddSpacer(FromDIP(15));

    gauge = new wxGauge(mainPanel, kGaugeId, 1000, wxDefaultPosition, FromDIP(wxSize(100, 4)), wxGA_HORIZONTAL);
    auto* gaugeRow = new wxBoxSizer(wxHORIZONTAL);
    // The gauge's room is kept while it is hidden, so a check starting or ending does not shift
    // the buttons.
    gaugeRow->Add(gauge, 1, wxEXPAND | wxRESERVE_SPACE_EVEN_IF_HIDDEN, 0);
    separator = MakeSeparator(mainPanel);

    const DialogButtonBar bar = MakeButtonBar(mainPanel, wxID_OK, GetUiText("ok"), GetUiText("cancel"));
    buttonPanel = bar.panel;
    okButton = bar.first;
    cancelButton = bar.second;
    okButton->SetDefault();
    okButton->Disable();

    StackDialogFrame(this, mainPanel, header, content, 1, gaugeRow, separator, buttonPanel);
    SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
    mainPanel->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
    gauge->Hide();
    FitToContent();
    passwordEdit->SetFocus();
    CentreOnParent(wxBOTH);
    InitDialog();
}

// The future is valid only between OnOk and the get() in OnTimer; waiting on an invalid one is
// undefined, hence the test. The wait blocks the UI thread until the verifier returns.
AccountPasswordDialog::~AccountPasswordDialog() {
    timer.Stop();
    if (pendingCheck.valid()) pendingCheck.wait();
}

void AccountPasswordDialog::FitToContent() {
    Layout();
    Fit();
}

// Leaving the busy state enables OK only if the box holds text. OnOk has emptied it, so after a
// rejected password OK stays disabled until something is typed.
void AccountPasswordDialog::SetBusy(bool on) {
    checking = on;
    passwordEdit->Enable(!on);
    cancelButton->Enable(!on);
    okButton->Enable(!on && !passwordEdit->IsEmpty());
    EnableCloseButton(!on);
    gauge->Show(on);
    if (on) {
        gauge->Pulse();
        timer.Start(kPollIntervalMs);
    } else {
        timer.Stop();
        // Works only because the box was enabled again above: a disabled control cannot take the
        // focus.
        passwordEdit->SetFocus();
    }
    Layout();
}

// Ends the modal loop; shown without one (as tests do), the dialog hides itself with the same code.
void AccountPasswordDialog::Finish(int code) {
    if (IsModal()) {
        EndModal(code);
    } else {
        SetReturnCode(code);
        Hide();
    }
}

void AccountPasswordDialog::OnOk(wxCommandEvent&) {
    if (checking || passwordEdit->IsEmpty()) return;
    // The typed text goes straight into the secret; the wide copy is overwritten at once and the box is
    // emptied (GTK clears the memory of the text it drops).
    wxString typed = passwordEdit->GetValue();
    // The view points into `typed`, so the secret has to be built before WipeString overwrites
    // that text.
    AccountSecret secret(std::wstring_view(typed.wc_str(), typed.length()));
    WipeString(typed);
    // ChangeValue, unlike SetValue, raises no text event, so OnPasswordText does not run here;
    // SetBusy sets the button instead.
    passwordEdit->ChangeValue(wxEmptyString);

    SetBusy(true);
    // The worker owns the secret; it is wiped when the check returns.
    pendingCheck = std::async(std::launch::async,
                              [check = verifier, user = userName, owned = std::move(secret)]() mutable {
                                  // Moved out of the capture into a local, so its lifetime ends
                                  // with this call and not with the task object, which may live
                                  // longer. The move is why the lambda is mutable.
                                  const AccountSecret password = std::move(owned);
                                  return check(user, password);
                              });
}

void AccountPasswordDialog::OnTimer(wxTimerEvent&) {
    // Once get() has run the future is invalid and must not be polled; `checking` is false from
    // then on.
    if (!checking) return;
    // A zero wait only asks and never blocks the UI. The task was launched with launch::async, so
    // the answer cannot be `deferred`, which would keep this polling forever.
    if (pendingCheck.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        gauge->Pulse();
        return;
    }
    try {
        // Rethrows whatever the verifier threw on the worker, and releases the future so that the
        // next attempt can assign a new one.
        lastResult = pendingCheck.get();
    } catch (const std::exception& error) {  // the check itself failed (out of memory): nothing to retry
        lastResult = AccountCheckResult{AccountCheckResult::Outcome::Unavailable, 0, error.what()};
    }
    // Comes before the outcome is handled, so the timer is stopped by the time Finish ends the
    // dialog.
    SetBusy(false);
    switch (lastResult.outcome) {
        case AccountCheckResult::Outcome::Verified:
            Finish(wxID_OK);
            break;
        case AccountCheckResult::Outcome::Rejected:
            reasonText->SetLabel(wxString::FromUTF8(lastResult.reason));
            // Wrap breaks the label's current text into lines, so it follows SetLabel, and the
            // dialog is refitted afterwards because the reason may now need more height.
            reasonText->Wrap(kTextWidth);
            FitToContent();
            break;
        case AccountCheckResult::Outcome::Unavailable:
            Finish(wxID_ABORT);
            break;
    }
}

void AccountPasswordDialog::OnCancel(wxCommandEvent&) {
    if (checking) return;
    Finish(wxID_CANCEL);
}

void AccountPasswordDialog::OnPasswordText(wxCommandEvent&) { okButton->Enable(!checking && !passwordEdit->IsEmpty()); }

// While a check runs the dialog stays; otherwise closing it is cancelling.
void AccountPasswordDialog::OnClose(wxCloseEvent& event) {
    if (checking && event.CanVeto()) {
        event.Veto();
        return;
    }
    // Also reached during a check when the close cannot be vetoed; the destructor then waits for
    // the worker. The event is not skipped, so the default close handling does not run as well.
    Finish(wxID_CANCEL);
}

void AccountPasswordDialog::OnSysColourChanged(wxSysColourChangedEvent& event) {
    ApplyDialogColours(this, buttonPanel, separator);
    event.Skip();
}

}  // namespace tarvex::flvx
