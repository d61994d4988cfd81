// What assistive technology (screen readers) learns about a control: the accessible name of a control that
// shows no text, and the label that names an entry. wx offers no accessible name of its own on GTK, and
// on Windows only where it is built with accessibility; each system's binding says how it is done there.
#pragma once

#include <wx/string.h>

class wxStaticText;
class wxWindow;

namespace tarvex::flvx {

// The control's accessible name, as a screen reader announces it.
void SetAccessibleName(wxWindow* control, const wxString& name);
// Ties the label to the control it names: the screen reader reads the label for the control, and the
// label's mnemonic moves the focus there. A later call with another control moves the tie.
void SetLabelFor(wxStaticText* label, wxWindow* control);

// What the toolkit holds, for checks: the accessible name (empty when none), and the text of the label
// tied to the control (empty when none).
wxString AccessibleName(wxWindow* control);
wxString AccessibleLabelText(wxWindow* control);

}  // namespace tarvex::flvx
