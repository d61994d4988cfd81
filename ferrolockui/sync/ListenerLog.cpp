/*
 * Supplies one shared logger, kept in a function-local static across calls.
 */
#include "sync/ListenerLog.h"

namespace tarvex::flvx {

fl_logger* ListenerLog() {
    static fl_module_logger log = FL_MODULE_LOGGER_INIT;
    return fl_module_logger_get(&log, "TempDirListener");
}

}  // namespace tarvex::flvx
