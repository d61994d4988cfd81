// A scripted open-file service on a Unix socket, for the tests of the senders of the open-file request.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wx/ipcbase.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/OpenFileConnection.h"

namespace fltest {

using tarvex::flvx::kOpenFileTopic;
using tarvex::flvx::kQueuedItem;

// A service of the test's own that speaks wx's open-file protocol just far enough to take a connection
// and one request, and then fails in one way, with wx's message codes.
enum class Failure {
    RefusesTheTopic,        // answers the connection with a failure: nothing was sent
    NeverAnswers,           // takes the connection into its queue and never reads: nothing was sent
    DiesAfterTheRequest,    // reads the request and hangs up without an answer: it may have been handled
    SilentAfterTheRequest,  // reads the request and says nothing until the sender's bound has passed
    AnswersTheQuestionWithAFailure,  // the request was handled, only not confirmed
};

class ScriptedService {
public:
    ScriptedService(const std::filesystem::path& path, Failure failure) : listener_(socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 1) != 0) {
            throw std::runtime_error("cannot set up the scripted service at " + path.string());
        }
        if (failure != Failure::NeverAnswers) thread_ = std::thread([this, failure] { Serve(failure); });
    }
    ~ScriptedService() {
        shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        close(listener_);
    }
    ScriptedService(const ScriptedService&) = delete;
    ScriptedService& operator=(const ScriptedService&) = delete;

    // The request's text as it arrived, once the service has ended.
    std::string Received() {
        if (thread_.joinable()) thread_.join();
        return received_;
    }

private:
    static constexpr std::uint8_t kConnect = 10, kExecute = 1, kRequest = 2, kFail = 9;

    static bool Read(int fd, void* data, size_t size) {
        auto* bytes = static_cast<char*>(data);
        while (size > 0) {
            const ssize_t got = read(fd, bytes, size);
            if (got <= 0) return false;
            bytes += got;
            size -= static_cast<size_t>(got);
        }
        return true;
    }
    static std::uint8_t Byte(int fd) {
        std::uint8_t byte = 0;
        return Read(fd, &byte, 1) ? byte : 0;
    }
    static std::string Sized(int fd) {
        std::uint8_t length[4] = {};
        if (!Read(fd, length, 4)) return {};
        std::string text(length[0] | length[1] << 8 | length[2] << 16 | static_cast<size_t>(length[3]) << 24,
                         '\0');
        return Read(fd, text.data(), text.size()) ? text : std::string();
    }

    void Serve(Failure failure) {
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        if (Byte(fd) == kConnect && Sized(fd) == kOpenFileTopic) {
            if (failure == Failure::RefusesTheTopic) {
                (void)!write(fd, &kFail, 1);
            } else if (write(fd, &kConnect, 1) == 1 && Byte(fd) == kExecute && Byte(fd) == wxIPC_UTF8TEXT) {
                received_ = Sized(fd);
                const bool question = Byte(fd) == kRequest && Sized(fd) == kQueuedItem && Byte(fd) != 0;
                if (question && failure == Failure::SilentAfterTheRequest) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(600));
                } else if (question && failure == Failure::AnswersTheQuestionWithAFailure) {
                    (void)!write(fd, &kFail, 1);
                    char rest[64];
                    while (read(fd, rest, sizeof rest) > 0) {
                    }  // until the sender hangs up
                }
            }
        }
        close(fd);
    }

    const int listener_;
    std::string received_;
    std::thread thread_;
};

}  // namespace fltest
