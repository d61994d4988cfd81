// One connection of the open-file service, on either side: the server's connection hands a received path
// to its OpenFileServer; the client's connection (no server) only sends.
#pragma once

// wx/ipc.h chooses DDE on Windows only once wx knows the system, which wx/defs.h tells it.
#include <wx/defs.h>
#include <wx/ipc.h>

#include <cstddef>

namespace tarvex::flvx {

class OpenFileServer;

// The only topic the service accepts, compared case-sensitively.
inline constexpr char kOpenFileTopic[] = "OpenFile";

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
    // The service answers no requests.
    const void* OnRequest(const wxString& topic, const wxString& item, size_t* size,
                          wxIPCFormat format) override;
    // A server's connection makes its server forget and delete it; a client's stays with its client.
    bool OnDisconnect() override;

    // True when the last write on this connection did not reach the service although wx's Execute
    // reported success (over a socket it does so whenever the connection is up, without looking at the
    // write).
    bool LastWriteFailed() const;

private:
    OpenFileServer* const server_;
};

}  // namespace tarvex::flvx
