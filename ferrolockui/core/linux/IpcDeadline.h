// A time limit for one blocking call of wx's socket IPC. wx waits up to 600 s for a server that accepted
// the connection but never answers (a hung instance), and it offers no way to shorten that wait from
// outside. So, when the limit passes, a helper thread shuts down the sockets of this process that are
// connected to the service: wx then sees the connection lost at once, and the call fails.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace tarvex::flvx {

class IpcDeadline {
public:
    // Starts the watch; `socketPath` is the service's socket, `bound` the time the call may take.
    IpcDeadline(const std::filesystem::path& socketPath, std::chrono::milliseconds bound);
    // Disarms the watch if Disarm was not called.
    ~IpcDeadline();
    IpcDeadline(const IpcDeadline&) = delete;
    IpcDeadline& operator=(const IpcDeadline&) = delete;

    // Ends the watch once the call has returned. True when the time ran out and the connection was cut:
    // then the call's result must be taken as a failure even if it claims success.
    bool Disarm();

private:
    void Watch();

    const std::string socketPath_;
    const std::chrono::steady_clock::time_point deadline_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool finished_ = false;  // the call returned; guarded by mutex_
    bool expired_ = false;   // the limit passed before it did; guarded by mutex_
    std::thread watcher_;    // started last, after the fields it reads
};

// Shuts down (both directions) every socket of this process whose peer is the Unix socket at
// `socketPath`; returns how many. Only clients of that service have such a peer.
int ShutDownSocketsConnectedTo(const std::string& socketPath);

}  // namespace tarvex::flvx
