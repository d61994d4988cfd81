// The user secret: created once, read back unchanged, and refused in every way the stored value can be wrong.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "platform/DataProtection.h"
#include "platform/Folders.h"
#include "platform/MasterKeyStore.h"
#include "platform/Registry.h"
#include "storage/UserSecret.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace tarvex::flvx;
using platform::Hive;

namespace {

using Bytes = std::vector<uint8_t>;

const std::wstring kValueName = L"SiuaOkjgci";

mode_t ModeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Runs `action` and checks that it throws std::system_error with the message and, unless 0, the code.
void ExpectSecretError(const std::function<void()>& action, const std::string& message, int code = 0) {
    try {
        action();
        ADD_FAILURE() << "no exception, expected \"" << message << "\"";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().category(), std::generic_category());
        EXPECT_NE(error.code().value(), 0);
        if (code != 0) {
            EXPECT_EQ(error.code().value(), code);
        }
        EXPECT_EQ(std::string(error.what()).rfind(message, 0), 0u) << error.what();
    }
}

Bytes StoredBlob(const std::wstring& name) {
    Bytes blob;
    EXPECT_EQ(platform::ReadBinary(Hive::CurrentUser, kProductRegistryKey, name, blob), 0);
    return blob;
}

void StoreBlob(const std::wstring& name, const Bytes& blob) {
    ASSERT_EQ(platform::WriteBinary(Hive::CurrentUser, kProductRegistryKey, name, blob), 0);
}

class UserSecretTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::UseKeyring(nullptr);  // the master key in its file only, whatever the session offers
        UseAccount("alice");
    }

    // Points the user's folders and hive at a home of its own, as another login would.
    void UseAccount(const std::string& name) {
        home_ = scratch_.path() / name;
        fltest::SetEnvironment("HOME", home_.string());
        fltest::SetEnvironment("XDG_DATA_HOME", (home_ / ".local/share").string());
        fltest::SetEnvironment("XDG_CONFIG_HOME", (home_ / ".config").string());
        fltest::SetEnvironment("FLVX_HKLM_REGISTRY_FILE", (scratch_.path() / "etc/registry.reg").string());
    }

    fltest::ScratchDir scratch_;
    fs::path home_;
    UserSecret secret_{kValueName};
};

TEST_F(UserSecretTest, NothingStoredReadsAsEmpty) {
    Bytes secret{1, 2, 3};
    EXPECT_NO_THROW(secret_.Read(secret));
    EXPECT_TRUE(secret.empty());
    EXPECT_FALSE(fs::exists(home_));  // reading makes no file or folder
}

TEST_F(UserSecretTest, CreatedSecretReadsBackUnchanged) {
    Bytes created;
    secret_.Create(32, created);
    ASSERT_EQ(created.size(), 32u);
    EXPECT_NE(created, Bytes(32, 0));

    Bytes read;
    secret_.Read(read);
    EXPECT_EQ(read, created);
    Bytes read_by_another_object;
    UserSecret(kValueName).Read(read_by_another_object);
    EXPECT_EQ(read_by_another_object, created);

    // Stored protected, never in plain form.
    const Bytes blob = StoredBlob(kValueName);
    EXPECT_EQ(std::search(blob.begin(), blob.end(), created.begin(), created.end()), blob.end());

    // The files that hold it are the user's alone.
    EXPECT_EQ(ModeOf(platform::RegistryFilePath(Hive::CurrentUser)), 0600u);
    EXPECT_EQ(ModeOf(platform::MasterKeyFilePath()), 0600u);
    EXPECT_EQ(ModeOf(platform::MasterKeyFilePath().parent_path()), 0700u);
}

TEST_F(UserSecretTest, CreateReplacesTheStoredSecret) {
    Bytes first;
    Bytes second;
    secret_.Create(32, first);
    secret_.Create(32, second);
    EXPECT_NE(first, second);
    Bytes read;
    secret_.Read(read);
    EXPECT_EQ(read, second);
}

TEST_F(UserSecretTest, SecretOfZeroBytesReadsAsEmpty) {
    Bytes created{5};
    secret_.Create(0, created);
    EXPECT_TRUE(created.empty());
    Bytes read{1, 2};
    EXPECT_NO_THROW(secret_.Read(read));
    EXPECT_TRUE(read.empty());
}

