#include "app/AppLogging.h"

#include <atomic>

#include <CFileLogger.h>

#include "common/TextConversion.h"
#include "platform/Folders.h"

namespace tarvex::flvx {
namespace {

fl_module_logger g_uiLog = FL_MODULE_LOGGER_INIT;
std::atomic<bool> g_uiLogReleased{false};

}  // namespace

bool InitLogging() {
    const std::optional<std::filesystem::path> logFile = GetLogFilePath();
    if (!logFile) return false;
    bool verbose = false;
    if (!ReadVerboseLogging(verbose)) return false;
    file_logger_set_config(PathToUtf8(*logFile).c_str(), verbose ? FL_LOG_DEBUG : FL_LOG_WARNING);
    fl_set_logger_factory(file_logger_create);
    return true;
}

fl_logger* UiLogger() {
    if (g_uiLogReleased.load()) return nullptr;
    return fl_module_logger_get(&g_uiLog, "UI");
}

void ReleaseUiLogger() {
    if (g_uiLogReleased.exchange(true)) return;
    // Only a logger that was fetched is destroyed; fetching one now just to destroy it would open the
    // log file for nothing.
    if (__atomic_load_n(&g_uiLog.state, __ATOMIC_ACQUIRE) != 1) return;
    fl_logger* logger = g_uiLog.logger;
    g_uiLog.logger = nullptr;
    if (logger != nullptr) logger->ops->destroy(logger);
}

}  // namespace tarvex::flvx
