// What a double-click costs the user: the time from the program's start to the moment the desktop's
// opener receives the plain copy, against the floors the product aims at, and the pieces around it.
//
//   tests/run-with-keyring.sh tests/run-with-display.sh build/bin/open_latency_bench [RUNS [open|all
//   [PROGRAM]]]
//
// It needs a display and a session bus with a keyring, as the program has on a desktop; the two scripts
// give it private ones. Every user folder points into a scratch folder, and a stand-in `xdg-open` first
// in PATH writes the path it is given into a named pipe, which the benchmark watches. RUNS (default 5)
// rounds of each; it prints the medians (and the range), and for each figure its floor:
//   - stored-key open, cold process: the program started with an encrypted file whose key is stored, to
//     the opener's call (floor 200 ms); then the same with verbose logging, broken down by the marks the
//     program logs (app/StartupMarks), each phase's median time since the start;
//   - hand-over: a second start while an instance runs, to the running instance's call of the opener for
//     the second file (floor 100 ms); with "open" after RUNS only these and the breakdown are measured
//     ("all": everything);
//   - key derivation: Argon2id with the product's parameters through the engine, against Debian's argon2
//     command on the same parameters (floor 1.05 times the command);
//   - one database operation (HasKey) as the program makes it (its user secret unsealed once through the
//     keyring and then held, averaged over 20 operations from a fresh start), against the same operation
//     with the secret in memory (floor, plus 0.1 ms), with the secret unsealed at every operation, and
//     the unsealing alone.
// Nothing here asserts: the figures are for a person to read, and a busy machine skews them.
#include <fcntl.h>
#include <fl/fl_crypto.h>
#include <fl/fl_keys.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "common/TextConversion.h"
#include "engine/CryptoEngine.h"
#include "platform/Folders.h"
#include "platform/Registry.h"
#include "storage/Config.h"
#include "storage/HeldUserSecret.h"
#include "storage/UserSecret.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

constexpr char kPassword[] = "Correct#Horse1";
constexpr char kCheapArgon2[] = "1024,1,1";
constexpr auto kPatience = std::chrono::seconds(20);

struct Figures {
    std::vector<double> values;
    void Add(double value) { values.push_back(value); }
    bool Empty() const { return values.empty(); }
    double Median() const {
        std::vector<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0 : sorted[sorted.size() / 2];
    }
    double Least() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }
    double Most() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
};

