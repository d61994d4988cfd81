// A file descriptor that is closed when the object ends: a POSIX one, or the C runtime's on Windows
// (whose <unistd.h> declares the same close).
#pragma once

#include <unistd.h>

namespace tarvex::flvx::platform {

class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    // Closes now, answering close(2)'s result, which for a written file may carry a late write error.
    int Close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

}  // namespace tarvex::flvx::platform
