#include "core/OpenFileClient.h"

#include <fl/fl_frame.h>

#include <cstring>
#include <exception>

#include "common/TextConversion.h"
#include "core/linux/IpcDeadline.h"
#include "core/linux/IpcSocketPath.h"

namespace tarvex::flvx {

namespace {

fl_module_logger g_log = FL_MODULE_LOGGER_INIT;

fl_logger* Logger() {
    return fl_module_logger_get(&g_log, "OpenFileIpc");
}

// wx ignores the host of a Unix-domain service; this is the usual loopback name.
constexpr char kLocalHost[] = "localhost";

}  // namespace

bool OpenFileClient::Connect() {
    connection_.reset();
    try {
        servicePath_ = IpcSocketPath();
    } catch (const std::exception& error) {
        fl_log(Logger(), FL_LOG_ERROR, "OpenFileClient::Connect failed: %s", error.what());
        return false;
    }
    IpcDeadline deadline(servicePath_, bound_);
    std::unique_ptr<wxConnectionBase> made(
        MakeConnection(kLocalHost, wxString::FromUTF8(servicePath_.native()), kOpenFileTopic));
    if (deadline.Disarm()) {
        fl_log(Logger(), FL_LOG_ERROR, "wxClient::MakeConnection gave up: no answer from '%s' within %lld ms",
               servicePath_.c_str(), static_cast<long long>(bound_.count()));
        return false;
    }
    if (!made) {
        // The usual answer at a start, when no instance runs: nothing went wrong.
        fl_log(Logger(), FL_LOG_DEBUG, "No running instance answers: wxClient::MakeConnection failed for '%s'",
               servicePath_.c_str());
        return false;
    }
    // wx made it through OnMakeConnection, so it is ours.
    connection_.reset(static_cast<OpenFileConnection*>(made.release()));
    return true;
}

bool OpenFileClient::Send(const std::wstring& path) {
    if (!connection_) {
        fl_log(Logger(), FL_LOG_ERROR, "OpenFileClient::Send failed: not connected");
        return false;
    }
    const std::string text = ToUtf8(path);
    IpcDeadline deadline(servicePath_, bound_);
    bool delivered = connection_->Execute(text.c_str(), text.size() + 1, wxIPC_UTF8TEXT) &&
                     !connection_->LastTransferFailed();
    bool confirmed = false;
    if (delivered) {
        // Execute only wrote into the socket: the answer to the question after it says that the service
        // has handled the request, and our request has queued the path.
        size_t size = 0;
        const void* answer = connection_->Request(kQueuedItem, &size, wxIPC_TEXT);
        confirmed = answer != nullptr && size == sizeof kQueuedAnswer &&
                    std::memcmp(answer, kQueuedAnswer, size) == 0;
        delivered = !connection_->LastTransferFailed();
    }
    if (deadline.Disarm() || !delivered) {
        fl_log(Logger(), FL_LOG_ERROR, "wxConnection::Execute failed for '%s'", servicePath_.c_str());
        return false;
    }
    if (!confirmed) {
        fl_log(Logger(), FL_LOG_WARNING, "The service at '%s' handled the request without confirming it",
               servicePath_.c_str());
    }
    return true;
}

}  // namespace tarvex::flvx
