/* The log sink: engine loggers that write through log4cplus into a rolling log file.
 * The application stores the file path and the threshold, then registers file_logger_create
 * with fl_set_logger_factory. */
#ifndef CFILELOGGER_H
#define CFILELOGGER_H

#include <stdarg.h>

#include <fl/fl_frame.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Stores what the first logger created will configure log4cplus with: the log file's path (UTF-8)
 * and the threshold level number (FL_LOG_DEBUG to let debug lines through, else FL_LOG_WARNING). */
void file_logger_set_config(const char* log_file_path, int threshold_level);

/* The factory: a new logger for one module name (UTF-8), or null when memory runs out. */
fl_logger* file_logger_create(const char* module_name);

/* The logger's vlog operation. */
void file_logger_vlog(fl_logger* logger, fl_logger_level level, const char* format, va_list args);

#ifdef __cplusplus
}
#endif

#endif /* CFILELOGGER_H */
