// The threads that work away from the window's thread (a decryption, a key's derivation). One still
// running when a new one starts is kept, so that its owner can wait for every one of them before it
// goes: a worker left to itself could outlive the Model it writes to.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace tarvex::flvx {

class WorkerThreads {
public:
    WorkerThreads() = default;
    // Waits for every thread.
    ~WorkerThreads() { JoinAll(); }
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    // Starts a worker thread; threads that have ended are joined first.
    void Start(std::function<void()> work);
    // Waits for every thread not yet joined.
    void JoinAll();
    // True while a thread (also one that was let go) has not ended.
    bool AnyRunning() const;

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::vector<Worker> workers;
};

}  // namespace tarvex::flvx
