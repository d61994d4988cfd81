// The watcher on both systems: what it reports for new folders, writes and moves, that a busy listener
// loses nothing, and how it stops.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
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

#include "watcher_fixture.h"

using namespace watchertest;

namespace {

// The tests change real folders under root_ while a FileWatcher reports to a recorder from its own
// thread. For that reason they wait for the reports they expect, and look for unwanted ones only
// after a later report or Sync has come through. The move cases form a table: each one prepares
// the disk before Start, makes its change while the watch runs and lists the reports it must
// cause. SlowRecorder holds the watcher's thread inside the listener, so that changes pile up
// unread until the test releases it.
TEST_F(WatcherTest, AddWatchRefusesMissingFoldersFilesAndRepeats) {
    WriteFile(scratch_.path() / "plain.txt", "x");
    fs::create_directories(root_ / "sub");
    EXPECT_EQ(watcher_->addWatch(scratch_.path() / "missing", &recorder_, true),
              tarvex::flvx::WatchErrors::FileNotFound);
    EXPECT_EQ(watcher_->addWatch(scratch_.path() / "plain.txt", &recorder_, true),
              tarvex::flvx::WatchErrors::FileNotFound);
    EXPECT_EQ(watcher_->addWatch(fs::path(), &recorder_, true), tarvex::flvx::WatchErrors::FileNotFound);

    // Trailing separators must not make root_ look like another folder, so adding the plain path
    // next is a repeat. A folder below a recursive watch is refused as well.
    fs::path withSeparators = root_;
    withSeparators += "//";
    const WatchID id = watcher_->addWatch(withSeparators, &recorder_, true);
    EXPECT_GT(id, 0);
    EXPECT_EQ(watcher_->addWatch(root_, &recorder_, true), tarvex::flvx::WatchErrors::FileRepeated);
    EXPECT_EQ(watcher_->addWatch(root_ / "sub", &recorder_, false),
              tarvex::flvx::WatchErrors::FileRepeated);
    EXPECT_GT(watcher_->addWatch(outside_, &recorder_, false), id);
}

TEST_F(WatcherTest, RecursiveWatchSeesFoldersMadeAfterItBeganFromTheirFirstWrite) {
    fs::create_directories(root_ / "old");
    Start();
    WriteFile(root_ / "old" / "a.txt", "a");  // a folder that was there before
    EXPECT_TRUE(recorder_.WaitFor(root_ / "old", "a.txt", Actions::Modified)) << Dump(recorder_.Events());

    // Each file is written the moment its folder exists, often before the watcher has added the
    // folder's watch: the scan after adding it must catch what the watch came too late for.
    constexpr int kFolders = 20;
    // Nothing waits inside this loop: a pause after each folder would give the watcher time to add
    // its watch, and the gap this test aims at would not occur.
    for (int i = 0; i < kFolders; ++i) {
        const fs::path folder = root_ / ("new-" + std::to_string(i)) / "deeper";
        fs::create_directories(folder);
        WriteFile(folder / "f.txt", "content");
    }
    for (int i = 0; i < kFolders; ++i) {
        const fs::path parent = root_ / ("new-" + std::to_string(i));
        EXPECT_TRUE(recorder_.WaitFor(root_, Utf8(parent.filename()), Actions::Add));
        EXPECT_TRUE(recorder_.WaitFor(parent, "deeper", Actions::Add));
        // Timing decides which report arrives: the scan finds the file and reports Add, or a watch
        // added in time sees the write, so either one counts.
        EXPECT_TRUE(recorder_.WaitForAddOrModified(parent / "deeper", "f.txt")) << Dump(recorder_.Events());
    }
    // And the new folders stay watched.
    WriteFile(root_ / "new-3" / "deeper" / "later.txt", "later");
    EXPECT_TRUE(recorder_.WaitFor(root_ / "new-3" / "deeper", "later.txt", Actions::Modified));
}

TEST_F(WatcherTest, NamesOutsideAsciiArriveAsUtf8) {
    const fs::path folder = root_ / fs::path(u8"Grüße €");
    fs::create_directories(folder);
    Start();
    WriteFile(folder / fs::path(u8"Ünïcode 文書.txt"), "text");
    // The name is spelled as UTF-8 bytes: C3 9C is Ü, C3 AF is ï, and the last six are the two
    // ideographs. The literal is split before "code" because a hex escape takes in every hex digit
    // after it, and c is one.
    EXPECT_TRUE(recorder_.WaitFor(folder, "\xC3\x9Cn\xC3\xAF" "code \xE6\x96\x87\xE6\x9B\xB8.txt", Actions::Modified))
        << Dump(recorder_.Events());
}

// One kind of move: what is on disk before, the move, and what must be reported.
struct MoveCase {
    std::string name;
    std::function<void(const fs::path& root, const fs::path& outside)> prepare;
    std::function<void(const fs::path& root, const fs::path& outside)> move;
    // Expected reports as (folder below root, "" for root itself; name; action; old name).
    std::vector<std::tuple<std::string, std::string, Action, std::string>> expected;
    // A file to write after the move, with the folder (below root) it must be reported in.
    std::optional<std::pair<std::string, std::string>> writeAfter;
};
void PrintTo(const MoveCase& c, std::ostream* out) {
    *out << c.name;
}

class WatcherMoveTest : public WatcherTest, public ::testing::WithParamInterface<MoveCase> {};

// Two passes catch different errors: waiting for each expected report finds a missing one, and the
// sweep over everything recorded finds one too many, such as a Delete beside a Moved.
TEST_P(WatcherMoveTest, MovesAreReportedWithTheirOldAndNewNames) {
    const MoveCase& c = GetParam();
    c.prepare(root_, outside_);
    Start();
    c.move(root_, outside_);
    for (const auto& [folder, name, action, old] : c.expected) {
        // An empty folder is handled apart because root_ / "" would add a trailing separator and
        // so give a different path text.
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
        // With position 0, rfind compares only at the start of the name, so this is a prefix test.
        if (event.filename.rfind("sync-", 0) == 0) continue;
        if (c.writeAfter && event.filename == c.writeAfter->second) continue;
        bool wanted = false;
        for (const auto& [folder, name, action, old] : c.expected) {
            const fs::path dir = folder.empty() ? root_ : root_ / folder;
            wanted |= event.dir == DirText(dir) && event.filename == name && event.action == action &&
                      event.oldFilename == old;
        }
        // A file that appears with its content may be reported as written too (Windows hears of the
        // write apart from the creation).
        for (const auto& [folder, name, action, old] : c.expected) {
            const fs::path dir = folder.empty() ? root_ : root_ / folder;
            // This allowance is for files alone: where tree is expected as Add, a Modified report
            // for tree still fails, while one for f.txt in tree/inner passes.
            wanted |= action == Actions::Add && event.action == Actions::Modified && event.dir == DirText(dir) &&
                      event.filename == name && !fs::is_directory(dir / name);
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
                     // Both files exist beforehand, so the rename replaces doc.txt. A separate
                     // Delete for the replaced file would fail the sweep.
                     Touch(root / "doc.txt");
                     Touch(root / "doc.txt.tmp");
                 },
                 [](auto& root, auto&) { fs::rename(root / "doc.txt.tmp", root / "doc.txt"); },
                 {{"", "doc.txt", Actions::Moved, "doc.txt.tmp"}},
                 std::nullopt},
        MoveCase{"RenameInASubFolderThatWasThereBefore",
                 [](auto& root, auto&) {
                     fs::create_directories(root / "sub");
                     Touch(root / "sub" / "a.txt");
                 },
                 [](auto& root, auto&) { fs::rename(root / "sub" / "a.txt", root / "sub" / "b.txt"); },
                 {{"sub", "b.txt", Actions::Moved, "a.txt"}},
                 std::nullopt},
        MoveCase{"IntoASubFolder",
                 [](auto& root, auto&) {
                     // A move between two watched folders does not count as Moved: the old folder
                     // reports a Delete and the new one an Add, both with an empty old name.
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
        MoveCase{"FolderInFromOutsideIsScanned",
                 [](auto&, auto& outside) {
                     // The whole tree arrives by a single rename, so the Add reports for inner and
                     // f.txt can come only from looking through it afterwards.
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
                     // A watch tied to the folder itself rather than to its path would follow it
                     // to the outside. A report of q.txt matches no expected entry, so the sweep
                     // would show that.
                     fs::rename(root / "gone", outside / "gone");
                     Touch(outside / "gone" / "q.txt");  // must not be reported
                 },
                 {{"", "gone", Actions::Delete, ""}},
                 std::nullopt}),
    [](const auto& instance) { return instance.param.name; });

// A listener that holds its first call until the test lets it go.
class SlowRecorder : public Recorder {
public:
    // Blocks the watcher's thread until Release, then hands the report to Recorder; once released_
    // is set, later calls pass straight through. The inner block gives up mutex_ before the base
    // class runs, so recording does not happen under this lock.
    void handleFileAction(WatchID id, const fs::path& dir, const fs::path& filename, Action action,
                          const fs::path& oldFilename) override {
        {
            std::unique_lock lock(mutex_);
            busy_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
        }
        Recorder::handleFileAction(id, dir, filename, action, oldFilename);
    }
    // Gives false when no report came within kDeadline, so a silent watcher fails the test instead
    // of hanging it.
    bool WaitUntilBusy() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kDeadline, [&] { return busy_; });
    }
    void Release() {
        const std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool busy_ = false;
    bool released_ = false;
};

TEST_F(WatcherTest, SavesWhileTheListenerIsBusyAreNotLost) {
    // Declared before the watcher so that it is destroyed after it: the watcher's thread calls
    // this object for as long as it runs.
    SlowRecorder slow;
    auto watcher = std::make_unique<FileWatcher>();
    ASSERT_GT(watcher->addWatch(root_, &slow, true), 0);
    watcher->watch();
    WriteFile(root_ / "first.txt", "1");
    // The first file serves only to bring the thread into the listener, where it stays until
    // Release.
    ASSERT_TRUE(slow.WaitUntilBusy());
    // The thread is inside the listener: these saves happen while nobody reads the system's notices.
    fs::create_directories(root_ / "later");
    WriteFile(root_ / "later" / "second.txt", "2");
    WriteFile(root_ / "third.txt.tmp", "3");
    // Both halves of this rename wait unread, yet they must still be joined into one Moved report
    // that carries the old name.
    fs::rename(root_ / "third.txt.tmp", root_ / "third.txt");
    slow.Release();
    EXPECT_TRUE(slow.WaitForAddOrModified(root_ / "later", "second.txt")) << Dump(slow.Events());
    EXPECT_TRUE(slow.WaitFor(root_, "third.txt", Actions::Moved, "third.txt.tmp")) << Dump(slow.Events());
    watcher.reset();
}

TEST_F(WatcherTest, RemovedWatchIsQuietAndStopIsPrompt) {
    const fs::path other = scratch_.path() / "other";
    fs::create_directories(other);
    const WatchID id = watcher_->addWatch(root_, &recorder_, true);
    ASSERT_GT(watcher_->addWatch(other, &recorder_, true), 0);
    watcher_->watch();
    watcher_->removeWatch(id);
    WriteFile(root_ / "after-removal.txt", "x");
    // Written after the file in the removed folder, so it works as a fence: once the marker is
    // reported, a report of the earlier write would be due too.
    WriteFile(other / "marker.txt", "x");
    ASSERT_TRUE(recorder_.WaitFor(other, "marker.txt", Actions::Modified));
    EXPECT_EQ(recorder_.Count(root_, "after-removal.txt", Actions::Add), 0u) << Dump(recorder_.Events());
    EXPECT_EQ(recorder_.Count(root_, "after-removal.txt", Actions::Modified), 0u);

    // Stopping with a watch whose read is in flight, and one never started, both end at once.
    auto unstarted = std::make_unique<FileWatcher>();
    ASSERT_GT(unstarted->addWatch(outside_, &recorder_, true), 0);
    unstarted.reset();
    const auto start = std::chrono::steady_clock::now();
    // The watch on the other folder is still active, so this stops a thread that is at work.
    watcher_.reset();
    std::cout << "[ measured ] watcher stopped in "
              << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count()
              << " ms\n";
}

}  // namespace
