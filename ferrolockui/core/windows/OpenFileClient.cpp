#include "core/OpenFileClient.h"

#include <fl/fl_frame.h>
#include <wx/log.h>

#include "common/TextConversion.h"
#include "core/windows/OpenFileServiceName.h"

namespace tarvex::flvx {

namespace {

fl_module_logger g_log = FL_MODULE_LOGGER_INIT;

fl_logger* Logger() {
    return fl_module_logger_get(&g_log, "OpenFileIpc");
}

// DDE ignores the host; this is the usual loopback name.
constexpr char kLocalHost[] = "localhost";

}  // namespace

// DDE bounds its own waits (wx gives each transaction a time-out), so `bound_` is not needed here.
bool OpenFileClient::Connect() {
    connection_.reset();
    const wxString service = OpenFileServiceName();
    servicePath_ = PathFromWide(service.ToStdWstring());
    std::unique_ptr<wxConnectionBase> made;
    {
        // No running instance is the usual case at a start: wx would show its failure in a message box.
        wxLogNull quiet;
        made.reset(MakeConnection(kLocalHost, service, kOpenFileTopic));
    }
    if (!made) {
        // The usual answer at a start, when no instance runs: nothing went wrong.
        fl_log(Logger(), FL_LOG_DEBUG, "No running instance answers: wxDDEClient::MakeConnection failed for '%s'",
               static_cast<const char*>(service.utf8_str()));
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
    const std::string text = EscapeRequest(ToUtf8(path));
    if (!connection_->Execute(text.c_str(), text.size() + 1, wxIPC_UTF8TEXT)) {
        fl_log(Logger(), FL_LOG_ERROR, "wxConnection::Execute failed for '%s'", PathToUtf8(servicePath_).c_str());
        return false;
    }
    return true;
}

}  // namespace tarvex::flvx
