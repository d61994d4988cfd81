#include "core/OpenFileConnection.h"

#include "core/OpenFileServer.h"

#include <algorithm>
#include <cctype>

namespace tarvex::flvx {

std::string EscapeRequest(const std::string& utf8Path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Printable ASCII reaches every instance as it is, including one that knows no escapes.
    const bool plain = std::all_of(utf8Path.begin(), utf8Path.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x7F;
    });
    if (plain && utf8Path.rfind(kEscapedRequestPrefix, 0) != 0) return utf8Path;
    std::string out = kEscapedRequestPrefix;
    for (const char c : utf8Path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && byte != '%') {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

wxString UnescapeRequest(const wxString& text) {
    const wxString prefix(kEscapedRequestPrefix);
    if (!text.StartsWith(prefix)) return text;
    const std::string escaped = text.Mid(prefix.length()).ToStdString(wxConvUTF8);
    std::string bytes;
    for (size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '%') {
            bytes += escaped[i];
            continue;
        }
        if (i + 2 >= escaped.size() || !std::isxdigit(static_cast<unsigned char>(escaped[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(escaped[i + 2]))) {
            return wxString();
        }
        bytes += static_cast<char>(std::stoi(escaped.substr(i + 1, 2), nullptr, 16));
        i += 2;
    }
    // wx gives an empty string for bytes that are no UTF-8.
    return wxString::FromUTF8(bytes.data(), bytes.size());
}

OpenFileConnection::OpenFileConnection(OpenFileServer* server) : server_(server) {}

bool OpenFileConnection::OnExec(const wxString& topic, const wxString& data) {
    if (server_ == nullptr || topic != kOpenFileTopic) return false;
    queued_ = true;
    // The request may run a modal dialog whose event loop deletes this connection (the client hangs up,
    // or another client replaces it), so nothing of this object is touched afterwards.
    server_->OnOpenFileRequest(UnescapeRequest(data));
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

const void* OpenFileConnection::OnRequest(const wxString& topic, const wxString& item, size_t* size,
                                          wxIPCFormat /*format*/) {
    if (server_ != nullptr && queued_ && topic == kOpenFileTopic && item == kQueuedItem) {
        if (size != nullptr) *size = sizeof kQueuedAnswer;
        return kQueuedAnswer;
    }
    if (size != nullptr) *size = 0;
    return nullptr;
}

bool OpenFileConnection::OnDisconnect() {
    if (server_ != nullptr) server_->ForgetConnection(this);  // deletes this
    return true;
}

}  // namespace tarvex::flvx
