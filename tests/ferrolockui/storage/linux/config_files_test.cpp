// The database's files as POSIX sees them: private mode bits, and a FIFO in the place of one of them.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../config_fixture.h"

namespace configtest {
namespace {

const bool kLogCaptureInstalled = (fltest::InstallLogCapture(), true);

const std::wstring kGuid = L"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";

using ConfigFilesTest = ConfigFixture;

mode_t ModeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

TEST_F(ConfigFilesTest, FirstOperationMakesTheFilePrivate) {
    std::vector<KeyItem> keys;
    ASSERT_TRUE(config().GetKeys(keys));
    EXPECT_EQ(ModeOf(path_), 0600u);
}

TEST_F(ConfigFilesTest, ExistingFileWithOpenPermissionsIsMadePrivate) {
    std::vector<KeyItem> keys;
    ASSERT_TRUE(config().GetKeys(keys));
    fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read);
    ASSERT_TRUE(config().GetKeys(keys));
    EXPECT_EQ(ModeOf(path_), 0600u);
}

// A FIFO where the database or its creation lock should be: every operation fails at once and says why,
// instead of waiting for good in open(2) for a writer. The call runs in a child under a deadline, so
// that a call that blocks fails the test instead of hanging it.
TEST_F(ConfigFilesTest, FifoInThePlaceOfItsFilesIsRefusedWithoutWaiting) {
    ASSERT_TRUE(kLogCaptureInstalled);
    for (const std::string& name : {std::string("config.dat"), std::string("config.dat.lock")}) {
        SCOPED_TRACE(name);
        const fs::path folder = scratch_.path() / ("fifo-" + name);
        fs::create_directories(folder);
        const fs::path fifo = folder / name;
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        enum Outcome { kRefused = 0, kSucceeded = 1, kNotLogged = 2 };
        const int outcome = fltest::RunInChild(
            [&] {
                // A new account: no secret and no database yet, so the lock is needed too.
                FakeUserSecret secret;
                Config config(folder / "config.dat", &secret);
                fltest::LogCapture::Instance().Clear();
                if (config.SetLastUsedKey(L"flvx", kGuid)) return kSucceeded;
                const std::vector<std::string> errors = ConfigErrors();
                return errors.size() == 1 && errors[0].find(fifo.string() + " is not a regular file") !=
                                                 std::string::npos
                           ? kRefused
                           : kNotLogged;
            },
            20);
        EXPECT_NE(outcome, fltest::kChildKilled) << "the operation blocked on the FIFO";
        EXPECT_EQ(outcome, kRefused);
        struct stat info {};
        ASSERT_EQ(::lstat(fifo.c_str(), &info), 0);
        EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "the FIFO was replaced";
    }
}

}  // namespace
}  // namespace configtest
