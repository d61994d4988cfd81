// The whole program as a user meets it, on a private X display: the executable is started with a file,
// a fake `xdg-open` first in PATH records what it was asked to open, xdotool types and presses keys, and
// the encrypted originals are checked with flvxtool. Every user folder points into a scratch folder.
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fl/fl_crypto.h>

#include "common/TextConversion.h"
#include "engine/CryptoEngine.h"
#include "platform/Folders.h"
#include "storage/Config.h"
#include "storage/UserSecret.h"
#include "test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarvex::flvx;

constexpr char kPassword[] = "Correct#Horse1";
// Cheap Argon2 parameters: each derivation in these tests takes milliseconds, not seconds.
constexpr char kArgon2[] = "1024,1,1";

std::string ReadText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Runs a program to its end and answers its exit code and what it printed.
int RunCommand(const std::vector<std::string>& arguments, std::string* output = nullptr) {
    std::string command;
    for (const std::string& argument : arguments) command += "'" + argument + "' ";
    command += "2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    std::string text;
    char buffer[256];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    const int status = pclose(pipe);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One started instance of the program.
class Instance {
public:
    explicit Instance(const std::vector<std::string>& arguments) {
        std::vector<char*> argv;
        std::string program = FL_PROGRAM_PATH;
        argv.push_back(program.data());
        std::vector<std::string> copies = arguments;
        for (std::string& argument : copies) argv.push_back(argument.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    }
    ~Instance() {
        if (!exitCode_ && pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    // The exit code once the process has ended within the limit (128 + the signal number when a signal
    // ended it), else nothing.
    std::optional<int> WaitForExit(std::chrono::milliseconds limit = 15s) {
        WaitFor(
            [&] {
                if (exitCode_) return true;
                int status = 0;
                if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
                exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            },
            limit);
        return exitCode_;
    }
    void Terminate() { kill(pid_, SIGTERM); }
    void Signal(int signal) { kill(pid_, signal); }

private:
    pid_t pid_ = -1;
    std::optional<int> exitCode_;
};

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        fltest::SetEnvironment("HOME", home_.string());
        fltest::SetEnvironment("XDG_DATA_HOME", (home_ / ".local/share").string());
        fltest::SetEnvironment("XDG_CONFIG_HOME", (home_ / ".config").string());
        fltest::SetEnvironment("XDG_CACHE_HOME", (home_ / ".cache").string());
        fltest::SetEnvironment("XDG_RUNTIME_DIR", runtime_.string());
        fltest::SetEnvironment("FLVX_HKLM_REGISTRY_FILE", (scratch_.path() / "etc/registry.reg").string());
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
        // Debug lines too, so that the log tells what the program decided.
        WriteText(home_ / ".config/tarvex/registry.reg",
                  "[HKEY_CURRENT_USER\\SOFTWARE\\tarvex\\Ferrolock\\Vix Reader]\n\"VerboseLogging\"=dword:00000001\n");

        // The desktop's opener, replaced by one that writes down its argument.
        const fs::path fakeBin = scratch_.path() / "bin";
        WriteText(fakeBin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_.string() + "'\n");
        fs::permissions(fakeBin / "xdg-open", fs::perms::owner_all);
        static const std::string originalPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        fltest::SetEnvironment("PATH", fakeBin.string() + ":" + originalPath);
        // An application set for plain text, so that the program hands the copies to the opener instead of
        // offering the choice of applications (the machine may have none installed).
        WriteText(home_ / ".local/share/applications/fltest-editor.desktop",
                  "[Desktop Entry]\nType=Application\nName=Editor\nExec=true %f\nMimeType=text/plain;\n");
        WriteText(home_ / ".config/mimeapps.list", "[Default Applications]\ntext/plain=fltest-editor.desktop\n");
    }

    fs::path Files() const { return scratch_.path() / "files"; }
    fs::path TempFolder() const { return home_ / ".local/share/tarvex/Ferrolock/Vix Reader/Temp"; }
    std::string LogText() const { return ReadText(home_ / ".local/share/tarvex/Ferrolock/Vix Reader/Logs/flvx.log"); }

    // An encrypted file with a password-based key; the plain text is `content`.
    fs::path MakeEncrypted(const std::string& name, const std::string& content, const std::string& keyName = "e2e") {
        const fs::path plain = scratch_.path() / "plain.tmp";
        WriteText(plain, content);
        const fs::path file = Files() / name;
        fs::create_directories(file.parent_path());
        EXPECT_EQ(RunCommand({FL_TOOL_PATH, "encrypt", "--password", kPassword, "--name", keyName, "--argon2", kArgon2,
                       plain.string(), file.string()}),
                  0);
        fs::remove(plain);
        return file;
    }

    // Stores the file's key in the program's database, as a decryption with the password would.
    void StoreKeyOf(const fs::path& file) {
        UserSecret secret(L"SiuaOkjgci");
        Config config(GetConfigFilePath(), &secret);
        CryptoEngine engine;
        const fs::path target = scratch_.path() / "stored.tmp";
        const PasswordDecryption learnt = engine.DecryptFileWithPassword(file, target, FromUtf8(kPassword), {});
        ASSERT_TRUE(learnt.key.has_value());
        // Every file here is under one key: a later call finds it stored already.
        EXPECT_TRUE(config.AddKey(*learnt.key, FromUtf8(kPassword)) || config.HasKey(learnt.key->guid));
        fs::remove(target);
    }

    // What the original decrypts to now, through the developer's tool.
    std::string DecryptedContent(const fs::path& file) {
        const fs::path plain = scratch_.path() / "check.tmp";
        fs::remove(plain);
        if (RunCommand({FL_TOOL_PATH, "decrypt", "--password", kPassword, file.string(), plain.string()}) != 0) return {};
        return ReadText(plain);
    }

    std::vector<std::string> Opened() const {
        std::vector<std::string> lines;
        std::istringstream in(ReadText(opened_));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Visible windows of the program (the main window and message boxes carry its name in their title).
    static int VisibleWindows() {
        std::string output;
        RunCommand({"xdotool", "search", "--onlyvisible", "--name", "Vix Reader"}, &output);
        return static_cast<int>(std::count(output.begin(), output.end(), '\n'));
    }
    static bool WaitForWindows(int count) { return WaitFor([&] { return VisibleWindows() >= count; }); }
    // Without a window manager nothing moves the keyboard focus: it is given to the program's newest
    // window (a message box over the main window) before typing.
    static void FocusNewestWindow() {
        std::string output;
        RunCommand({"xdotool", "search", "--onlyvisible", "--name", "Vix Reader"}, &output);
        std::istringstream ids(output);
        unsigned long newest = 0;
        for (unsigned long id = 0; ids >> id;) newest = std::max(newest, id);
        if (newest != 0) RunCommand({"xdotool", "windowfocus", "--sync", std::to_string(newest)});
    }
    static void Type(const std::string& text) {
        FocusNewestWindow();
        RunCommand({"xdotool", "type", "--delay", "10", text});
    }
    static void Key(const std::string& key) {
        FocusNewestWindow();
        RunCommand({"xdotool", "key", key});
    }

    std::vector<fs::path> PlainCopies() const {
        std::vector<fs::path> files;
        std::error_code error;
        for (const auto& entry : fs::recursive_directory_iterator(TempFolder(), error)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
        return files;
    }

    fltest::ScratchDir scratch_;
    fs::path home_ = scratch_.path() / "home";
    fs::path runtime_ = scratch_.path() / "run";
    fs::path opened_ = scratch_.path() / "opened.txt";
};

TEST_F(ProgramTest, StoredKeyOpensTheCopyAndEverySaveReachesTheOriginal) {
    const fs::path original = MakeEncrypted("report.txt.ferrox", "first version\n");
    StoreKeyOf(original);

    Instance program({original.string()});
    ASSERT_TRUE(WaitFor([&] { return !Opened().empty(); })) << LogText();
    const fs::path copy = Opened().front();
    EXPECT_EQ(copy.parent_path().parent_path(), TempFolder());
    EXPECT_EQ(copy.parent_path().filename().string().size(), 64u);
    EXPECT_EQ(copy.filename(), "report.txt");
    EXPECT_EQ(ReadText(copy), "first version\n");

    // Saved in place.
    WriteText(copy, "saved in place\n");
    EXPECT_TRUE(WaitFor([&] { return DecryptedContent(original) == "saved in place\n"; })) << LogText();

    // Saved the way many editors do: a new file renamed over the document.
    WriteText(copy.parent_path() / ".report.txt.swp", "saved by rename\n");
    fs::rename(copy.parent_path() / ".report.txt.swp", copy);
    EXPECT_TRUE(WaitFor([&] { return DecryptedContent(original) == "saved by rename\n"; })) << LogText();

    program.Terminate();
    EXPECT_EQ(program.WaitForExit(), 0);
    EXPECT_EQ(DecryptedContent(original), "saved by rename\n");
}

TEST_F(ProgramTest, PasswordIsAskedForAndAWrongOneKeepsTheWindow) {
    const fs::path original = MakeEncrypted("letter.txt.ferrox", "dear reader\n");
    Instance program({original.string()});
    ASSERT_TRUE(WaitForWindows(1)) << LogText();

    Type("not the password");
    Key("Return");
    // The window says so itself, with the typed text selected for retyping; no message box.
    ASSERT_TRUE(WaitFor([&] { return LogText().find("could not open encrypted file") != std::string::npos; }))
        << LogText();
    EXPECT_EQ(VisibleWindows(), 1);
    EXPECT_TRUE(Opened().empty());

    // Typed over the selection once the window takes input again (it is locked while the check runs).
    for (int attempt = 0; attempt < 10 && Opened().empty(); ++attempt) {
        Type(kPassword);
        Key("Return");
        WaitFor([&] { return !Opened().empty(); }, 2s);
        if (Opened().empty()) Key("ctrl+a");
    }
    ASSERT_FALSE(Opened().empty()) << LogText();
    EXPECT_EQ(ReadText(Opened().front()), "dear reader\n");
    EXPECT_TRUE(WaitFor([] { return VisibleWindows() == 0; })) << "the window closes once the copy opens";

    // The key is stored now: the file opens again without a prompt, sent over by a second start.
    Instance again({original.string()});
    EXPECT_EQ(again.WaitForExit(), 0) << "handed over to the running instance";
    ASSERT_TRUE(WaitFor([&] { return Opened().size() == 2; })) << LogText();
    EXPECT_EQ(ReadText(Opened().back()), "dear reader\n");
    EXPECT_EQ(VisibleWindows(), 0);
}

TEST_F(ProgramTest, SecondStartHandsItsFileToTheRunningInstance) {
    const fs::path first = MakeEncrypted("first.txt.ferrox", "one\n");
    StoreKeyOf(first);
    const fs::path second = MakeEncrypted("Grüße €/zweite Datei.txt.ferrox", "zwei\n", "second key");
    StoreKeyOf(second);

    Instance running({first.string()});
    ASSERT_TRUE(WaitFor([&] { return Opened().size() == 1; })) << LogText();

    // Started from another folder with a relative path: the running instance must still find the file.
    const fs::path here = fs::current_path();
    fs::current_path(Files());
    Instance forwarding({"Grüße €/zweite Datei.txt.ferrox"});
    fs::current_path(here);
    EXPECT_EQ(forwarding.WaitForExit(), 0);
    ASSERT_TRUE(WaitFor([&] { return Opened().size() == 2; })) << LogText();
    const fs::path copy = Opened().back();
    EXPECT_EQ(copy.filename(), "zweite Datei.txt");
    EXPECT_EQ(ReadText(copy), "zwei\n");
    EXPECT_NE(LogText().find("Found running 'open file' process."), std::string::npos);
}

// ---- Many starts at once ------------------------------------------------------------------------------

// A file manager starts one program per selected file, all at the same moment. Whether an instance runs
// already or all of them race to become it, exactly one instance remains, every other start hands its
// file over and ends, and every file opens exactly once.
struct ManyStartsCase {
    int starts;
    bool instanceRunning;
};

void PrintTo(const ManyStartsCase& testCase, std::ostream* out) {
    *out << testCase.starts << (testCase.instanceRunning ? " with an instance" : " without an instance");
}

class ManyStartsTest : public ProgramTest, public ::testing::WithParamInterface<ManyStartsCase> {};

TEST_P(ManyStartsTest, EveryFileOpensExactlyOnce) {
    const ManyStartsCase& c = GetParam();
    std::optional<Instance> running;
    std::map<std::string, int> expected;  // file name of each copy, and how often it must open
    if (c.instanceRunning) {
        const fs::path first = MakeEncrypted("running.txt.ferrox", "running\n");
        StoreKeyOf(first);
        running.emplace(std::vector<std::string>{first.string()});
        ASSERT_TRUE(WaitFor([&] { return Opened().size() == 1; })) << LogText();
        expected["running.txt"] = 1;
    }
    std::vector<fs::path> files;
    for (int i = 0; i < c.starts; ++i) {
        const std::string name = "selected " + std::to_string(i) + ".txt";
        files.push_back(MakeEncrypted(name + ".ferrox", "content " + std::to_string(i) + "\n", "key " + std::to_string(i)));
        StoreKeyOf(files.back());
        expected[name] = 1;
    }

    std::vector<std::unique_ptr<Instance>> starts;
    for (const fs::path& file : files) starts.push_back(std::make_unique<Instance>(std::vector<std::string>{file.string()}));

    const size_t total = expected.size();
    const bool allOpened = WaitFor([&] { return Opened().size() >= total; }, 120s);
    // Every start but the instance ends once it has handed its file over.
    const int toEnd = c.instanceRunning ? c.starts : c.starts - 1;
    int ended = 0;
    int handedOver = 0;
    WaitFor(
        [&] {
            ended = handedOver = 0;
            for (const std::unique_ptr<Instance>& start : starts) {
                const std::optional<int> code = start->WaitForExit(0ms);
                ended += code ? 1 : 0;
                handedOver += code == 0 ? 1 : 0;
            }
            return ended >= toEnd;
        },
        60s);
    std::this_thread::sleep_for(300ms);  // a start that ends too many would end now
    ended = 0;
    for (const std::unique_ptr<Instance>& start : starts) ended += start->WaitForExit(0ms) ? 1 : 0;
    const int stillRunning = c.starts - ended;
    std::map<std::string, int> opened;
    for (const std::string& line : Opened()) ++opened[fs::path(line).filename().string()];
    int openedOnce = 0;
    for (const auto& [name, count] : opened) openedOnce += expected.count(name) != 0 && count == 1 ? 1 : 0;
    std::printf("[          ] %d starts %s an instance: %d of %zu files opened exactly once, %d handed over\n",
                c.starts, c.instanceRunning ? "with" : "without", openedOnce, total, handedOver);

    EXPECT_TRUE(allOpened) << LogText();
    EXPECT_EQ(opened, expected) << LogText();
    EXPECT_EQ(stillRunning, c.instanceRunning ? 0 : 1) << "exactly one instance";
    EXPECT_EQ(handedOver, c.starts - (c.instanceRunning ? 0 : 1));
    EXPECT_EQ(LogText().find("Failed to send 'open file' request."), std::string::npos) << LogText();
}

INSTANTIATE_TEST_SUITE_P(Starts, ManyStartsTest,
                         ::testing::Values(ManyStartsCase{2, true}, ManyStartsCase{8, true}, ManyStartsCase{20, true},
                                           ManyStartsCase{2, false}, ManyStartsCase{8, false},
                                           ManyStartsCase{20, false}),
                         [](const ::testing::TestParamInfo<ManyStartsCase>& param) {
                             return std::to_string(param.param.starts) +
                                    (param.param.instanceRunning ? "_with_instance" : "_without_instance");
                         });

// A killed instance leaves its lock file, and the process id in it may belong to another live program by
// now. Only a lock the system holds for a live process counts: the next start is the instance.
TEST_F(ProgramTest, LeftoverLockFileWithTheIdOfALiveProcessDoesNotBlock) {
    const fs::path original = MakeEncrypted("report.txt.ferrox", "opened\n");
    StoreKeyOf(original);
    const std::string live = std::to_string(getpid());  // this test: alive, and no instance
    const passwd* user = getpwuid(geteuid());
    ASSERT_NE(user, nullptr);
    // Wherever an instance check may have left a file (the home folder, and beside the service), each as
    // the user's own private file, as a killed instance leaves it.
    for (const fs::path& leftover : {home_ / (".ferrolockui-" + std::string(user->pw_name)),
                                     home_ / ("ferrolockui-" + std::string(user->pw_name)),
                                     runtime_ / "Flvx_OpenFile_Service.lock"}) {
        WriteText(leftover, live);
        fs::permissions(leftover, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    }
    WriteText(runtime_ / "Flvx_OpenFile_Service", "left by a crash");

    Instance program({original.string()});
    ASSERT_TRUE(WaitFor([&] { return Opened().size() == 1; })) << LogText();
    EXPECT_EQ(ReadText(Opened().front()), "opened\n");
    EXPECT_FALSE(program.WaitForExit(500ms)) << "it is the instance and stays";
    EXPECT_EQ(LogText().find("Found running 'open file' process."), std::string::npos) << LogText();
}

// The instance hangs, and then dies, while a start waits for it to answer: the start finds the lock free
// and becomes the instance itself; its file opens once, and later starts hand over to it.
TEST_F(ProgramTest, InstanceDyingWhileAStartWaitsLeavesTheFileToThatStart) {
    const fs::path first = MakeEncrypted("first.txt.ferrox", "one\n", "first key");
    StoreKeyOf(first);
    const fs::path second = MakeEncrypted("second.txt.ferrox", "two\n", "second key");
    StoreKeyOf(second);
    const fs::path third = MakeEncrypted("third.txt.ferrox", "three\n", "third key");
    StoreKeyOf(third);

    Instance dying({first.string()});
    ASSERT_TRUE(WaitFor([&] { return Opened().size() == 1; })) << LogText();
    dying.Signal(SIGSTOP);
    Instance waiting({second.string()});
    ASSERT_TRUE(WaitFor([&] { return LogText().find("Found running 'open file' process.") != std::string::npos; }))
        << LogText();
    std::this_thread::sleep_for(500ms);  // the start is inside its request now
    dying.Signal(SIGKILL);
    EXPECT_EQ(dying.WaitForExit(), 128 + SIGKILL);

    ASSERT_TRUE(WaitFor([&] { return Opened().size() == 2; }, 30s)) << LogText();
    EXPECT_EQ(fs::path(Opened().back()).filename(), "second.txt");
    EXPECT_FALSE(waiting.WaitForExit(500ms)) << "it became the instance";

    Instance later({third.string()});
    EXPECT_EQ(later.WaitForExit(), 0) << LogText();
    ASSERT_TRUE(WaitFor([&] { return Opened().size() == 3; })) << LogText();
    EXPECT_EQ(fs::path(Opened().back()).filename(), "third.txt");
    EXPECT_EQ(LogText().find("Failed to send 'open file' request."), std::string::npos) << LogText();
}

// The session ends while a message box waits for an answer: the program ends as it would without one,
// instead of the box's loop swallowing the request.
TEST_F(ProgramTest, SessionEndWhileAMessageBoxIsOpenEndsTheProgram) {
    const fs::path original = MakeEncrypted("report.txt.ferrox", "first version\n");
    StoreKeyOf(original);
    Instance program({original.string()});
    ASSERT_TRUE(WaitFor([&] { return !Opened().empty(); })) << LogText();
    // A damaged file handed over: the background instance answers with a message box.
    const fs::path damaged = MakeEncrypted("damaged.txt.ferrox", std::string(5000, 'd'));
    StoreKeyOf(damaged);
    {
        std::fstream file(damaged, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(4096 + 4000);
        file.put('\x5a');
    }
    Instance forwarding({damaged.string()});
    EXPECT_EQ(forwarding.WaitForExit(), 0);
    ASSERT_TRUE(WaitForWindows(1)) << "a message box from the background instance";

    WriteText(Opened().front(), "saved before the end\n");
    program.Terminate();
    EXPECT_EQ(program.WaitForExit(), 0) << LogText();
    EXPECT_EQ(DecryptedContent(original), "saved before the end\n") << "the last save is written back";
}

// The setup program ends the running instance before it replaces or removes the program: a start with
// --quit asks it to end, and returns once that instance has written back the last save and gone. With
// no instance running it ends at once, without a window.
TEST_F(ProgramTest, QuitEndsTheRunningInstanceAfterItsLastWriteBack) {
    const fs::path original = MakeEncrypted("report.txt.ferrox", "first version\n");
    StoreKeyOf(original);
    Instance program({original.string()});
    ASSERT_TRUE(WaitFor([&] { return !Opened().empty(); })) << LogText();

    WriteText(Opened().front(), "saved just before the end\n");
    Instance quit({"--quit"});
    EXPECT_EQ(quit.WaitForExit(30s), 0) << LogText();
    EXPECT_EQ(program.WaitForExit(), 0) << LogText();
    EXPECT_EQ(DecryptedContent(original), "saved just before the end\n") << "the last save is written back";

    Instance nothingRunning({"--quit"});
    EXPECT_EQ(nothingRunning.WaitForExit(), 0) << LogText();
    EXPECT_EQ(VisibleWindows(), 0);
}

// A file name that the C locale cannot express still names its file: paths are bytes here.
TEST_F(ProgramTest, NonAsciiNameOpensUnderTheCLocale) {
    const fs::path original = MakeEncrypted("Grüße €/Bericht.txt.ferrox", "bytes\n");
    StoreKeyOf(original);
    const std::string lang = std::getenv("LANG") ? std::getenv("LANG") : "";
    fltest::SetEnvironment("LC_ALL", "C");
    fltest::SetEnvironment("LANG", "C");
    Instance program({original.string()});
    fltest::UnsetEnvironment("LC_ALL");
    fltest::SetEnvironment("LANG", lang);
    ASSERT_TRUE(WaitFor([&] { return !Opened().empty(); })) << LogText();
    EXPECT_EQ(fs::path(Opened().front()).filename(), "Bericht.txt");
    EXPECT_EQ(ReadText(Opened().front()), "bytes\n");
}

// ---- Starts that end with a message -------------------------------------------------------------------

enum class Start { Missing, Plain, ExtraArgument, NamedPipe, KeyNotDerived, ShowWindowUpperCase };

struct FatalStartCase {
    const char* label;
    Start start;
};

void PrintTo(const FatalStartCase& testCase, std::ostream* out) { *out << testCase.label; }

class FatalStartTest : public ProgramTest, public ::testing::WithParamInterface<FatalStartCase> {};

TEST_P(FatalStartTest, MessageThenExitCode31) {
    const FatalStartCase& c = GetParam();
    std::vector<std::string> arguments;
    switch (c.start) {
        case Start::Missing: arguments = {(Files() / "missing.ferrox").string()}; break;
        case Start::Plain:
            WriteText(Files() / "notes.txt", "plain\n");
            arguments = {(Files() / "notes.txt").string()};
            break;
        case Start::ExtraArgument: arguments = {MakeEncrypted("a.txt.ferrox", "a").string(), "more"}; break;
        case Start::ShowWindowUpperCase:
            arguments = {MakeEncrypted("a.txt.ferrox", "a").string(), "--SHOWGUI"};
            break;
        case Start::NamedPipe:
            fs::create_directories(Files());
            ASSERT_EQ(mkfifo((Files() / "pipe").c_str(), 0600), 0);
            arguments = {(Files() / "pipe").string()};
            break;
        case Start::KeyNotDerived: {
            const fs::path plain = scratch_.path() / "plain.tmp";
            WriteText(plain, "x");
            const fs::path file = Files() / "client.docx";
            fs::create_directories(Files());
            ASSERT_EQ(RunCommand({FL_TOOL_PATH, "encrypt", "--password", kPassword, "--argon2", kArgon2, "--no-extension",
                           plain.string(), file.string()}),
                      0);
            arguments = {file.string()};
            break;
        }
    }
    Instance program(arguments);
    ASSERT_TRUE(WaitForWindows(1)) << LogText();
    EXPECT_FALSE(program.WaitForExit(300ms)) << "the message waits for the user";
    Key("Return");
    EXPECT_EQ(program.WaitForExit(), 31);
    EXPECT_EQ(PlainCopies(), std::vector<fs::path>{});
}

INSTANTIATE_TEST_SUITE_P(Starts, FatalStartTest,
                         ::testing::Values(FatalStartCase{"missing_file", Start::Missing},
                                           FatalStartCase{"plain_file", Start::Plain},
                                           FatalStartCase{"extra_argument", Start::ExtraArgument},
                                           FatalStartCase{"show_window_in_upper_case", Start::ShowWindowUpperCase},
                                           FatalStartCase{"unreadable", Start::NamedPipe},
                                           FatalStartCase{"key_neither_stored_nor_derived", Start::KeyNotDerived}),
                         [](const ::testing::TestParamInfo<FatalStartCase>& param) {
                             return std::string(param.param.label);
                         });

TEST_F(ProgramTest, ShowWindowOptionOpensTheMainWindowWithTheFile) {
    const fs::path original = MakeEncrypted("shown.txt.ferrox", "shown\n");
    Instance program({original.string(), "--showgui"});
    ASSERT_TRUE(WaitForWindows(1)) << LogText();
    Type(kPassword);
    Key("Return");
    // The copy is written beside the original, announced, and the program ends.
    EXPECT_EQ(program.WaitForExit(), 0) << LogText();
    EXPECT_EQ(ReadText(Files() / "shown.txt"), "shown\n");
    EXPECT_TRUE(Opened().empty());
    EXPECT_NE(ReadText(home_ / ".local/share/recently-used.xbel").find("shown.txt"), std::string::npos);
}

TEST_F(ProgramTest, DamagedFileLeavesNoPlainCopyAndTheIdleInstanceEnds) {
    const fs::path original = MakeEncrypted("damaged.txt.ferrox", std::string(5000, 'd'));
    StoreKeyOf(original);
    {
        std::fstream file(original, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(4096 + 4000);
        file.put('\x5a');
    }
    fltest::SetEnvironment("FLVX_DAILY_CHECK_MS", "2000");
    Instance program({original.string()});
    ASSERT_TRUE(WaitForWindows(1)) << LogText();
    Key("Return");
    // Nothing is observed, so the first daily check ends the background instance.
    EXPECT_EQ(program.WaitForExit(), 0) << LogText();
    EXPECT_EQ(PlainCopies(), std::vector<fs::path>{});
    EXPECT_TRUE(Opened().empty());
    fltest::UnsetEnvironment("FLVX_DAILY_CHECK_MS");
}

// The README tells a newcomer to open the sample with its password: both must stay true.
TEST_F(ProgramTest, SampleOpensWithThePasswordTheReadmeGives) {
    const std::string readme = ReadText(fs::path(FL_SOURCE_ROOT) / "README.md");
    const std::string marker = "protected with the password `";
    const size_t start = readme.find(marker);
    ASSERT_NE(start, std::string::npos);
    const size_t from = start + marker.size();
    const std::string password = readme.substr(from, readme.find('`', from) - from);

    const fs::path plain = scratch_.path() / "welcome.txt";
    ASSERT_EQ(RunCommand({FL_TOOL_PATH, "decrypt", "--password", password,
                          (fs::path(FL_SOURCE_ROOT) / "samples/welcome.txt.ferrox").string(), plain.string()}),
              0);
    EXPECT_EQ(ReadText(plain).rfind("Welcome to Vix Reader.", 0), 0u);
}

TEST_F(ProgramTest, NoArgumentsShowsTheMainWindowAndTheSessionsEndEndsIt) {
    Instance program({});
    ASSERT_TRUE(WaitForWindows(1)) << LogText();
    // The session's end: the program leaves its event loop and ends as after its own exit.
    program.Terminate();
    EXPECT_EQ(program.WaitForExit(), 0);
    const std::string log = LogText();
    EXPECT_EQ(log.rfind("INFO \t", 0), 0u) << log;
    EXPECT_NE(log.find("\tUI\tFerrolock Vix UI app 4.0.0.1614 started\n"), std::string::npos) << log;
}

}  // namespace
