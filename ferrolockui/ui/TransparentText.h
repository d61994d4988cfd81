// A line of text drawn straight over its parent (the header picture), without a background of its own.
#pragma once

#include <wx/dc.h>
#include <wx/stattext.h>

namespace tarvex::flvx {

class wxTransparentText : public wxStaticText {
public:
    // A static text with `style` plus wxTRANSPARENT_WINDOW.
    wxTransparentText(wxWindow* parent, wxWindowID id, const wxString& label,
                      const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                      long style = 0, const wxString& name = wxASCII_STR(wxStaticTextNameStr));

    // Draws the label at (0, 0) on `dc` in the control's font and foreground colour, ampersands
    // included; both paint paths (the wx paint event and, on GTK, the native label's drawing) use it.
    void DrawLabel(wxDC& dc) const;

    // Paints the label with DrawLabel; alignment flags do not move it.
    virtual void OnPaint(wxPaintEvent& event);
    // Leaves the background alone, so the parent's picture shows through.
    virtual void OnEraseBackground(wxEraseEvent& event);

private:
    wxDECLARE_EVENT_TABLE();
};

}  // namespace tarvex::flvx
