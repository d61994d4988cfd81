// The modal dialog that confirms the current account before a stored key's password is shown: the
// account's name (not editable), a password box, OK and Cancel, and a line with the reason of the last
// failed attempt. OK checks the password on a worker thread while the dialog stays responsive in a busy
// state (pulsing gauge, inputs disabled); a wrong password keeps the dialog open with the reason, as
// often as the user tries again. The dialog ends with wxID_OK when the account is confirmed, wxID_CANCEL
// when the user gives up, and wxID_ABORT when the check cannot run at all (LastResult says why).
#pragma once

#include <functional>
#include <future>
#include <string>

#include <wx/dialog.h>
#include <wx/timer.h>

#include "common/AccountSecret.h"

class wxButton;
class wxCloseEvent;
class wxGauge;
class wxPanel;
class wxStaticText;
class wxSysColourChangedEvent;
class wxTextCtrl;

namespace tarvex::flvx {

class AccountPasswordDialog : public wxDialog {
public:
    // Checks a password for an account; called on a worker thread.
    using Verifier = AccountVerifier;

    // Window identifiers.
    static constexpr int kUserNameId = 100;
    static constexpr int kPasswordId = 101;
    static constexpr int kReasonId = 102;
    static constexpr int kGaugeId = 103;

    // `userName` is UTF-8.
    AccountPasswordDialog(wxWindow* parent, const std::string& userName, Verifier verifier);
    // Waits for a check still running (it cannot be cancelled; PAM ends it within its delay).
    ~AccountPasswordDialog() override;

    // How the last finished check went (Unavailable with an empty reason before the first one).
    const AccountCheckResult& LastResult() const { return lastResult; }
    // True while a check runs.
    bool IsChecking() const { return checking; }

private:
    void SetBusy(bool on);
    void Finish(int code);
    void FitToContent();

    void OnOk(wxCommandEvent& event);
    void OnCancel(wxCommandEvent& event);
    void OnPasswordText(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);
    void OnTimer(wxTimerEvent& event);
    void OnSysColourChanged(wxSysColourChangedEvent& event);

    std::string userName;
    Verifier verifier;
    wxTextCtrl* passwordEdit = nullptr;
    wxStaticText* reasonText = nullptr;
    wxGauge* gauge = nullptr;
    wxButton* okButton = nullptr;
    wxButton* cancelButton = nullptr;
    wxPanel* buttonPanel = nullptr;
    wxPanel* separator = nullptr;
    bool checking = false;
    std::future<AccountCheckResult> pendingCheck;
    AccountCheckResult lastResult;
    wxTimer timer;  // while checking: looks for the result and keeps the gauge moving

    wxDECLARE_EVENT_TABLE();
};

}  // namespace tarvex::flvx
