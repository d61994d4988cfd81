// The log of the copies' service: its registry, write-back and janitor write under the listener's
// module name, as one log reader expects of the watched copies.
#pragma once

#include <fl/fl_frame.h>

namespace tarvex::flvx {

fl_logger* ListenerLog();

}  // namespace tarvex::flvx
