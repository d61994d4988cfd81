// The master key in a real Secret Service: gnome-keyring-daemon on a private session bus, started by
// tests/run-with-keyring.sh. A new key goes into the keyring, an existing key file moves there without
// losing a stored password, and a locked keyring leaves the file in place and is reported.
#include <libsecret/secret.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/KeyItem.h"
#include "platform/DataProtection.h"
#include "platform/Keyring.h"
#include "platform/MasterKeyStore.h"
#include "storage/Config.h"
#include "storage/UserSecret.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace tarvex::flvx;
using namespace tarvex::flvx::platform;

namespace {

using Bytes = std::vector<uint8_t>;

// Protect and Unprotect must be given the same entropy, so sealing and opening in these tests
// share this one value.
const Bytes kEntropy(32, 0x5A);
const std::wstring kGuid = L"{6F1A0C52-3C77-4B8E-9A51-0D2B6E3F4A10}";

template <typename T>
struct Unref {
    // Drops one reference. unique_ptr does not call the deleter for a null pointer, so a failed
    // lookup needs no check here.
    void operator()(T* object) const { g_object_unref(object); }
};

std::unique_ptr<SecretService, Unref<SecretService>> Service() {
    std::unique_ptr<SecretService, Unref<SecretService>> service(
        secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr));
    // Not fatal, because a function that returns a value cannot use ASSERT_; callers may therefore
    // receive null after a recorded failure.
    EXPECT_NE(service, nullptr);
    return service;
}

// Removes what an earlier test of this run stored (all tests of one run share the daemon).
void ClearStoredKeys() {
    // A table made this way has no destroy functions, so the string literals put into it are not
    // freed with it.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("product"), const_cast<char*>("Vix Reader"));
    // With no schema given, items match by the attribute alone. Only unlocked items are removed,
    // so the keyring has to be unlocked by the time this runs. The result is ignored because
    // finding nothing to remove is normal.
    secret_service_clear_sync(Service().get(), nullptr, attributes, nullptr, nullptr);
    g_hash_table_unref(attributes);
}

void LockDefaultKeyring() {
    auto service = Service();
    std::unique_ptr<SecretCollection, Unref<SecretCollection>> collection(secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr));
    ASSERT_NE(collection, nullptr);
    // The list only borrows the collection: g_list_free releases the nodes, and the unique_ptr
    // still owns the object.
    GList* objects = g_list_append(nullptr, collection.get());
    secret_service_lock_sync(service.get(), objects, nullptr, nullptr, nullptr);
    g_list_free(objects);
    // Checks the state itself instead of the lock call's result. A failed ASSERT_ leaves only this
    // helper, and the calling test goes on.
    ASSERT_TRUE(secret_collection_get_locked(collection.get()));
}

// Unlocks the login keyring again with the password run-with-keyring.sh gave it, through the daemon's
// own interface for that, so a locking test leaves the shared daemon as it found it.
void UnlockLoginKeyring() {
    const char* password = std::getenv("FLTEST_KEYRING_PASSWORD");
    ASSERT_NE(password, nullptr);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_NE(bus, nullptr) << error->message;
    // The "plain" algorithm needs no key exchange, hence the empty string as input; the secret
    // then crosses the private bus unencrypted.
    GVariant* opened = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
        g_variant_new("(sv)", "plain", g_variant_new_string("")), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    ASSERT_NE(opened, nullptr) << error->message;
    const gchar* session = nullptr;
    GVariant* output = nullptr;
    // "&o" makes session point into opened, so opened must live until the secret is built. The "v"
    // part is a new reference and is released separately at the end.
    g_variant_get(opened, "(v&o)", &output, &session);
    // A Secret Service secret: session path, parameters (empty for a plain session), value and
    // content type. strlen leaves the terminating zero out of the password. The new variant is
    // floating, and the call's argument tuple takes it over, so it is not released here.
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, std::strlen(password), 1), "text/plain");
    GVariant* unlocked = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
        g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    // Not fatal, so that the releases below still run when the daemon refuses.
    EXPECT_NE(unlocked, nullptr) << (error ? error->message : "");
    if (unlocked) g_variant_unref(unlocked);
    if (error) g_error_free(error);
    g_variant_unref(output);
    g_variant_unref(opened);
    g_object_unref(bus);
}

// Asks the daemon through a keyring object of its own, independent of the one installed with
// UseKeyring, so it shows what was really stored.
Bytes KeyringKey() {
    MasterKey key;
    EXPECT_EQ(MakeSecretServiceKeyring()->Lookup(key), KeyringStatus::Ok);
    return Bytes(key.bytes.begin(), key.bytes.end());
}

