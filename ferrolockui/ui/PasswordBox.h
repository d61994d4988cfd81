// Showing or hiding a typed password. GTK cannot switch the hidden-text style of a live text box, so the
// box is created anew, and its label with it.
#pragma once

class wxStaticText;
class wxTextCtrl;

namespace tarvex::flvx {

// Replaces `label` and `edit` by new controls with the same text, identifier, size, visibility and
// enabling, in the same places of their sizers and of the keyboard order; the new box hides its text when
// `hideText` is true. The old controls are destroyed and the pointers set to the new ones. The caller
// freezes the window around it.
void RebuildPasswordBox(wxStaticText*& label, wxTextCtrl*& edit, bool hideText);

}  // namespace tarvex::flvx
