// Operations from several processes at once on one file (two instances of the program), from their first
// start on.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../config_fixture.h"
#include "platform/Folders.h"
#include "storage/UserSecret.h"

namespace configtest {
namespace {

using ConfigProcessesTest = ConfigFixture;



// Children tell the parent that they reached a point; the parent waits until all of them did, or died.
class Arrivals {
public:
    Arrivals() {
        int fds[2];
        if (::pipe(fds) == 0) {
            read_ = fds[0];
            write_ = fds[1];
        }
    }
    ~Arrivals() {
        if (read_ >= 0) ::close(read_);
        if (write_ >= 0) ::close(write_);
    }
    Arrivals(const Arrivals&) = delete;
    Arrivals& operator=(const Arrivals&) = delete;

    void Arrive() {  // in a child
        const char byte = 1;
        while (::write(write_, &byte, 1) < 0 && errno == EINTR) {
        }
    }
    // In the parent, after forking them all: true when `count` children arrived.
    bool AwaitAll(int count) {
        ::close(write_);  // so that the read ends when every child has gone without arriving
        write_ = -1;
        char byte = 0;
        int arrived = 0;
        while (arrived < count) {
            const ssize_t got = ::read(read_, &byte, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            ++arrived;
        }
        return true;
    }

private:
    int read_ = -1;
    int write_ = -1;
};

constexpr unsigned kChildDeadlineSeconds = 120;

std::wstring ProcessGuid(int process) { return L"{PROCESS-" + std::to_wstring(process) + L"}"; }

// Two instances started at the same moment on an account that has neither a user secret nor a database,
// each storing a key with its first operation, as the real program does: with the real user secret in
// the registry file and the real folders. Afterwards both, and a third process started later, read
// both keys; before the creation lock one of them ended up with a secret the database was not keyed under.
TEST_F(ConfigProcessesTest, TwoFirstStartsAtOnceAgreeOnOneSecret) {
    constexpr int kStartRounds = 10;
    constexpr int kProcesses = 2;
    const std::wstring kSecretName = L"SiuaOkjgci";
    for (int round = 0; round < kStartRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path home = scratch_.path() / ("home" + std::to_string(round));
        fltest::SetEnvironment("HOME", home.string());
        fltest::SetEnvironment("XDG_DATA_HOME", (home / ".local/share").string());
        fltest::SetEnvironment("XDG_CONFIG_HOME", (home / ".config").string());

        fltest::StartBarrier start;
        Arrivals written;
        fltest::StartBarrier readBack;
        std::vector<pid_t> children;
        for (int process = 0; process < kProcesses; ++process) {
            children.push_back(fltest::StartChild(
                [&, process] {
                    tarvex::flvx::UserSecret secret(kSecretName);
                    Config config(tarvex::flvx::GetConfigFilePath(), &secret);
                    start.Wait();
                    const bool added =
                        config.AddKey(MakeKey(ProcessGuid(process), L"Derived_P@2024-01-01T00:00:00Z"), L"pw");
                    written.Arrive();
                    readBack.Wait();
                    std::vector<KeyItem> keys;
                    const bool readAll = config.GetKeys(keys) && keys.size() == kProcesses;
                    return (added ? 0 : 1) | (readAll ? 0 : 2);
                },
                kChildDeadlineSeconds));
        }
        start.Release();
        EXPECT_TRUE(written.AwaitAll(kProcesses));
        readBack.Release();
        for (const pid_t child : children) EXPECT_EQ(fltest::WaitForChild(child), 0) << "1: add failed, 2: read failed";

        const int third = fltest::RunInChild(
            [&] {
                tarvex::flvx::UserSecret secret(kSecretName);
                Config config(tarvex::flvx::GetConfigFilePath(), &secret);
                for (int process = 0; process < kProcesses; ++process) {
                    if (!config.HasKey(ProcessGuid(process))) return 1;
                }
                return 0;
            },
            kChildDeadlineSeconds);
        ASSERT_EQ(third, 0) << "a later start cannot read both keys";
    }
}

// Two instances working on one database at the same time: every operation of both succeeds, because a
// statement waits for the lock that the other process holds instead of failing at once.
TEST_F(ConfigProcessesTest, TwoProcessesAtOnceBothSucceedInEveryOperation) {
    constexpr int kProcesses = 2;
    constexpr int kProcessRounds = 30;  // eleven operations each
    std::vector<KeyItem> keys;
    ASSERT_TRUE(config().GetKeys(keys));  // the secret and the file exist, as after the first start

    fltest::StartBarrier start;
    std::vector<pid_t> children;
    for (int process = 0; process < kProcesses; ++process) {
        children.push_back(fltest::StartChild(
            [&, process] {
                start.Wait();
                return std::min(RunMixedOperations(config(), 100 + process, kProcessRounds), 100);
            },
            kChildDeadlineSeconds));
    }
    start.Release();
    for (const pid_t child : children) EXPECT_EQ(fltest::WaitForChild(child), 0) << "failed operations";

    ASSERT_TRUE(config().GetKeys(keys));
    EXPECT_EQ(keys.size(), static_cast<size_t>(kProcesses * kProcessRounds));
    std::vector<ObservedFile> files;
    ASSERT_TRUE(config().GetObservedFiles(files));
    EXPECT_EQ(files.size(), static_cast<size_t>(kProcesses * kProcessRounds));
}

}  // namespace
}  // namespace configtest
