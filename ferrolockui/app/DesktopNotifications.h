// Sets up the desktop's notifications once, before the first is shown. On Windows they are toasts under
// the application user model ID "tarvex.Ferrolock.Vix.Reader", which the start-menu shortcut that the
// setup program makes ("Programs\tarvex Ferrolock Vix Reader") carries; where wx cannot show toasts it
// falls back to the taskbar's balloons. On Linux the notification service needs nothing.
#pragma once

namespace tarvex::flvx {

void PrepareDesktopNotifications();

}  // namespace tarvex::flvx
