/*
 * Gives the tests recorded logging, scratch folders, file and hex helpers, environment changes and
 * forked children. InstallLogCapture registers a factory whose loggers format each message and add
 * it to the one LogCapture of the process, where a mutex guards the lines that tests read back. A
 * child's result travels as its exit status from StartChild to WaitForChild, and RunInChild joins
 * the two. For children that start together, the order is: make the StartBarrier, fork them,
 * Release in the parent, then wait for each.
 */
#include "test_support.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace fltest {
namespace {

// No test may reach the desktop keyring of the person running it. Unless tests/run-with-keyring.sh has
// started a private session bus for this run (and named it in FLTEST_PRIVATE_SESSION_BUS), the session
// bus is pointed at a socket that does not exist, so the keyring code finds no Secret Service. Children
// and the programs the tests start inherit the setting.
const bool kOnlyPrivateSessionBus = [] {
    const char* private_bus = std::getenv("FLTEST_PRIVATE_SESSION_BUS");
    const char* session_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // The null checks come first because std::string cannot be built from a null pointer. The two
    // values must match, so a marker left over from another bus does not count.
    if (private_bus == nullptr || session_bus == nullptr || std::string(private_bus) != session_bus) {
        SetEnvironment("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/fltest-no-session-bus");
    }
    return true;
}();

// base has to stay the first member: the callbacks cast the fl_logger* they receive back to
// RecordingLogger*, which needs both to share one address.
struct RecordingLogger {
    fl_logger base;
    std::string module;
};

void RecordingDestroy(fl_logger* logger) {
    fl_logger_fini(logger);
    delete reinterpret_cast<RecordingLogger*>(logger);
}

void RecordingVlog(fl_logger* logger, fl_logger_level level, const char* format, va_list args) {
    char text[4096];
    // vsnprintf cuts a message after 4095 characters plus the NUL, so Contains cannot find text
    // beyond that point.
    std::vsnprintf(text, sizeof text, format, args);
    LogCapture::Instance().Add({reinterpret_cast<RecordingLogger*>(logger)->module, level, text});
}

const fl_logger_ops kRecordingOps = {RecordingDestroy, RecordingVlog};

fl_logger* RecordingFactory(const char* module_name) {
    auto* logger = new RecordingLogger{};
    fl_logger_init(&logger->base, &kRecordingOps);
    logger->module = module_name;
    return &logger->base;
}

}  // namespace

LogCapture& LogCapture::Instance() {
    static LogCapture capture;
    return capture;
}

void LogCapture::Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

std::vector<LogLine> LogCapture::Lines() const {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the caller can walk it while other threads go on
    // logging.
    return lines_;
}

bool LogCapture::Contains(const std::string& module, fl_logger_level level, const std::string& text) const {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
        // Module and level must be equal, but the text may stand anywhere in the line; an empty
        // text matches any line of that module and level.
        if (line.module == module && line.level == level && line.text.find(text) != std::string::npos) return true;
    }
    return false;
}

void LogCapture::Add(LogLine line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
}

void InstallLogCapture() { fl_set_logger_factory(RecordingFactory); }

ScratchDir::ScratchDir() {
#ifdef _WIN32
    // No mkdtemp there: a random name, taken only if the folder is new.
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, "fltest-%08x%08x", random(), random());
        const auto candidate = std::filesystem::temp_directory_path() / name;
        // create_directory answers false for a folder that already exists, which leaves path_
        // empty and leads to another attempt.
        if (std::filesystem::create_directory(candidate)) path_ = candidate;
    }
    if (path_.empty()) throw std::runtime_error("no new scratch folder");
#else
    std::string pattern = (std::filesystem::temp_directory_path() / "fltest-XXXXXX").string();
    // mkdtemp creates the folder and writes the chosen name over the X characters, so pattern must
    // be a writable string.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
#endif
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // Restore write access first so that read-only fixtures can be removed.
    for (auto& entry : std::filesystem::recursive_directory_iterator(path_, ignored)) {
        // A folder gets its access back before the iterator steps into it, so its contents can be
        // reached.
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(path_, ignored);
}

std::vector<unsigned char> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFileBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<unsigned char> FromHex(const std::string& hex) {
    std::vector<unsigned char> bytes;
    std::string digits;
    for (char c : hex) {
        if (!std::isspace(static_cast<unsigned char>(c))) digits.push_back(c);
    }
    // Two digits make one byte: "0a 1b" becomes 0x0A, 0x1B. A single digit left at the end is
    // ignored.
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::string ToHex(const unsigned char* data, size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text.push_back(kDigits[data[i] >> 4]);
        text.push_back(kDigits[data[i] & 0x0F]);
    }
    return text;
}

void SetEnvironment(const char* name, const std::string& value) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    ::setenv(name, value.c_str(), 1);
#endif
}

void UnsetEnvironment(const char* name) {
#ifdef _WIN32
    _putenv_s(name, "");  // an empty value removes the variable there
#else
    ::unsetenv(name);
#endif
}

#ifndef _WIN32
pid_t StartChild(const std::function<int()>& body, unsigned deadlineSeconds) {
    const pid_t pid = ::fork();
    // The parent leaves here, as does a failed fork with -1; only the child runs the rest, and it
    // ends in _exit without returning to the test's code.
    if (pid != 0) return pid;
    ::alarm(deadlineSeconds);
    // Stays 1 when body throws, so an exception reaches the parent as exit code 1.
    int code = 1;
    try {
        code = body();
    } catch (...) {
    }
    ::_exit(code);
}

int WaitForChild(pid_t pid) {
    // Without this check, waitpid would take -1 to mean any child and could collect another one's
    // status.
    if (pid < 0) return kChildKilled;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return kChildKilled;
    }
    // An exit status holds only 8 bits, 0 to 255, so kChildKilled (-1) cannot be confused with a
    // code from body.
    return WIFEXITED(status) ? WEXITSTATUS(status) : kChildKilled;
}

int RunInChild(const std::function<int()>& body, unsigned deadlineSeconds) {
    return WaitForChild(StartChild(body, deadlineSeconds));
}

StartBarrier::StartBarrier() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    read_ = fds[0];
    write_ = fds[1];
}

StartBarrier::~StartBarrier() {
    if (read_ >= 0) ::close(read_);
    if (write_ >= 0) ::close(write_);
}

// Each child inherits a copy of the write end, so a sibling that has neither called Wait nor ended
// holds back the others even after Release.
void StartBarrier::Wait() {
    // The read ends once no process holds the write end open any more: the parent's Release.
    ::close(write_);
    write_ = -1;
    char byte = 0;
    while (::read(read_, &byte, 1) < 0 && errno == EINTR) {
    }
}

// Sends no byte, since one byte would wake only one reader; closing the pipe ends the read in
// every child.
void StartBarrier::Release() {
    ::close(write_);
    write_ = -1;
}
#endif  // !_WIN32

}  // namespace fltest
