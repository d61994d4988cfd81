/*
 * Accepts connections on one topic, owns them in connections_, and turns each request they hand
 * over into a notification; a hang-up comes back through ForgetConnection.
 */
#include "core/OpenFileServer.h"

#include <fl/fl_frame.h>

#include <string>
#include <vector>

namespace tarvex::flvx {

namespace {

fl_module_logger g_log = FL_MODULE_LOGGER_INIT;

fl_logger* Logger() {
    return fl_module_logger_get(&g_log, "OpenFileIpc");
}

}  // namespace

OpenFileServer::OpenFileServer() = default;

OpenFileServer::~OpenFileServer() {
    // Before wx's destructor, which ends the service: each connection says goodbye to its client.
    connections_.clear();
}

wxConnectionBase* OpenFileServer::OnAcceptConnection(const wxString& topic) {
    if (topic != kOpenFileTopic) {
        fl_log(Logger(), FL_LOG_WARNING, "Connection on unknown topic '%s' refused.",
               static_cast<const char*>(topic.utf8_str()));
        return nullptr;
    }
    if (!ReadyForAnotherConnection()) {
        fl_log(Logger(), FL_LOG_DEBUG, "Connection refused while another one is being set up.");
        return nullptr;
    }
    // wx gets a plain pointer, which stays valid when the vector grows because only the
    // unique_ptrs move.
    connections_.push_back(std::make_unique<OpenFileConnection>(this));
    return connections_.back().get();
}

// A request with broken escapes arrives here as an empty path and is still passed on.
void OpenFileServer::OnOpenFileRequest(const wxString& path) {
    Notify(Subject::OpenFileRequest, std::vector<std::wstring>{path.ToStdWstring()});
}

// Erasing destroys the connection whose OnDisconnect is still running, so that caller must not
// touch its members afterwards.
void OpenFileServer::ForgetConnection(OpenFileConnection* connection) {
    std::erase_if(connections_, [connection](const std::unique_ptr<OpenFileConnection>& kept) {
        return kept.get() == connection;
    });
}

}  // namespace tarvex::flvx
