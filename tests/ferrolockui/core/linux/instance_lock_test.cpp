// Which process is the background instance: only a lock that the system holds for a live process counts.
// A lock file left behind, whatever number it holds, and the lock of a holder that was killed, never make
// a start believe that an instance runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core/InstanceLock.h"
#include "core/linux/IpcSocketPath.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using tarvex::flvx::InstanceLock;
using Attempt = InstanceLock::Attempt;

class InstanceLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
        fltest::SetEnvironment("XDG_RUNTIME_DIR", runtime_.string());
    }
    void TearDown() override { fltest::UnsetEnvironment("XDG_RUNTIME_DIR"); }

    fltest::ScratchDir scratch_;
    fs::path runtime_ = scratch_.path() / "run";
};

TEST_F(InstanceLockTest, LiesBesideTheServiceInItsPrivateFolder) {
    EXPECT_EQ(tarvex::flvx::InstanceLockPath().parent_path(), tarvex::flvx::IpcSocketPath().parent_path());
}

// Another holder (a lock of its own, as another process has) keeps it until it goes; then it is ours.
TEST_F(InstanceLockTest, OneHolderAtATime) {
    auto first = std::make_unique<InstanceLock>();
    ASSERT_EQ(first->TryTake(), Attempt::Taken);
    EXPECT_EQ(first->TryTake(), Attempt::Taken) << "taking it again keeps it";

    InstanceLock second;
    EXPECT_EQ(second.TryTake(), Attempt::HeldElsewhere);
    EXPECT_FALSE(second.Held());
    first.reset();
    EXPECT_EQ(second.TryTake(), Attempt::Taken);
    EXPECT_TRUE(second.Held());
}

// A crash leaves the lock file; the number in it may belong to a live, unrelated process by now (here:
// this test's parent and this test itself). Neither the file nor the number counts.
TEST_F(InstanceLockTest, LeftoverFileWithTheIdOfALiveProcessDoesNotCount) {
    for (const pid_t live : {getppid(), getpid()}) {
        std::ofstream(tarvex::flvx::InstanceLockPath()) << live << "\n";
        InstanceLock lock;
        EXPECT_EQ(lock.TryTake(), Attempt::Taken) << live;
    }
}

// The holder is killed: the system releases its lock at once, without anyone deleting anything.
TEST_F(InstanceLockTest, KilledHolderReleasesIt) {
    const fs::path taken = scratch_.path() / "taken";
    const pid_t holder = fltest::StartChild([&] {
        InstanceLock lock;
        if (lock.TryTake() != Attempt::Taken) return 1;
        std::ofstream(taken) << "yes";
        pause();
        return 0;
    });
    ASSERT_GT(holder, 0);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(taken) && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(fs::exists(taken));
    InstanceLock lock;
    EXPECT_EQ(lock.TryTake(), Attempt::HeldElsewhere);

    kill(holder, SIGKILL);
    EXPECT_EQ(fltest::WaitForChild(holder), fltest::kChildKilled);
    EXPECT_TRUE(fs::exists(tarvex::flvx::InstanceLockPath())) << "the file stays; it does not matter";
    EXPECT_EQ(lock.TryTake(), Attempt::Taken);
}

// The folder is not private: nobody takes a lock there, and the caller hears of a failure.
TEST_F(InstanceLockTest, FolderOpenToOthersFails) {
    fs::permissions(runtime_, fs::perms::all, fs::perm_options::replace);
    InstanceLock lock;
    EXPECT_EQ(lock.TryTake(), Attempt::Failed);
    EXPECT_FALSE(lock.Held());
}

}  // namespace
