// Shared by the configuration database tests: a user secret held in memory, a connection of the test's
// own for rows Config never writes, and a fixture with a Config on a scratch folder.
#pragma once

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include <fl/fl_crypto.h>

#include "common/IUserSecret.h"
#include "common/TextConversion.h"
#include "storage/Config.h"
#include "storage/DatabaseLibrary.h"
#include "storage/PageCipher.h"
#include "test_support.h"

namespace configtest {

namespace fs = std::filesystem;
using tarvex::flvx::Config;
using tarvex::flvx::Key;
using tarvex::flvx::KeyItem;
using tarvex::flvx::ObservedFile;

// The secret as the registry would hold it: Read gives the stored bytes (empty when none), Create makes
// random ones and stores them. Either call can be made to throw like the real one does.
class FakeUserSecret : public tarvex::flvx::IUserSecret {
public:
    explicit FakeUserSecret(std::vector<uint8_t> stored = {}) : stored_(std::move(stored)) {}

    void Read(std::vector<uint8_t>& secret) override {
        const std::lock_guard lock(mutex_);
        if (failReads_) throw std::system_error(EIO, std::generic_category(), "Failed to read secret from registry");
        secret = stored_;
    }
    void Create(size_t size, std::vector<uint8_t>& secret) override {
        const std::lock_guard lock(mutex_);
        if (failCreates_) throw std::system_error(EIO, std::generic_category(), "Failed to write secret to registry");
        secret.resize(size);
        if (fl_random_generator_generate_bytes(secret.data(), secret.size()) != 0) {
            throw std::system_error(EIO, std::generic_category(), "Failed to generate secret");
        }
        stored_ = secret;
        ++creates_;
    }

