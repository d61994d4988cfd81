/*
 * Turns one attempt at the lock file into an Attempt; success is remembered in `held_`, so later
 * calls return Taken without touching the file again.
 */
#include "core/InstanceLock.h"

#include <fl/fl_frame.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "common/TextConversion.h"
#include "platform/PrivateFile.h"

namespace tarvex::flvx {

namespace {

fl_module_logger g_log = FL_MODULE_LOGGER_INIT;

fl_logger* Logger() {
    return fl_module_logger_get(&g_log, "OpenFileIpc");
}

}  // namespace

InstanceLock::InstanceLock() : lock_(std::make_unique<platform::ExclusiveFileLock>()) {}

// Defined here because unique_ptr's deleter needs the complete ExclusiveFileLock, which the header
// only declares.
InstanceLock::~InstanceLock() = default;

InstanceLock::Attempt InstanceLock::TryTake() {
    if (held_) return Attempt::Taken;
    std::filesystem::path path;
    try {
        path = InstanceLockPath();
    } catch (const std::exception& error) {
        fl_log(Logger(), FL_LOG_ERROR, "The instance lock cannot be used: %s", error.what());
        return Attempt::Failed;
    }
    const int error = lock_->TryAcquire(path);
    // Another holder is an expected outcome, so it is told apart from real errors and not logged.
    if (error == EWOULDBLOCK) return Attempt::HeldElsewhere;
    if (error != 0) {
        fl_log(Logger(), FL_LOG_ERROR, "The instance lock '%s' cannot be taken: %s",
               PathToUtf8(path).c_str(), std::strerror(error));
        return Attempt::Failed;
    }
    held_ = true;
    return Attempt::Taken;
}

}  // namespace tarvex::flvx
