/*
 * Decodes the program's named PNG resources into the wx bitmaps, images and icons its windows
 * show. The loaders all go through LoadBitmap, which finds the bytes, and BitmapFromPng, which
 * decodes them and logs a failure. A picture that fails still comes back as a non-null pointer to
 * an invalid object, so callers test IsOk() rather than the pointer.
 */
#include "ui/Images.h"

#include <algorithm>
#include <array>

#include <wx/control.h>
#include <wx/dcmemory.h>
#include <wx/icon.h>
#include <wx/imagpng.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/settings.h>

#include <fl/fl_frame.h>

#include "common/TextTable.h"
#include "ui/Resources.h"

namespace tarvex::flvx {
namespace {

fl_module_logger g_log = FL_MODULE_LOGGER_INIT;

// The window icon's sizes, largest first.
constexpr std::array<int, 5> kAppIconSizes = {256, 48, 32, 24, 16};

// Registers the PNG decoder on first use, so the loaders need no earlier setup call; wxImage takes
// ownership of the handler.
void EnsurePngHandler() {
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);
}

}  // namespace

namespace detail {

std::unique_ptr<wxBitmap> BitmapFromPng(std::span<const unsigned char> png, const std::string& name) {
    auto bitmap = std::make_unique<wxBitmap>();
    if (!png.empty()) {
        EnsurePngHandler();
        wxImage image;
        {
            // A damaged picture is reported once below, not by wx's own log target (which would open a
            // message box in a GUI program).
            wxLogNull quiet;
            wxMemoryInputStream stream(png.data(), png.size());
            if (image.LoadFile(stream, wxBITMAP_TYPE_PNG)) *bitmap = wxBitmap(image);
        }
    }
    // Empty input and undecodable data both end here, so each failed load gives one log entry.
    if (!bitmap->IsOk()) {
        fl_log(fl_module_logger_get(&g_log, "wxHelper"), FL_LOG_ERROR, "Failed loading image %s.", name.c_str());
    }
    return bitmap;
}

}  // namespace detail

std::unique_ptr<wxBitmap> LoadBitmap(const std::string& name) {
    return detail::BitmapFromPng(FindResource(name), name);
}

std::unique_ptr<wxImage> LoadHeaderImage() {
    const std::unique_ptr<wxBitmap> bitmap = LoadBitmap("headerimage.png");
    // An invalid bitmap cannot be converted; the header then shows only its background and text.
    if (!bitmap->IsOk()) return std::make_unique<wxImage>();
    return std::make_unique<wxImage>(bitmap->ConvertToImage());
}

std::unique_ptr<wxBitmap> LoadCogBitmap() { return LoadBitmap("cog.png"); }

// A size that fails to load is left out, so the bundle may hold one bitmap or none.
wxBitmapBundle LoadCogBundle() {
    wxVector<wxBitmap> sizes;
    for (const char* name : {"cog.png", "cog-2x.png"}) {
        const std::unique_ptr<wxBitmap> bitmap = LoadBitmap(name);
        if (bitmap->IsOk()) sizes.push_back(*bitmap);
    }
    return wxBitmapBundle::FromBitmaps(sizes);
}

std::unique_ptr<wxBitmap> LoadSplashBitmap() { return LoadBitmap("splash.png"); }

std::unique_ptr<wxBitmap> LoadSplashBitmapFor(const wxString& fileName) {
    std::unique_ptr<wxBitmap> picture = LoadSplashBitmap();
    if (!picture->IsOk()) return picture;
    // Left-aligned with the program's name above it, on the picture's plain red part.
    constexpr int kLeft = 28;
    constexpr int kBaseline = 176;
    const int width = picture->GetWidth() - 2 * kLeft;
    wxMemoryDC dc(*picture);
    dc.SetFont(wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT).Bold());
    dc.SetTextForeground(*wxWHITE);
    const wxString pattern = GetUiText("splash_opening");
    // The pattern with an empty name gives the width of the fixed words; the name is shortened in
    // the middle to fit what remains. With a picture 400 wide, 344 are usable; if the words take
    // 90, the name gets 254.
    const int rest = dc.GetTextExtent(wxString::Format(pattern, wxString())).x;
    const wxString name = wxControl::Ellipsize(fileName, dc, wxELLIPSIZE_MIDDLE, std::max(width - rest, 0));
    const wxString line = wxString::Format(pattern, name);
    // DrawText takes the top edge, so the character height is subtracted: at height 16 the line
    // starts at 160 and ends at 176.
    dc.DrawText(line, kLeft, kBaseline - dc.GetCharHeight());
    // Releases the bitmap from the drawing context before the caller uses it.
    dc.SelectObject(wxNullBitmap);
    return picture;
}

wxIconBundle LoadAppIcons() {
    wxIconBundle icons;
    for (const int size : kAppIconSizes) {
        const std::unique_ptr<wxBitmap> bitmap = LoadBitmap("appicon-" + std::to_string(size) + ".png");
        if (!bitmap->IsOk()) continue;
        wxIcon icon;
        icon.CopyFromBitmap(*bitmap);
        icons.AddIcon(icon);
    }
    return icons;
}

}  // namespace tarvex::flvx
