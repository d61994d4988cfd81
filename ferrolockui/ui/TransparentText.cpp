#include "ui/TransparentText.h"

#include <wx/dcclient.h>

#ifdef __WXGTK3__
#include <wx/dcgraph.h>
#include <wx/graphics.h>
#endif

namespace tarvex::flvx {

#ifdef __WXGTK3__
namespace {

// On GTK a static text is a native label that wx never sends paint events to: the label draws itself,
// removing ampersands as mnemonics and honouring the alignment. This handler of the label's "draw"
// signal draws through DrawLabel instead and returns true, which skips the label's own drawing. GTK
// hands over the cairo context already placed at the control's top-left corner.
extern "C" int DrawNativeLabel(void* /*widget*/, void* cairoContext, void* control) {
    wxGraphicsContext* context = wxGraphicsRenderer::GetCairoRenderer()->CreateContextFromNativeContext(cairoContext);
    if (context == nullptr) return 0;
    wxGCDC dc(context);  // owns the graphics context
    // wx registered the handler with the control as a wxWindow.
    static_cast<const wxTransparentText*>(static_cast<wxWindow*>(control))->DrawLabel(dc);
    return 1;
}

}  // namespace
#endif

wxBEGIN_EVENT_TABLE(wxTransparentText, wxStaticText)
    EVT_PAINT(wxTransparentText::OnPaint)
    EVT_ERASE_BACKGROUND(wxTransparentText::OnEraseBackground)
wxEND_EVENT_TABLE()

wxTransparentText::wxTransparentText(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos,
                                     const wxSize& size, long style, const wxString& name)
    : wxStaticText(parent, id, label, pos, size, style | wxTRANSPARENT_WINDOW, name) {
#ifdef __WXGTK3__
    // GTK passes this window as the handler's last argument.
    GTKConnectWidget("draw", reinterpret_cast<wxGTKCallback>(DrawNativeLabel));
#endif
}

void wxTransparentText::DrawLabel(wxDC& dc) const {
    dc.SetFont(GetFont());
    dc.SetTextForeground(GetForegroundColour());
    dc.SetBackgroundMode(wxTRANSPARENT);
    dc.DrawText(GetLabel(), 0, 0);
}

void wxTransparentText::OnPaint(wxPaintEvent&) {
    wxPaintDC dc(this);
    DrawLabel(dc);
}

void wxTransparentText::OnEraseBackground(wxEraseEvent&) {}

}  // namespace tarvex::flvx
