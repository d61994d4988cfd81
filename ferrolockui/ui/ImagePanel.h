// The panel behind every window's header strip: paints one picture, pinned to a corner or stretched.
#pragma once

#include <memory>

#include <wx/bitmap.h>
#include <wx/dc.h>
#include <wx/image.h>
#include <wx/panel.h>

namespace tarvex::flvx {

class wxImagePanel : public wxPanel {
public:
    // How the picture is placed; any value other than these three stretches it over the panel.
    enum Mode : int { TopLeft = 0, TopRight = 1, TopCentre = 2, Stretch = 3 };

    // Takes ownership of `image`. Every window of the program uses mode 1 (TopRight).
    wxImagePanel(wxWindow* parent, std::unique_ptr<wxImage> image, const wxSize& size, int mode);
    ~wxImagePanel() override;

    // Where the picture's top-left corner goes in a drawing area `areaWidth` wide (modes 0 to 2); the
    // stretched picture always starts at (0, 0).
    static wxPoint DrawPosition(int mode, int areaWidth, int imageWidth);

    // Paints the picture on `dc` as the paint handler does, `dc`'s size standing for the panel's. An
    // empty image paints nothing, so the background colour shows.
    void Draw(wxDC& dc);

    // The stretched picture kept for the panel's current size; invalid before the first paint (and in
    // modes 0 to 2, which do not keep one).
    const wxBitmap& ScaledBitmap() const { return scaledBitmap; }

private:
    void OnPaint(wxPaintEvent& event);
    void OnSize(wxSizeEvent& event);

    std::unique_ptr<wxImage> image;
    wxBitmap scaledBitmap;
    int scaledWidth;
    int scaledHeight;
    int mode;

    wxDECLARE_EVENT_TABLE();
};

}  // namespace tarvex::flvx
