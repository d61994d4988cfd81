// The POSIX data protection's master key: blobs open only for the same account, the key stays a
// private file, and racing processes agree on one key; a damaged blob or other entropy is EBADMSG.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/DataProtection.h"
#include "platform/MasterKeyStore.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace tarvex::flvx::platform;

namespace {

using Bytes = std::vector<uint8_t>;

// Exercises Protect and Unprotect together with the master key file behind them. The fixture turns
// the keyring off and makes an account out of environment variables, so switching accounts within
// a test switches the key file too. Tests that need a key get one by protecting something first,
// then alter the blob, the account or the key file and look at the errno-style result. The last
// test has forked children create the key at the same time under one account.
const Bytes kEntropy(32, 0x5A);

// lstat reports a link itself instead of following it. If the call fails, the zeroed struct yields
// mode 0, which matches none of the modes expected here.
mode_t ModeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class DataProtectionKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        UseKeyring(nullptr);  // the master key in its file only, whatever the session offers
        UseAccount("alice");
    }

    // Points the user's folders at a home of its own, as another login would.
    void UseAccount(const std::string& name) {
        // The scratch folder outlives a switch, so going back to an earlier name finds that
        // account's key and files again.
        const fs::path home = scratch_.path() / name;
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        // This path does not contain the account name, so the accounts share one machine registry
        // file.
        setenv("FLVX_HKLM_REGISTRY_FILE", (scratch_.path() / "etc/registry.reg").c_str(), 1);
        // Must stay in step with XDG_DATA_HOME above: tests compare it with the key's real folder
        // and plant files in it.
        productFolder_ = home / ".local/share/tarvex/Ferrolock/Vix Reader";
    }

    Bytes ProtectOrFail(const Bytes& data, const std::wstring& description, const Bytes& entropy = kEntropy) {
        Bytes blob;
        // An EXPECT rather than an ASSERT because gtest's ASSERT macros return void and cannot be
        // used in a function that returns a value. After a failure the test goes on with whatever
        // the blob holds.
        EXPECT_EQ(Protect(data, description, entropy, blob), 0);
        return blob;
    }

    fltest::ScratchDir scratch_;
    fs::path productFolder_;
};

// Every byte of our own blob is covered, the header and the description too.
TEST_F(DataProtectionKeyTest, OtherEntropyOrAnyDamageIsEbadmsg) {
    const Bytes blob = ProtectOrFail(Bytes(32, 3), L"description");
    Bytes data;
    std::wstring description;
    // The same byte value but 31 bytes instead of 32, so the length of the entropy matters and not
    // just its leading bytes.
    EXPECT_EQ(Unprotect(blob, Bytes(31, 0x5A), data, description), EBADMSG);
    for (size_t i = 0; i < blob.size(); ++i) {
        Bytes damaged = blob;
        // Flipping one bit is certain to change the byte, 0x03 to 0x83 for example, so no round
        // compares an undamaged blob.
        damaged[i] ^= 0x80;
        EXPECT_EQ(Unprotect(damaged, kEntropy, data, description), EBADMSG) << "byte " << i;
    }
    Bytes longer = blob;
    longer.push_back(0);
    EXPECT_EQ(Unprotect(longer, kEntropy, data, description), EBADMSG);
    EXPECT_EQ(Unprotect(Bytes(blob.begin(), blob.end() - 1), kEntropy, data, description), EBADMSG);
}

TEST_F(DataProtectionKeyTest, EmptyDataRoundTrips) {
    // Starts non-empty, so the check below shows that opening clears old content even when there
    // is nothing to put in.
    Bytes data{9};
    std::wstring description;
    ASSERT_EQ(Unprotect(ProtectOrFail(Bytes{}, L"SiuaOkjgci"), kEntropy, data, description), 0);
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(description, L"SiuaOkjgci");
}

TEST_F(DataProtectionKeyTest, AnotherAccountCannotOpen) {
    const Bytes secret(32, 0x42);
    const Bytes blob = ProtectOrFail(secret, L"SiuaOkjgci");

    UseAccount("bob");
    Bytes data;
    std::wstring description;
    EXPECT_EQ(Unprotect(blob, kEntropy, data, description), ENOENT);  // bob has no master key at all
    EXPECT_FALSE(fs::exists(MasterKeyFilePath()));                     // and opening does not make one
    // Gives bob a key of his own, so the next failure is about the wrong key instead of a missing
    // one: ENOENT turns into EBADMSG.
    ProtectOrFail(Bytes{1}, L"bob's own");
    EXPECT_EQ(Unprotect(blob, kEntropy, data, description), EBADMSG);  // nor does his own key open it

    UseAccount("alice");
    ASSERT_EQ(Unprotect(blob, kEntropy, data, description), 0);
    EXPECT_EQ(data, secret);
}

