// The database's files as the system gives them to the configuration database: made when missing,
// refused when a folder is in their place, and the creation lock that a second holder waits for.
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/PrivateFile.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using tarvex::flvx::platform::ExclusiveFileLock;
using tarvex::flvx::platform::PreparePrivateFile;

struct PrepareCase {
    const char* label;
    std::function<fs::path(const fs::path& scratch)> place;  // sets the case up, answers the path
    int error;
    std::uintmax_t size;
};

void PrintTo(const PrepareCase& testCase, std::ostream* out) { *out << testCase.label; }

class PreparePrivateFileTest : public ::testing::TestWithParam<PrepareCase> {
protected:
    fltest::ScratchDir scratch_;
};

TEST_P(PreparePrivateFileTest, MakesOrRefusesTheFile) {
    const fs::path path = GetParam().place(scratch_.path());
    std::uintmax_t size = 99;
    EXPECT_EQ(PreparePrivateFile(path, size), GetParam().error);
    if (GetParam().error == 0) {
        EXPECT_EQ(size, GetParam().size);
        EXPECT_TRUE(fs::is_regular_file(path));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Places, PreparePrivateFileTest,
    ::testing::Values(
        PrepareCase{"missing_file_is_made", [](const fs::path& s) { return s / "config.dat"; }, 0, 0},
        PrepareCase{"existing_file_keeps_its_bytes",
                    [](const fs::path& s) {
                        fltest::WriteFileBytes((s / "config.dat").string(), {1, 2, 3, 4, 5});
                        return s / "config.dat";
                    },
                    0, 5},
        PrepareCase{"non_ascii_name", [](const fs::path& s) { return s / fs::path(u8"Gr\u00fc\u00dfe \U0001F511.dat"); },
                    0, 0},
        PrepareCase{"folder_in_its_place",
                    [](const fs::path& s) {
                        fs::create_directory(s / "config.dat");
                        return s / "config.dat";
                    },
                    EINVAL, 0},
        PrepareCase{"missing_folder", [](const fs::path& s) { return s / "missing" / "config.dat"; }, ENOENT, 0}),
    [](const ::testing::TestParamInfo<PrepareCase>& tested) { return std::string(tested.param.label); });

// A second holder, with a handle of its own as another process has, gets the lock only once the first
// lets go. (A holder that never waits would let two first starts make two user secrets.)
TEST(ExclusiveFileLockTest, SecondHolderWaitsForTheFirst) {
    fltest::ScratchDir scratch;
    const fs::path path = scratch.path() / "config.dat.lock";
    auto first = std::make_unique<ExclusiveFileLock>();
    ASSERT_EQ(first->Acquire(path), 0);

    std::atomic<bool> acquired{false};
    std::atomic<int> result{-1};
    std::thread second([&] {
        ExclusiveFileLock lock;
        result = lock.Acquire(path);
        acquired = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(acquired.load()) << "the second holder did not wait";
    first.reset();
    second.join();
    EXPECT_TRUE(acquired.load());
    EXPECT_EQ(result.load(), 0);
}

// Trying without waiting, as a start that must learn whether an instance runs does: refused while another
// handle holds the lock, whatever the file holds, and the same object gets it once the holder lets go.
TEST(ExclusiveFileLockTest, TryingDoesNotWaitAndSucceedsOnceTheHolderLetsGo) {
    fltest::ScratchDir scratch;
    const fs::path path = scratch.path() / "instance.lock";
    auto holder = std::make_unique<ExclusiveFileLock>();
    ASSERT_EQ(holder->TryAcquire(path), 0);

    ExclusiveFileLock second;
    EXPECT_EQ(second.TryAcquire(path), EWOULDBLOCK);
    EXPECT_EQ(second.TryAcquire(path), EWOULDBLOCK) << "a refused try leaves nothing behind that blocks";
    holder.reset();
    EXPECT_EQ(second.TryAcquire(path), 0);
}

TEST(ExclusiveFileLockTest, FolderInThePlaceOfTheLockFileIsRefused) {
    fltest::ScratchDir scratch;
    const fs::path path = scratch.path() / "config.dat.lock";
    fs::create_directory(path);
    for (const bool wait : {true, false}) {
        ExclusiveFileLock lock;
        EXPECT_EQ(wait ? lock.Acquire(path) : lock.TryAcquire(path), EINVAL);
    }
}

}  // namespace
