// The open-file service of the background instance: another instance of the same user connects to it and
// sends the path of a file to open; the server raises OpenFileRequest with that path on the UI thread.
//
// The service is wx's: a Unix-domain socket in a private folder where wx speaks over sockets (see
// linux/IpcSocketPath), DDE under a name in the user's temporary folder on Windows. Starting a socket
// service deletes whatever is at the socket path, a live server of a running instance included: the
// caller must make sure first that no other instance runs (the single-instance check), and start the
// server only then.
#pragma once

// wx/ipc.h chooses DDE on Windows only once wx knows the system, which wx/defs.h tells it.
#include <wx/defs.h>
#include <wx/ipc.h>

#include <filesystem>
#include <memory>

#include "core/Observer.h"
#include "core/OpenFileConnection.h"
#include "core/Subject.h"

namespace tarvex::flvx {

class OpenFileServer : public wxServer, public Observable<Subject> {
public:
    OpenFileServer();
    // Deletes the connection and removes the socket file.
    ~OpenFileServer() override;
    OpenFileServer(const OpenFileServer&) = delete;
    OpenFileServer& operator=(const OpenFileServer&) = delete;

    // Creates the service under this user's name for it. False (logged) when the name cannot be used or
    // wx cannot offer the service there.
    bool Start();

    // For the topic "OpenFile": a new connection to this server, which replaces (and deletes) the one
    // accepted before. For any other topic: null, which refuses the connection.
    wxConnectionBase* OnAcceptConnection(const wxString& topic) override;

    // Raises OpenFileRequest with the path as the only argument.
    void OnOpenFileRequest(const wxString& path);

    // Called by a connection whose peer hung up: deletes it if it is this server's connection.
    void ForgetConnection(OpenFileConnection* connection);

private:
    std::unique_ptr<OpenFileConnection> connection_;  // the one accepted last, or null
};

}  // namespace tarvex::flvx
