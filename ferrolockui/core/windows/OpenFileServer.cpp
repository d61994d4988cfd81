#include "core/OpenFileServer.h"

#include <fl/fl_frame.h>

#include "core/windows/OpenFileServiceName.h"

namespace tarvex::flvx {

namespace {

fl_module_logger g_log = FL_MODULE_LOGGER_INIT;

fl_logger* Logger() {
    return fl_module_logger_get(&g_log, "OpenFileIpc");
}

}  // namespace

bool OpenFileServer::Start() {
    const wxString service = OpenFileServiceName();
    if (!Create(service)) {
        fl_log(Logger(), FL_LOG_ERROR, "wxDDEServer::Create failed for '%s'",
               static_cast<const char*>(service.utf8_str()));
        return false;
    }
    return true;
}

}  // namespace tarvex::flvx
