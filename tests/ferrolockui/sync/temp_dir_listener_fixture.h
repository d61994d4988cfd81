// The temp-folder listener's tests share this: a real temp folder below a scratch home, encrypted
// originals with their plain copies, a configuration whose table can refuse, and a fixture that collects
// the listener's reports.
#pragma once

#include <fl/fl_crypto.h>
#include <fl/fl_keys.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "../cheap_key.h"
#include "../fake_config.h"
#include "common/TextConversion.h"
#include "common/TextTable.h"
#include "file_write_time.h"
#include "engine/CryptoEngine.h"
#include "platform/Folders.h"
#include "platform/PlainFileAccess.h"
#include "sync/TempDirListener.h"
#include "test_support.h"

namespace listenertest {

namespace fs = std::filesystem;
using namespace tarvex::flvx;
using fltest::LogCapture;

inline constexpr auto kDeadline = std::chrono::seconds(5);
inline constexpr const char* kModule = "TempDirListener";
inline constexpr const char* kWrittenBack = "Encrypted file has been updated with changes from the user: ";

// A key made like a password-based one, with cheap Argon2 parameters.
inline const Key& TheKey() {
    static const Key key = fltest::CheapKey("pw", "watcher");
    return key;
}

// One write session on the file (created if missing), like an editor that saves in place.
inline void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out) << path;
    out << text;
    out.close();
    ASSERT_TRUE(out) << path;
}

// Paths to and from the UTF-8 text the listener and the engine take.
inline std::string Utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}
inline fs::path PathOf(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}
inline fs::path PathOf(const std::wstring& text) {
    return PathOf(ToUtf8(text));
}
inline std::wstring Wide(const fs::path& path) {
    return FromUtf8(Utf8(path));
}

inline std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file's last write time, split as the file system keeps it.
struct WriteTime {
    std::time_t seconds = 0;
    long nanoseconds = 0;
};
inline WriteTime WriteTimeOf(const fs::path& path) {
    const std::optional<FileStamp> stamp = ReadFileStamp(path);
    EXPECT_TRUE(stamp) << path;
    if (!stamp) return {};
    const auto sinceEpoch = stamp->written.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    return {static_cast<std::time_t>(seconds.count()), static_cast<long>((sinceEpoch - seconds).count())};
}

inline void SetWriteTime(const fs::path& path, std::time_t seconds, long nanoseconds) {
    ASSERT_TRUE(SetExactWriteTime(path, seconds, nanoseconds)) << path;
}

inline std::tm Utc(std::time_t seconds) {
    return *std::gmtime(&seconds);  // the tests call it on one thread
}

// The UTC instant of a broken-down UTC time, in seconds.
inline long long UtcSeconds(const std::tm& utc) {
    using namespace std::chrono;
    const sys_days day{year{utc.tm_year + 1900} / month{static_cast<unsigned>(utc.tm_mon + 1)} /
                       static_cast<unsigned>(utc.tm_mday)};
    return (day + hours{utc.tm_hour} + minutes{utc.tm_min} + std::chrono::seconds{utc.tm_sec})
        .time_since_epoch()
        .count();
}

inline double MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

inline size_t CountLines(const std::string& text) {
    size_t count = 0;
    for (const auto& line : LogCapture::Instance().Lines()) {
        if (line.module == kModule && line.text.find(text) != std::string::npos) ++count;
    }
    return count;
}

