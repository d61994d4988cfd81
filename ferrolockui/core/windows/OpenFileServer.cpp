#include "core/OpenFileServer.h"

#include <fl/fl_frame.h>

#include <chrono>
#include <memory>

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

// wx keeps one conversation being set up at a time and learns its handle from the confirmation that follows.
// The system delivers another client's connection while the first one's handshake still waits for that
// client: wx then gives the first handle to the second connection, and the second conversation's requests
// fail. So no connection is taken while one still waits for its handle; its client tries again. A
// confirmation that never comes holds the others up only for a moment.
bool OpenFileServer::ReadyForAnotherConnection() const {
    constexpr auto kConfirmationWait = std::chrono::seconds(2);
    const auto now = std::chrono::steady_clock::now();
    for (const std::unique_ptr<OpenFileConnection>& connection : connections_) {
        if (connection->m_hConv == 0 && now - connection->CreatedAt() < kConfirmationWait) return false;
    }
    return true;
}

}  // namespace tarvex::flvx
