#include "core/OpenFileConnection.h"

#include "core/OpenFileServer.h"

namespace tarvex::flvx {

OpenFileConnection::OpenFileConnection(OpenFileServer* server) : server_(server) {}

bool OpenFileConnection::OnExec(const wxString& topic, const wxString& data) {
    if (server_ == nullptr || topic != kOpenFileTopic) return false;
    // The request may run a modal dialog whose event loop deletes this connection (the client hangs up,
    // or another client replaces it), so nothing of this object is touched afterwards.
    server_->OnOpenFileRequest(data);
    return true;
}

bool OpenFileConnection::OnExecute(const wxString& topic, const void* data, size_t size, wxIPCFormat format) {
    // wx's conversion asserts on anything but these, and on wide text of a size that is no whole number
    // of characters; a peer must not be able to trigger that.
    const bool text = format == wxIPC_TEXT || format == wxIPC_UTF8TEXT ||
                      (format == wxIPC_UNICODETEXT && size % sizeof(wchar_t) == 0);
    if (!text) return false;
    return OnExec(topic, GetTextFromData(data, size, format));
}

const void* OpenFileConnection::OnRequest(const wxString& /*topic*/, const wxString& /*item*/, size_t* size,
                                          wxIPCFormat /*format*/) {
    if (size != nullptr) *size = 0;
    return nullptr;
}

bool OpenFileConnection::OnDisconnect() {
    if (server_ != nullptr) server_->ForgetConnection(this);  // deletes this
    return true;
}

}  // namespace tarvex::flvx
