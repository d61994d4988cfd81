// What the watcher's tests share: a listener that records every report and waits for one, a writer of
// files, and a fixture with a watched folder and one outside it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "platform/FileWatcher.h"
#include "test_support.h"

namespace watchertest {

namespace fs = std::filesystem;
using tarvex::flvx::Actions::Action;
using tarvex::flvx::FileWatcher;
using tarvex::flvx::FileWatchListener;
using tarvex::flvx::WatchID;
namespace Actions = tarvex::flvx::Actions;

inline constexpr auto kDeadline = std::chrono::seconds(5);

// The watcher's paths as UTF-8 text, which the tests compare and print.
inline std::string Utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}
// A folder as the watcher reports it: absolute, with the system's separators, without a trailing one.
inline std::string DirText(const fs::path& dir) {
    fs::path normal = fs::absolute(dir).lexically_normal();
    normal.make_preferred();
    std::string text = Utf8(normal);
    const char separator = static_cast<char>(fs::path::preferred_separator);
    while (text.size() > 1 && text.back() == separator) text.pop_back();
    return text;
}

struct Event {
    std::string dir;
    std::string filename;
    Action action;
    std::string oldFilename;
};

inline std::ostream& operator<<(std::ostream& out, const Event& event) {
    return out << event.action << " " << event.dir << event.filename
               << (event.oldFilename.empty() ? "" : " (was " + event.oldFilename + ")");
}

class Recorder : public FileWatchListener {
public:
    void handleFileAction(WatchID, const fs::path& dir, const fs::path& filename, Action action,
                          const fs::path& oldFilename) override {
        const std::lock_guard lock(mutex_);
        events_.push_back({Utf8(dir), Utf8(filename), action, Utf8(oldFilename)});
        changed_.notify_all();
    }

    std::vector<Event> Events() {
        const std::lock_guard lock(mutex_);
        return events_;
    }
    size_t Count(const fs::path& dir, const std::string& name, Action action, const std::string& old = "") {
        const std::lock_guard lock(mutex_);
        return CountLocked(dir, name, action, old);
    }
    // Waits (up to the deadline) until the event has been seen at least once.
    bool WaitFor(const fs::path& dir, const std::string& name, Action action, const std::string& old = "") {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kDeadline, [&] { return CountLocked(dir, name, action, old) > 0; });
    }
    // Either of the two reports of a file that appeared with content.
    bool WaitForAddOrModified(const fs::path& dir, const std::string& name) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kDeadline, [&] {
            return CountLocked(dir, name, Actions::Add, "") + CountLocked(dir, name, Actions::Modified, "") > 0;
        });
    }

private:
    size_t CountLocked(const fs::path& dir, const std::string& name, Action action, const std::string& old) {
        const std::string dirText = DirText(dir);
        size_t count = 0;
        for (const Event& event : events_) {
            if (event.dir == dirText && event.filename == name && event.action == action &&
                event.oldFilename == old) {
                ++count;
            }
        }
        return count;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

// One write session: the file is created or emptied, written and closed.
inline void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out) << path;
    out << text;
    out.close();
    ASSERT_TRUE(out) << path;
}

inline std::string Dump(const std::vector<Event>& events) {
    std::string text;
    for (const Event& event : events) text += ::testing::PrintToString(event) + "\n";
    return text;
}

class WatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root_);
        fs::create_directories(outside_);
    }

    // Starts a recursive watch on root_.
    void Start() {
        ASSERT_GT(watcher_->addWatch(root_, &recorder_, true), 0);
        watcher_->watch();
    }

    // Writes a file in root_ and waits for its report: every notice queued before it has been delivered.
    void Sync() {
        const std::string name = "sync-" + std::to_string(++syncs_);
        WriteFile(root_ / name, "s");
        ASSERT_TRUE(recorder_.WaitFor(root_, name, Actions::Modified)) << Dump(recorder_.Events());
    }

    fltest::ScratchDir scratch_;
    fs::path root_ = scratch_.path() / "watched";
    fs::path outside_ = scratch_.path() / "outside";
    Recorder recorder_;  // declared first: the watcher stops before the listener goes away
    std::unique_ptr<FileWatcher> watcher_ = std::make_unique<FileWatcher>();
    int syncs_ = 0;
};

}  // namespace watchertest
