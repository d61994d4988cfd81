/*
 * Gives the shared preparation call an empty body: nothing is prepared here.
 */
#include "app/DesktopNotifications.h"

namespace tarvex::flvx {

void PrepareDesktopNotifications() {}

}  // namespace tarvex::flvx
