#include "ui/Images.h"

#include <array>

#include <wx/icon.h>
#include <wx/imagpng.h>
#include <wx/log.h>
#include <wx/mstream.h>

#include <fl/fl_frame.h>

#include "ui/Resources.h"

namespace tarvex::flvx {
namespace {

fl_module_logger g_log = FL_MODULE_LOGGER_INIT;

// The window icon's sizes, largest first.
constexpr std::array<int, 5> kAppIconSizes = {256, 48, 32, 24, 16};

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

std::unique_ptr<wxBitmap> LoadSplashBitmap() { return LoadBitmap("splash.png"); }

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
