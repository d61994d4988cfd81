#include "ui/Accessibility.h"

#include <wx/stattext.h>
#include <wx/window.h>

#if wxUSE_ACCESSIBILITY
#include <wx/access.h>
#endif

namespace tarvex::flvx {
namespace {

#if wxUSE_ACCESSIBILITY
// Answers the given name for the control itself and leaves everything else to the system's own object.
class NamedAccessible : public wxAccessible {
public:
    NamedAccessible(wxWindow* control, const wxString& name) : wxAccessible(control), name_(name) {}
    wxAccStatus GetName(int childId, wxString* name) override {
        if (childId != wxACC_SELF) return wxACC_NOT_IMPLEMENTED;
        *name = name_;
        return wxACC_OK;
    }

private:
    wxString name_;
};
#endif

}  // namespace

// Screen readers on Windows ask the control's accessible object, which wx lets us replace when it is
// built with accessibility; the name is also kept as the window's name, where the checks read it (and
// where a wx built without accessibility keeps it for nobody else).
void SetAccessibleName(wxWindow* control, const wxString& name) {
    if (control == nullptr) return;
    control->SetName(name);
#if wxUSE_ACCESSIBILITY
    control->SetAccessible(new NamedAccessible(control, name));  // the window owns it
#endif
}

// A label names the control that follows it in the tab order: the system's accessibility takes an
// entry's name from the label just before it, and the label's mnemonic moves the focus to the next
// control. Moving the label there is the tie.
void SetLabelFor(wxStaticText* label, wxWindow* control) {
    if (label == nullptr || control == nullptr || label->GetParent() != control->GetParent()) return;
    label->MoveBeforeInTabOrder(control);
}

wxString AccessibleName(wxWindow* control) {
    return control != nullptr ? control->GetName() : wxString();
}

wxString AccessibleLabelText(wxWindow* control) {
    if (control == nullptr) return {};
    const auto* label = dynamic_cast<const wxStaticText*>(control->GetPrevSibling());
    return label != nullptr ? label->GetLabelText() : wxString();
}

}  // namespace tarvex::flvx