TEST_F(UserSecretTest, StringValueFailsTheBinaryRead) {
    ASSERT_EQ(platform::WriteString(Hive::CurrentUser, kProductRegistryKey, kValueName, L"not binary"), 0);
    Bytes read;
    ExpectSecretError([&] { secret_.Read(read); }, "Failed to read secret from registry",
                      platform::kRegistryWrongType);
}

TEST_F(UserSecretTest, UnreadableHiveFailsTheRead) {
    fs::create_directories(platform::RegistryFilePath(Hive::CurrentUser));  // a folder in the file's place
    Bytes read;
    ExpectSecretError([&] { secret_.Read(read); }, "Failed to read secret from registry");
}

struct DescriptionCase {
    const char* label;
    std::wstring protected_as;  // the value name the blob was made under
    std::wstring read_as;       // the value name of the object that reads it
};

void PrintTo(const DescriptionCase& testCase, std::ostream* out) { *out << testCase.label; }

class UserSecretDescriptionTest : public UserSecretTest, public ::testing::WithParamInterface<DescriptionCase> {};

TEST_P(UserSecretDescriptionTest, BlobUnderAnotherNameIsRefused) {
    Bytes created;
    UserSecret(GetParam().protected_as).Create(32, created);
    StoreBlob(GetParam().read_as, StoredBlob(GetParam().protected_as));  // copied over, if it is another value
    Bytes read{1};
    ExpectSecretError([&] { UserSecret(GetParam().read_as).Read(read); },
                      "Failed to get unprotected data with matching name", EINVAL);
}

INSTANTIATE_TEST_SUITE_P(
    Names, UserSecretDescriptionTest,
    ::testing::Values(DescriptionCase{"copied_from_another_value", L"OtherName", kValueName},
                      // The registry finds the value without regard to case; the description check does not.
                      DescriptionCase{"name_differs_in_case", kValueName, L"siuaokjgci"},
                      DescriptionCase{"description_is_a_prefix", L"SiuaOkjgc", kValueName}),
    [](const ::testing::TestParamInfo<DescriptionCase>& param) { return std::string(param.param.label); });

TEST_F(UserSecretTest, BlobFromAnotherAccountCannotBeUnprotected) {
    Bytes alice_secret;
    secret_.Create(32, alice_secret);
    const Bytes alice_blob = StoredBlob(kValueName);

    UseAccount("bob");
    Bytes read;
    StoreBlob(kValueName, alice_blob);
    ExpectSecretError([&] { secret_.Read(read); }, "Failed to unprotect secret");  // bob has no key yet
    Bytes bob_secret;
    UserSecret(L"Other").Create(32, bob_secret);  // now he has one of his own
    ExpectSecretError([&] { secret_.Read(read); }, "Failed to unprotect secret", EBADMSG);
}

TEST_F(UserSecretTest, DamagedBlobCannotBeUnprotected) {
    Bytes created;
    secret_.Create(32, created);
    Bytes blob = StoredBlob(kValueName);
    blob[blob.size() / 2] ^= 0x01;
    StoreBlob(kValueName, blob);
    Bytes read;
    ExpectSecretError([&] { secret_.Read(read); }, "Failed to unprotect secret", EBADMSG);
}

TEST_F(UserSecretTest, FailedStoreReportsAndLeavesNoSecret) {
    // A file where the hive's folder belongs: protection works, the registry write cannot.
    fs::create_directories(home_ / ".config");
    std::ofstream(home_ / ".config" / "tarvex") << "in the way";
    Bytes created;
    ExpectSecretError([&] { secret_.Create(32, created); }, "Failed to write secret to registry");
    EXPECT_TRUE(created.empty());
}

TEST_F(UserSecretTest, FailedProtectionReportsAndStoresNothing) {
    // A file where the product folder's parent belongs: the master key cannot be made.
    fs::create_directories(home_ / ".local/share");
    std::ofstream(home_ / ".local/share" / "tarvex") << "in the way";
    Bytes created;
    ExpectSecretError([&] { secret_.Create(32, created); }, "Failed to protect secret");
    EXPECT_TRUE(created.empty());
    EXPECT_FALSE(fs::exists(platform::RegistryFilePath(Hive::CurrentUser)));
}

}  // namespace
