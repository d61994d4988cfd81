// Small files of the program's own that hold or guard private data (the configuration database and its
// lock file): made when missing, refused when something other than a regular file is in their place,
// and locked across processes.
#pragma once

#include <cstdint>
#include <filesystem>

namespace tarvex::flvx::platform {

// Makes the file when it is missing, private to the user, and answers its size. 0, or an errno value
// (EINVAL when something other than a regular file is at the path). Never waits for a writer.
int PreparePrivateFile(const std::filesystem::path& path, std::uintmax_t& size);

// An exclusive lock that other processes respect, on a lock file of its own, held while the object
// lives (or until the process ends, whichever comes first).
class ExclusiveFileLock {
public:
    ExclusiveFileLock() = default;
    ~ExclusiveFileLock();
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

    // Makes the lock file when it is missing and waits until the lock is ours. 0, or an errno value
    // (EINVAL when the lock file is not a regular file).
    int Acquire(const std::filesystem::path& path);
    // The same without waiting: EWOULDBLOCK while another holder keeps it. The file is closed again
    // when the lock is not ours, so that the object can try again.
    int TryAcquire(const std::filesystem::path& path);

private:
    int Lock(const std::filesystem::path& path, bool wait);

    std::intptr_t handle_ = -1;  // the open lock file as the system names it, -1 while none is open
};

}  // namespace tarvex::flvx::platform
