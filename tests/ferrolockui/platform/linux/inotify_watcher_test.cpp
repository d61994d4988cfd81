// What the inotify watcher alone promises: one report per write session, renamed folders keep their
// watches under their new names, the watched folder's own deletion is reported, and a lost event queue
// is made good by a rescan.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../watcher_fixture.h"

using namespace watchertest;

namespace {

// One write session of several write() calls.
void WriteInChunks(const fs::path& path, const std::string& text, int writes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    for (int i = 0; i < writes; ++i)
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
}

TEST_F(WatcherTest, ModifiedIsReportedOncePerWriteSessionAtItsClose) {
    WriteFile(root_ / "doc.txt", "old");
    Start();

    WriteInChunks(root_ / "doc.txt", "chunk", 200);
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

// (Wine's ReadDirectoryChangesW keeps reporting a renamed folder's entries under its old name, so this
// one is checked on Linux only.)
TEST_F(WatcherTest, FolderRenamedKeepsBeingWatched) {
    fs::create_directories(root_ / "d1" / "inner");
    Start();
    fs::rename(root_ / "d1", root_ / "d2");
    EXPECT_TRUE(recorder_.WaitFor(root_, "d2", Actions::Moved, "d1")) << Dump(recorder_.Events());
    WriteFile(root_ / "d2" / "inner" / "z.txt", "after");
    EXPECT_TRUE(recorder_.WaitFor(root_ / "d2" / "inner", "z.txt", Actions::Modified)) << Dump(recorder_.Events());
    Sync();
    for (const Event& event : recorder_.Events()) {
        EXPECT_TRUE(event.filename.rfind("sync-", 0) == 0 || event.filename == "z.txt" ||
                    (event.filename == "d2" && event.action == Actions::Moved))
            << "unexpected: " << ::testing::PrintToString(event);
    }
}

// (Wine's ReadDirectoryChangesW reports nothing when the watched folder itself goes.)
TEST_F(WatcherTest, DeletedWatchedFolderIsReportedInItsParent) {
    WriteFile(root_ / "inside.txt", "x");
    Start();
    fs::remove_all(root_);
    EXPECT_TRUE(recorder_.WaitFor(scratch_.path(), "watched", Actions::Delete)) << Dump(recorder_.Events());
    EXPECT_TRUE(recorder_.WaitFor(root_, "inside.txt", Actions::Delete)) << Dump(recorder_.Events());
}

TEST_F(WatcherTest, LostEventQueueIsMadeGoodByARescan) {
    long queueLimit = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queueLimit;
    if (queueLimit > 200000) GTEST_SKIP() << "the event queue is too long to fill here: " << queueLimit;

    WriteFile(root_ / "kept.txt", "k");
    WriteFile(root_ / "a", "a");
    WriteFile(root_ / "b", "b");
    ASSERT_GT(watcher_->addWatch(root_, &recorder_, true), 0);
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