    std::vector<uint8_t> Stored() const {
        const std::lock_guard lock(mutex_);
        return stored_;
    }
    void SetStored(std::vector<uint8_t> stored) {
        const std::lock_guard lock(mutex_);
        stored_ = std::move(stored);
    }
    void FailReads(bool fail) {
        const std::lock_guard lock(mutex_);
        failReads_ = fail;
    }
    void FailCreates(bool fail) {
        const std::lock_guard lock(mutex_);
        failCreates_ = fail;
    }
    int Creates() const {
        const std::lock_guard lock(mutex_);
        return creates_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<uint8_t> stored_;
    bool failReads_ = false;
    bool failCreates_ = false;
    int creates_ = 0;
};

// A connection of the test's own, selected and keyed the way Config does it. Keep it in a narrow scope
// and make no Config call while it lives: it holds the database library up (a Config's destructor waits
// for that), and Config takes its own lock before the library's.
class RawDatabase {
public:
    RawDatabase(const fs::path& path, const std::vector<uint8_t>& secret) {
        EXPECT_TRUE(lease_.ready());
        if (sqlite3_open_v2(tarvex::flvx::PathToUtf8(path).c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "cannot open " << path;
            return;
        }
        const int cipher = sqlite3mc_cipher_index(tarvex::flvx::kPageCipherName);
        EXPECT_EQ(sqlite3mc_config(db_, "cipher", cipher), cipher);
        EXPECT_EQ(sqlite3_key(db_, secret.data(), static_cast<int>(secret.size())), SQLITE_OK);
    }
    ~RawDatabase() { sqlite3_close(db_); }
    RawDatabase(const RawDatabase&) = delete;
    RawDatabase& operator=(const RawDatabase&) = delete;

    void Execute(const std::string& sql) {
        char* error = nullptr;
        const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
        EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (error != nullptr ? error : "");
        sqlite3_free(error);
    }
    // The first column of every row, as text ("" for NULL).
    std::vector<std::string> Column(const std::string& sql) {
        std::vector<std::string> values;
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
        while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            values.emplace_back(text != nullptr ? text : "");
        }
        sqlite3_finalize(statement);
        return values;
    }

private:
    tarvex::flvx::DatabaseLibraryLease lease_;
    sqlite3* db_ = nullptr;
};

inline Key MakeKey(const std::wstring& guid, const std::wstring& name, uint16_t qualities = 18191) {
    Key key;
    key.guid = guid;
    key.name = name;
    key.qualities = qualities;
    key.extension = {0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0xAA, 0xBB, 0xCC, 0xDD};
    key.value.assign(32, 0x5A);
    key.value[0] = static_cast<uint8_t>(guid.size());
    return key;
}

inline std::tm MakeTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm time{};
    time.tm_year = year - 1900;
    time.tm_mon = month - 1;
    time.tm_mday = day;
    time.tm_hour = hour;
    time.tm_min = minute;
    time.tm_sec = second;
    return time;
}

// Seconds between a UTC broken-down time and now.
inline long long SecondsFromNow(const std::tm& time) {
    namespace chrono = std::chrono;
    const chrono::sys_days day = chrono::year(time.tm_year + 1900) / chrono::month(time.tm_mon + 1) /
                                 chrono::day(static_cast<unsigned>(time.tm_mday));
    const auto then = day + chrono::hours(time.tm_hour) + chrono::minutes(time.tm_min) + chrono::seconds(time.tm_sec);
    return chrono::duration_cast<chrono::seconds>(then - chrono::system_clock::now()).count();
}

// The rounds of RunMixedOperations unless told otherwise.
inline constexpr int kMixedRounds = 4;

// One thread's share: every kind of operation, on rows of its own. Returns the number of failures.
inline int RunMixedOperations(Config& config, int thread, int rounds = kMixedRounds) {
    int failures = 0;
    const auto check = [&failures](bool ok) { failures += ok ? 0 : 1; };
    const std::wstring target = L"target" + std::to_wstring(thread);
    for (int round = 0; round < rounds; ++round) {
        const std::wstring id = std::to_wstring(thread) + L"-" + std::to_wstring(round);
        const std::wstring guid = L"{" + id + L"}";
        check(config.AddKey(MakeKey(guid, L"Derived_User" + id + L"@2024-01-01T00:00:00Z"), L"password" + id));
        check(config.HasKey(guid));
        Key key;
        check(config.GetKey(guid, key) && key.guid == guid);
        std::vector<wchar_t> password;
        check(config.GetPassword(guid, password));
        std::vector<KeyItem> keys;
        check(config.GetKeys(keys));
        check(config.HasKeyName(L"User" + id));
        check(config.AddObservedFile(L"file" + id, L"HASH" + id, L"/path/" + id, guid, round % 2,
                                     MakeTime(2024, 1, 1, 0, 0, round)));
        check(config.UpdateObservedFile(L"file" + id, L"HASH" + id, MakeTime(2024, 6, 1, 0, 0, round), ""));
        std::vector<ObservedFile> files;
        check(config.GetObservedFiles(files));
        check(config.SetLastUsedKey(target, guid));
        check(config.GetLastUsedKey(target) == guid);
    }
    return failures;
}

// The error lines of the configuration database since the recorder was last cleared.
inline std::vector<std::string> ConfigErrors() {
    std::vector<std::string> errors;
    for (const auto& line : fltest::LogCapture::Instance().Lines()) {
        if (line.module == "Config" && line.level == FL_LOG_ERROR) errors.push_back(line.text);
    }
    return errors;
}

// A Config on config.dat in a scratch folder, with the user's folders pointed there too.
class ConfigFixture : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* variable : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
            fltest::SetEnvironment(variable, tarvex::flvx::PathToUtf8(scratch_.path()));
        }
        config_.emplace(path_, &secret_);
    }
    void TearDown() override { config_.reset(); }

    Config& config() { return *config_; }

    fltest::ScratchDir scratch_;
    fs::path path_ = scratch_.path() / "config.dat";
    FakeUserSecret secret_;
    std::optional<Config> config_;
};

}  // namespace configtest
