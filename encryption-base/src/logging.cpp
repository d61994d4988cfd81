// Module loggers: fetched by name from the factory the application registers, cached once per module.
#include <atomic>
#include <cerrno>
#include <thread>

#include "fl/fl_frame.h"

namespace {

// Hands each module a logger from the registered factory and writes messages through it under the
// logger's lock. A module's slot moves from not fetched through fetching to fetched, and the
// result is then kept. Null is kept as well, so the factory must be registered before a module
// first logs; fl_log drops messages for a null logger.
std::atomic<fl_logger_factory> registered_factory{nullptr};

enum : int32_t { kNotFetched = 0, kFetched = 1, kFetching = 2 };

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

}  // namespace

extern "C" {

int fl_logger_init(fl_logger* logger, const fl_logger_ops* ops) {
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) return 1;
    // A recursive lock lets vlog log to the same logger again on the same thread without deadlock.
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    const int rc = pthread_mutex_init(&logger->lock, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (rc != 0) return 1;
    logger->ops = ops;
    return 0;
}

void fl_logger_fini(fl_logger* logger) { pthread_mutex_destroy(&logger->lock); }

void fl_set_logger_factory(fl_logger_factory factory) {
    registered_factory.store(factory, std::memory_order_release);
}

fl_logger* fl_get_logger(const char* module_name) {
    const fl_logger_factory factory = registered_factory.load(std::memory_order_acquire);
    return factory != nullptr ? factory(module_name) : nullptr;
}

void fl_log(fl_logger* logger, fl_logger_level level, const char* format, ...) {
    if (logger == nullptr) return;
    pthread_mutex_lock(&logger->lock);
    // Callers log first and return afterwards; whoever reads errno then must see the original reason.
    const int saved_errno = errno;
    va_list args;
    va_start(args, format);
    logger->ops->vlog(logger, level, format, args);
    va_end(args);
    errno = saved_errno;
    pthread_mutex_unlock(&logger->lock);
}

fl_logger* fl_module_logger_get(fl_module_logger* slot, const char* module_name) {
    std::atomic_ref<int32_t> state(slot->state);
    for (;;) {
        int32_t current = state.load(std::memory_order_acquire);
        if (current == kFetched) return slot->logger;
        // Only the thread that wins this exchange calls the factory; the others spin until the
        // state is fetched.
        if (current == kNotFetched && state.compare_exchange_strong(current, kFetching, std::memory_order_acquire)) {
            slot->logger = fl_get_logger(module_name);
            // The release store comes after the pointer is written, so a thread that reads
            // kFetched also sees the logger.
            state.store(kFetched, std::memory_order_release);
            return slot->logger;
        }
        cpu_pause();
    }
}

}  // extern "C"
