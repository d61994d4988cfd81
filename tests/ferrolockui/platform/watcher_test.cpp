// The inotify watcher: what it reports for new folders, writes, moves and a lost event queue, and how it
// stops.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/FileWatcher.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace tarvex::flvx;

namespace {

constexpr auto kDeadline = std::chrono::seconds(5);

struct Event {
    std::string dir;
    std::string filename;
    Actions::Action action;
    std::string oldFilename;
};

std::ostream& operator<<(std::ostream& out, const Event& event) {
    return out << event.action << " " << event.dir << event.filename
               << (event.oldFilename.empty() ? "" : " (was " + event.oldFilename + ")");
}

class Recorder : public FileWatchListener {
public:
    void handleFileAction(WatchID, const std::string& dir, const std::string& filename,
                          Actions::Action action, std::string oldFilename) override {
        const std::lock_guard lock(mutex_);
        events_.push_back({dir, filename, action, oldFilename});
        changed_.notify_all();
    }

    std::vector<Event> Events() {
        const std::lock_guard lock(mutex_);
        return events_;
    }
    void Clear() {
        const std::lock_guard lock(mutex_);
        events_.clear();
    }
    size_t Count(const fs::path& dir, const std::string& name, Actions::Action action,
                 const std::string& old = "") {
        const std::lock_guard lock(mutex_);
        return CountLocked(dir, name, action, old);
    }
    // Waits (up to the deadline) until the event has been seen at least once.
    bool WaitFor(const fs::path& dir, const std::string& name, Actions::Action action,
                 const std::string& old = "") {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kDeadline, [&] { return CountLocked(dir, name, action, old) > 0; });
    }
    // Either of the two reports of a file that appeared with content.
    bool WaitForAddOrModified(const fs::path& dir, const std::string& name) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kDeadline, [&] {
            return CountLocked(dir, name, Actions::Add, "") + CountLocked(dir, name, Actions::Modified, "") >
                   0;
        });
    }

private:
    size_t CountLocked(const fs::path& dir, const std::string& name, Actions::Action action,
                       const std::string& old) {
        const std::string dirText = dir.string() + "/";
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

// One write session: open, several write() calls, close.
void WriteFile(const fs::path& path, const std::string& text, int writes = 1) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    for (int i = 0; i < writes; ++i)
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
}