inline bool WaitForLine(fl_logger_level level, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!LogCapture::Instance().Contains(kModule, level, text)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Watches, and returns once the first pass is done.
inline void StartAndWait(TempDirListener& listener) {
    listener.StartWatching();
    listener.WaitUntilIdle();
}

// A configuration whose observed-file table refuses what the test says.
class RefusingConfig : public fltest::FakeConfig {
public:
    bool UpdateObservedFile(const std::wstring& name, const std::wstring& hash, const std::tm& modified,
                            const std::string& facts) override {
        return !refuseUpdates && FakeConfig::UpdateObservedFile(name, hash, modified, facts);
    }
    std::atomic<bool> refuseUpdates{false};
};

class TempDirListenerTest : public ::testing::Test {
protected:
    // An encrypted original and its plain copy in the temp folder, as the controller leaves them.
    struct Doc {
        std::wstring name;
        std::wstring hash;
        std::wstring original;
        fs::path copy;
        std::string content;
    };

    void SetUp() override {
        const fs::path home = scratch_.path() / "home";
        fltest::SetEnvironment("HOME", Utf8(home));
        fltest::SetEnvironment("XDG_DATA_HOME", Utf8(home / ".local/share"));
        fltest::SetEnvironment("XDG_CONFIG_HOME", Utf8(home / ".config"));
        fltest::SetEnvironment("FLVX_HKLM_REGISTRY_FILE", Utf8(scratch_.path() / "etc/registry.reg"));
        fltest::InstallLogCapture();
        LogCapture::Instance().Clear();
        LoadTextTable();  // the reasons a user reads come from it
        ClearPrefixTempFolder();
        ASSERT_TRUE(config_.AddKey(TheKey(), L"pw"));
    }
    void TearDown() override {
        listener_.reset();
        ClearPrefixTempFolder();
    }

    // On Linux the temp folder lies in the scratch home. On Windows it is below the account's own local
    // application data folder, which the shell names and a test cannot move; under the build tree's
    // Wine prefix that account is the tests' own, so what one test leaves there is removed before the
    // next. (Elsewhere nothing is removed: it may be a user's.)
    static void ClearPrefixTempFolder() {
        const char* prefix = std::getenv("WINEPREFIX");
        const std::optional<fs::path> temp = GetTempFolderLocation();
        if (prefix == nullptr || *prefix == '\0' || !temp) return;
        std::error_code error;
        for (fs::recursive_directory_iterator it(*temp, error), end; !error && it != end; it.increment(error)) {
            fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, error);
            error.clear();
        }
        fs::remove_all(*temp, error);
    }

    TempDirListener& Listener() {
        if (!listener_) listener_.emplace(&config_, &engine_);
        return *listener_;
    }

    // The listener's copies without the entries of the temp folder that are not the program's.
    std::vector<TempDirListener::CopyState> WatchedCopies() {
        std::vector<TempDirListener::CopyState> copies = Listener().Copies();
        std::erase_if(copies, [](const auto& copy) { return copy.state == TempDirListener::CopyState::State::Foreign; });
        return copies;
    }

    Doc MakeDoc(const std::string& content, const std::string& name = "doc.txt") {
        const int index = ++docs_;
        const std::vector<unsigned char> digest(32, static_cast<unsigned char>(index));
        Doc doc{FromUtf8(name), FromUtf8(fltest::ToHex(digest.data(), digest.size())), L"", {}, content};
        const fs::path folder = scratch_.path() / "originals" / std::to_string(index);
        fs::create_directories(folder);
        WriteText(folder / "plain", content);
        doc.original = Wide(folder / PathOf(name + ".ferrox"));
        engine_.EncryptFile(folder / "plain", PathOf(doc.original), TheKey(), true, {});
        fs::remove(folder / "plain");
        doc.copy = GetTempFolderPath() / PathOf(doc.hash) / PathOf(name);
        fs::create_directories(doc.copy.parent_path());
        engine_.DecryptFileWithKey(PathOf(doc.original), doc.copy, TheKey(), {});
        return doc;
    }

    void Remember(const Doc& doc) {
        Listener().RememberObservedFile(doc.name, doc.hash, doc.original, Wide(doc.copy), TheKey().guid, 1);
    }

    // The original decrypted into a file of its own.
    std::string OriginalText(const Doc& doc) {
        const fs::path out = scratch_.path() / ("check-" + std::to_string(++checks_));
        try {
            engine_.DecryptFileWithKey(PathOf(doc.original), out, TheKey(), {});
        } catch (const std::system_error& e) {
            return std::string("<") + e.what() + ">";
        }
        std::string text = ReadText(out);
        fs::remove(out);
        return text;
    }

    bool WaitForOriginal(const Doc& doc, const std::string& expected) {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (OriginalText(doc) != expected) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Writes a file into the temp folder and waits until the listener has heard of it: every notice queued
    // before it has been handled.
    void Sync() {
        const std::string name = "sync-" + std::to_string(++syncs_);
        WriteText(GetTempFolderPath() / name, "s");
        ASSERT_TRUE(WaitForLine(FL_LOG_DEBUG, "Temp file action detected: file: " + name + ", action: 3."));
    }

    std::optional<ObservedFile> Row(const Doc& doc) {
        std::vector<ObservedFile> files;
        EXPECT_TRUE(config_.GetObservedFiles(files));
        for (const ObservedFile& file : files) {
            if (file.hash == doc.hash && file.name == doc.name) return file;
        }
        return std::nullopt;
    }

    void PrintLatency(const std::string& what, std::chrono::steady_clock::time_point saved) {
        std::cout << "[ measured ] " << what << " written back after " << MillisecondsSince(saved) << " ms\n";
    }

    fltest::ScratchDir scratch_;
    RefusingConfig config_;
    CryptoEngine engine_{fltest::kCheapKdfCost};
    std::optional<TempDirListener> listener_;
    int docs_ = 0;
    int checks_ = 0;
    int syncs_ = 0;
};


inline constexpr long kTwoDays = 2 * 86400;
inline constexpr long kHour = 3600;
inline constexpr long long kTenSeconds = 10'000'000'000LL;

// ---- Saves that cannot be written back, and plain leftovers -----------------------------------------

using Report = TempDirListener::WriteBackReport;

// Collects the listener's reports. Each report also asks the listener, from another thread, whether the
// copy holds unwritten changes: that answer can only come when the reporter is called without the
// listener's lock.
class WriteBackSafetyTest : public TempDirListenerTest {
protected:
    void ListenWithReporter() {
        Listener().SetReporter([this](const Report& report) {
            std::future<bool> answer = std::async(std::launch::async, [this, report] {
                const fs::path copy = PathOf(report.plainCopy);
                return Listener().HoldsUnwrittenChanges(Wide(copy.filename()), Wide(copy.parent_path().filename()));
            });
            const bool answered = answer.wait_for(kDeadline) == std::future_status::ready;
            const std::lock_guard lock(reportsMutex_);
            reports_.push_back(report);
            answeredInReporter_.push_back(answered);
            answers_.push_back(std::move(answer));  // one stuck behind a held lock ends after the reporter
        });
    }

    std::vector<Report> Reports() {
        const std::lock_guard lock(reportsMutex_);
        return reports_;
    }

    bool WaitForReports(size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (Reports().size() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    void ExpectReportsOutsideTheLock() {
        const std::lock_guard lock(reportsMutex_);
        for (const bool answered : answeredInReporter_) EXPECT_TRUE(answered);
    }

    void ExpectReport(const Report& report, Report::Outcome outcome, const Doc& doc) {
        EXPECT_EQ(report.outcome, outcome);
        EXPECT_EQ(report.original, doc.original);
        EXPECT_EQ(report.plainCopy, Wide(doc.copy));
        EXPECT_EQ(report.reason.empty(), outcome == Report::Outcome::Recovered) << report.reason;
    }

    // A record loaded from the database at the next start, `secondsAgo` old, whose copy was saved after
    // the recorded time.
    void SaveWhileNobodyWatched(const Doc& doc, long secondsAgo, const std::string& text) {
        WriteText(doc.copy, text);
        const std::time_t recorded = std::time(nullptr) - secondsAgo;
        SetWriteTime(doc.copy, recorded + 10, 0);
        ASSERT_TRUE(
            config_.AddObservedFile(doc.name, doc.hash, doc.original, TheKey().guid, 1, Utc(recorded)));
    }

    void TearDown() override {
        TempDirListenerTest::TearDown();
        for (std::future<bool>& answer : answers_) answer.wait();
    }

private:
    std::mutex reportsMutex_;
    std::vector<Report> reports_;
    std::vector<bool> answeredInReporter_;
    std::vector<std::future<bool>> answers_;
};

// A temp folder that cannot be used (a file in its place, or a link to a folder elsewhere) fails every
// record's write-back: reported and kept, nothing thrown, nothing wiped through the link.
struct RefusedTempCase {
    std::string name;
    std::function<void(const fs::path& temp, const fs::path& elsewhere)> replace;
};
inline void PrintTo(const RefusedTempCase& c, std::ostream* out) {
    *out << c.name;
}

class RefusedTempFolderTest : public WriteBackSafetyTest,
                              public ::testing::WithParamInterface<RefusedTempCase> {};


}  // namespace listenertest
