// The icon of the instance that watches plain copies, in the desktop's notification area: its tooltip
// says how many copies are watched, and its menu opens the window of open copies or the key list, or
// ends the instance. The icon only announces (ShowOpenCopies, ShowKeyList, QuitInstance); the Controller
// decides.
#pragma once

#include <cstddef>
#include <memory>

#include "core/Observer.h"
#include "core/Subject.h"

namespace tarvex::flvx {

class TrayIcon : public Observable<Subject> {
public:
    // The menu's entries.
    static constexpr int kOpenCopiesMenuId = 1;
    static constexpr int kKeyListMenuId = 2;
    static constexpr int kQuitMenuId = 3;

    TrayIcon() = default;
    virtual ~TrayIcon() = default;
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // Shows the icon, or updates it, with the number of watched copies in its tooltip.
    virtual void ShowCopyCount(std::size_t copies) = 0;
};

// The icon in the notification area, not shown until ShowCopyCount; null where the desktop has no
// notification area. UI thread. Its announcements arrive from the event loop, after the menu has closed,
// and never after the icon has gone.
std::unique_ptr<TrayIcon> MakeTrayIcon();

}  // namespace tarvex::flvx
