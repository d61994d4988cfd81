/*
 * Callers on different threads claim a slot by an atomic increment, fill it with a phase and a
 * monotonic time, and raise the published count once the slots before theirs are published.
 * Writing the log sets a flag that turns later marks away, then prints the published slots in slot
 * order. A mark not yet published when the count is read is left out.
 */
#include "app/StartupMarks.h"

#include <fl/fl_frame.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>

namespace tarvex::flvx {
namespace {

struct Mark {
    const char* phase = nullptr;
    std::chrono::steady_clock::time_point at;
};

constexpr std::size_t kMostMarks = 64;
std::array<Mark, kMostMarks> g_marks;
// The next free slot; a slot is written before `g_published` counts it.
std::atomic<std::size_t> g_next{0};
std::atomic<std::size_t> g_published{0};
std::atomic<bool> g_logged{false};

fl_module_logger g_log = FL_MODULE_LOGGER_INIT;

}  // namespace

void MarkStartup(const char* phase) {
    if (g_logged.load()) return;
    const std::size_t slot = g_next.fetch_add(1);
    // Claims past the 64th still raise `g_next`, but they store and publish nothing, so
    // `g_published` stops at 64.
    if (slot >= kMostMarks) return;
    g_marks[slot] = Mark{phase, std::chrono::steady_clock::now()};
    // Published in order, so that the reader sees only whole marks.
    std::size_t expected = slot;
    while (!g_published.compare_exchange_weak(expected, slot + 1)) expected = slot;
}

void LogStartupMarks() {
    // The exchange lets one caller through even when two arrive together.
    if (g_logged.exchange(true)) return;
    fl_logger* log = fl_module_logger_get(&g_log, "UI Startup");
    const std::size_t count = g_published.load();
    for (std::size_t i = 0; i < count && i < kMostMarks; ++i) {
        const auto sinceBoot =
            std::chrono::duration<double, std::milli>(g_marks[i].at.time_since_epoch()).count();
        fl_log(log, FL_LOG_DEBUG, "Startup mark %s at %.3f", g_marks[i].phase, sinceBoot);
    }
}

}  // namespace tarvex::flvx
