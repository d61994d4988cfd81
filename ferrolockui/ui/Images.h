// The pictures the program carries inside its executable (header strip, cog button, splash screen and
// window icon), decoded from their embedded PNG bytes.
#pragma once

#include <memory>
#include <span>
#include <string>

#include <wx/bitmap.h>
#include <wx/bmpbndl.h>
#include <wx/iconbndl.h>
#include <wx/image.h>

namespace tarvex::flvx {

// The PNG resource `name` (any case) as a bitmap. When it is missing or cannot be decoded, logs
// "Failed loading image <name>." once through "wxHelper" and returns an invalid bitmap.
std::unique_ptr<wxBitmap> LoadBitmap(const std::string& name);

// "headerimage.png" as an image; an empty (invalid) image when the bitmap could not be loaded.
std::unique_ptr<wxImage> LoadHeaderImage();

// "cog.png": the cog button's picture, the same in light and dark themes.
std::unique_ptr<wxBitmap> LoadCogBitmap();
// The cog at 24 pixels and, from "cog-2x.png", at 48 for screens at double scale; only the 24-pixel
// picture when the larger one is missing, and an empty bundle when both are.
wxBitmapBundle LoadCogBundle();

// "splash.png": the picture of the splash screen.
std::unique_ptr<wxBitmap> LoadSplashBitmap();
// The splash screen's picture with "Opening <fileName>…" under the program's name; a name too long for
// the picture is shortened in its middle. Invalid when the picture could not be loaded.
std::unique_ptr<wxBitmap> LoadSplashBitmapFor(const wxString& fileName);

// The window icon in 16, 24, 32, 48 and 256 pixels ("appicon-<size>.png"); the sizes that fail to load
// are logged and left out.
wxIconBundle LoadAppIcons();

namespace detail {

// Decodes `png` as LoadBitmap does, with the same log line naming `name` when it cannot.
std::unique_ptr<wxBitmap> BitmapFromPng(std::span<const unsigned char> png, const std::string& name);

}  // namespace detail

}  // namespace tarvex::flvx
