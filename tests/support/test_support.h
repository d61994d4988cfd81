// Helpers shared by the tests: a logger factory that records every line, a scratch folder, and forked
// children that start together and cannot hang the run.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fl/fl_frame.h>

namespace fltest {

struct LogLine {
    std::string module;
    fl_logger_level level;
    std::string text;
};

// Records the lines of every logger the engine fetches. Installed once per process (the engine never
// unregisters a factory); each test clears it first.
class LogCapture {
public:
    static LogCapture& Instance();
    void Clear();
    std::vector<LogLine> Lines() const;
    // True when some line of the module at the level contains the text.
    bool Contains(const std::string& module, fl_logger_level level, const std::string& text) const;
    void Add(LogLine line);

private:
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

// Registers the recording factory; call it from a test's SetUp (it is idempotent).
void InstallLogCapture();

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string File(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Sets or removes an environment variable of this process (setenv/unsetenv; _putenv_s on Windows).
void SetEnvironment(const char* name, const std::string& value);
void UnsetEnvironment(const char* name);

#ifndef _WIN32
// Runs `body` in a forked child and answers the code it returns. The child is killed by SIGALRM when it
// has not ended after `deadlineSeconds`, so that a call that blocks fails the test instead of hanging it;
// that, and any other death by a signal, answers kChildKilled.
inline constexpr int kChildKilled = -1;
int RunInChild(const std::function<int()>& body, unsigned deadlineSeconds = 60);
// The same in two steps, for children that run side by side: StartChild forks (-1 when it cannot) and
// WaitForChild answers the code.
pid_t StartChild(const std::function<int()>& body, unsigned deadlineSeconds = 60);
int WaitForChild(pid_t pid);

// Lets forked children start a step at the same moment: each child waits in Wait() until the parent,
// having forked them all, calls Release(). Make it before the first fork.
class StartBarrier {
public:
    StartBarrier();
    ~StartBarrier();
    StartBarrier(const StartBarrier&) = delete;
    StartBarrier& operator=(const StartBarrier&) = delete;
    void Wait();     // in a child
    void Release();  // in the parent

private:
    int read_ = -1;
    int write_ = -1;
};
#endif  // !_WIN32 (no fork there: tests that need a second process of the test's own are Linux-only)

// Runs in a folder of the test's own and comes back to where it was.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::filesystem::path& folder) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~WorkingDirectory() { std::filesystem::current_path(saved_); }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    std::filesystem::path saved_;
};

std::vector<unsigned char> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<unsigned char>& bytes);
std::vector<unsigned char> FromHex(const std::string& hex);
std::string ToHex(const unsigned char* data, size_t length);

}  // namespace fltest
