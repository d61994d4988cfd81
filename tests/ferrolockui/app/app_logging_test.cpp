// The program's logging set-up and its crash handler, each run in a child process: the log sink
// configures itself once per process, and a crash ends the process.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <fl/fl_frame.h>

#include "app/AppLogging.h"
#include "app/CrashHandler.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvex::flvx;

// Section headers in the format of a .reg file. The doubled backslashes are C++ escapes; the file
// gets single ones. A test appends a line such as "VerboseLogging"=dword:00000001.
constexpr char kUserKey[] = "[HKEY_CURRENT_USER\\SOFTWARE\\tarvex\\Ferrolock\\Vix Reader]\n";
constexpr char kMachineKey[] = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\tarvex\\Ferrolock\\Vix Reader]\n";

// The stream is a temporary, so the text is flushed and the file closed when the statement ends,
// before a child process reads it.
void WriteText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class AppLoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The child is forked, so that it writes into this fixture's scratch folder (a re-run test would
        // make its own).
        GTEST_FLAG_SET(death_test_style, "fast");
        // Set in the parent before the fork, so the child inherits an environment in which its
        // data, settings and both registry files lie in the scratch folder.
        fltest::SetEnvironment("HOME", home_.string());
        fltest::SetEnvironment("XDG_DATA_HOME", (home_ / ".local/share").string());
        fltest::SetEnvironment("XDG_CONFIG_HOME", (home_ / ".config").string());
        fltest::SetEnvironment("FLVX_HKLM_REGISTRY_FILE", machineRegistry_.string());
    }

    // A log that does not exist gives an empty string, which the refused set-ups rely on.
    std::string LogText() const {
        std::ifstream in(home_ / ".local/share/tarvex/Ferrolock/Vix Reader/Logs/flvx.log", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The order of these members matters: the paths below are initialized from the ones above
    // them.
    fltest::ScratchDir scratch_;
    fs::path home_ = scratch_.path() / "home";
    fs::path userRegistry_ = home_ / ".config/tarvex/registry.reg";
    fs::path machineRegistry_ = scratch_.path() / "etc/registry.reg";
};

// What a start writes: the set-up, then the two first lines of the application object.
[[noreturn]] void StartAndExit() {
    // Exit code 3 tells the parent that the set-up was refused. _exit runs no destructors and
    // flushes no stdio buffers, so the lines the parent finds must have reached the file by
    // themselves.
    if (!InitLogging()) _exit(3);
    fl_log(UiLogger(), FL_LOG_WARNING, "Ferrolock Vix UI app %d.%d.%d.%d started", 4, 0, 0, 1614);
    fl_log(UiLogger(), FL_LOG_DEBUG, "Verbose logging is enabled.");
    ReleaseUiLogger();
    // Logging through a released logger must do no harm and leave no line; the parent looks for
    // this text.
    fl_log(UiLogger(), FL_LOG_WARNING, "after release");
    _exit(0);
}

// The registry values to write and the outcome to expect. `verbose` matters only when `exitCode`
// is 0, since a refused set-up leaves no log to look at.
struct SetUpCase {
    const char* label;
    const char* userValue;     // data after "VerboseLogging"=, or nullptr for none
    const char* machineValue;  // the same for the machine's file
    bool withDataFolder;
    int exitCode;  // 0: set up; 3: refused
    bool verbose;
};

void PrintTo(const SetUpCase& testCase, std::ostream* out) { *out << testCase.label; }

class LoggingSetUpTest : public AppLoggingTest, public ::testing::WithParamInterface<SetUpCase> {};

TEST_P(LoggingSetUpTest, FirstLinesAndThreshold) {
    const SetUpCase& c = GetParam();
    if (c.userValue) WriteText(userRegistry_, kUserKey + std::string("\"VerboseLogging\"=") + c.userValue + "\n");
    if (c.machineValue) {
        WriteText(machineRegistry_, kMachineKey + std::string("\"VerboseLogging\"=") + c.machineValue + "\n");
    }
    // Both variables go, as either of them could lead to a data folder.
    if (!c.withDataFolder) {
        fltest::UnsetEnvironment("HOME");
        fltest::UnsetEnvironment("XDG_DATA_HOME");
    }
    // The statement runs in the forked child, and the empty pattern accepts whatever it prints to
    // standard error.
    EXPECT_EXIT(StartAndExit(), ::testing::ExitedWithCode(c.exitCode), "");

    const std::string log = LogText();
    if (c.exitCode != 0) {
        EXPECT_EQ(log, "");
        return;
    }
    // rfind with position 0 can match at the very start only, so this checks what the log begins
    // with.
    EXPECT_EQ(log.rfind("INFO \t", 0), 0u) << log;
    EXPECT_NE(log.find("\tUI\tFerrolock Vix UI app 4.0.0.1614 started\n"), std::string::npos) << log;
    // The debug line must be there exactly when verbose logging is expected, so a threshold that
    // is wrong in either direction fails.
    EXPECT_EQ(log.find("\tUI\tVerbose logging is enabled.\n") != std::string::npos, c.verbose) << log;
    EXPECT_EQ(log.find("after release"), std::string::npos) << log;
}

// The user's value wins over the machine's, and 2 switches verbose logging on just as 1 does. A
// machine value that is a string and not a dword makes the whole set-up fail instead of counting
// as absent.
INSTANTIATE_TEST_SUITE_P(
    Switch, LoggingSetUpTest,
    ::testing::Values(SetUpCase{"absent", nullptr, nullptr, true, 0, false},
                      SetUpCase{"user_on_machine_off", "dword:00000001", "dword:00000000", true, 0, true},
                      SetUpCase{"machine_on", nullptr, "dword:00000002", true, 0, true},
                      SetUpCase{"user_off", "dword:00000000", nullptr, true, 0, false},
                      SetUpCase{"machine_value_of_another_type", nullptr, "\"1\"", true, 3, false},
                      SetUpCase{"no_data_folder", nullptr, nullptr, false, 3, false}),
    [](const ::testing::TestParamInfo<SetUpCase>& param) { return std::string(param.param.label); });

// ---- The crash handler --------------------------------------------------------------------------------

enum class Crash { WriteToReadOnlyPage, RaiseIllegalInstruction, Abort };

// `code` is the signal number as eight hexadecimal digits: SIGSEGV is 11 and appears as
// 0x0000000B. The released case leaves it empty because no line is expected.
struct CrashCase {
    const char* label;
    Crash crash;
    int signalNumber;
    const char* code;  // as the log line prints the signal number
    bool released;     // the "UI" logger was released before the crash: nothing is written
};

void PrintTo(const CrashCase& testCase, std::ostream* out) { *out << testCase.label; }

class CrashHandlerTest : public AppLoggingTest, public ::testing::WithParamInterface<CrashCase> {};

// The logger is released after the handler is installed, so in that case the handler runs and has
// to cope with a logger that is gone.
[[noreturn]] void CrashAfterStart(Crash crash, bool released) {
    if (!InitLogging()) _exit(3);
    fl_log(UiLogger(), FL_LOG_WARNING, "started");
    InstallCrashHandler();
    if (released) ReleaseUiLogger();
    switch (crash) {
        case Crash::WriteToReadOnlyPage: {
            // A real fault through a valid pointer (a null write is caught earlier by the sanitizers).
            void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            *static_cast<volatile int*>(page) = 1;
            break;
        }
        case Crash::RaiseIllegalInstruction: raise(SIGILL); break;
        case Crash::Abort: std::abort();
    }
    // Reached only if the signal did not end the process; the normal exit then fails the parent's
    // check for death by signal.
    _exit(0);
}

TEST_P(CrashHandlerTest, LogsOneLineThenEndsAsTheSignalWould) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer defers signals to its own safe points, so the handler's timing is not the "
                    "program's";
#endif
    const CrashCase& c = GetParam();
    // The child must die from the signal itself, so a handler that logged its line and then exited
    // normally would not pass.
    EXPECT_EXIT(CrashAfterStart(c.crash, c.released), ::testing::KilledBySignal(c.signalNumber), "");

    const std::string log = LogText();
    const std::string line = "\tUI\tUnhandled exception occured at 0x";
    const size_t at = log.find(line);
    if (c.released) {
        EXPECT_EQ(at, std::string::npos) << log;
        return;
    }
    ASSERT_NE(at, std::string::npos) << log;
    // rfind('\n', at) + 1 is the start of the line that holds the match, or 0 on the first line,
    // where npos + 1 wraps around. Searching backwards from there for "FATAL\t" gives that same
    // position only if the line begins with it.
    EXPECT_EQ(log.rfind("FATAL\t", log.rfind('\n', at) + 1), log.rfind('\n', at) + 1) << log;
    EXPECT_NE(log.find(std::string(". Code: ") + c.code + " \n", at), std::string::npos) << log;
    // One "0x", then sixteen hexadecimal digits.
    const std::string address = log.substr(at + line.size(), 17);
    // The 17 characters are the sixteen digits and the full stop after them. The first character
    // that is not a digit must therefore be at index 16; a shorter address gives a smaller index
    // and a longer one gives npos.
    EXPECT_EQ(address.find_first_not_of("0123456789ABCDEF"), 16u) << log;
}

// The last case crashes like the first and must still end by SIGSEGV, although nothing is logged.
INSTANTIATE_TEST_SUITE_P(
    Signals, CrashHandlerTest,
    ::testing::Values(CrashCase{"read_only_page", Crash::WriteToReadOnlyPage, SIGSEGV, "0x0000000B", false},
                      CrashCase{"illegal_instruction", Crash::RaiseIllegalInstruction, SIGILL, "0x00000004", false},
                      CrashCase{"abort", Crash::Abort, SIGABRT, "0x00000006", false},
                      CrashCase{"after_release", Crash::WriteToReadOnlyPage, SIGSEGV, "", true}),
    [](const ::testing::TestParamInfo<CrashCase>& param) { return std::string(param.param.label); });

}  // namespace
