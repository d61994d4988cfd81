#include "core/OpenFileClient.h"

#include <fl/fl_frame.h>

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
        fl_log(Logger(), FL_LOG_ERROR, "wxClient::MakeConnection failed for '%s'", servicePath_.c_str());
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
    const bool executed = connection_->Execute(text.c_str(), text.size() + 1, wxIPC_UTF8TEXT);
    const bool expired = deadline.Disarm();
    if (!executed || expired || connection_->LastWriteFailed()) {
        fl_log(Logger(), FL_LOG_ERROR, "wxConnection::Execute failed for '%s'", servicePath_.c_str());
        return false;
    }
    return true;
}

}  // namespace tarvex::flvx
