// The second instance's side of the open-file request: connect to the running instance's service and send
// it one path. Every wait is bounded: over a socket, a running instance that does not answer makes
// Connect or Send fail after `bound`, instead of after wx's own 600 s; DDE bounds its waits itself.
#pragma once

// wx/ipc.h chooses DDE on Windows only once wx knows the system, which wx/defs.h tells it.
#include <wx/defs.h>
#include <wx/ipc.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/OpenFileConnection.h"

namespace tarvex::flvx {

class OpenFileClient : public wxClient {
public:
    static constexpr std::chrono::milliseconds kDefaultBound{5000};

    explicit OpenFileClient(std::chrono::milliseconds bound = kDefaultBound);
    // Disconnects and deletes the connection, if any.
    ~OpenFileClient() override;
    OpenFileClient(const OpenFileClient&) = delete;
    OpenFileClient& operator=(const OpenFileClient&) = delete;

    // Connects to the service on the topic "OpenFile" and keeps the connection, replacing one kept
    // before. False (logged) when there is no service (none runs, or a crashed one left its socket), it
    // refuses, or it does not answer in time.
    bool Connect();

    // A new connection without a server, for wx to fill in.
    wxConnectionBase* OnMakeConnection() override;

    // Sends the path, UTF-8 with its terminating NUL, as wxIPC_UTF8TEXT over the kept connection, and
    // returns once the service has queued it (over a socket the service's answer to kQueuedItem says so;
    // a DDE transaction ends only then). False (logged) without a connection, or when no answer came in
    // time: then the service may or may not have the path, and sending it again could open it twice. The
    // text conversion's errors pass to the caller.
    bool Send(const std::wstring& path);

private:
    const std::chrono::milliseconds bound_;
    std::filesystem::path servicePath_;  // the service's name, a path on every system; set by Connect
    std::unique_ptr<OpenFileConnection> connection_;
};

}  // namespace tarvex::flvx
