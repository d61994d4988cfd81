// Where the master key lives: moved from its file into the keyring only once the keyring gives it back,
// never lost when the keyring refuses, and a key file beside a keyring key neither lost nor trusted
// blindly. A keyring of the test's own stands in for the Secret Service.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/DataProtection.h"
#include "platform/Keyring.h"
#include "platform/MasterKeyStore.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace tarvex::flvx::platform;

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kEntropy(32, 0x5A);

class FakeKeyring : public IKeyring {
public:
    KeyringStatus Lookup(MasterKey& key) override {
        if (lookupAnswer != KeyringStatus::Ok) return lookupAnswer;
        if (!stored) return KeyringStatus::NotFound;
        key.bytes = *stored;
        return KeyringStatus::Ok;
    }
    KeyringStatus Store(const MasterKey& key) override {
        if (storeAnswer != KeyringStatus::Ok) return storeAnswer;
        stored = key.bytes;
        if (keepsAnotherKey) (*stored)[0] ^= 0xFF;  // a keyring that gives back something else
        if (refusesAfterStore) lookupAnswer = KeyringStatus::Refused;
        return KeyringStatus::Ok;
    }

    std::optional<std::array<uint8_t, kMasterKeySize>> stored;
    KeyringStatus lookupAnswer = KeyringStatus::Ok;
    KeyringStatus storeAnswer = KeyringStatus::Ok;
    bool keepsAnotherKey = false;
    bool refusesAfterStore = false;
};

class MasterKeyStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        fltest::InstallLogCapture();
        fltest::LogCapture::Instance().Clear();
        const fs::path home = scratch_.path() / "home";
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        keyFile_ = MasterKeyFilePath();
        TakeKeyringRefusal();  // none left over from another test
    }
    void TearDown() override { UseKeyring(nullptr); }

    Bytes ProtectOrFail(const Bytes& data) {
        Bytes blob;
        EXPECT_EQ(Protect(data, L"d", kEntropy, blob), 0);
        return blob;
    }
    int Open(const Bytes& blob, Bytes& data) {
        std::wstring description;
        return Unprotect(blob, kEntropy, data, description);
    }
    // A blob sealed under a key file, as every earlier version of the program kept it.
    Bytes BlobUnderKeyFile(const Bytes& data) {
        UseKeyring(nullptr);
        Bytes blob = ProtectOrFail(data);
        UseKeyring(keyring_);
        return blob;
    }
    Bytes KeyFileBytes() const { return fltest::ReadFileBytes(keyFile_.string()); }

    fltest::ScratchDir scratch_;
    fs::path keyFile_;
    std::shared_ptr<FakeKeyring> keyring_ = std::make_shared<FakeKeyring>();
};

TEST_F(MasterKeyStoreTest, NewKeyIsMadeInTheKeyringOnly) {
    UseKeyring(keyring_);
    Bytes data;
    ASSERT_EQ(Open(ProtectOrFail(Bytes{1}), data), 0);
    EXPECT_EQ(data, Bytes{1});
    EXPECT_TRUE(keyring_->stored.has_value());
    EXPECT_FALSE(fs::exists(keyFile_));
    EXPECT_FALSE(TakeKeyringRefusal());
}

TEST_F(MasterKeyStoreTest, OpeningWithoutAnyKeyMakesNone) {
    UseKeyring(keyring_);
    Bytes blob(64, 1);
    blob[0] = 1;
    Bytes data;
    EXPECT_EQ(Open(blob, data), ENOENT);
    EXPECT_FALSE(keyring_->stored.has_value());
    EXPECT_FALSE(fs::exists(keyFile_));
}

TEST_F(MasterKeyStoreTest, FileKeyMovesIntoTheKeyringAndTheFileIsWiped) {
    const Bytes blob = BlobUnderKeyFile(Bytes{4, 2});
    const Bytes file_key = KeyFileBytes();
    // A second name for the same file shows what happened to its bytes after the first name is gone.
    const fs::path witness = keyFile_.parent_path() / "witness";
    fs::create_hard_link(keyFile_, witness);

    Bytes data;
    ASSERT_EQ(Open(blob, data), 0);
    EXPECT_EQ(data, (Bytes{4, 2}));
    ASSERT_TRUE(keyring_->stored.has_value());
    EXPECT_EQ(Bytes(keyring_->stored->begin(), keyring_->stored->end()), file_key);
    EXPECT_FALSE(fs::exists(keyFile_));
    EXPECT_EQ(fltest::ReadFileBytes(witness.string()), Bytes(kMasterKeySize, 0));
    EXPECT_TRUE(fltest::LogCapture::Instance().Contains("DataProtection", FL_LOG_INFO, "moved the master key"));
    EXPECT_FALSE(TakeKeyringRefusal());

    fs::remove(witness);
    data.clear();
    ASSERT_EQ(Open(blob, data), 0);  // from the keyring alone now
    EXPECT_EQ(data, (Bytes{4, 2}));
}

