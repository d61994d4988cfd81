// The log sink, checked by reading the real log file back: line layout, level mapping and threshold,
// message formatting, several modules and threads sharing one file, errno, appending and roll-over.
//
// log4cplus is configured by the first logger a process creates, so every test needs a process of
// its own; ctest runs each test alone.
#include <CFileLogger.h>

#include <gtest/gtest.h>
#include <log4cplus/logger.h>
#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.h"

// log4cplus 2.0.8 loses the 4-byte state of a lock file it cannot open (its constructor throws after
// allocating it). Only the tests whose log folder cannot be created meet this fault of the library.
extern "C" const char* __lsan_default_suppressions() { return "leak:log4cplus::helpers::LockFile::LockFile\n"; }

namespace {

namespace fs = std::filesystem;

constexpr char kSinkLoggerName[] = "tarvex_file_logger";

struct LoggerDeleter {
    void operator()(fl_logger* logger) const { logger->ops->destroy(logger); }
};
using LoggerPtr = std::unique_ptr<fl_logger, LoggerDeleter>;

// Names each instance of a table-driven test after its case.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& case_info) {
    return case_info.param.name;
}

// One line of the file, cut at its first five tabs.
struct LogLine {
    std::string level;
    std::string stamp;
    std::string pid;
    std::string tid;
    std::string module;
    std::string text;
};

std::optional<LogLine> ParseLine(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (int i = 0; i < 5; ++i) {
        const size_t tab = line.find('\t', start);
        if (tab == std::string::npos) return std::nullopt;
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
    return LogLine{fields[0], fields[1], fields[2], fields[3], fields[4], line.substr(start)};
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        // Lines end in CR LF on Windows.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::vector<LogLine> ReadLogLines(const std::string& path) {
    std::vector<LogLine> parsed;
    for (const std::string& line : ReadLines(path)) {
        std::optional<LogLine> fields = ParseLine(line);
        if (!fields) {
            ADD_FAILURE() << "malformed line: " << line.substr(0, 200);
            continue;
        }
        parsed.push_back(std::move(*fields));
    }
    return parsed;
}

// True when text has the model's shape: a digit wherever the model has one, the same character elsewhere.
bool HasShape(const std::string& text, const std::string& model) {
    if (text.size() != model.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool digit_expected = model[i] >= '0' && model[i] <= '9';
        const bool is_digit = text[i] >= '0' && text[i] <= '9';
        if (digit_expected ? !is_digit : text[i] != model[i]) return false;
    }
    return true;
}

// The current UTC time in the file's time-stamp format; such texts sort in time order.
std::string UtcNow() {
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{now - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

void ApplyTimeZone() {
#ifdef _WIN32
    _tzset();
#else
    tzset();
#endif
}

int ProcessId() {
#ifdef _WIN32
    return _getpid();
#else
    return static_cast<int>(getpid());
#endif
}

// Sets the process's time zone for one test and puts the old one back.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_zone_ = old;
        fltest::SetEnvironment("TZ", zone);
        ApplyTimeZone();
    }
    ~ScopedTimeZone() {
        if (old_zone_) {
            fltest::SetEnvironment("TZ", *old_zone_);
        } else {
            fltest::UnsetEnvironment("TZ");
        }
        ApplyTimeZone();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> old_zone_;
};

class FileLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (log4cplus::Logger::exists(kSinkLoggerName)) {
            GTEST_SKIP() << "log4cplus was configured by an earlier test of this process; run each test alone";
        }
    }

    void Configure(int threshold_level) { file_logger_set_config(log_path_.c_str(), threshold_level); }

    static LoggerPtr Create(const char* module_name) { return LoggerPtr(file_logger_create(module_name)); }

    fltest::ScratchDir scratch_;
    // Both folders are missing at first: the sink creates them.
    const std::string log_path_ = scratch_.File("Logs/Vix Reader/flvx.log");
};

