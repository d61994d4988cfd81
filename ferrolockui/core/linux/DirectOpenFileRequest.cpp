#include "core/DirectOpenFileRequest.h"

#include <fl/fl_frame.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>

#include "core/OpenFileConnection.h"
#include "core/linux/IpcSocketPath.h"
#include "platform/UniqueFd.h"

namespace tarvex::flvx {
namespace {

fl_module_logger g_log = FL_MODULE_LOGGER_INIT;

fl_logger* Logger() {
    return fl_module_logger_get(&g_log, "OpenFileIpc");
}

using Clock = std::chrono::steady_clock;

// wx's message codes over a socket, and its data stream: one byte for a code or a format, a
// little-endian 32-bit length before a string or a block of data.
constexpr std::uint8_t kExecute = 1;
constexpr std::uint8_t kRequest = 2;
constexpr std::uint8_t kRequestReply = 8;
constexpr std::uint8_t kFail = 9;
constexpr std::uint8_t kConnect = 10;
constexpr std::uint8_t kDisconnect = 11;
// wx's numbers of the formats (wxIPC_TEXT, wxIPC_UTF8TEXT); the service's wx must read them as wx does.
constexpr std::uint8_t kFormatText = 1;
constexpr std::uint8_t kFormatUtf8Text = 17;

void AppendLength(std::string& message, std::size_t length) {
    for (int shift = 0; shift < 32; shift += 8) message += static_cast<char>((length >> shift) & 0xFF);
}

void AppendSized(std::string& message, const char* data, std::size_t length) {
    AppendLength(message, length);
    message.append(data, length);
}

class Channel {
public:
    Channel(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

    bool Write(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            if (!Wait(POLLOUT)) return false;
            const ssize_t wrote = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (wrote < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (wrote <= 0) return false;
            done += static_cast<std::size_t>(wrote);
        }
        return true;
    }

    bool Read(void* data, std::size_t size) {
        auto* bytes = static_cast<char*>(data);
        while (size > 0) {
            if (!Wait(POLLIN)) return false;
            const ssize_t got = recv(fd_, bytes, size, 0);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) return false;
            bytes += got;
            size -= static_cast<std::size_t>(got);
        }
        return true;
    }

    bool TimedOut() const { return timedOut_; }

private:
    bool Wait(short events) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
            if (left.count() <= 0) {
                timedOut_ = true;
                return false;
            }
            pollfd waiting{fd_, events, 0};
            const int ready = poll(&waiting, 1, static_cast<int>(left.count()));
            if (ready > 0) return true;
            if (ready < 0 && errno != EINTR) return false;
        }
    }

    const int fd_;
    const Clock::time_point deadline_;
    bool timedOut_ = false;
};

}  // namespace

bool CanSendDirectly() {
    return true;
}

DirectRequest SendOpenFileRequestDirectly(const std::string& utf8Path, std::chrono::milliseconds bound) {
    std::filesystem::path socketPath;
    try {
        socketPath = IpcSocketPath();
    } catch (const std::exception& error) {
        fl_log(Logger(), FL_LOG_ERROR, "The open-file request cannot be sent: %s", error.what());
        return DirectRequest::NotReached;
    }
    const platform::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return DirectRequest::NotReached;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    // A Unix socket connects at once or not at all (a full queue of a busy service refuses too).
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fl_log(Logger(), FL_LOG_DEBUG, "No running instance answers at '%s': %s", socketPath.c_str(),
               std::strerror(errno));
        return DirectRequest::NotReached;
    }
    Channel channel(fd.get(), Clock::now() + bound);

    std::string hello(1, static_cast<char>(kConnect));
    AppendSized(hello, kOpenFileTopic, std::strlen(kOpenFileTopic));
    std::uint8_t accepted = 0;
    if (!channel.Write(hello) || !channel.Read(&accepted, 1) || accepted != kConnect) {
        // Nothing of the request went out: the service refused the topic, was busy setting up another
        // connection, or did not answer.
        fl_log(Logger(), channel.TimedOut() ? FL_LOG_ERROR : FL_LOG_DEBUG,
               "The service at '%s' did not take the connection%s", socketPath.c_str(),
               channel.TimedOut() ? " in time" : "");
        return DirectRequest::NotReached;
    }

    // The path with its terminating NUL, then the question whose answer says that it was queued.
    std::string request(1, static_cast<char>(kExecute));
    request += static_cast<char>(kFormatUtf8Text);
    AppendSized(request, utf8Path.c_str(), utf8Path.size() + 1);
    request += static_cast<char>(kRequest);
    AppendSized(request, kQueuedItem, std::strlen(kQueuedItem));
    request += static_cast<char>(kFormatText);
    std::uint8_t reply = 0;
    if (!channel.Write(request) || !channel.Read(&reply, 1)) {
        fl_log(Logger(), FL_LOG_ERROR, "The open-file request to '%s' got no answer", socketPath.c_str());
        return DirectRequest::Unanswered;
    }
    bool confirmed = false;
    if (reply == kRequestReply) {
        std::uint8_t length[4] = {};
        if (!channel.Read(length, sizeof length)) {
            fl_log(Logger(), FL_LOG_ERROR, "The open-file request to '%s' got no whole answer",
                   socketPath.c_str());
            return DirectRequest::Unanswered;
        }
        const std::size_t size =
            length[0] | length[1] << 8 | length[2] << 16 | static_cast<std::size_t>(length[3]) << 24;
        char answer[sizeof kQueuedAnswer] = {};
        confirmed = size == sizeof kQueuedAnswer && channel.Read(answer, sizeof answer) &&
                    std::memcmp(answer, kQueuedAnswer, sizeof answer) == 0;
    } else if (reply != kFail) {
        fl_log(Logger(), FL_LOG_ERROR, "The open-file request to '%s' got an unknown answer %u",
               socketPath.c_str(), static_cast<unsigned>(reply));
        return DirectRequest::Unanswered;
    }
    if (!confirmed) {
        fl_log(Logger(), FL_LOG_WARNING, "The service at '%s' handled the request without confirming it",
               socketPath.c_str());
    }
    // Goodbye, so that the service forgets the connection at once; its end is no concern of ours any more.
    channel.Write(std::string(1, static_cast<char>(kDisconnect)));
    return DirectRequest::Delivered;
}

}  // namespace tarvex::flvx