struct FailedMoveCase {
    const char* name;
    KeyringStatus storeAnswer;
    bool keepsAnotherKey;
    bool refusesAfterStore;
    bool userIsTold;
};

void PrintTo(const FailedMoveCase& testCase, std::ostream* out) { *out << testCase.name; }

class FailedMove : public MasterKeyStoreTest, public ::testing::WithParamInterface<FailedMoveCase> {};

TEST_P(FailedMove, KeepsTheFileAndItsKey) {
    const Bytes blob = BlobUnderKeyFile(Bytes{9});
    const Bytes file_key = KeyFileBytes();
    keyring_->storeAnswer = GetParam().storeAnswer;
    keyring_->keepsAnotherKey = GetParam().keepsAnotherKey;
    keyring_->refusesAfterStore = GetParam().refusesAfterStore;

    for (int attempt = 0; attempt < 2; ++attempt) {  // and again at the next start
        Bytes data;
        ASSERT_EQ(Open(blob, data), 0) << "attempt " << attempt;
        EXPECT_EQ(data, Bytes{9});
        EXPECT_EQ(KeyFileBytes(), file_key);
    }
    EXPECT_EQ(TakeKeyringRefusal(), GetParam().userIsTold);
    EXPECT_FALSE(TakeKeyringRefusal());  // told once per refusal, not at every look
}