TEST_F(FileLoggerTest, WritesTabSeparatedLineWithUtcTimeStamp) {
    // Far from UTC, so a stamp in local time would fall outside the window checked below.
    ScopedTimeZone zone("XST-05:45");
    Configure(FL_LOG_WARNING);
    LoggerPtr logger = Create("Module");
    ASSERT_NE(logger, nullptr);

    const std::string before = UtcNow();
    fl_log(logger.get(), FL_LOG_ERROR, "text");
    const std::string after = UtcNow();

    const std::vector<LogLine> lines = ReadLogLines(log_path_);
    ASSERT_EQ(lines.size(), 1u);
    const LogLine& line = lines[0];
    EXPECT_EQ(line.level, "ERROR");
    EXPECT_TRUE(HasShape(line.stamp, "2000-01-01T00:00:00Z")) << line.stamp;
    EXPECT_GE(line.stamp, before);
    EXPECT_LE(line.stamp, after);
    EXPECT_EQ(line.pid, "PID[" + std::to_string(ProcessId()) + "]");
    EXPECT_TRUE(line.tid.size() > 5 && line.tid.starts_with("TID[") && line.tid.ends_with("]")) << line.tid;
    EXPECT_EQ(line.module, "Module");
    EXPECT_EQ(line.text, "text");
}

TEST_F(FileLoggerTest, AppendsToAnExistingFile) {
    fs::create_directories(fs::path(log_path_).parent_path());
    fltest::WriteFileBytes(log_path_, {'o', 'l', 'd', '\n'});
    Configure(FL_LOG_WARNING);
    LoggerPtr logger = Create("Module");
    fl_log(logger.get(), FL_LOG_ERROR, "new");

    const std::vector<std::string> lines = ReadLines(log_path_);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "old");
    EXPECT_EQ(ParseLine(lines[1]).value_or(LogLine{}).text, "new");
}

// ---- Level mapping and threshold ----------------------------------------------------------------

struct LevelCase {
    const char* name;
    fl_logger_level level;
    int threshold_level;       // what the application stores: FL_LOG_DEBUG when verbose, else FL_LOG_WARNING
    const char* printed_level; // the line's first column, or null when the line must be absent
};

void PrintTo(const LevelCase& c, std::ostream* out) { *out << c.name; }

class FileLoggerLevelTest : public FileLoggerTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(FileLoggerLevelTest, MapsLevelAndAppliesThreshold) {
    const LevelCase& c = GetParam();
    Configure(c.threshold_level);
    LoggerPtr logger = Create("Levels");
    fl_log(logger.get(), c.level, "probe");

    const std::vector<std::string> lines = ReadLines(log_path_);
    if (c.printed_level == nullptr) {
        EXPECT_TRUE(lines.empty()) << lines.front();
        return;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, 6), std::string(c.printed_level) + "\t");
    EXPECT_EQ(ParseLine(lines[0]).value_or(LogLine{}).text, "probe");
}

INSTANTIATE_TEST_SUITE_P(
    Levels, FileLoggerLevelTest,
    ::testing::Values(LevelCase{"Info", FL_LOG_INFO, FL_LOG_WARNING, "INFO "},
                      LevelCase{"WarningPrintedAsInfo", FL_LOG_WARNING, FL_LOG_WARNING, "INFO "},
                      LevelCase{"DebugDroppedWithoutVerbose", FL_LOG_DEBUG, FL_LOG_WARNING, nullptr},
                      LevelCase{"DebugKeptWhenVerbose", FL_LOG_DEBUG, FL_LOG_DEBUG, "DEBUG"},
                      LevelCase{"WarningPrintedAsInfoWhenVerbose", FL_LOG_WARNING, FL_LOG_DEBUG, "INFO "},
                      LevelCase{"Error", FL_LOG_ERROR, FL_LOG_WARNING, "ERROR"},
                      LevelCase{"Fatal", FL_LOG_FATAL, FL_LOG_WARNING, "FATAL"}),
    CaseName<LevelCase>);

// ---- Message formatting -------------------------------------------------------------------------

struct FormatCase {
    const char* name;
    std::function<void(fl_logger*)> log;
    std::string expected_text;
};

void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.name; }

class FileLoggerFormatTest : public FileLoggerTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(FileLoggerFormatTest, FormatsMessage) {
    Configure(FL_LOG_WARNING);
    LoggerPtr logger = Create("Format");
    GetParam().log(logger.get());

