// Which process of this user is the background instance: the one that holds this lock. The system
// releases the lock when its holder ends, however it ends, so neither a crashed instance nor a process id
// that the system has since given to another program makes a start believe that an instance runs. Only
// what the system proves counts: this lock, and the open-file service answering.
#pragma once

#include <filesystem>
#include <memory>

namespace tarvex::flvx {

namespace platform {
class ExclusiveFileLock;
}

class InstanceLock {
public:
    enum class Attempt {
        Taken,          // this process is the instance now (or was already)
        HeldElsewhere,  // another process of this user is the instance
        Failed,         // the lock file cannot be used (logged)
    };

    InstanceLock();
    // Releases the lock, if this object holds it.
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Tries once, without waiting. Once taken, the lock stays with this object until it is destroyed.
    Attempt TryTake();
    bool Held() const { return held_; }

private:
    std::unique_ptr<platform::ExclusiveFileLock> lock_;
    bool held_ = false;
};

// The lock file, beside the open-file service of this user (in its private socket folder on Linux, in the
// temporary folder on Windows). Throws std::runtime_error naming the reason when that place cannot be
// used.
std::filesystem::path InstanceLockPath();

}  // namespace tarvex::flvx
