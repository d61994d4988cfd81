// What the watcher on ReadDirectoryChangesW must do beyond the shared cases: more notices than one read
// can carry are made good by a rescan.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../watcher_fixture.h"

using namespace watchertest;

namespace {

TEST_F(WatcherTest, NoticesBeyondTheReadsBufferAreMadeGoodByARescan) {
    WriteFile(root_ / "kept.txt", "k");
    ASSERT_GT(watcher_->addWatch(root_, &recorder_, true), 0);
    // The thread is not reading yet: files with long names make more notices than a read's 64 KiB hold
    // (each takes some 500 bytes), so the system drops them and says so.
    const std::string longName(230, 'n');
    for (int i = 0; i < 400; ++i) WriteFile(root_ / (longName + std::to_string(i)), "x");
    fs::create_directories(root_ / "late" / "deeper");
    WriteFile(root_ / "late" / "deeper" / "inside.txt", "i");
    watcher_->watch();

    // Every file found is reported as Modified: it may have changed while notices were lost.
    EXPECT_TRUE(recorder_.WaitFor(root_, "kept.txt", Actions::Modified)) << recorder_.Events().size() << " reports";
    EXPECT_TRUE(recorder_.WaitForAddOrModified(root_ / "late" / "deeper", "inside.txt"));
    EXPECT_TRUE(recorder_.WaitForAddOrModified(root_, longName + "399"));
    // And the tree is still watched.
    WriteFile(root_ / "late" / "deeper" / "after.txt", "a");
    EXPECT_TRUE(recorder_.WaitFor(root_ / "late" / "deeper", "after.txt", Actions::Modified));
}

}  // namespace
