// The log sink: every engine or application logger it creates writes through the one log4cplus
// logger "tarvex_file_logger" into the rolling log file.
#include "CFileLogger.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include <log4cplus/fileappender.h>
#include <log4cplus/helpers/loglog.h>
#include <log4cplus/helpers/property.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>

// log4cplus is the narrow-character build: its strings are std::string, so the UTF-8 text of
// module names and messages reaches the file byte for byte and no wide-character converter is needed.
static_assert(std::is_same_v<log4cplus::tstring, std::string>, "log4cplus must be the narrow-character build");

namespace {

constexpr char kSinkLoggerName[] = "tarvex_file_logger";
constexpr char kLinePattern[] = "%-5p\t%d{%Y-%m-%dT%H:%M:%SZ}\tPID[%i]\tTID[%t]\t%m%n";

// One logger per module name. The frame's part comes first, so an fl_logger* is a FileLogger*.
struct FileLogger {
    fl_logger base;
    std::string module_name;
};
static_assert(std::is_standard_layout_v<FileLogger>, "fl_logger must share its address with the record");

void DestroyFileLogger(fl_logger* logger) {
    fl_logger_fini(logger);
    delete reinterpret_cast<FileLogger*>(logger);
}

const fl_logger_ops kFileLoggerOps = {DestroyFileLogger, file_logger_vlog};

// Set once process exit has begun to tear log4cplus down; from then on the sink writes nothing.
// A trivially destructible atomic, so it can still be read after every other static is gone.
std::atomic<bool> sink_closed{false};

// Guards the stored configuration and the check-and-configure of log4cplus, so that two threads
// creating their first loggers at once configure it once.
std::mutex configure_mutex;

struct StoredConfig {
    std::string log_file_path;
    int threshold_level = FL_LOG_WARNING;
};
StoredConfig stored_config;

// Process exit runs this destructor before log4cplus's own clean-up (log4cplus is set up before
// this file's statics, so it is torn down after them). It stops the sink first, then the
// Initializer member flushes and closes the log file and joins log4cplus's worker threads while
// the process is still whole. Declared after stored_config, so it goes first.
class ExitGuard {
public:
    ExitGuard() = default;
    ExitGuard(const ExitGuard&) = delete;
    ExitGuard& operator=(const ExitGuard&) = delete;
    ~ExitGuard() { sink_closed.store(true, std::memory_order_release); }

private:
    log4cplus::Initializer initializer_;
};
ExitGuard exit_guard;

log4cplus::LogLevel ToLog4cplusLevel(int level) {
    switch (level) {
    case FL_LOG_DEBUG:
        return log4cplus::DEBUG_LOG_LEVEL;
    case FL_LOG_ERROR:
        return log4cplus::ERROR_LOG_LEVEL;
    case FL_LOG_FATAL:
        return log4cplus::FATAL_LOG_LEVEL;
    default:
        // FL_LOG_INFO, and FL_LOG_WARNING too: the engine's warnings go to the file as INFO lines.
        // A number outside the enumeration is not lost either.
        return log4cplus::INFO_LOG_LEVEL;
    }
}

// Attaches the rolling file appender to "tarvex_file_logger" the first time any logger is created.
void ConfigureLog4cplusOnce() {
    std::lock_guard lock(configure_mutex);
    if (log4cplus::Logger::exists(kSinkLoggerName)) return;

    log4cplus::initialize();
    // A file that cannot be opened or written must not print complaints on the console.
    log4cplus::helpers::getLogLog().setQuietMode(true);

    log4cplus::helpers::Properties properties;
    properties.setProperty("File", stored_config.log_file_path);
    properties.setProperty("Append", "true");
    properties.setProperty("quietMode", "true");
    properties.setProperty("layout", "log4cplus::PatternLayout");
    properties.setProperty("ImmediateFlush", "true");
    properties.setProperty("UseLockFile", "true");
    properties.setProperty("CreateDirs", "true");
    properties.setProperty("MaxFileSize", "10MB");
    properties.setProperty("MaxBackupIndex", "1");
    properties.setProperty("layout.ConversionPattern", kLinePattern);
    log4cplus::SharedAppenderPtr appender(new log4cplus::RollingFileAppender(properties));

    log4cplus::Logger sink = log4cplus::Logger::getInstance(kSinkLoggerName);
    sink.setLogLevel(stored_config.threshold_level == FL_LOG_DEBUG ? log4cplus::DEBUG_LOG_LEVEL
                                                                   : log4cplus::INFO_LOG_LEVEL);
    sink.addAppender(appender);
}

// printf-formats into text; vsnprintf reports the length it needs, so a second attempt always fits.
// Each attempt consumes its own copy of the arguments.
bool FormatText(std::string& text, const char* format, va_list args) {
    std::vector<char> buffer(512);
    for (;;) {
        va_list attempt;
        va_copy(attempt, args);
        const int needed = std::vsnprintf(buffer.data(), buffer.size(), format, attempt);
        va_end(attempt);
        if (needed < 0) return false;
        if (static_cast<size_t>(needed) < buffer.size()) {
            text.assign(buffer.data(), static_cast<size_t>(needed));
            return true;
        }
        buffer.resize(static_cast<size_t>(needed) + 1);
    }
}

}  // namespace

extern "C" {

void file_logger_set_config(const char* log_file_path, int threshold_level) {
    std::lock_guard lock(configure_mutex);
    stored_config.log_file_path = log_file_path != nullptr ? log_file_path : "";
    stored_config.threshold_level = threshold_level;
}

fl_logger* file_logger_create(const char* module_name) {
    if (module_name == nullptr || sink_closed.load(std::memory_order_acquire)) return nullptr;
    std::unique_ptr<FileLogger> record;
    try {
        record = std::make_unique<FileLogger>();
        record->module_name = module_name;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (fl_logger_init(&record->base, &kFileLoggerOps) != 0) return nullptr;

    try {
        ConfigureLog4cplusOnce();
    } catch (...) {
        // Without a log file the program runs on; its loggers stay usable and write nothing.
    }
    return &record.release()->base;
}

void file_logger_vlog(fl_logger* logger, fl_logger_level level, const char* format, va_list args) {
    if (logger == nullptr || format == nullptr || sink_closed.load(std::memory_order_acquire)) return;
    // Exceptions must not cross the engine's C interface; a line that cannot be written is dropped.
    try {
        const log4cplus::LogLevel sink_level = ToLog4cplusLevel(level);
        const log4cplus::Logger sink = log4cplus::Logger::getInstance(kSinkLoggerName);
        if (!sink.isEnabledFor(sink_level)) return;

        std::string text;
        // A format the C library cannot expand still leaves a trace: the format itself.
        if (!FormatText(text, format, args)) text = format;

        const auto* file_logger = reinterpret_cast<const FileLogger*>(logger);
        std::string message;
        message.reserve(file_logger->module_name.size() + 1 + text.size());
        message += file_logger->module_name;
        message += '\t';
        message += text;
        sink.forcedLog(sink_level, message);
    } catch (...) {
    }
}

}  // extern "C"
