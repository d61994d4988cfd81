/*
 * Two one-shot timers frame the splash: one delays its appearance, the other holds it until its
 * least time is over. ShowLater arms the first, End cancels it and closes the window or arms the
 * second, and Close stops both.
 */
#include "app/OpeningSplash.h"

#include <filesystem>
#include <utility>

#include <wx/timer.h>

#include "common/TextConversion.h"
#include "common/TextTable.h"
#include "ui/Images.h"

namespace tarvex::flvx {

OpeningSplash::OpeningSplash() = default;

OpeningSplash::~OpeningSplash() { Close(); }

void OpeningSplash::ShowLater(const std::wstring& path, std::function<bool()> stillWanted) {
    pendingPath = path;
    pendingWanted = std::move(stillWanted);
    if (!delayTimer) {
        delayTimer = std::make_unique<wxTimer>();
        delayTimer->Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
            // Asked when the timer fires, not when it is set: work that took 200 ms shows nothing.
            if (pendingWanted && pendingWanted()) Show(pendingPath);
        });
    }
    // Starting again restarts a running timer, so a second file within the delay replaces the
    // first.
    delayTimer->StartOnce(static_cast<int>(kDelay.count()));
}

void OpeningSplash::Show(const std::wstring& path) {
    Close();  // an earlier file's, still up for its least time
    const wxString name(FileNameOf(path));
    const std::unique_ptr<wxBitmap> picture = LoadSplashBitmapFor(name);
    if (!picture->IsOk()) return;  // the loader has logged it
    // No timeout of its own: it stays while the work runs, however long that is.
    splash = new wxSplashScreen(*picture, wxSPLASH_CENTRE_ON_SCREEN | wxSPLASH_NO_TIMEOUT, 0, nullptr, wxID_ANY,
                                wxDefaultPosition, wxDefaultSize, wxSIMPLE_BORDER | wxSTAY_ON_TOP);
    splash->SetTitle(wxString::Format(GetUiText("splash_opening"), name));  // for screen readers
    shownAt = std::chrono::steady_clock::now();
}

void OpeningSplash::End() {
    if (delayTimer) delayTimer->Stop();
    // Also null when the window has gone by itself, as the weak reference clears then.
    if (!splash) return;
    const auto left = kLeastTime - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - shownAt);
    // Up for 200 ms leaves 550 ms to wait; up for 900 ms gives -150 and closes now.
    if (left.count() <= 0) {
        Close();
        return;
    }
    if (!closeTimer) {
        closeTimer = std::make_unique<wxTimer>();
        closeTimer->Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Close(); });
    }
    closeTimer->StartOnce(static_cast<int>(left.count()));
}

void OpeningSplash::Close() {
    if (closeTimer) closeTimer->Stop();
    if (delayTimer) delayTimer->Stop();
    if (!splash) return;
    wxSplashScreen* window = splash;
    // Cleared first because Destroy may delete the window later, and Window() must not return it
    // meanwhile.
    splash = nullptr;
    window->Hide();
    window->Destroy();
}

}  // namespace tarvex::flvx
