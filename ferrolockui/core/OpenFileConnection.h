// One connection of the open-file service, on either side: the server's connection hands a received path
// to its OpenFileServer; the client's connection (no server) only sends.
#pragma once

// wx/ipc.h chooses DDE on Windows only once wx knows the system, which wx/defs.h tells it.
#include <wx/defs.h>
#include <wx/ipc.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace tarvex::flvx {

class OpenFileServer;

// The only topic the service accepts, compared case-sensitively.
inline constexpr char kOpenFileTopic[] = "OpenFile";
// A Windows client's request for a path with bytes outside printable ASCII starts with this, then carries the path's UTF-8 bytes with every byte
// outside printable ASCII, and '%', written as %XX: the system guesses whether an execute text is UTF-16
// or ANSI, and takes a path with letters outside ASCII for ANSI (cutting it at its first character).
// '|' cannot start a path on either system.
inline constexpr char kEscapedRequestPrefix[] = "|u8|";

// The path an escaped request carries, or the text unchanged when it is not one; empty when the
// escapes are broken or the bytes are no UTF-8.
wxString UnescapeRequest(const wxString& text);
// What a Windows client sends for a path: the path itself when it is printable ASCII (the plain message
// every instance reads), else its escaped form.
std::string EscapeRequest(const std::string& utf8Path);

// The request to end the running instance as the end of the session does, instead of a path: a sender
// makes its path absolute, and no absolute path starts with '|'.
inline constexpr char kEndRequest[] = "|end|";

// Over a socket wx's execute message gets no answer: the sender then asks for this item, and the service
// answers kQueuedAnswer once the request before it is queued. A connection's messages are handled in
// order, so even a service that does not know the item (and answers with a failure) has handled the
// request by then; only a lost connection leaves it open whether the request arrived.
inline constexpr char kQueuedItem[] = "Queued";
inline constexpr char kQueuedAnswer[] = "queued";

// The last part of the service's name, a file name in a folder of this user's own; both instances
// compute the same name.
inline constexpr char kOpenFileServiceName[] = "Flvx_OpenFile_Service";

class OpenFileConnection : public wxConnection {
public:
    // `server` is null for the client's connection. The server owns its connection.
    explicit OpenFileConnection(OpenFileServer* server);
    ~OpenFileConnection() override;
    OpenFileConnection(const OpenFileConnection&) = delete;
    OpenFileConnection& operator=(const OpenFileConnection&) = delete;

    // On a server's connection and the topic "OpenFile": hands the text to the server, which raises
    // OpenFileRequest, and returns true. Otherwise returns false.
    bool OnExec(const wxString& topic, const wxString& data) override;
    // Converts text data by its format and calls OnExec; refuses data in a format that is not text.
    bool OnExecute(const wxString& topic, const void* data, size_t size, wxIPCFormat format) override;
    // A server's connection answers kQueuedItem once a request on it was handed on; nothing else.
    const void* OnRequest(const wxString& topic, const wxString& item, size_t* size,
                          wxIPCFormat format) override;
    // A server's connection makes its server forget and delete it; a client's stays with its client.
    bool OnDisconnect() override;

    // True when the last transfer on this connection failed although wx reported success or no answer
    // (over a socket wx's Execute succeeds whenever the connection is up, without looking at the write,
    // and a Request without an answer looks the same whether the peer refused it or the connection broke).
    bool LastTransferFailed() const;

    std::chrono::steady_clock::time_point CreatedAt() const { return createdAt_; }

private:
    OpenFileServer* const server_;
    const std::chrono::steady_clock::time_point createdAt_ = std::chrono::steady_clock::now();
    bool queued_ = false;  // a request on this connection was handed to the server
};

}  // namespace tarvex::flvx
