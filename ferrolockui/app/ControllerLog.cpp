/*
 * Fetches the logger by its module name.
 */
#include "app/ControllerLog.h"

namespace tarvex::flvx {

fl_logger* ControllerLog() {
    // Static, so one record outlives the calls.
    static fl_module_logger log = FL_MODULE_LOGGER_INIT;
    return fl_module_logger_get(&log, "UI Controller");
}

}  // namespace tarvex::flvx
