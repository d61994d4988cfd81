// The dialog that asks for the name and the password of a new password-based key. It checks nothing
// itself beyond enabling Create: it writes the entries into the Model and raises CreateKey, shows a
// pulsing gauge while the Controller derives and stores the key, and is usable again on
// OperationFinished (on success the Controller closes it).
#pragma once

#include <string>
#include <vector>

#include <wx/dialog.h>
#include <wx/timer.h>

#include "core/Observer.h"
#include "core/Subject.h"

class wxButton;
class wxCheckBox;
class wxCloseEvent;
class wxGauge;
class wxPanel;
class wxStaticText;
class wxSysColourChangedEvent;
class wxTextCtrl;

namespace tarvex::flvx {

class Model;

class CreateKeyView : public wxDialog, public Observable<Subject>, public IObserver<Subject> {
public:
    // Window identifiers.
    static constexpr int kKeyNameId = 0;
    static constexpr int kPasswordId = 1;
    static constexpr int kShowPasswordId = 2;
    static constexpr int kGaugeId = 3;

    // Builds the dialog (not shown) and attaches it to the model's observers.
    CreateKeyView(wxWindow* parent, Model* model);
    ~CreateKeyView() override;

    // OperationFinished: back to the idle state. Other subjects are ignored.
    void Notify(Subject subject, const std::vector<std::wstring>& args) override;

    // The most UTF-16 units a key name may have: 128 less the length of the derived name the engine
    // builds for a one-letter name now (98 for any four-digit year), so that the derived name of the
    // longest name stays below 128 units. 98 when the engine cannot build the name.
    static int KeyNameLimit();

    // True from Create until OperationFinished.
    bool IsBusy() const { return busy; }

    // The password rule's parts under the password box, in the rule's order (length, upper case, lower
    // case, digit, other character): each says whether the password typed so far meets it.
    const std::vector<wxStaticText*>& RuleLines() const { return ruleLines; }
    // What the dialog says it does while busy (beside the gauge).
    wxStaticText* BusyText() const { return busyText; }

private:
    void Announce(Subject subject) { Observable<Subject>::Notify(subject); }
    void SetBusy(bool on);

    void OnCreate(wxCommandEvent& event);
    void OnCancel(wxCommandEvent& event);
    void OnShowPassword(wxCommandEvent& event);
    void OnKeyNameText(wxCommandEvent& event);
    void OnPasswordText(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);
    void OnPulse(wxTimerEvent& event);
    void OnSysColourChanged(wxSysColourChangedEvent& event);
    void UpdateCreateButton();
    void UpdateRuleLines();

    Model* model;
    wxStaticText* passwordLabel = nullptr;
    wxTextCtrl* passwordEdit = nullptr;  // replaced when the check box is toggled
    wxTextCtrl* keyNameEdit = nullptr;
    wxCheckBox* showPasswordCheck = nullptr;
    wxButton* createButton = nullptr;
    wxButton* cancelButton = nullptr;
    wxGauge* gauge = nullptr;
    wxStaticText* busyText = nullptr;
    std::vector<wxStaticText*> ruleLines;
    wxPanel* buttonPanel = nullptr;
    wxPanel* separator = nullptr;
    int keyNameLimit = 0;
    bool busy = false;
    wxTimer pulseTimer;  // keeps the gauge moving while busy (GTK moves it one step per Pulse)

    wxDECLARE_EVENT_TABLE();
};

}  // namespace tarvex::flvx