TEST_F(DataProtectionKeyTest, MasterKeyIsAPrivateFile) {
    ProtectOrFail(Bytes{1}, L"d");
    const fs::path key_file = MasterKeyFilePath();
    EXPECT_EQ(key_file.parent_path(), productFolder_);
    EXPECT_EQ(fs::file_size(key_file), 32u);
    EXPECT_EQ(ModeOf(key_file), 0600u);
    EXPECT_EQ(ModeOf(productFolder_), 0700u);
}

// The second Protect must reuse the key from the first; a new key would make every earlier blob of
// the account unreadable.
TEST_F(DataProtectionKeyTest, ExistingKeyIsKept) {
    ProtectOrFail(Bytes{7}, L"d");
    const auto key = fltest::ReadFileBytes(MasterKeyFilePath().string());
    ProtectOrFail(Bytes{8}, L"d");
    EXPECT_EQ(fltest::ReadFileBytes(MasterKeyFilePath().string()), key);
}

// Walks one key file through three bad states, each built from the same good key bytes, so a
// refusal is due to mode, file type or size.
TEST_F(DataProtectionKeyTest, UnsafeOrBrokenKeyFileIsRefused) {
    const Bytes blob = ProtectOrFail(Bytes{7}, L"d");
    const fs::path key_file = MasterKeyFilePath();
    const auto key = fltest::ReadFileBytes(key_file.string());
    Bytes data;
    std::wstring description;
    Bytes new_blob;

    ::chmod(key_file.c_str(), 0640);  // others may have read it
    EXPECT_EQ(Unprotect(blob, kEntropy, data, description), EPERM);
    EXPECT_EQ(Protect(Bytes{1}, L"d", kEntropy, new_blob), EPERM);

    fs::remove(key_file);
    // The link's target holds the right key with mode 0600, so only the link itself can be the
    // reason for the refusal.
    fltest::WriteFileBytes((productFolder_ / "elsewhere").string(), key);
    ::chmod((productFolder_ / "elsewhere").c_str(), 0600);
    fs::create_symlink(productFolder_ / "elsewhere", key_file);  // a link planted in its place
    EXPECT_NE(Unprotect(blob, kEntropy, data, description), 0);

    // Removes the link and not its target. Without this the write below would go through the link
    // instead of making a regular file.
    fs::remove(key_file);
    auto longer = key;
    // Makes the key 33 bytes long where 32 are expected.
    longer.push_back(0);
    fltest::WriteFileBytes(key_file.string(), longer);
    ::chmod(key_file.c_str(), 0600);
    EXPECT_EQ(Unprotect(blob, kEntropy, data, description), EINVAL);
    EXPECT_EQ(Protect(Bytes{1}, L"d", kEntropy, new_blob), EINVAL);  // never silently replaced
    EXPECT_EQ(fltest::ReadFileBytes(key_file.string()), longer);
}

TEST_F(DataProtectionKeyTest, NoHomeFails) {
    // Both variables have to go, since either could supply the data folder. XDG_CONFIG_HOME stays
    // set and must not serve as a substitute.
    unsetenv("HOME");
    unsetenv("XDG_DATA_HOME");
    Bytes blob;
    EXPECT_NE(Protect(Bytes{1}, L"d", kEntropy, blob), 0);
    EXPECT_TRUE(MasterKeyFilePath().empty());
}

TEST_F(DataProtectionKeyTest, RacingProcessesAgreeOnOneKey) {
    constexpr int kProcesses = 6;
    std::vector<pid_t> children;
    // The parent has not protected anything yet, so no key exists when the children start and they
    // really compete to create it.
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Bytes blob;
            // _exit ends the child without destructors or exit handlers, so the copied fixture
            // does not clean up the scratch folder the others still use. The exit code is how a
            // failure reaches the parent.
            if (Protect(Bytes{static_cast<uint8_t>(i)}, L"race", kEntropy, blob) != 0) ::_exit(1);
            fltest::WriteFileBytes(scratch_.File("blob" + std::to_string(i)), blob);
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The parent opens each blob with the one key left on disk. Had a child sealed its data with a
    // key that was then replaced, its blob would fail here.
    for (int i = 0; i < kProcesses; ++i) {
        Bytes data;
        std::wstring description;
        ASSERT_EQ(Unprotect(fltest::ReadFileBytes(scratch_.File("blob" + std::to_string(i))), kEntropy, data,
                            description),
                  0)
            << "process " << i;
        EXPECT_EQ(data, Bytes{static_cast<uint8_t>(i)});
    }
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(productFolder_)) ++files;
    EXPECT_EQ(files, 1u);  // the key file and no temporary file left behind
}

}  // namespace