    const std::vector<LogLine> lines = ReadLogLines(log_path_);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].module, "Format");
    EXPECT_EQ(lines[0].text, GetParam().expected_text);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FileLoggerFormatTest,
    ::testing::Values(
        // The file receives the argument's UTF-8 bytes unchanged.
        FormatCase{"NarrowUtf8String",
                   [](fl_logger* logger) { fl_log(logger, FL_LOG_ERROR, "name %s!", "Grüße €"); },
                   "name Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC!"},
        FormatCase{"StringWidthAndPrecision",
                   [](fl_logger* logger) { fl_log(logger, FL_LOG_ERROR, "[%5.2s]", "abc"); }, "[   ab]"},
        FormatCase{"EscapedPercentBeforeS", [](fl_logger* logger) { fl_log(logger, FL_LOG_ERROR, "100%%s"); },
                   "100%s"},
        FormatCase{"EscapedPercentThenString",
                   [](fl_logger* logger) { fl_log(logger, FL_LOG_ERROR, "%%%s", "x"); }, "%x"},
        FormatCase{"Integers",
                   [](fl_logger* logger) {
                       fl_log(logger, FL_LOG_ERROR, "%d %zu %lld %08X", -7, size_t{42}, -9000000000LL, 0xC0DEu);
                   },
                   "-7 42 -9000000000 0000C0DE"},
        FormatCase{"Pointer",
                   [](fl_logger* logger) { fl_log(logger, FL_LOG_ERROR, "at %p", reinterpret_cast<void*>(0x1234)); },
#ifdef _WIN32
                   "at 0000000000001234"}),  // the C runtime's own form of %p there
#else
                   "at 0x1234"}),
#endif
    CaseName<FormatCase>);

TEST_F(FileLoggerTest, LongMessageArrivesWhole) {
    // 100 KB of varying text, so that a cut or a repeated buffer would show.
    std::string long_text;
    for (int n = 0; long_text.size() < 100 * 1024; ++n) long_text += std::to_string(n) + ',';
    long_text += "END";
    Configure(FL_LOG_WARNING);
    LoggerPtr logger = Create("Long");
    fl_log(logger.get(), FL_LOG_ERROR, "%s", long_text.c_str());

    const std::vector<LogLine> lines = ReadLogLines(log_path_);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text.size(), long_text.size());
    EXPECT_TRUE(lines[0].text == long_text);
}

// ---- Sharing one file ---------------------------------------------------------------------------

TEST_F(FileLoggerTest, ModulesShareOneFileEachLineWithItsOwnName) {
    Configure(FL_LOG_WARNING);
    LoggerPtr alpha = Create("Alpha");
    LoggerPtr beta = Create("UI Controller");
    fl_log(alpha.get(), FL_LOG_ERROR, "first");
    fl_log(beta.get(), FL_LOG_INFO, "second");
    fl_log(alpha.get(), FL_LOG_FATAL, "third");

    const std::vector<LogLine> lines = ReadLogLines(log_path_);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].module, "Alpha");
    EXPECT_EQ(lines[0].text, "first");
    EXPECT_EQ(lines[1].module, "UI Controller");
    EXPECT_EQ(lines[1].text, "second");
    EXPECT_EQ(lines[2].module, "Alpha");
    EXPECT_EQ(lines[2].text, "third");
}

TEST_F(FileLoggerTest, LoggersCreatedByManyThreadsAtOnceConfigureOnceAndLoseNoLine) {
    constexpr int kThreads = 8;
    constexpr int kLinesPerThread = 50;
    Configure(FL_LOG_WARNING);
    fl_set_logger_factory(file_logger_create);

    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&start, t] {
            const std::string module = "Worker" + std::to_string(t);
            start.arrive_and_wait();  // every thread creates its first logger at the same moment
            LoggerPtr logger(fl_get_logger(module.c_str()));
            for (int n = 0; n < kLinesPerThread; ++n) fl_log(logger.get(), FL_LOG_ERROR, "line %d", n);
        });
    }
    for (std::thread& thread : threads) thread.join();

    // A second configuration would add a second appender and write every line twice.
    EXPECT_EQ(log4cplus::Logger::getInstance(kSinkLoggerName).getAllAppenders().size(), 1u);
    std::set<std::pair<std::string, std::string>> seen;
    int repeated_lines = 0;
    const std::vector<LogLine> lines = ReadLogLines(log_path_);
    for (const LogLine& line : lines) {
        if (!seen.emplace(line.module, line.text).second) ++repeated_lines;
    }
    EXPECT_EQ(repeated_lines, 0);
    EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesPerThread));
    for (int t = 0; t < kThreads; ++t) {
        for (int n = 0; n < kLinesPerThread; ++n) {
            EXPECT_TRUE(seen.count({"Worker" + std::to_string(t), "line " + std::to_string(n)}))
                << "missing: Worker" << t << " line " << n;
        }
    }
}

