/*
 * Collects a new key name and hands it over through the Model, while the dialog's own observers
 * are told what to do by subjects. Rename stores the text, locks the controls and announces
 * RenameKey; the Model later reports OperationFinished to Notify, which either asks for closing or
 * unlocks the controls for another try. The busy flag ties these together: while it is set,
 * renaming and cancelling do nothing. The Model must outlive the dialog, which detaches from it on
 * destruction.
 */
#include "ui/RenameKeyView.h"

#include <wx/button.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "common/TextTable.h"
#include "core/Model.h"
#include "ui/DialogFrame.h"
#include "ui/ImagePanel.h"
#include "ui/WindowTitle.h"

namespace tarvex::flvx {
namespace {

// Without wxRESIZE_BORDER the dialog keeps the size that Fit gives it.
constexpr long kDialogStyle = wxCAPTION | wxCLOSE_BOX;

}  // namespace

wxBEGIN_EVENT_TABLE(RenameKeyView, wxDialog)
    EVT_BUTTON(wxID_OK, RenameKeyView::OnRename)
    EVT_BUTTON(wxID_CANCEL, RenameKeyView::OnCancel)
    EVT_CLOSE(RenameKeyView::OnClose)
    EVT_SYS_COLOUR_CHANGED(RenameKeyView::OnSysColourChanged)
wxEND_EVENT_TABLE()

RenameKeyView::RenameKeyView(wxWindow* parent, Model* viewModel)
    : wxDialog(parent, wxID_ANY, WindowTitle(GetUiText("label_rename_key"), wxString(viewModel->ProductName())),
               wxDefaultPosition, wxDefaultSize, kDialogStyle,
               wxASCII_STR("dialog")),
      model(viewModel) {
    model->Attach(this);

    auto* mainPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER);
    const DialogHeader header = MakeDialogHeader(mainPanel, GetUiText("label_rename_key"));

    auto* label = new wxStaticText(mainPanel, wxID_ANY, GetUiText("label_new_keyname"), wxDefaultPosition,
                                   FromDIP(wxSize(140, -1)));
    KeepControlAtLeastWide(label, 140);
    newNameEdit = new wxTextCtrl(mainPanel, kNewNameId, wxString(model->renameNewName), wxDefaultPosition,
                                 FromDIP(wxSize(200, -1)), 0);
    auto* nameRow = new wxBoxSizer(wxHORIZONTAL);
    nameRow->Add(label, 0, wxALIGN_CENTER_VERTICAL, 0);
    nameRow->AddSpacer(FromDIP(10));
    nameRow->Add(newNameEdit, 1, wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT, 0);

    auto* content = new wxBoxSizer(wxVERTICAL);
    content->AddSpacer(FromDIP(30));
    content->Add(nameRow, 0, wxEXPAND | wxLEFT | wxRIGHT, FromDIP(12));
    content->AddSpacer(FromDIP(25));

    separator = MakeSeparator(mainPanel);

    const DialogButtonBar bar = MakeButtonBar(mainPanel, wxID_OK, GetUiText("label_rename"), GetUiText("cancel"));
    buttonPanel = bar.panel;
    renameButton = bar.first;
    cancelButton = bar.second;
    // Enter in the name box triggers Rename.
    renameButton->SetDefault();

    StackDialogFrame(this, mainPanel, header, content, 0, nullptr, separator, buttonPanel);
    Fit();
    SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
    mainPanel->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
    newNameEdit->SetFocus();
    CentreOnParent(wxBOTH);
    InitDialog();
}

// Detaching keeps the model from notifying a destroyed dialog.
RenameKeyView::~RenameKeyView() { model->Detach(this); }

void RenameKeyView::Notify(Subject subject, const std::vector<std::wstring>&) {
    if (subject != Subject::OperationFinished) return;
    if (model->result == OperationResult::KeyRenamed) {
        // The controls stay locked here, so no second rename can start before the dialog is
        // closed.
        Announce(Subject::CloseRenameKey);
        return;
    }
    SetBusy(false);
}

void RenameKeyView::SetBusy(bool on) {
    busy = on;
    renameButton->Enable(!on);
    cancelButton->Enable(!on);
    newNameEdit->Enable(!on);
    EnableCloseButton(!on);
}

// The order matters: the name must be in the model before observers hear RenameKey, and busy must
// be set first too. Should OperationFinished arrive while Announce is still running, its
// SetBusy(false) then comes last and the dialog does not stay locked.
void RenameKeyView::OnRename(wxCommandEvent&) {
    if (busy) return;
    model->renameNewName = newNameEdit->GetValue().ToStdWstring();
    SetBusy(true);
    Announce(Subject::RenameKey);
}

void RenameKeyView::OnCancel(wxCommandEvent&) {
    if (busy) return;
    Announce(Subject::CloseRenameKey);
}

// The close box is disabled while busy; a window manager that still asks to close is refused.
void RenameKeyView::OnClose(wxCloseEvent& event) {
    // A close that cannot be vetoed goes on even while busy.
    if (busy && event.CanVeto()) {
        event.Veto();
        return;
    }
    // Skipping passes the event to wxDialog's own handler, which treats closing as Cancel and so
    // reaches OnCancel.
    event.Skip();
}

void RenameKeyView::OnSysColourChanged(wxSysColourChangedEvent& event) {
    ApplyDialogColours(this, buttonPanel, separator);
    event.Skip();
}

}  // namespace tarvex::flvx
