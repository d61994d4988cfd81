// The log of the code that wires the windows, the jobs and the copies together: the Controller and the
// classes it hands its jobs to write under one module name, as one log reader expects of them.
#pragma once

#include <fl/fl_frame.h>

namespace tarvex::flvx {

fl_logger* ControllerLog();

}  // namespace tarvex::flvx