INSTANTIATE_TEST_SUITE_P(
    Keyring, FailedMove,
    ::testing::Values(FailedMoveCase{"StoreRefused", KeyringStatus::Refused, false, false, true},
                      FailedMoveCase{"NoDefaultKeyring", KeyringStatus::Unavailable, false, false, false},
                      FailedMoveCase{"GivesBackAnotherKey", KeyringStatus::Ok, true, false, false},
                      FailedMoveCase{"LockedRightAfterStoring", KeyringStatus::Ok, false, true, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct UnusableKeyringCase {
    const char* name;
    KeyringStatus answer;
    bool userIsTold;
    const char* logged;
};

void PrintTo(const UnusableKeyringCase& testCase, std::ostream* out) { *out << testCase.name; }

class UnusableKeyring : public MasterKeyStoreTest, public ::testing::WithParamInterface<UnusableKeyringCase> {};

TEST_P(UnusableKeyring, FileIsUsedAsBefore) {
    keyring_->lookupAnswer = GetParam().answer;
    keyring_->storeAnswer = GetParam().answer;
    const Bytes blob = BlobUnderKeyFile(Bytes{5});
    const Bytes file_key = KeyFileBytes();

    Bytes data;
    ASSERT_EQ(Open(blob, data), 0);
    EXPECT_EQ(KeyFileBytes(), file_key);
    EXPECT_FALSE(keyring_->stored.has_value());
    EXPECT_EQ(TakeKeyringRefusal(), GetParam().userIsTold);
    EXPECT_TRUE(fltest::LogCapture::Instance().Contains("DataProtection", FL_LOG_WARNING, GetParam().logged) ||
                fltest::LogCapture::Instance().Contains("DataProtection", FL_LOG_ERROR, GetParam().logged));

    // A user without any key yet gets a key file.
    fs::remove(keyFile_);
    ASSERT_EQ(Open(ProtectOrFail(Bytes{6}), data), 0);
    EXPECT_EQ(data, Bytes{6});
    EXPECT_TRUE(fs::exists(keyFile_));
}

INSTANTIATE_TEST_SUITE_P(Keyring, UnusableKeyring,
                         ::testing::Values(UnusableKeyringCase{"Locked", KeyringStatus::Refused, true,
                                                               "desktop keyring refused"},
                                           UnusableKeyringCase{"NoService", KeyringStatus::Unavailable, false,
                                                               "no desktop keyring answers"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(MasterKeyStoreTest, LeftoverCopyOfTheKeyringKeyIsWiped) {
    const Bytes blob = BlobUnderKeyFile(Bytes{3});
    const Bytes file_key = KeyFileBytes();
    keyring_->stored.emplace();
    std::copy(file_key.begin(), file_key.end(), keyring_->stored->begin());  // a move cut short

    Bytes data;
    ASSERT_EQ(Open(blob, data), 0);
    EXPECT_FALSE(fs::exists(keyFile_));
}

TEST_F(MasterKeyStoreTest, DifferingFileBesideTheKeyringKeyIsKeptAndStillOpens) {
    UseKeyring(keyring_);
    const Bytes keyring_blob = ProtectOrFail(Bytes{1});
    const Bytes file_blob = BlobUnderKeyFile(Bytes{2});  // a key file restored from a backup
    const Bytes file_key = KeyFileBytes();

    Bytes data;
    ASSERT_EQ(Open(file_blob, data), 0);
    EXPECT_EQ(data, Bytes{2});
    ASSERT_EQ(Open(keyring_blob, data), 0);
    EXPECT_EQ(data, Bytes{1});
    EXPECT_EQ(KeyFileBytes(), file_key);
    EXPECT_TRUE(fltest::LogCapture::Instance().Contains("DataProtection", FL_LOG_WARNING, "holds another key"));

    // New blobs are sealed under the keyring's key: they open once the file is gone.
    const Bytes new_blob = ProtectOrFail(Bytes{7});
    fs::remove(keyFile_);
    ASSERT_EQ(Open(new_blob, data), 0);
    EXPECT_EQ(data, Bytes{7});
    EXPECT_EQ(Open(file_blob, data), EBADMSG);
}

TEST_F(MasterKeyStoreTest, UnsafeKeyFileIsNeitherMovedNorRemoved) {
    const Bytes blob = BlobUnderKeyFile(Bytes{8});
    ::chmod(keyFile_.c_str(), 0644);
    Bytes data;
    EXPECT_EQ(Open(blob, data), EPERM);
    EXPECT_FALSE(keyring_->stored.has_value());
    EXPECT_TRUE(fs::exists(keyFile_));
}

// The real Secret Service binding on a session bus where nothing answers: the address points nowhere, or
// there is no address and no bus in the runtime folder.
struct NoBusCase {
    const char* name;
    bool addressSet;
};

void PrintTo(const NoBusCase& testCase, std::ostream* out) { *out << testCase.name; }

class NoSessionBus : public MasterKeyStoreTest, public ::testing::WithParamInterface<NoBusCase> {
protected:
    void TearDown() override {
        setenv("DBUS_SESSION_BUS_ADDRESS", savedAddress_.c_str(), 1);
        if (savedRuntime_) setenv("XDG_RUNTIME_DIR", savedRuntime_->c_str(), 1);
        else unsetenv("XDG_RUNTIME_DIR");
        if (savedDisplay_) setenv("DISPLAY", savedDisplay_->c_str(), 1);
        MasterKeyStoreTest::TearDown();
    }
    static std::optional<std::string> Saved(const char* name) {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    }

    std::string savedAddress_ = Saved("DBUS_SESSION_BUS_ADDRESS").value_or("");
    std::optional<std::string> savedRuntime_ = Saved("XDG_RUNTIME_DIR");
    std::optional<std::string> savedDisplay_ = Saved("DISPLAY");
};

TEST_P(NoSessionBus, KeyGoesToTheFileWithALogLine) {
    unsetenv("DISPLAY");  // no bus may be started for the display either
    setenv("XDG_RUNTIME_DIR", scratch_.path().c_str(), 1);
    if (GetParam().addressSet) {
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + scratch_.File("no-bus")).c_str(), 1);
    } else {
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    UseKeyring(MakeSecretServiceKeyring());

    Bytes data;
    ASSERT_EQ(Open(ProtectOrFail(Bytes{1}), data), 0);
    EXPECT_TRUE(fs::exists(keyFile_));
    EXPECT_FALSE(TakeKeyringRefusal());
    EXPECT_TRUE(
        fltest::LogCapture::Instance().Contains("DataProtection", FL_LOG_WARNING, "no desktop keyring answers"));
}

INSTANTIATE_TEST_SUITE_P(Bus, NoSessionBus,
                         ::testing::Values(NoBusCase{"AddressPointsNowhere", true}, NoBusCase{"NoAddress", false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A session bus that takes the connection but never answers, as a hung service would: the call gives up
// at its deadline and counts as a refusal, and the program goes on with the file.
TEST_F(MasterKeyStoreTest, KeyringThatNeverAnswersIsGivenUp) {
    const std::string socket_path = scratch_.File("silent-bus");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);  // connections wait in the backlog; nothing ever reads them

    const int result = fltest::RunInChild(
        [&] {
            setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket_path).c_str(), 1);
            MasterKey key;
            const auto keyring = MakeSecretServiceKeyring(std::chrono::milliseconds(300));
            if (keyring->Lookup(key) != KeyringStatus::Refused) return 1;
            if (keyring->Store(key) != KeyringStatus::Refused) return 2;
            UseKeyring(keyring);
            std::vector<uint8_t> blob;
            if (Protect(Bytes{1}, L"d", kEntropy, blob) != 0 || !fs::exists(keyFile_)) return 3;
            return TakeKeyringRefusal() ? 0 : 4;
        },
        30);
    ::close(listener);
    EXPECT_EQ(result, 0);
}

}  // namespace
