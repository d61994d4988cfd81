// A FIFO in the place of a file that the settings store or data protection opens: every call answers an
// error and logs why, instead of waiting for good for a writer that never comes. Each call runs in a
// child under a deadline, so that a call that blocks fails the test instead of hanging it.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/DataProtection.h"
#include "platform/MasterKeyStore.h"
#include "platform/Registry.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace tarvex::flvx::platform;

namespace {

// A module's logger is fetched once, by its first line, so the recorder is in place before any test.
const bool kLogCaptureInstalled = (fltest::InstallLogCapture(), true);

const std::wstring kKey = L"SOFTWARE\\tarvex\\Test";
constexpr unsigned kDeadlineSeconds = 20;

struct FifoCase {
    const char* label;
    const char* fifo;  // below the scratch home
    const char* module;
    const char* logged;
    std::function<int()> call;  // the status the call answers
};

void PrintTo(const FifoCase& c, std::ostream* out) { *out << c.label; }

int ProtectSomething() {
    std::vector<uint8_t> blob;
    return Protect(std::vector<uint8_t>{1, 2, 3}, L"d", std::vector<uint8_t>(32, 0x5A), blob);
}

int UnprotectSomething() {
    std::vector<uint8_t> blob(64, 0x00);
    blob[0] = 1;  // the version byte: the call goes on to load the master key
    std::vector<uint8_t> data;
    std::wstring description;
    return Unprotect(blob, std::vector<uint8_t>(32, 0x5A), data, description);
}

class FifoTest : public ::testing::TestWithParam<FifoCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(kLogCaptureInstalled);
        UseKeyring(nullptr);  // the key file is what is read here
        home_ = scratch_.path() / "home";
        setenv("HOME", home_.c_str(), 1);
        setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
        setenv("FLVX_HKLM_REGISTRY_FILE", (scratch_.path() / "etc/registry.reg").c_str(), 1);
    }

    fltest::ScratchDir scratch_;
    fs::path home_;
};

TEST_P(FifoTest, IsRefusedWithoutWaiting) {
    const FifoCase& c = GetParam();
    const fs::path fifo = home_ / c.fifo;
    fs::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;

    enum Outcome { kRefused = 0, kAnsweredSuccessOrAbsence = 1, kNotLogged = 2 };
    const int outcome = fltest::RunInChild(
        [&c] {
            fltest::LogCapture::Instance().Clear();
            const int status = c.call();
            if (status == 0 || status == kRegistryNotFound) return kAnsweredSuccessOrAbsence;
            return fltest::LogCapture::Instance().Contains(c.module, FL_LOG_ERROR, c.logged) ? kRefused : kNotLogged;
        },
        kDeadlineSeconds);
    EXPECT_NE(outcome, fltest::kChildKilled) << "the call blocked on the FIFO";
    EXPECT_EQ(outcome, kRefused);
    struct stat info {};
    ASSERT_EQ(::lstat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "the FIFO was replaced";
}

INSTANTIATE_TEST_SUITE_P(
    Files, FifoTest,
    ::testing::Values(
        FifoCase{"RegistryRead", ".config/tarvex/registry.reg", "Registry", "is not a regular file",
                 [] {
                     uint32_t value = 0;
                     return ReadDword(Hive::CurrentUser, kKey, L"V", value);
                 }},
        FifoCase{"RegistryWrite", ".config/tarvex/registry.reg", "Registry", "is not a regular file",
                 [] { return WriteDword(Hive::CurrentUser, kKey, L"V", 1); }},
        FifoCase{"RegistryLockFile", ".config/tarvex/registry.reg.lock", "Registry", "is not a regular file",
                 [] { return WriteDword(Hive::CurrentUser, kKey, L"V", 1); }},
        FifoCase{"MasterKeyProtect", ".local/share/tarvex/Ferrolock/Vix Reader/protection.key", "DataProtection",
                 "is not a private file of this user", ProtectSomething},
        FifoCase{"MasterKeyUnprotect", ".local/share/tarvex/Ferrolock/Vix Reader/protection.key", "DataProtection",
                 "is not a private file of this user", UnprotectSomething}),
    [](const ::testing::TestParamInfo<FifoCase>& param) { return std::string(param.param.label); });

}  // namespace
