#include "core/OpenFileServer.h"

#include <fl/fl_frame.h>

#include <exception>
#include <string>

#include "core/linux/IpcSocketPath.h"

namespace tarvex::flvx {

namespace {

fl_module_logger g_log = FL_MODULE_LOGGER_INIT;

fl_logger* Logger() {
    return fl_module_logger_get(&g_log, "OpenFileIpc");
}

}  // namespace

bool OpenFileServer::Start() {
    std::filesystem::path socketPath;
    try {
        socketPath = IpcSocketPath();
    } catch (const std::exception& error) {
        fl_log(Logger(), FL_LOG_ERROR, "OpenFileServer::Start failed: %s", error.what());
        return false;
    }
    const wxString service = wxString::FromUTF8(socketPath.native());
    // wx hands the name to the system through its file-name conversion: a name that does not come back
    // byte for byte would bind somewhere else.
    if (std::string(service.fn_str()) != socketPath.native()) {
        fl_log(Logger(), FL_LOG_ERROR,
               "OpenFileServer::Start failed: the socket path '%s' cannot be passed on", socketPath.c_str());
        return false;
    }
    if (!Create(service)) {
        fl_log(Logger(), FL_LOG_ERROR, "wxServer::Create failed for '%s'", socketPath.c_str());
        return false;
    }
    return true;
}

// Each socket connection is set up on its own.
bool OpenFileServer::ReadyForAnotherConnection() const {
    return true;
}

}  // namespace tarvex::flvx
