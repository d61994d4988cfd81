// The open-file service of the background instance: other instances of the same user connect to it, any
// number at once, and each sends the path of a file to open; the server raises OpenFileRequest with that
// path on the UI thread. The observer only queues the path: the sender waits for the answer until then.
//
// The service is wx's: a Unix-domain socket in a private folder where wx speaks over sockets (see
// linux/IpcSocketPath), DDE under a name in the user's temporary folder on Windows. Starting a socket
// service deletes whatever is at the socket path, a live server of a running instance included: the
// caller must hold the instance lock (InstanceLock) first, and start the server only then.
#pragma once

// wx/ipc.h chooses DDE on Windows only once wx knows the system, which wx/defs.h tells it.
#include <wx/defs.h>
#include <wx/ipc.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/Observer.h"
#include "core/OpenFileConnection.h"
#include "core/Subject.h"

namespace tarvex::flvx {

class OpenFileServer : public wxServer, public Observable<Subject> {
public:
    OpenFileServer();
    // Deletes the connections and removes the socket file.
    ~OpenFileServer() override;
    OpenFileServer(const OpenFileServer&) = delete;
    OpenFileServer& operator=(const OpenFileServer&) = delete;

    // Creates the service under this user's name for it. False (logged) when the name cannot be used or
    // wx cannot offer the service there.
    bool Start();

    // For the topic "OpenFile": a new connection to this server, kept beside those accepted before until
    // its peer hangs up. For any other topic: null, which refuses the connection.
    wxConnectionBase* OnAcceptConnection(const wxString& topic) override;

    // Raises OpenFileRequest with the path as the only argument.
    void OnOpenFileRequest(const wxString& path);

    // Called by a connection whose peer hung up: deletes it if it is one of this server's connections.
    void ForgetConnection(OpenFileConnection* connection);

    // How many connections are open.
    std::size_t ConnectionCount() const { return connections_.size(); }

private:
    // False while a connection accepted before is still being set up and the system's binding cannot
    // take a second one meanwhile; the client refused then tries again.
    bool ReadyForAnotherConnection() const;

    // Every sender is served: a connection replaced by a newer one would drop the request it carries.
    std::vector<std::unique_ptr<OpenFileConnection>> connections_;
};

}  // namespace tarvex::flvx
