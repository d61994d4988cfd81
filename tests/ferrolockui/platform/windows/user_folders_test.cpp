// Where the user's folders are on Windows: the shell's local and roaming application-data folders,
// which the sandbox points into the test's scratch folder, and the product folder below the local one.
#include <filesystem>

#include <gtest/gtest.h>

#include "../platform_sandbox.h"
#include "platform/UserFolders.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace tarvex::flvx::platform;

namespace {

TEST(UserFolders, FollowTheShellsKnownFolders) {
    fltest::ScratchDir scratch;
    fltest::PlatformSandbox sandbox(scratch.path());
    EXPECT_EQ(LocalAppDataFolder(), sandbox.LocalAppData());
    EXPECT_EQ(UserConfigFolder(), scratch.path() / L"Roaming");
    EXPECT_EQ(ProductFolder(), sandbox.LocalAppData() / L"tarvex" / L"Ferrolock" / L"Vix Reader");
    EXPECT_FALSE(fs::exists(sandbox.LocalAppData())) << "asking creates nothing";
}

TEST(UserFolders, OutsideTheSandboxAreTheProfilesOwn) {
    const auto local = LocalAppDataFolder();
    ASSERT_TRUE(local.has_value());
    EXPECT_TRUE(local->is_absolute());
    EXPECT_NE(local, UserConfigFolder());
}

}  // namespace