std::string Dump(const std::vector<Event>& events) {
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
        ASSERT_GT(watcher_->addWatch(root_.string(), &recorder_, true), 0);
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

TEST_F(WatcherTest, AddWatchRefusesMissingFoldersFilesAndRepeats) {
    WriteFile(scratch_.path() / "plain.txt", "x");
    fs::create_directories(root_ / "sub");
    EXPECT_EQ(watcher_->addWatch((scratch_.path() / "missing").string(), &recorder_, true),
              WatchErrors::FileNotFound);
    EXPECT_EQ(watcher_->addWatch((scratch_.path() / "plain.txt").string(), &recorder_, true),
              WatchErrors::FileNotFound);
    EXPECT_EQ(watcher_->addWatch("", &recorder_, true), WatchErrors::FileNotFound);

    const WatchID id = watcher_->addWatch(root_.string() + "//", &recorder_, true);
    EXPECT_GT(id, 0);
    EXPECT_EQ(watcher_->addWatch(root_.string(), &recorder_, true), WatchErrors::FileRepeated);
    EXPECT_EQ(watcher_->addWatch((root_ / "sub").string(), &recorder_, false), WatchErrors::FileRepeated);
    EXPECT_GT(watcher_->addWatch(outside_.string(), &recorder_, false), id);
}

TEST_F(WatcherTest, RecursiveWatchSeesFoldersMadeAfterItBeganFromTheirFirstWrite) {
    fs::create_directories(root_ / "old");
    Start();
    WriteFile(root_ / "old" / "a.txt", "a");  // a folder that was there before
    EXPECT_TRUE(recorder_.WaitFor(root_ / "old", "a.txt", Actions::Modified));

    // Each file is written the moment its folder exists, often before the watcher has added the
    // folder's watch: the scan after adding it must catch what the watch came too late for.
    constexpr int kFolders = 20;
    for (int i = 0; i < kFolders; ++i) {
        const fs::path folder = root_ / ("new-" + std::to_string(i)) / "deeper";
        fs::create_directories(folder);
        WriteFile(folder / "f.txt", "content");
    }
    for (int i = 0; i < kFolders; ++i) {
        const fs::path parent = root_ / ("new-" + std::to_string(i));
        EXPECT_TRUE(recorder_.WaitFor(root_, parent.filename().string(), Actions::Add));
        EXPECT_TRUE(recorder_.WaitFor(parent, "deeper", Actions::Add));
        EXPECT_TRUE(recorder_.WaitForAddOrModified(parent / "deeper", "f.txt")) << Dump(recorder_.Events());
    }
    // And the new folders stay watched.
    WriteFile(root_ / "new-3" / "deeper" / "later.txt", "later");
    EXPECT_TRUE(recorder_.WaitFor(root_ / "new-3" / "deeper", "later.txt", Actions::Modified));
}

TEST_F(WatcherTest, ModifiedIsReportedOncePerWriteSessionAtItsClose) {
    WriteFile(root_ / "doc.txt", "old");
    Start();

    WriteFile(root_ / "doc.txt", "chunk", 200);
    const int fd = open((root_ / "doc.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "more", 4), 4);  // still open: nothing to report yet
    Sync();
    EXPECT_EQ(recorder_.Count(root_, "doc.txt", Actions::Modified), 1u) << Dump(recorder_.Events());
    EXPECT_EQ(recorder_.Count(root_, "doc.txt", Actions::Add), 0u);

    close(fd);
    Sync();
    EXPECT_EQ(recorder_.Count(root_, "doc.txt", Actions::Modified), 2u) << Dump(recorder_.Events());
}

// One kind of move: what is on disk before, the move, and what must be reported.
struct MoveCase {
    std::string name;
    std::function<void(const fs::path& root, const fs::path& outside)> prepare;
    std::function<void(const fs::path& root, const fs::path& outside)> move;
    // Expected reports as (folder below root, "" for root itself; name; action; old name).
    std::vector<std::tuple<std::string, std::string, Actions::Action, std::string>> expected;
    // A file to write after the move, with the folder (below root) it must be reported in.
    std::optional<std::pair<std::string, std::string>> writeAfter;
};
void PrintTo(const MoveCase& c, std::ostream* out) {
    *out << c.name;
}

class WatcherMoveTest : public WatcherTest, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(WatcherMoveTest, MovesAreReportedWithTheirOldAndNewNames) {
    const MoveCase& c = GetParam();
    c.prepare(root_, outside_);
    Start();
    c.move(root_, outside_);
    for (const auto& [folder, name, action, old] : c.expected) {
        EXPECT_TRUE(recorder_.WaitFor(folder.empty() ? root_ : root_ / folder, name, action, old))
            << folder << "/" << name << " " << action << "\n"
            << Dump(recorder_.Events());
    }
    if (c.writeAfter) {
        const auto& [folder, name] = *c.writeAfter;
        WriteFile(root_ / folder / name, "after");
        EXPECT_TRUE(recorder_.WaitFor(root_ / folder, name, Actions::Modified)) << Dump(recorder_.Events());
    }
    Sync();
    // Nothing but what was expected (and the writes of this test).
    for (const Event& event : recorder_.Events()) {
        if (event.filename.rfind("sync-", 0) == 0) continue;
        if (c.writeAfter && event.filename == c.writeAfter->second) continue;
        bool wanted = false;
        for (const auto& [folder, name, action, old] : c.expected) {
            const fs::path dir = folder.empty() ? root_ : root_ / folder;
            wanted |= event.dir == dir.string() + "/" && event.filename == name && event.action == action &&
                      event.oldFilename == old;
        }
        EXPECT_TRUE(wanted) << "unexpected: " << ::testing::PrintToString(event);
    }
}

void Touch(const fs::path& path) {
    WriteFile(path, "x");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, WatcherMoveTest,
    ::testing::Values(
        MoveCase{"RenameInOneFolder",
                 [](auto& root, auto&) { Touch(root / "a.txt"); },
                 [](auto& root, auto&) { fs::rename(root / "a.txt", root / "b.txt"); },
                 {{"", "b.txt", Actions::Moved, "a.txt"}},
                 std::nullopt},
        MoveCase{"RenameOverAnotherFile",
                 [](auto& root, auto&) {
                     Touch(root / "doc.txt");
                     Touch(root / "doc.txt.tmp");
                 },
                 [](auto& root, auto&) { fs::rename(root / "doc.txt.tmp", root / "doc.txt"); },
                 {{"", "doc.txt", Actions::Moved, "doc.txt.tmp"}},
                 std::nullopt},
        MoveCase{"IntoASubFolder",
                 [](auto& root, auto&) {
                     fs::create_directories(root / "sub");
                     Touch(root / "a.txt");
                 },
                 [](auto& root, auto&) { fs::rename(root / "a.txt", root / "sub" / "a.txt"); },
                 {{"", "a.txt", Actions::Delete, ""}, {"sub", "a.txt", Actions::Add, ""}},
                 std::nullopt},
        MoveCase{"FileInFromOutside",
                 [](auto&, auto& outside) { Touch(outside / "x.txt"); },
                 [](auto& root, auto& outside) { fs::rename(outside / "x.txt", root / "x.txt"); },
                 {{"", "x.txt", Actions::Add, ""}},
                 std::nullopt},
        MoveCase{"FileOut",
                 [](auto& root, auto&) { Touch(root / "y.txt"); },
                 [](auto& root, auto& outside) { fs::rename(root / "y.txt", outside / "y.txt"); },
                 {{"", "y.txt", Actions::Delete, ""}},
                 std::nullopt},
        MoveCase{"FolderRenamedKeepsBeingWatched",
                 [](auto& root, auto&) { fs::create_directories(root / "d1" / "inner"); },
                 [](auto& root, auto&) { fs::rename(root / "d1", root / "d2"); },
                 {{"", "d2", Actions::Moved, "d1"}},
                 std::make_pair(std::string("d2/inner"), std::string("z.txt"))},
        MoveCase{"FolderInFromOutsideIsScanned",
                 [](auto&, auto& outside) {
                     fs::create_directories(outside / "tree" / "inner");
                     Touch(outside / "tree" / "inner" / "f.txt");
                 },
                 [](auto& root, auto& outside) { fs::rename(outside / "tree", root / "tree"); },
                 {{"", "tree", Actions::Add, ""},
                  {"tree", "inner", Actions::Add, ""},
                  {"tree/inner", "f.txt", Actions::Add, ""}},
                 std::make_pair(std::string("tree/inner"), std::string("new.txt"))},
        MoveCase{"FolderOutFallsSilent",
                 [](auto& root, auto&) { fs::create_directories(root / "gone"); },
                 [](auto& root, auto& outside) {
                     fs::rename(root / "gone", outside / "gone");
                     Touch(outside / "gone" / "q.txt");  // must not be reported
                 },
                 {{"", "gone", Actions::Delete, ""}},
                 std::nullopt}),
    [](const auto& instance) { return instance.param.name; });

TEST_F(WatcherTest, RemovedWatchIsQuietAndStopIsPrompt) {
    const fs::path other = scratch_.path() / "other";
    fs::create_directories(other);
    const WatchID id = watcher_->addWatch(root_.string(), &recorder_, true);
    ASSERT_GT(watcher_->addWatch(other.string(), &recorder_, true), 0);
    watcher_->watch();
    watcher_->removeWatch(id);
    WriteFile(root_ / "after-removal.txt", "x");
    WriteFile(other / "marker.txt", "x");
    ASSERT_TRUE(recorder_.WaitFor(other, "marker.txt", Actions::Modified));
    EXPECT_EQ(recorder_.Count(root_, "after-removal.txt", Actions::Add), 0u) << Dump(recorder_.Events());
    EXPECT_EQ(recorder_.Count(root_, "after-removal.txt", Actions::Modified), 0u);

    const auto start = std::chrono::steady_clock::now();
    watcher_.reset();
    std::cout << "[ measured ] watcher stopped in "
              << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count()
              << " ms\n";
}

TEST_F(WatcherTest, LostEventQueueIsMadeGoodByARescan) {
    long queueLimit = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queueLimit;
    if (queueLimit > 200000) GTEST_SKIP() << "the event queue is too long to fill here: " << queueLimit;

    WriteFile(root_ / "kept.txt", "k");
    WriteFile(root_ / "a", "a");
    WriteFile(root_ / "b", "b");
    ASSERT_GT(watcher_->addWatch(root_.string(), &recorder_, true), 0);
    // The thread is not reading yet: alternating attribute changes (identical neighbours would be merged)
    // fill the queue, so the folder made afterwards comes without a notice.
    for (long i = 0; i <= queueLimit / 2 + 10; ++i) {
        ASSERT_EQ(chmod((root_ / "a").c_str(), (i % 2 == 0) ? 0600 : 0640), 0);
        ASSERT_EQ(chmod((root_ / "b").c_str(), (i % 2 == 0) ? 0600 : 0640), 0);
    }
    fs::create_directories(root_ / "late" / "deeper");
    WriteFile(root_ / "late" / "deeper" / "inside.txt", "i");
    watcher_->watch();

    EXPECT_TRUE(recorder_.WaitFor(root_, "late", Actions::Add)) << Dump(recorder_.Events());
    EXPECT_TRUE(recorder_.WaitFor(root_ / "late", "deeper", Actions::Add));
    EXPECT_TRUE(recorder_.WaitFor(root_ / "late" / "deeper", "inside.txt", Actions::Add));
    EXPECT_TRUE(recorder_.WaitFor(root_, "kept.txt", Actions::Modified));
    // The folder found by the rescan is watched from then on.
    WriteFile(root_ / "late" / "deeper" / "after.txt", "a");
    EXPECT_TRUE(recorder_.WaitFor(root_ / "late" / "deeper", "after.txt", Actions::Modified));
}

}  // namespace