// Each test starts with its own home directory, no stored key and the Secret Service keyring
// installed. Tests switch to the key file with UseKeyring(nullptr) and back again to play the move
// from one to the other.
class SecretServiceKeyringTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come first: a fatal failure ends SetUp before ClearStoredKeys, so keys in a user's
        // own session keyring are not deleted.
        ASSERT_NE(std::getenv("FLTEST_PRIVATE_SESSION_BUS"), nullptr) << "run through tests/run-with-keyring.sh";
        const fs::path home = scratch_.path() / "home";
        // The environment is redirected before the key file path is asked for, so code that reads
        // these variables later finds the scratch directories.
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        setenv("FLVX_HKLM_REGISTRY_FILE", (scratch_.path() / "etc/registry.reg").c_str(), 1);
        keyFile_ = MasterKeyFilePath();
        ClearStoredKeys();
        UseKeyring(MakeSecretServiceKeyring());
        // The answer is dropped on purpose: a refusal left by an earlier test would otherwise be
        // taken for one of this test.
        TakeKeyringRefusal();
    }
    void TearDown() override {
        UseKeyring(nullptr);
        // Runs after tests that locked nothing as well, so the next SetUp can clear the stored
        // keys.
        UnlockLoginKeyring();
    }

    // A blob sealed under a key file, as every earlier version of the program kept it.
    Bytes BlobUnderKeyFile() {
        // With no keyring installed, Protect keeps its master key in the key file. The keyring is
        // put back before returning, so the next Unprotect meets a file key and a keyring
        // together.
        UseKeyring(nullptr);
        Bytes blob;
        EXPECT_EQ(Protect(Bytes{4, 2}, L"d", kEntropy, blob), 0);
        UseKeyring(MakeSecretServiceKeyring());
        return blob;
    }
    int Open(const Bytes& blob) {
        Bytes data;
        std::wstring description;
        const int status = Unprotect(blob, kEntropy, data, description);
        // The content is compared only on success; a test that expects a failure gets the status
        // back to check.
        if (status == 0) {
            EXPECT_EQ(data, (Bytes{4, 2}));
        }
        return status;
    }

    fltest::ScratchDir scratch_;
    fs::path keyFile_;
};

TEST_F(SecretServiceKeyringTest, NewKeyIsStoredInTheKeyring) {
    Bytes blob;
    ASSERT_EQ(Protect(Bytes{4, 2}, L"d", kEntropy, blob), 0);
    EXPECT_FALSE(fs::exists(keyFile_));
    // Together with the missing file above, this shows that the key went to the keyring and
    // nowhere else in addition.
    EXPECT_EQ(KeyringKey().size(), kMasterKeySize);
    EXPECT_EQ(Open(blob), 0);
    EXPECT_FALSE(TakeKeyringRefusal());
}

TEST_F(SecretServiceKeyringTest, FileKeyMovesAndStoredPasswordsStillOpen) {
    const fs::path database = scratch_.path() / "config.dat";
    UseKeyring(nullptr);
    Key stored;
    stored.guid = kGuid;
    stored.name = L"Derived_Alice@2024-05-06T07:08:09Z";
    stored.extension = {0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0xAA, 0xBB, 0xCC, 0xDD};
    stored.value.assign(32, 0x5A);
    {
        // The braces close this Config and its UserSecret before the same database is opened again
        // below with the keyring in use.
        UserSecret secret(L"SiuaOkjgci");
        Config config(database, &secret);
        ASSERT_TRUE(config.AddKey(stored, L"correct horse"));
    }
    // Read now, because the move deletes the file; the copy is compared with the keyring's key at
    // the end.
    const Bytes file_key = fltest::ReadFileBytes(keyFile_.string());

    UseKeyring(MakeSecretServiceKeyring());
    UserSecret secret(L"SiuaOkjgci");
    Config config(database, &secret);
    std::vector<wchar_t> password;
    // Opening the stored password needs the master key, and this is the step that moves it from
    // the file into the keyring.
    ASSERT_TRUE(config.GetPassword(kGuid, password));
    EXPECT_EQ(std::wstring(password.data()), L"correct horse");
    EXPECT_FALSE(fs::exists(keyFile_));
    // The same bytes must arrive: a newly made key could not open what was sealed under the old
    // one.
    EXPECT_EQ(KeyringKey(), file_key);
    EXPECT_FALSE(TakeKeyringRefusal());
}

TEST_F(SecretServiceKeyringTest, LockedKeyringKeepsTheFileAndIsReported) {
    const Bytes blob = BlobUnderKeyFile();
    const Bytes file_key = fltest::ReadFileBytes(keyFile_.string());
    LockDefaultKeyring();

    // The blob opens although the keyring is locked, because the key file is still there to serve
    // it.
    EXPECT_EQ(Open(blob), 0);
    EXPECT_EQ(fltest::ReadFileBytes(keyFile_.string()), file_key);
    EXPECT_TRUE(TakeKeyringRefusal());
}

TEST_F(SecretServiceKeyringTest, LockedKeyringHoldingTheKeyIsReportedAndNoKeyIsMade) {
    Bytes blob;
    // Sealed with the keyring unlocked, so the only copy of the master key is in the keyring when
    // it gets locked.
    ASSERT_EQ(Protect(Bytes{4, 2}, L"d", kEntropy, blob), 0);
    LockDefaultKeyring();

    EXPECT_EQ(Open(blob), ENOENT);  // the key is out of reach, not gone
    // A fresh key file here would hold a key that cannot open the existing blob.
    EXPECT_FALSE(fs::exists(keyFile_));
    EXPECT_TRUE(TakeKeyringRefusal());
}

}  // namespace
