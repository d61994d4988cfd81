// The user secret in the registry of the Wine prefix, protected with the system's data protection: read
// back unchanged, and refused where the stored value is of the wrong kind, made under another name, or
// damaged. Each test uses a value of its own and deletes it afterwards.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Folders.h"
#include "platform/Registry.h"
#include "storage/UserSecret.h"

namespace {

using namespace tarvex::flvx;
using platform::Hive;
using Bytes = std::vector<uint8_t>;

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

class UserSecretTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (const std::wstring& name : {kName, kOtherName}) Delete(name);
    }

    static void Delete(const std::wstring& name) {
        const std::wstring key(kProductRegistryKey);
        RegDeleteKeyValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str());
    }
    static Bytes StoredBlob(const std::wstring& name) {
        Bytes blob;
        EXPECT_EQ(platform::ReadBinary(Hive::CurrentUser, kProductRegistryKey, name, blob), 0);
        return blob;
    }
    static void StoreBlob(const std::wstring& name, const Bytes& blob) {
        ASSERT_EQ(platform::WriteBinary(Hive::CurrentUser, kProductRegistryKey, name, blob), 0);
    }

    const std::wstring kName = L"FlvxTestSecret";
    const std::wstring kOtherName = L"FlvxTestOtherSecret";
    UserSecret secret_{kName};
};

TEST_F(UserSecretTest, NothingStoredReadsAsEmpty) {
    Delete(kName);
    Bytes secret{1, 2, 3};
    EXPECT_NO_THROW(secret_.Read(secret));
    EXPECT_TRUE(secret.empty());
}

TEST_F(UserSecretTest, CreatedSecretReadsBackUnchangedAndIsStoredProtected) {
    Bytes created;
    secret_.Create(32, created);
    ASSERT_EQ(created.size(), 32u);
    EXPECT_NE(created, Bytes(32, 0));
    Bytes read;
    UserSecret(kName).Read(read);
    EXPECT_EQ(read, created);
    const Bytes blob = StoredBlob(kName);
    EXPECT_EQ(std::search(blob.begin(), blob.end(), created.begin(), created.end()), blob.end());

    Bytes second;
    secret_.Create(32, second);
    EXPECT_NE(second, created);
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
    ASSERT_EQ(platform::WriteString(Hive::CurrentUser, kProductRegistryKey, kName, L"not binary"), 0);
    Bytes read;
    ExpectSecretError([&] { secret_.Read(read); }, "Failed to read secret from registry");
}

// The description inside the blob is the value name it was made for: a blob copied to another value is
// refused although the system unprotects it.
TEST_F(UserSecretTest, BlobUnderAnotherNameIsRefused) {
    Bytes created;
    UserSecret(kOtherName).Create(32, created);
    StoreBlob(kName, StoredBlob(kOtherName));
    Bytes read{1};
    ExpectSecretError([&] { secret_.Read(read); }, "Failed to get unprotected data with matching name", EINVAL);
}

// A blob cut short (a damaged registry value). (Wine's data protection does not notice a single changed
// byte inside the blob, so that case is not one to check here.)
TEST_F(UserSecretTest, DamagedBlobCannotBeUnprotected) {
    Bytes created;
    secret_.Create(32, created);
    Bytes blob = StoredBlob(kName);
    blob.resize(blob.size() / 2);
    StoreBlob(kName, blob);
    Bytes read;
    ExpectSecretError([&] { secret_.Read(read); }, "Failed to unprotect secret");
}

}  // namespace
