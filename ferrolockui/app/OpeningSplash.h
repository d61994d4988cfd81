// The splash screen for a file opened without a window: up once the work has taken longer than a
// moment (kDelay; a quick one needs none, and drawing it would hold up the copy's application) until the
// work's end, and then at least kLeastTime, so that it does not flash. UI thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <wx/splash.h>
#include <wx/weakref.h>

class wxTimer;

namespace tarvex::flvx {

class OpeningSplash {
public:
    // The least time the splash screen is up, so that a quick decryption does not make it flash.
    static constexpr auto kLeastTime = std::chrono::milliseconds(750);
    // How long a file's work may take before the splash screen comes up.
    static constexpr auto kDelay = std::chrono::milliseconds(300);

    OpeningSplash();
    ~OpeningSplash();
    OpeningSplash(const OpeningSplash&) = delete;
    OpeningSplash& operator=(const OpeningSplash&) = delete;

    // Shows the splash for the file after kDelay, when `stillWanted` then says that its work still runs.
    void ShowLater(const std::wstring& path, std::function<bool()> stillWanted);
    void Show(const std::wstring& path);
    // The work has ended: the splash goes once its least time is over.
    void End();
    // The splash goes now (a message box or a choice comes up instead).
    void Close();
    // The splash screen while it is up, or null.
    wxSplashScreen* Window() const { return splash; }

private:
    wxWeakRef<wxSplashScreen> splash;
    std::chrono::steady_clock::time_point shownAt;
    std::unique_ptr<wxTimer> closeTimer;  // closes the splash once its least time is over
    std::unique_ptr<wxTimer> delayTimer;  // shows the splash once the work takes longer than a moment
    std::wstring pendingPath;
    std::function<bool()> pendingWanted;
};

}  // namespace tarvex::flvx
