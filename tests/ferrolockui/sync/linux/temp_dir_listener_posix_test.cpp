// What the temp-folder listener does with POSIX things: a save that puts the old time back before the
// file is closed, a copy whose folder cannot be removed, and symbolic links in the temp folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "../temp_dir_listener_fixture.h"

using namespace listenertest;

namespace {

// A save in place of the same size, whose time is put back before the file is closed: nothing tells it
// from no save, so it is not written back.
TEST_F(TempDirListenerTest, SaveWithItsTimePutBackBeforeTheCloseIsNotWrittenBack) {
    const Doc doc = MakeDoc("same size");
    Remember(doc);
    StartAndWait(Listener());
    struct stat info {};
    ASSERT_EQ(stat(doc.copy.c_str(), &info), 0);
    const int fd = open(doc.copy.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "SAME SIZE", 9), 9);
    const timespec times[2] = {info.st_mtim, info.st_mtim};
    ASSERT_EQ(futimens(fd, times), 0);
    close(fd);
    Sync();
    EXPECT_EQ(OriginalText(doc), "same size");
    EXPECT_EQ(CountLines(kWrittenBack), 0u);
}

// Keeps a folder's entries from being removed, for as long as it lives; empty when it cannot.
class PinnedFolder {
public:
    static std::optional<PinnedFolder> Pin(const fs::path& folder) {
        PinnedFolder pinned(folder);
        const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            pinned.immutable_ = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (fd >= 0) close(fd);
        if (pinned.immutable_) return pinned;
        if (geteuid() != 0 && chmod(folder.c_str(), 0500) == 0) return pinned;  // root would ignore the mode
        return std::nullopt;
    }
    PinnedFolder(PinnedFolder&& other) noexcept
        : folder_(std::move(other.folder_)), immutable_(other.immutable_) {
        other.folder_.clear();
    }
    ~PinnedFolder() {
        if (folder_.empty()) return;
        const int fd = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && immutable_ && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0) close(fd);
        chmod(folder_.c_str(), 0700);
    }

private:
    explicit PinnedFolder(fs::path folder) : folder_(std::move(folder)) {}
    fs::path folder_;
    bool immutable_ = false;
};

// An original with a second name cannot be replaced by a rename (that would split the two names): its
// save is made whole in the temp folder and copied over it in place, and both names show the save.
TEST_F(TempDirListenerTest, HardLinkedOriginalIsWrittenInPlaceThroughTheTempFolder) {
    const Doc doc = MakeDoc("first version");
    const fs::path original = PathOf(doc.original);
    const fs::path second = original.parent_path() / "second name.ferrox";
    fs::create_hard_link(original, second);
    Remember(doc);
    StartAndWait(Listener());

    WriteText(doc.copy, "saved in place");
    ASSERT_TRUE(WaitForOriginal(doc, "saved in place")) << OriginalText(doc);
    EXPECT_EQ(fs::hard_link_count(original), 2u);
    EXPECT_TRUE(fs::equivalent(original, second));
}

TEST_F(TempDirListenerTest, WipedCopyIsNeverWrittenBack) {
    const Doc doc = MakeDoc("secret");
    WriteText(doc.copy, "edited while nobody watched");
    const std::time_t recorded = std::time(nullptr) - kHour;
    ASSERT_TRUE(config_.AddObservedFile(doc.name, doc.hash, doc.original, TheKey().guid, 1, Utc(recorded)));
    // The folder cannot be removed, so the emptied copy stays behind.
    auto pinned = PinnedFolder::Pin(doc.copy.parent_path());
    if (!pinned) GTEST_SKIP() << "cannot keep a folder from being removed here";

    StartAndWait(Listener());  // writes the edit back, then wipes
    EXPECT_TRUE(LogCapture::Instance().Contains(kModule, FL_LOG_DEBUG, "Could not remove plain dir ("));
    ASSERT_TRUE(fs::exists(doc.copy));
    EXPECT_EQ(fs::file_size(doc.copy), 0u);

    // The truncation's notice, a later save of the leftover and a later pass leave the original alone.
    EXPECT_TRUE(WaitForLine(FL_LOG_DEBUG, "Temp file action detected: file: doc.txt, action: 3."));
    WriteText(doc.copy, "");
    Sync();
    Listener().CleanUp();
    EXPECT_EQ(OriginalText(doc), "edited while nobody watched");
    EXPECT_EQ(CountLines(kWrittenBack), 1u);
}


INSTANTIATE_TEST_SUITE_P(LinkPlaces, RefusedTempFolderTest,
                         ::testing::Values(RefusedTempCase{"LinkToAnotherFolder",
                                                           [](const fs::path& temp, const fs::path& elsewhere) {
                                                               fs::create_directory_symlink(elsewhere, temp);
                                                           }}),
                         [](const auto& instance) { return instance.param.name; });

// A link in a leftover folder is removed, and the file it points to left alone; a link to a folder is
// removed without what is behind it.
// Links in the temp folder are not the program's: left where they are, never followed, and what they
// point to is never emptied, also when a link carries the name of an engine temporary.
TEST_F(WriteBackSafetyTest, SweepLeavesLinksAndWhatTheyPointTo) {
    const fs::path temp = GetTempFolderPath();
    const fs::path orphan = temp / std::string(64, 'e');
    fs::create_directories(orphan);
    const fs::path outside = scratch_.path() / "outside.txt";
    WriteText(outside, "not ours");
    SetWriteTime(outside, std::time(nullptr) - kTwoDays, 0);
    const fs::path elsewhere = scratch_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    WriteText(elsewhere / "inside.txt", "not ours either");
    fs::create_symlink(outside, orphan / "link");
    fs::create_symlink(outside, temp / ".flvx-0123456789.tmp");
    fs::create_directory_symlink(elsewhere, temp / "linked-folder");

    StartAndWait(Listener());

    EXPECT_TRUE(fs::exists(fs::symlink_status(orphan / "link")));
    EXPECT_TRUE(fs::exists(fs::symlink_status(temp / "linked-folder")));
    EXPECT_EQ(ReadText(outside), "not ours");
    EXPECT_EQ(ReadText(elsewhere / "inside.txt"), "not ours either");
}

}  // namespace
