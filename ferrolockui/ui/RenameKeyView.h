// The dialog that asks for a stored key's new name, starting from its current display name. It writes
// the name into the Model and raises RenameKey; on OperationFinished it asks to be closed when the
// rename succeeded and is usable again otherwise.
#pragma once

#include <string>
#include <vector>

#include <wx/dialog.h>

#include "core/Observer.h"
#include "core/Subject.h"

class wxButton;
class wxCloseEvent;
class wxPanel;
class wxSysColourChangedEvent;
class wxTextCtrl;

namespace tarvex::flvx {

class Model;

class RenameKeyView : public wxDialog, public Observable<Subject>, public IObserver<Subject> {
public:
    static constexpr int kNewNameId = 0;

    // Builds the dialog (not shown) with the model's renameNewName in the box and attaches it to the
    // model's observers.
    RenameKeyView(wxWindow* parent, Model* model);
    ~RenameKeyView() override;

    // OperationFinished: result 13 (renamed) raises CloseRenameKey, any other result ends the busy
    // state. Other subjects are ignored.
    void Notify(Subject subject, const std::vector<std::wstring>& args) override;

    // True from Rename until OperationFinished.
    bool IsBusy() const { return busy; }

private:
    void Announce(Subject subject) { Observable<Subject>::Notify(subject); }
    void SetBusy(bool on);

    void OnRename(wxCommandEvent& event);
    void OnCancel(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);
    void OnSysColourChanged(wxSysColourChangedEvent& event);

    Model* model;
    wxTextCtrl* newNameEdit = nullptr;
    wxButton* renameButton = nullptr;
    wxButton* cancelButton = nullptr;
    wxPanel* buttonPanel = nullptr;
    wxPanel* separator = nullptr;
    bool busy = false;

    wxDECLARE_EVENT_TABLE();
};

}  // namespace tarvex::flvx
