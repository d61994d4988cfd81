#include "ui/ImagePanel.h"

#include <algorithm>
#include <utility>

#include <wx/dcclient.h>

namespace tarvex::flvx {

wxBEGIN_EVENT_TABLE(wxImagePanel, wxPanel)
    EVT_PAINT(wxImagePanel::OnPaint)
    EVT_SIZE(wxImagePanel::OnSize)
wxEND_EVENT_TABLE()

wxImagePanel::wxImagePanel(wxWindow* parent, std::unique_ptr<wxImage> picture, const wxSize& size, int drawingMode)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, size, wxTAB_TRAVERSAL | wxNO_BORDER, "panel"),
      image(std::move(picture)),
      scaledWidth(-1),
      scaledHeight(-1),
      mode(drawingMode) {}

wxImagePanel::~wxImagePanel() = default;

wxPoint wxImagePanel::DrawPosition(int drawingMode, int areaWidth, int imageWidth) {
    switch (drawingMode) {
        case TopRight:
            return {areaWidth - imageWidth, 0};
        case TopCentre:
            return {areaWidth / 2 - imageWidth / 2, 0};
        default:
            return {0, 0};
    }
}

void wxImagePanel::Draw(wxDC& dc) {
    // The header's picture may have failed to load; wx cannot make a bitmap from an empty image.
    if (!image || !image->IsOk()) return;
    const wxSize area = dc.GetSize();
    if (mode == TopLeft || mode == TopRight || mode == TopCentre) {
        // Pixel for pixel on every screen: at double scale (GDK_SCALE=2) the picture takes half its
        // size in the window's units instead of being blown up and blurred; its pattern gets finer.
        wxBitmap bitmap(*image);
        const double scale = std::max(1.0, GetContentScaleFactor());
        bitmap.SetScaleFactor(scale);
        const int width = static_cast<int>(image->GetWidth() / scale);
        dc.DrawBitmap(bitmap, DrawPosition(mode, area.GetWidth(), width), false);
        return;
    }
    if (area.GetWidth() != scaledWidth || area.GetHeight() != scaledHeight) {
        if (area.GetWidth() <= 0 || area.GetHeight() <= 0) return;  // not laid out yet
        scaledBitmap = wxBitmap(image->Scale(area.GetWidth(), area.GetHeight(), wxIMAGE_QUALITY_HIGH));
        scaledWidth = area.GetWidth();
        scaledHeight = area.GetHeight();
    }
    dc.DrawBitmap(scaledBitmap, 0, 0, false);
}

void wxImagePanel::OnPaint(wxPaintEvent&) {
    wxPaintDC dc(this);
    Draw(dc);
}

void wxImagePanel::OnSize(wxSizeEvent& event) {
    // The picture's place depends on the width (and its scale on both sides), so all of it is redrawn.
    Refresh();
    event.Skip();
}

}  // namespace tarvex::flvx
