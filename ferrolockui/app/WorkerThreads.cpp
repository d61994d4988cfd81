#include "app/WorkerThreads.h"

#include <algorithm>
#include <utility>

namespace tarvex::flvx {

void WorkerThreads::Start(std::function<void()> work) {
    // Threads that have ended are joined now (at once); one still running is kept for the destructor.
    std::erase_if(workers, [](Worker& worker) {
        if (!worker.finished->load()) return false;
        worker.thread.join();
        return true;
    });
    auto finished = std::make_shared<std::atomic<bool>>(false);
    workers.push_back(Worker{std::thread([work = std::move(work), finished] {
                                 work();
                                 finished->store(true);
                             }),
                             finished});
}

void WorkerThreads::JoinAll() {
    for (Worker& worker : workers) {
        if (worker.thread.joinable()) worker.thread.join();
    }
}

bool WorkerThreads::AnyRunning() const {
    return std::any_of(workers.begin(), workers.end(), [](const Worker& worker) { return !worker.finished->load(); });
}

}  // namespace tarvex::flvx