// ---- errno ----------------------------------------------------------------------------------------

struct ErrnoCase {
    const char* name;
    bool file_can_be_opened;
};

void PrintTo(const ErrnoCase& c, std::ostream* out) { *out << c.name; }

class FileLoggerErrnoTest : public FileLoggerTest, public ::testing::WithParamInterface<ErrnoCase> {};

// Callers log a failure and then return; the caller's caller reads errno afterwards.
TEST_P(FileLoggerErrnoTest, LoggingKeepsErrno) {
    std::string path = log_path_;
    if (!GetParam().file_can_be_opened) {
        // A regular file where the log's folder should be: the folder cannot be created.
        fltest::WriteFileBytes(scratch_.File("blocker"), {'x'});
        path = scratch_.File("blocker/flvx.log");
    }
    file_logger_set_config(path.c_str(), FL_LOG_DEBUG);
    LoggerPtr logger = Create("Errno");
    ASSERT_NE(logger, nullptr);

    errno = EILSEQ;
    fl_log(logger.get(), FL_LOG_ERROR, "fl_file_handle_read failed: %s", "Invalid or incomplete multibyte");
    EXPECT_EQ(errno, EILSEQ);
    errno = FL_ENOKEK;
    fl_log(logger.get(), FL_LOG_DEBUG, "KEK not available");
    EXPECT_EQ(errno, FL_ENOKEK);

    EXPECT_EQ(ReadLines(path).size(), GetParam().file_can_be_opened ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Files, FileLoggerErrnoTest,
                         ::testing::Values(ErrnoCase{"WritableFile", true}, ErrnoCase{"FileCannotBeOpened", false}),
                         CaseName<ErrnoCase>);

// The program runs without a console; a log file it cannot open must not print complaints either.
TEST_F(FileLoggerTest, FileThatCannotBeOpenedIsNotReported) {
    fltest::WriteFileBytes(scratch_.File("blocker"), {'x'});
    const std::string path = scratch_.File("blocker/flvx.log");
    file_logger_set_config(path.c_str(), FL_LOG_WARNING);

    ::testing::internal::CaptureStderr();
    LoggerPtr logger = Create("Quiet");
    fl_log(logger.get(), FL_LOG_ERROR, "nowhere to go");
    const std::string console = ::testing::internal::GetCapturedStderr();

    EXPECT_NE(logger, nullptr);
    EXPECT_EQ(console, "");
    EXPECT_FALSE(fs::exists(path));
}

// ---- Roll-over ------------------------------------------------------------------------------------

TEST_F(FileLoggerTest, RollsOverPastTenMegabytesReplacingThePreviousFile) {
    const std::string previous_path = log_path_ + ".1";
    fs::create_directories(fs::path(log_path_).parent_path());
    fltest::WriteFileBytes(previous_path, {'s', 't', 'a', 'l', 'e', '\n'});
    Configure(FL_LOG_WARNING);
    LoggerPtr logger = Create("Roll");

    // About 10.5 MB in lines of 4 KB: the file rolls over once, near the end.
    constexpr int kLines = 2700;
    const std::string filler(4000, 'r');
    for (int n = 0; n < kLines; ++n) fl_log(logger.get(), FL_LOG_ERROR, "%d %s", n, filler.c_str());

    constexpr uintmax_t kMaxFileSize = 10 * 1024 * 1024;
    ASSERT_TRUE(fs::exists(previous_path));
    EXPECT_GT(fs::file_size(previous_path), kMaxFileSize);
    EXPECT_LT(fs::file_size(log_path_), kMaxFileSize / 10);

    // Every line once, in order, across the two files; the stale previous file is gone.
    std::vector<LogLine> lines = ReadLogLines(previous_path);
    const std::vector<LogLine> current = ReadLogLines(log_path_);
    ASSERT_FALSE(current.empty());
    lines.insert(lines.end(), current.begin(), current.end());
    ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
    for (int n = 0; n < kLines; ++n) {
        ASSERT_EQ(lines[n].text, std::to_string(n) + " " + filler) << "line " << n;
    }
}

}  // namespace
