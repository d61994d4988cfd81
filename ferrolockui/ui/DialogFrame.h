// The frame the four key dialogs share (create, rename, list, account check): a red header strip with the header picture and a white line of text,
// the content, a one-pixel separator, and a grey button bar with two buttons at the right.
#pragma once

#include <wx/button.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/string.h>

namespace tarvex::flvx {

class wxImagePanel;
class wxTransparentText;

struct DialogHeader {
    wxImagePanel* panel = nullptr;      // 300 x 60 at least, the picture pinned right, red behind it
    wxTransparentText* line = nullptr;  // white, two points larger than the default font
    wxBoxSizer* row = nullptr;          // horizontal: the panel (1, wxEXPAND | wxRIGHT, 0)
};

struct DialogButtonBar {
    wxPanel* panel = nullptr;  // grey, 450 x 49 at least (taller when the buttons need it)
    wxButton* first = nullptr;
    wxButton* second = nullptr;  // wxID_CANCEL
};

// The header strip on `parent` with `text` on it.
DialogHeader MakeDialogHeader(wxWindow* parent, const wxString& text);

// Sets the header line and sizes it to the text: at least the designed 250 x 20 at (12, 20), wider and
// higher when the text needs it, so that no letter is cut off.
void SetDialogHeaderLine(wxTransparentText* line, const wxString& text);

// The one-pixel line above the button bar, 450 pixels wide at least.
wxPanel* MakeSeparator(wxWindow* parent);

// The button bar: a stretch spacer, `first` (identifier `firstId`), 10 pixels, then the Cancel-like
// second button (wxID_CANCEL), both 100 pixels wide at least, 12 pixels from the bar's edges.
DialogButtonBar MakeButtonBar(wxWindow* parent, wxWindowID firstId, const wxString& firstCaption,
                              const wxString& secondCaption);

// Stacks the frame on `mainPanel`, top to bottom, and makes the panel fill the dialog: the header, the
// content (`contentProportion` 1 gives it the height the dialog grows by), `aboveSeparator` when not
// null (the row of a busy gauge), the separator and the button bar. The header and the separator only
// show, so they are disabled.
void StackDialogFrame(wxWindow* dialog, wxPanel* mainPanel, const DialogHeader& header, wxSizer* content,
                      int contentProportion, wxSizer* aboveSeparator, wxWindow* separator, wxWindow* buttonPanel);

// A width of at least `width` (pixels at 96 DPI) for the control, wider when its content needs it; the
// height stays the control's own.
void KeepControlAtLeastWide(wxWindow* control, int width);

// The system colours of the three areas: window background, button face, button shadow.
void ApplyDialogColours(wxWindow* dialog, wxWindow* buttonPanel, wxWindow* separator);

}  // namespace tarvex::flvx
