// Operations from several threads at once: on one Config (the UI, a worker and the watcher share it) and
// on two Configs over two files (two connections in the library at the same time).
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config_fixture.h"

namespace configtest {
namespace {

constexpr int kThreadsPerConfig = 3;

using ConfigConcurrencyTest = ConfigFixture;

TEST_F(ConfigConcurrencyTest, OperationsFromManyThreadsAllSucceed) {
    FakeUserSecret otherSecret;
    Config other(scratch_.path() / "other.dat", &otherSecret);
    // The first operation of each creates the secret, as start-up does before other threads run.
    std::vector<KeyItem> keys;
    ASSERT_TRUE(config().GetKeys(keys));
    ASSERT_TRUE(other.GetKeys(keys));

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 2 * kThreadsPerConfig; ++thread) {
        Config& target = thread < kThreadsPerConfig ? config() : other;
        threads.emplace_back([&failures, &target, thread] { failures += RunMixedOperations(target, thread); });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);

    for (Config* each : {&config(), &other}) {
        ASSERT_TRUE(each->GetKeys(keys));
        EXPECT_EQ(keys.size(), static_cast<size_t>(kThreadsPerConfig * kMixedRounds));
        std::vector<ObservedFile> files;
        ASSERT_TRUE(each->GetObservedFiles(files));
        EXPECT_EQ(files.size(), static_cast<size_t>(kThreadsPerConfig * kMixedRounds));
        for (const auto& file : files) EXPECT_EQ(file.modified.tm_mon, 5);
    }
    EXPECT_EQ(secret_.Creates(), 1);
    EXPECT_EQ(otherSecret.Creates(), 1);
}

// Destroying a Config shuts the database library down for the whole process; it must wait for
// connections open in other threads, and their next operations must set the library up again.
TEST_F(ConfigConcurrencyTest, ShutdownByAnotherConfigWaitsForOpenConnections) {
    constexpr int kShutdowns = 8;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::thread worker([&] {
        int round = 0;
        while (!done.load()) {
            const std::wstring guid = L"{W" + std::to_wstring(round++) + L"}";
            failures += config().AddKey(MakeKey(guid, L"Derived_W@2024-01-01T00:00:00Z"), L"pw") ? 0 : 1;
            failures += config().HasKey(guid) ? 0 : 1;
        }
    });
    for (int shutdown = 0; shutdown < kShutdowns; ++shutdown) {
        FakeUserSecret otherSecret;
        Config other(scratch_.path() / ("other" + std::to_string(shutdown) + ".dat"), &otherSecret);
        EXPECT_TRUE(other.SetLastUsedKey(L"flvx", L"{X}"));
    }
    done = true;
    worker.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace configtest
