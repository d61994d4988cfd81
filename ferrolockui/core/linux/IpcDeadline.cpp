#include "core/linux/IpcDeadline.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace tarvex::flvx {

namespace {

// ThreadSanitizer takes any look at a descriptor that another thread created, without a lock shared with
// it, for a data race. Looking at (and cutting) the waiting thread's socket is the purpose here; each
// system call is atomic, and the peer check keeps a reused descriptor number from being hit.
class DescriptorRacesIntended {
public:
    DescriptorRacesIntended() {
#if defined(__SANITIZE_THREAD__)
        __tsan_ignore_thread_begin();
#endif
    }
    ~DescriptorRacesIntended() {
#if defined(__SANITIZE_THREAD__)
        __tsan_ignore_thread_end();
#endif
    }
    DescriptorRacesIntended(const DescriptorRacesIntended&) = delete;
    DescriptorRacesIntended& operator=(const DescriptorRacesIntended&) = delete;
};

}  // namespace

IpcDeadline::IpcDeadline(const std::filesystem::path& socketPath, std::chrono::milliseconds bound)
    : socketPath_(socketPath.native()),
      deadline_(std::chrono::steady_clock::now() + bound),
      watcher_([this] { Watch(); }) {}

IpcDeadline::~IpcDeadline() {
    Disarm();
}

bool IpcDeadline::Disarm() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
    }
    wake_.notify_one();
    if (watcher_.joinable()) watcher_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    return expired_;
}

void IpcDeadline::Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_until(lock, deadline_, [this] { return finished_; })) return;
    // Under the lock, so that Disarm reports the cut only once it is done. The call may be closing its
    // socket meanwhile; a descriptor number reused at that moment is skipped unless it is again a
    // connection to the service, which in this process only the caller makes.
    expired_ = true;
    ShutDownSocketsConnectedTo(socketPath_);
}

int ShutDownSocketsConnectedTo(const std::string& socketPath) {
    const DescriptorRacesIntended intended;
    DIR* const folder = opendir("/proc/self/fd");
    if (folder == nullptr) return 0;
    const int folderFd = dirfd(folder);
    int count = 0;
    while (const dirent* entry = readdir(folder)) {
        char* end = nullptr;
        const long number = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || number == folderFd) continue;
        const int fd = static_cast<int>(number);
        struct stat status = {};
        if (fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) continue;
        sockaddr_un peer = {};
        socklen_t length = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
        if (peer.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path)) continue;
        const size_t pathRoom = length - offsetof(sockaddr_un, sun_path);
        const std::string_view peerPath(peer.sun_path, strnlen(peer.sun_path, pathRoom));
        if (peerPath != socketPath) continue;
        if (shutdown(fd, SHUT_RDWR) == 0) ++count;
    }
    closedir(folder);
    return count;
}

}  // namespace tarvex::flvx