void WriteText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int RunQuiet(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

std::string Quoted(const std::string& text) {
    return "'" + text + "'";
}

// One started program.
class Program {
public:
    Program(const fs::path& executable, const std::vector<std::string>& arguments) {
        std::vector<std::string> words{executable.string()};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        startedAt_ = Clock::now();
        if (posix_spawn(&pid_, words.front().c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~Program() { End(); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    Clock::time_point StartedAt() const { return startedAt_; }
    bool Started() const { return pid_ > 0; }

    // Waits for the process to end by itself (a hand-over); kills it after the patience.
    void WaitForExit() {
        if (pid_ > 0 && !ExitedWithinPatience()) End();
    }

    // Asks the program to end as the session's end does, and waits; kills it after the patience.
    void End() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        if (ExitedWithinPatience()) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    bool ExitedWithinPatience() {
        const auto end = Clock::now() + kPatience;
        while (Clock::now() < end) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            usleep(5000);
        }
        return false;
    }

    pid_t pid_ = -1;
    Clock::time_point startedAt_;
};

// The stand-in opener's pipe: each call writes one line, the path it was given.
class OpenerPipe {
public:
    explicit OpenerPipe(const fs::path& path) : path_(path) {
        mkfifo(path.c_str(), 0600);
        // Opened for writing too, so that the pipe never reports an end when a writer leaves.
        fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    ~OpenerPipe() {
        if (fd_ >= 0) close(fd_);
    }
    OpenerPipe(const OpenerPipe&) = delete;
    OpenerPipe& operator=(const OpenerPipe&) = delete;

    // The next line and when it arrived; nothing after the patience.
    std::optional<std::pair<std::string, Clock::time_point>> Next() {
        const auto end = Clock::now() + kPatience;
        for (;;) {
            const size_t newline = pending_.find('\n');
            if (newline != std::string::npos) {
                std::string line = pending_.substr(0, newline);
                pending_.erase(0, newline + 1);
                return std::make_pair(line, lastReadAt_);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd waiting{fd_, POLLIN, 0};
            if (poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
            lastReadAt_ = Clock::now();
            char buffer[4096];
            const ssize_t got = read(fd_, buffer, sizeof buffer);
            if (got > 0) pending_.append(buffer, static_cast<size_t>(got));
        }
    }

    // Until the opener has been asked for `name` (a file's name, anywhere in the path).
    std::optional<Clock::time_point> WaitFor(const std::string& name) {
        while (const auto line = Next()) {
            if (line->first.find(name) != std::string::npos) return line->second;
        }
        return std::nullopt;
    }

    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
    int fd_ = -1;
    std::string pending_;
    Clock::time_point lastReadAt_;
};

// The scratch world the program runs in.
class World {
public:
    World() {
        std::string folderTemplate = (fs::temp_directory_path() / "open_latency_bench.XXXXXX").string();
        if (mkdtemp(folderTemplate.data()) != nullptr) root_ = folderTemplate;
        home_ = root_ / "home";
        setenv("HOME", home_.c_str(), 1);
        setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home_ / ".cache").c_str(), 1);
        setenv("FLVX_HKLM_REGISTRY_FILE", (root_ / "etc/registry.reg").c_str(), 1);
        fs::create_directories(home_);
        pipe_.emplace(root_ / "opened.pipe");
        const fs::path bin = root_ / "bin";
        WriteText(bin / "xdg-open",
                  "#!/bin/sh\nprintf '%s\\n' \"$1\" > " + Quoted(pipe_->Path().string()) + "\n");
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
        // An application for plain text, so that the copy goes to the opener and no choice is offered.
        WriteText(home_ / ".local/share/applications/bench-editor.desktop",
                  "[Desktop Entry]\nType=Application\nName=Editor\nExec=true %f\nMimeType=text/plain;\n");
        WriteText(home_ / ".config/mimeapps.list",
                  "[Default Applications]\ntext/plain=bench-editor.desktop\n");
    }
    ~World() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    bool Ready() const { return !root_.empty(); }
    OpenerPipe& Opener() { return *pipe_; }
    fs::path Log() const { return home_ / ".local/share/tarvex/Ferrolock/Vix Reader/Logs/flvx.log"; }

    void SetVerbose(bool verbose) {
        tarvex::flvx::platform::WriteDword(tarvex::flvx::platform::Hive::CurrentUser,
                                           tarvex::flvx::kProductRegistryKey, L"VerboseLogging",
                                           verbose ? 1 : 0);
    }

    // A six-byte text file, encrypted with a password whose key the program's database keeps.
    fs::path MakeStoredKeyFile(const fs::path& tool, const std::string& name) {
        const fs::path plain = root_ / "plain.tmp";
        WriteText(plain, "hello\n");
        const fs::path file = root_ / "files" / name;
        fs::create_directories(file.parent_path());
        if (RunQuiet(Quoted(tool.string()) + " encrypt --password " + Quoted(kPassword) + " --name " +
                     Quoted(name) + " --argon2 " + kCheapArgon2 + " " + Quoted(plain.string()) + " " +
                     Quoted(file.string())) != 0) {
            return {};
        }
        tarvex::flvx::UserSecret secret(L"SiuaOkjgci");
        tarvex::flvx::Config config(tarvex::flvx::GetConfigFilePath(), &secret);
        tarvex::flvx::CryptoEngine engine;
        try {
            const tarvex::flvx::PasswordDecryption learnt =
                engine.DecryptFileWithPassword(file, plain, tarvex::flvx::FromUtf8(kPassword), {});
            if (!learnt.key || !config.AddKey(*learnt.key, tarvex::flvx::FromUtf8(kPassword))) {
                std::fprintf(stderr, "storing the key failed\n");
                return {};
            }
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "storing the key failed: %s\n", failure.what());
            return {};
        }
        fs::remove(plain);
        return file;
    }

private:
    fs::path root_;
    fs::path home_;
    std::optional<OpenerPipe> pipe_;
};

// "Startup mark PHASE at MS" lines of the log, in their order.
std::vector<std::pair<std::string, double>> StartupMarks(const std::string& log) {
    std::vector<std::pair<std::string, double>> marks;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find("Startup mark ");
        if (at == std::string::npos) continue;
        std::istringstream words(line.substr(at + 13));
        std::string phase, atWord;
        double ms = 0;
        if (words >> phase >> atWord >> ms) marks.emplace_back(phase, ms);
    }
    return marks;
}

double SinceEpoch(Clock::time_point at) {
    return Milliseconds(at.time_since_epoch()).count();
}

void PrintFigure(const char* what, const Figures& figures, double floor, const char* unit) {
    if (figures.Empty()) {
        std::printf("%-44s  not measured\n", what);
        return;
    }
    std::printf("%-44s %8.2f %s (%.2f-%.2f)  floor %.2f %s  %s\n", what, figures.Median(), unit,
                figures.Least(), figures.Most(), floor, unit, figures.Median() <= floor ? "met" : "NOT met");
}

// Cold starts with the stored-key file: the milliseconds from the start to the opener's call.
Figures ColdStarts(World& world, const fs::path& program, const fs::path& file, int runs,
                   std::map<std::string, Figures>* phases, std::vector<std::string>* order) {
    Figures figures;
    for (int run = 0; run < runs; ++run) {
        std::error_code ignored;
        fs::remove(world.Log(), ignored);
        Program started(program, {file.string()});
        const auto opened = world.Opener().WaitFor(file.stem().string());
        if (!opened) {
            std::fprintf(stderr, "run %d: the copy never reached the opener\n", run + 1);
            continue;
        }
        figures.Add(Milliseconds(*opened - started.StartedAt()).count());
        started.End();
        if (phases == nullptr) continue;
        for (const auto& [phase, at] : StartupMarks(ReadText(world.Log()))) {
            if (std::find(order->begin(), order->end(), phase) == order->end()) order->push_back(phase);
            (*phases)[phase].Add(at - SinceEpoch(started.StartedAt()));
        }
    }
    return figures;
}

// Second starts while an instance runs: the milliseconds from the second start to the opener's call
// for its file.
Figures HandOvers(World& world, const fs::path& program, const fs::path& first,
                  const std::vector<fs::path>& others) {
    Figures figures;
    Program instance(program, {first.string()});
    if (!world.Opener().WaitFor(first.stem().string())) {
        std::fprintf(stderr, "the first instance never opened its copy\n");
        return figures;
    }
    for (const fs::path& file : others) {
        Program second(program, {file.string()});
        const auto opened = world.Opener().WaitFor(file.stem().string());
        if (!opened) {
            std::fprintf(stderr, "the handed-over file never reached the opener\n");
            continue;
        }
        figures.Add(Milliseconds(*opened - second.StartedAt()).count());
        second.WaitForExit();
    }
    instance.End();
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    // "open": only the figures of the program's starts (quicker, while working on them).
    const bool onlyStarts = argc > 2 && std::string(argv[2]) == "open";
    const fs::path here = fs::canonical("/proc/self/exe").parent_path();
    // A third argument names another build of the program, for a figure before a change.
    const fs::path program = argc > 3 ? fs::absolute(argv[3]) : here / "ferrolockui";
    const fs::path tool = here / "flvxtool";
    if (std::getenv("DISPLAY") == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        std::fprintf(stderr,
                     "needs a display and a session bus: run it through tests/run-with-keyring.sh "
                     "tests/run-with-display.sh\n");
        return 1;
    }
    World world;
    if (!world.Ready()) return 1;
    const fs::path first = world.MakeStoredKeyFile(tool, "first.txt.ferrox");
    std::vector<fs::path> others;
    for (int run = 0; run < runs; ++run) {
        others.push_back(world.MakeStoredKeyFile(tool, "second" + std::to_string(run) + ".txt.ferrox"));
    }
    if (first.empty() || std::count(others.begin(), others.end(), fs::path()) != 0) return 1;
    std::printf("program %s, %d runs each, medians (range)\n\n", program.c_str(), runs);

    // Once unmeasured: the first start of a session reads the program and its libraries from disk.
    ColdStarts(world, program, first, 1, nullptr, nullptr);

    world.SetVerbose(false);
    const Figures cold = ColdStarts(world, program, first, runs, nullptr, nullptr);
    const Figures handOver = HandOvers(world, program, first, others);

    world.SetVerbose(true);
    std::map<std::string, Figures> phases;
    std::vector<std::string> order;
    const Figures coldVerbose = ColdStarts(world, program, first, runs, &phases, &order);
    world.SetVerbose(false);

    // Argon2id with the product's parameters, against the reference command.
    Figures engineKdf, commandKdf;
    const bool haveCommand = RunQuiet("command -v argon2") == 0;
    for (int run = 0; run < (onlyStarts ? 0 : runs); ++run) {
        uint8_t derived[32];
        const uint8_t salt[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                  '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
        auto start = Clock::now();
        fl_kdf_derive("benchmark password", FL_ARGON2ID, FL_ARGON2_VERSION, FL_ARGON2_MEMORY_KIB,
                      FL_ARGON2_PASSES, FL_ARGON2_LANES, salt, sizeof salt, derived, sizeof derived);
        engineKdf.Add(Milliseconds(Clock::now() - start).count());
        if (!haveCommand) continue;
        start = Clock::now();
        RunQuiet("printf 'benchmark password' | argon2 0123456789abcdef -id -m 18 -t 5 -p 1 -l 32 -r");
        commandKdf.Add(Milliseconds(Clock::now() - start).count());
    }

    // One database operation, with the keyring's secret and with the secret in memory.
    Figures withKeyring, secretOnly, inMemory, asProgram;
    {
        tarvex::flvx::UserSecret secret(L"SiuaOkjgci");
        tarvex::flvx::Config config(tarvex::flvx::GetConfigFilePath(), &secret);
        constexpr int kOperations = 20;
        for (int run = 0; run < (onlyStarts ? 0 : runs); ++run) {
            auto start = Clock::now();
            for (int i = 0; i < kOperations; ++i) config.HasKey(L"{nobody}");
            withKeyring.Add(Milliseconds(Clock::now() - start).count() / kOperations);
            std::vector<uint8_t> bytes;
            start = Clock::now();
            for (int i = 0; i < kOperations; ++i) secret.Read(bytes);
            secretOnly.Add(Milliseconds(Clock::now() - start).count() / kOperations);
        }
        class InMemory : public tarvex::flvx::IUserSecret {
        public:
            explicit InMemory(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
            void Read(std::vector<uint8_t>& out) override { out = bytes_; }
            void Create(size_t, std::vector<uint8_t>& out) override { out = bytes_; }

        private:
            std::vector<uint8_t> bytes_;
        };
        std::vector<uint8_t> bytes;
        secret.Read(bytes);
        InMemory memory(bytes);
        tarvex::flvx::Config memoryConfig(tarvex::flvx::GetConfigFilePath(), &memory);
        for (int run = 0; run < (onlyStarts ? 0 : runs); ++run) {
            // The program's own way, from a fresh object, so that the first unsealing is in the figure.
            tarvex::flvx::HeldUserSecret held(&secret);
            tarvex::flvx::Config heldConfig(tarvex::flvx::GetConfigFilePath(), &held);
            auto start = Clock::now();
            for (int i = 0; i < kOperations; ++i) heldConfig.HasKey(L"{nobody}");
            asProgram.Add(Milliseconds(Clock::now() - start).count() / kOperations);
            start = Clock::now();
            for (int i = 0; i < kOperations; ++i) memoryConfig.HasKey(L"{nobody}");
            inMemory.Add(Milliseconds(Clock::now() - start).count() / kOperations);
        }
    }

    std::printf("%-44s %8s\n", "figure", "median");
    PrintFigure("stored-key open, cold process", cold, 200, "ms");
    PrintFigure("hand-over to the running instance", handOver, 100, "ms");
    if (onlyStarts) {
        // The figures below were not measured.
    } else if (haveCommand) {
        Figures ratio;
        for (size_t i = 0; i < engineKdf.values.size() && i < commandKdf.values.size(); ++i) {
            ratio.Add(engineKdf.values[i] / commandKdf.values[i]);
        }
        std::printf("%-44s %8.1f ms (argon2 command %.1f ms)\n", "argon2id, product parameters (engine)",
                    engineKdf.Median(), commandKdf.Median());
        PrintFigure("argon2id engine / argon2 command", ratio, 1.05, "x ");
    } else {
        std::printf("%-44s %8.1f ms (no argon2 command to compare with)\n",
                    "argon2id, product parameters (engine)", engineKdf.Median());
    }
    // The floor of a database operation: the same with the secret in memory; allowed 0.1 ms above it.
    if (!onlyStarts) {
        PrintFigure("database operation (HasKey), as the program", asProgram, inMemory.Median() + 0.1, "ms");
        std::printf("%-44s %8.2f ms\n", "  unsealing the secret at every operation", withKeyring.Median());
        std::printf("%-44s %8.2f ms\n", "  the unsealing alone", secretOnly.Median());
        std::printf("%-44s %8.2f ms\n", "  with the secret in memory", inMemory.Median());
    }

    std::printf(
        "\ncold start with verbose logging: %.1f ms (%.1f-%.1f); where the time goes (ms since start):\n",
        coldVerbose.Median(), coldVerbose.Least(), coldVerbose.Most());
    double previous = 0;
    for (const std::string& phase : order) {
        const double at = phases[phase].Median();
        std::printf("  %-32s %8.1f  (+%.1f)\n", phase.c_str(), at, at - previous);
        previous = at;
    }
    if (!coldVerbose.Empty()) {
        std::printf("  %-32s %8.1f  (+%.1f)\n", "opener-called", coldVerbose.Median(),
                    coldVerbose.Median() - previous);
    }
    return 0;
}
