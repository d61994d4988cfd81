#include "app/DesktopNotifications.h"

#include <wx/notifmsg.h>

namespace tarvex::flvx {

void PrepareDesktopNotifications() {
    // Once a process: wx keeps the choice, and the shortcut is looked up only the first time.
    static const bool toasts =
        wxNotificationMessage::MSWUseToasts("Programs\\tarvex Ferrolock Vix Reader", "tarvex.Ferrolock.Vix.Reader");
    static_cast<void>(toasts);
}

}  // namespace tarvex::flvx
