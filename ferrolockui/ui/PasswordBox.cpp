/*
 * Swaps a label and its text box for fresh copies: the new pair is built beside the old one, takes
 * over its state, tab position and sizer slots, and only then is the old pair destroyed, since
 * each step reads from it.
 */
#include "ui/PasswordBox.h"

#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace tarvex::flvx {

void RebuildPasswordBox(wxStaticText*& label, wxTextCtrl*& edit, bool hideText) {
    wxStaticText* oldLabel = label;
    wxTextCtrl* oldEdit = edit;

    auto* newLabel = new wxStaticText(oldLabel->GetParent(), oldLabel->GetId(), oldLabel->GetLabel(),
                                      oldLabel->GetPosition(), oldLabel->GetSize(), 0, wxASCII_STR("staticText"));
    newLabel->SetMinSize(oldLabel->GetMinSize());
    // Reusing the identifier keeps handlers that the parent registers by id working for the new
    // box.
    auto* newEdit = new wxTextCtrl(oldEdit->GetParent(), oldEdit->GetId(), oldEdit->GetValue(), oldEdit->GetPosition(),
                                   oldEdit->GetSize(), hideText ? wxTE_PASSWORD : 0, wxDefaultValidator,
                                   wxASCII_STR("text"));
    newEdit->SetMinSize(oldEdit->GetMinSize());
    newLabel->Show(oldLabel->IsShown());
    newEdit->Show(oldEdit->IsShown());
    newEdit->Enable(oldEdit->IsEnabled());

    // Same place in the keyboard order as the old ones.
    newLabel->MoveAfterInTabOrder(oldLabel);
    newEdit->MoveAfterInTabOrder(oldEdit);

    wxSizer* labelSizer = oldLabel->GetContainingSizer();
    wxSizer* editSizer = oldEdit->GetContainingSizer();
    // Both controls must already sit in a sizer, as the sizer pointers are used unchecked.
    labelSizer->Replace(oldLabel, newLabel);
    editSizer->Replace(oldEdit, newEdit);
    oldLabel->Destroy();
    oldEdit->Destroy();
    label = newLabel;
    edit = newEdit;
    labelSizer->Layout();
    // A shared sizer is laid out once.
    if (editSizer != labelSizer) editSizer->Layout();
}

}  // namespace tarvex::flvx
