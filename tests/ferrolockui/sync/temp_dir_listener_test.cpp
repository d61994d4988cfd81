// The temp-folder watcher against a real temp folder: every kind of save is written back into the
// encrypted original, clean-up passes wipe what is old or saved while nobody watched, and a wiped copy
// never reaches the original.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "../storage/config_fixture.h"
#include "storage/Config.h"
#include "temp_dir_listener_fixture.h"

using namespace listenertest;

namespace {

// How an editor saves: in place, or by replacing the file in one of the usual ways.
struct SaveCase {
    std::string name;
    std::function<void(const fs::path& copy, const std::string& text)> save;
    bool oneNotice;  // the save makes one notice that names the copy, so exactly one write-back
};
void PrintTo(const SaveCase& c, std::ostream* out) {
    *out << c.name;
}

// The copy's (and its original's) name: plain ASCII, and letters outside it, which the notice, the record
// and the engine must carry through unchanged.
struct DocName {
    std::string label;
    std::string utf8;
};

class TempDirListenerSaveTest : public TempDirListenerTest,
                                public ::testing::WithParamInterface<std::tuple<SaveCase, DocName>> {};

TEST_P(TempDirListenerSaveTest, EverySaveIsWrittenBack) {
    const SaveCase& c = std::get<0>(GetParam());
    const std::string& name = std::get<1>(GetParam()).utf8;
    const Doc doc = MakeDoc("first version\n", name);
    Remember(doc);
    StartAndWait(Listener());

    const std::string saved = "second version (" + c.name + ")\n" + std::string(5000, 'x');
    const auto start = std::chrono::steady_clock::now();
    c.save(doc.copy, saved);
    ASSERT_TRUE(WaitForOriginal(doc, saved)) << OriginalText(doc).substr(0, 40);
    PrintLatency(c.name + " save", start);

    // The line comes right after the engine has put the new original in place.
    EXPECT_TRUE(WaitForLine(FL_LOG_DEBUG, kWrittenBack + name));
    Sync();
    if (c.oneNotice) {
        EXPECT_EQ(CountLines(kWrittenBack), 1u);
    }
    // The copy's time, in whole seconds, is in the database.
    const auto row = Row(doc);
    ASSERT_TRUE(row);
    EXPECT_EQ(UtcSeconds(row->modified), WriteTimeOf(doc.copy).seconds);
    EXPECT_EQ(ReadText(doc.copy), saved);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TempDirListenerSaveTest,
    ::testing::Combine(::testing::Values(
        SaveCase{"InPlace", [](const fs::path& copy, const std::string& text) { WriteText(copy, text); },
                 true},
        SaveCase{"ByRenameOverIt",  // write a temporary file and rename it over the document
                 [](const fs::path& copy, const std::string& text) {
                     const fs::path temporary = fs::path(copy) += ".tmp";
                     WriteText(temporary, text);
                     fs::rename(temporary, copy);
                 },
                 true},
        SaveCase{"BackupThenRewrite",  // rename the document to a backup, write it anew, drop the backup
                 [](const fs::path& copy, const std::string& text) {
                     const fs::path backup = fs::path(copy) += "~";
                     fs::rename(copy, backup);
                     WriteText(copy, text);
                     fs::remove(backup);
                 },
                 false},
        SaveCase{"DeleteThenCreate",
                 [](const fs::path& copy, const std::string& text) {
                     fs::remove(copy);
                     WriteText(copy, text);
                 },
                 false}),
                       ::testing::Values(DocName{"Ascii", "doc.txt"},
                                         DocName{"Unicode", "Grüße 文書 \xF0\x9F\x93\x84.txt"})),
    [](const auto& instance) {
        return std::get<0>(instance.param).name + "_" + std::get<1>(instance.param).label;
    });

TEST_F(TempDirListenerTest, TwoSavesWithinOneSecondAreBothWrittenBack) {
    const Doc doc = MakeDoc("v0");
    const std::time_t second = std::time(nullptr) - 60;
    SetWriteTime(doc.copy, second, 0);
    Remember(doc);
    StartAndWait(Listener());

    // Saves dated .3 and .7 s into the same second: whole seconds would drop the second one.
    for (const auto& [text, nanoseconds] : {std::pair{"v1", 300'000'000L}, std::pair{"v2", 700'000'000L}}) {
        const fs::path temporary = fs::path(doc.copy) += ".tmp";
        WriteText(temporary, text);
        SetWriteTime(temporary, second, nanoseconds);
        fs::rename(temporary, doc.copy);
        ASSERT_TRUE(WaitForOriginal(doc, text)) << OriginalText(doc);
    }

    // And two plain saves right after each other.
    const auto firstSave = std::chrono::steady_clock::now();
    WriteText(doc.copy, "v3");
    ASSERT_TRUE(WaitForOriginal(doc, "v3"));
    const auto secondSave = std::chrono::steady_clock::now();
    WriteText(doc.copy, "v4");
    ASSERT_TRUE(WaitForOriginal(doc, "v4"));
    PrintLatency(
        "second of two saves " +
            std::to_string(std::chrono::duration<double, std::milli>(secondSave - firstSave).count()) +
            " ms apart:",
        secondSave);
}

// Saves whose copy does not look newer than what was written back last.
TEST_F(TempDirListenerTest, SavesThatDoNotLookNewerAreNotWrittenBack) {
    const Doc doc = MakeDoc("same size");
    Remember(doc);
    const WriteTime recorded = WriteTimeOf(doc.copy);
    StartAndWait(Listener());

    // Dated before the recorded time, by rename.
    const fs::path temporary = fs::path(doc.copy) += ".tmp";
    WriteText(temporary, "older one");
    SetWriteTime(temporary, recorded.seconds - 10, 0);
    fs::rename(temporary, doc.copy);
    Sync();
    EXPECT_EQ(OriginalText(doc), "same size");
    EXPECT_EQ(CountLines(kWrittenBack), 0u);
}

TEST_F(TempDirListenerTest, SaveWithoutTheKeyLeavesTheOriginalUntilTheKeyIsBack) {
    const Doc doc = MakeDoc("original text");
    Remember(doc);
    StartAndWait(Listener());
    ASSERT_TRUE(config_.DeleteKey(TheKey().guid));

    WriteText(doc.copy, "change without key");
    EXPECT_TRUE(
        WaitForLine(FL_LOG_ERROR, "Don't have the key to update original file with changes from the user."));
    EXPECT_EQ(OriginalText(doc), "original text");

    // The record kept its old time: the next pass writes the change back, and then wipes the copy.
    ASSERT_TRUE(config_.AddKey(TheKey(), L"pw"));
    Listener().CleanUp();
    EXPECT_EQ(OriginalText(doc), "change without key");
    EXPECT_FALSE(fs::exists(doc.copy.parent_path()));
    EXPECT_FALSE(Row(doc));
}

// ---- the list of watched copies -------------------------------------------------------------------

using CopyState = TempDirListener::CopyState;

// The list a user sees follows a copy from opening through a write-back, a failure and a retry.
TEST_F(TempDirListenerTest, CopiesListEachCopyWithItsState) {
    const Doc doc = MakeDoc("as decrypted");
    std::atomic<int> changes{0};
    Listener().SetChangeListener([&changes] { ++changes; });
    Remember(doc);
    EXPECT_GE(changes.load(), 1);
    StartAndWait(Listener());

    std::vector<CopyState> copies = WatchedCopies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].original, doc.original);
    EXPECT_EQ(copies[0].plainCopy, Wide(doc.copy));
    EXPECT_EQ(copies[0].state, CopyState::State::Unchanged);
    EXPECT_FALSE(copies[0].lastWriteBack);

    const std::time_t before = std::time(nullptr);
    const int changesBefore = changes.load();
    WriteText(doc.copy, "saved");
    ASSERT_TRUE(WaitForOriginal(doc, "saved"));
    Sync();
    copies = WatchedCopies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].state, CopyState::State::WrittenBack);
    ASSERT_TRUE(copies[0].lastWriteBack);
    EXPECT_GE(*copies[0].lastWriteBack, before);
    EXPECT_GT(changes.load(), changesBefore) << "the list hears of the write-back";

    ASSERT_TRUE(config_.DeleteKey(TheKey().guid));
    WriteText(doc.copy, "saved without the key");
    ASSERT_TRUE(WaitForLine(FL_LOG_ERROR, "Don't have the key to update original file with changes from the user."));
    Sync();
    copies = WatchedCopies();
    EXPECT_EQ(copies[0].state, CopyState::State::Failed);
    EXPECT_EQ(copies[0].reason, GetText("writeback_failure_no_key"));

    ASSERT_TRUE(config_.AddKey(TheKey(), L"pw"));
    EXPECT_TRUE(Listener().WriteBackNow(doc.name, doc.hash));
    EXPECT_EQ(OriginalText(doc), "saved without the key");
    copies = WatchedCopies();
    EXPECT_EQ(copies[0].state, CopyState::State::WrittenBack);
    EXPECT_TRUE(copies[0].reason.empty());
    EXPECT_FALSE(Listener().WriteBackNow(L"other.txt", doc.hash));
}

// Stopping a copy's watch wipes it, but never loses a save silently.
TEST_F(TempDirListenerTest, StopWatchingACopyRefusesUnwrittenChangesUnlessTold) {
    const Doc doc = MakeDoc("as decrypted");
    const Doc other = MakeDoc("the other");
    Remember(doc);
    Remember(other);
    // Saved while nothing watched: the change is not in the original yet.
    WriteText(doc.copy, "unsaved change");
    SetWriteTime(doc.copy, std::time(nullptr) + 5, 0);
    EXPECT_EQ(WatchedCopies()[0].state, CopyState::State::Waiting);

    EXPECT_EQ(Listener().StopWatchingCopy(doc.name, doc.hash, false), TempDirListener::StopResult::HoldsChanges);
    EXPECT_EQ(ReadText(doc.copy), "unsaved change");
    EXPECT_TRUE(Row(doc));

    EXPECT_EQ(Listener().StopWatchingCopy(doc.name, doc.hash, true), TempDirListener::StopResult::Wiped);
    EXPECT_FALSE(fs::exists(doc.copy));
    EXPECT_FALSE(Row(doc));
    EXPECT_EQ(OriginalText(doc), "as decrypted");
    EXPECT_EQ(Listener().StopWatchingCopy(doc.name, doc.hash, true), TempDirListener::StopResult::NotFound);

    // An unchanged copy goes without being told.
    EXPECT_EQ(Listener().StopWatchingCopy(other.name, other.hash, false), TempDirListener::StopResult::Wiped);
    EXPECT_FALSE(fs::exists(other.copy));
    EXPECT_TRUE(WatchedCopies().empty());
}

// What a clean-up pass at the start of watching does with a record loaded from the database.
struct PassCase {
    std::string name;
    long recordedSecondsAgo;
    long long copyNewerByNs;  // the copy's time minus the recorded time
    bool readOnly;
    bool writtenBack;
    bool wiped;
};
void PrintTo(const PassCase& c, std::ostream* out) {
    *out << c.name;
}

class TempDirListenerPassTest : public TempDirListenerTest, public ::testing::WithParamInterface<PassCase> {};

TEST_P(TempDirListenerPassTest, PassWritesBackAndWipesWhatItShould) {
    const PassCase& c = GetParam();
    const Doc doc = MakeDoc("as decrypted");
    if (c.copyNewerByNs > 0) WriteText(doc.copy, "edited while nobody watched");
    const std::string copyText = ReadText(doc.copy);
    const std::time_t recorded = std::time(nullptr) - c.recordedSecondsAgo;
    const long long copyTime = static_cast<long long>(recorded) * 1'000'000'000 + c.copyNewerByNs;
    SetWriteTime(doc.copy, static_cast<std::time_t>(copyTime / 1'000'000'000),
                 static_cast<long>(copyTime % 1'000'000'000));
    ASSERT_TRUE(config_.AddObservedFile(doc.name, doc.hash, doc.original, TheKey().guid, 1, Utc(recorded)));
    const fs::path link = scratch_.path() / "link";
    if (c.readOnly) {
        fs::permissions(doc.copy, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
        fs::create_hard_link(doc.copy, link);  // shows what the wipe did to the file
    }

    StartAndWait(Listener());  // loads the row, then the pass

    EXPECT_EQ(OriginalText(doc), c.writtenBack ? copyText : "as decrypted");
    EXPECT_EQ(fs::exists(doc.copy.parent_path()), !c.wiped);
    EXPECT_EQ(Row(doc).has_value(), !c.wiped);
    if (!c.wiped) {
        EXPECT_EQ(ReadText(doc.copy), copyText);
    }
    if (c.readOnly) {
        EXPECT_EQ(fs::file_size(link), 0u);
        EXPECT_NE(fs::status(link).permissions() & fs::perms::owner_write, fs::perms::none);
    }
    EXPECT_FALSE(LogCapture::Instance().Contains(kModule, FL_LOG_DEBUG, "Could not"));
}


INSTANTIATE_TEST_SUITE_P(
    Cases, TempDirListenerPassTest,
    ::testing::Values(PassCase{"ExpiredUnchanged", kTwoDays, 0, false, false, true},
                      PassCase{"ExpiredReadOnly", kTwoDays, 0, true, false, true},
                      PassCase{"FreshUnchanged", kHour, 0, false, false, false},
                      // The database keeps whole seconds: whether a copy dated within the recorded second
                      // was saved is unknown. It is written back, so that nothing is lost, but kept.
                      PassCase{"DatedWithinTheRecordedSecond", kHour, 500'000'000, false, true, false},
                      PassCase{"SavedWhileNobodyWatched", kHour, kTenSeconds, false, true, true},
                      PassCase{"ExpiredAndSaved", kTwoDays, kTenSeconds, false, true, true}),
    [](const auto& instance) { return instance.param.name; });


TEST_F(TempDirListenerTest, NoticesOfOtherEntriesChangeNothing) {
    const Doc doc = MakeDoc("untouched");
    Remember(doc);
    StartAndWait(Listener());
    const fs::path folder = doc.copy.parent_path();
    const fs::path unrelated = GetTempFolderPath() / "unrelated";

    WriteText(folder / "other.txt", "x");                       // Add, Modified
    fs::rename(folder / "other.txt", folder / "other2.txt");    // Moved
    fs::remove(folder / "other2.txt");                          // Delete
    fs::create_directories(unrelated);                          // Add
    WriteText(unrelated / "doc.txt", "y");                      // the record's name in another folder
    fs::rename(unrelated / "doc.txt", unrelated / "doc2.txt");  // Moved
    Sync();

    EXPECT_EQ(OriginalText(doc), "untouched");
    EXPECT_EQ(CountLines(kWrittenBack), 0u);
    // Add, Delete and Moved of other names make the "detected" line only; Modified ends with "finished".
    EXPECT_EQ(CountLines("Temp file action finished"), CountLines(", action: 3."));
    EXPECT_GT(CountLines("Temp file action detected"), CountLines(", action: 3."));
    EXPECT_FALSE(LogCapture::Instance().Contains(kModule, FL_LOG_ERROR, ""));
}

TEST_F(TempDirListenerTest, FolderMadeAfterWatchingBeganIsWatchedFromItsFirstWrite) {
    StartAndWait(Listener());  // nothing in the temp folder yet
    const Doc doc = MakeDoc("fresh");
    Remember(doc);
    const auto start = std::chrono::steady_clock::now();
    WriteText(doc.copy, "edited at once");
    ASSERT_TRUE(WaitForOriginal(doc, "edited at once"));
    PrintLatency("first save in a new folder", start);
}

TEST_F(TempDirListenerTest, ForgottenCopyIsNotWrittenBack) {
    const Doc doc = MakeDoc("before");
    Remember(doc);
    StartAndWait(Listener());
    EXPECT_TRUE(Listener().ForgetObservedFile(doc.name, doc.hash));
    EXPECT_FALSE(Row(doc));
    WriteText(doc.copy, "after");
    Sync();
    EXPECT_EQ(OriginalText(doc), "before");
    EXPECT_TRUE(fs::exists(doc.copy));  // the decryption that follows overwrites it
}

TEST_F(TempDirListenerTest, DatabaseRefusalsAreLoggedAndTheListKeepsWorking) {
    Remember(Doc{L"missing.txt", L"ab", L"/nowhere", GetTempFolderPath() / "ab" / "missing.txt", ""});
    EXPECT_TRUE(
        LogCapture::Instance().Contains(kModule, FL_LOG_ERROR, "Failed to get info for observed file."));

    const Doc doc = MakeDoc("one");
    ASSERT_TRUE(
        config_.AddObservedFile(L"another.txt", doc.hash, L"/x", TheKey().guid, 1, Utc(std::time(nullptr))));
    Remember(doc);  // the fake refuses a second row with the same folder
    EXPECT_TRUE(LogCapture::Instance().Contains(kModule, FL_LOG_ERROR,
                                                "Failed to remember observed file in the config database."));
    StartAndWait(Listener());

    config_.refuseUpdates = true;
    WriteText(doc.copy, "two");
    ASSERT_TRUE(WaitForOriginal(doc, "two"));  // still written back: the record stays for this run
    EXPECT_TRUE(WaitForLine(FL_LOG_ERROR, "Could not update the modification date in the config database."));
    // The list has the new time: the next notice of the same save does not write it again.
    const WriteTime saved = WriteTimeOf(doc.copy);
    SetWriteTime(doc.copy, saved.seconds, saved.nanoseconds);
    Sync();
    EXPECT_EQ(CountLines(kWrittenBack), 1u);
}

// An original that cannot be reached (its stick unplugged) fails its own write-back only: the notice's
// failure is logged, and a pass goes on with the next record instead of ending the program.
TEST_F(TempDirListenerTest, EngineFailuresAreLoggedAndThePassGoesOnWithTheNextRecord) {
    Doc unreachable = MakeDoc("text");
    unreachable.original = Wide(scratch_.path() / "no-such-folder" / "doc.txt.ferrox");
    const Doc saved = MakeDoc("as decrypted", "saved.txt");
    const std::time_t recorded = std::time(nullptr) - kHour;
    for (const Doc* doc : std::vector<const Doc*>{&unreachable, &saved}) {  // the failing record first
        WriteText(doc->copy, "edited while nobody watched");
        SetWriteTime(doc->copy, recorded + 10, 0);
        ASSERT_TRUE(
            config_.AddObservedFile(doc->name, doc->hash, doc->original, TheKey().guid, 1, Utc(recorded)));
    }

    EXPECT_NO_THROW(StartAndWait(Listener()));
    EXPECT_EQ(OriginalText(saved), "edited while nobody watched");
    EXPECT_FALSE(fs::exists(saved.copy));
    EXPECT_EQ(ReadText(unreachable.copy), "edited while nobody watched");
    EXPECT_TRUE(Row(unreachable));

    WriteText(unreachable.copy, "changed");
    EXPECT_TRUE(WaitForLine(FL_LOG_ERROR, "Temp file system error: "));
    EXPECT_TRUE(WaitForLine(FL_LOG_DEBUG, "Temp file action finished"));
    EXPECT_NO_THROW(Listener().CleanUp());
    EXPECT_NO_THROW(Listener().StopWatching());
    EXPECT_EQ(ReadText(unreachable.copy), "changed");
}

TEST_F(TempDirListenerTest, SavesAreWrittenBackWhileAnotherThreadForgetsAndRemembers) {
    const Doc doc = MakeDoc("a0");
    const Doc busy = MakeDoc("b0", "busy.txt");
    Remember(doc);
    Remember(busy);
    StartAndWait(Listener());

    std::atomic<bool> done{false};
    std::thread worker([&] {
        while (!done) {
            Listener().ForgetObservedFile(busy.name, busy.hash);
            Listener().RememberObservedFile(busy.name, busy.hash, busy.original, Wide(busy.copy), TheKey().guid, 1);
        }
    });
    for (int i = 1; i <= 5; ++i) {
        const std::string text = "a" + std::to_string(i);
        WriteText(doc.copy, text);
        EXPECT_TRUE(WaitForOriginal(doc, text));
        WriteText(busy.copy, "b" + std::to_string(i));  // notices for a record that comes and goes
    }
    done = true;
    worker.join();
    EXPECT_TRUE(Row(busy));
}

// An engine that holds its first write-back until the test lets it go; with `fails`, every write-back
// then fails as on a folder that refuses the file.
class HeldEngine : public IFileEncrypter {
public:
    explicit HeldEngine(IFileEncrypter& engine, bool fails = false) : engine_(engine), fails_(fails) {}
    void EncryptFile(const fs::path& source, const fs::path& target, const Key& key, bool useExtension,
                     const Progress& progress) override {
        {
            std::unique_lock lock(mutex_);
            if (!held_) {
                held_ = true;
                changed_.notify_all();
                changed_.wait(lock, [&] { return released_; });
            }
        }
        if (fails_) throw std::system_error(std::make_error_code(std::errc::permission_denied));
        engine_.EncryptFile(source, target, key, useExtension, progress);
    }
    bool WaitUntilHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kDeadline, [&] { return held_; });
    }
    void Release() {
        const std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    IFileEncrypter& engine_;
    const bool fails_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
};

// A save made while the previous one is being written back (the watcher's thread is busy in the engine)
// reaches the original too.
TEST_F(TempDirListenerTest, SaveDuringAWriteBackIsWrittenBackToo) {
    const Doc doc = MakeDoc("v0");
    HeldEngine held(engine_);
    TempDirListener listener(&config_, &held);
    listener.RememberObservedFile(doc.name, doc.hash, doc.original, Wide(doc.copy), TheKey().guid, 1);
    StartAndWait(listener);

    WriteText(doc.copy, "v1");
    ASSERT_TRUE(held.WaitUntilHeld());
    const fs::path temporary = fs::path(doc.copy) += ".tmp";
    WriteText(temporary, "v2, saved by rename while v1 was written back");
    fs::rename(temporary, doc.copy);
    held.Release();
    EXPECT_TRUE(WaitForOriginal(doc, "v2, saved by rename while v1 was written back")) << OriginalText(doc);
    listener.StopWatching();
}

// A write-back asked for with a completion: the completion runs once the save is in the original, not
// while it is on its way, and never for a copy that is not watched.
TEST_F(TempDirListenerTest, CompletionOfAWriteBackRunsOnceItHasEnded) {
    const Doc doc = MakeDoc("v0");
    HeldEngine held(engine_);
    TempDirListener listener(&config_, &held);
    listener.RememberObservedFile(doc.name, doc.hash, doc.original, Wide(doc.copy), TheKey().guid, 1);
    StartAndWait(listener);

    WriteText(doc.copy, "v1");
    ASSERT_TRUE(held.WaitUntilHeld());  // the notice's write-back
    std::promise<std::pair<std::string, bool>> seen;
    std::future<std::pair<std::string, bool>> atCompletion = seen.get_future();
    ASSERT_TRUE(listener.WriteBackThen(doc.name, doc.hash, [&] {
        seen.set_value({OriginalText(doc), listener.HoldsUnwrittenChanges(doc.name, doc.hash)});
    }));
    EXPECT_FALSE(listener.WriteBackThen(L"other.txt", doc.hash, [] { ADD_FAILURE() << "called for no copy"; }));
    EXPECT_EQ(atCompletion.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "completed while the save was held";
    held.Release();
    ASSERT_EQ(atCompletion.wait_for(kDeadline), std::future_status::ready);
    const auto [original, unwritten] = atCompletion.get();
    EXPECT_EQ(original, "v1");
    EXPECT_FALSE(unwritten);
    listener.StopWatching();
}

// What the window asks of the listener while a long write-back runs (the engine held in it): each call
// must come back at once, not after the encryption.
struct CopyOf {
    std::wstring name;
    std::wstring hash;
    std::wstring original;
    std::wstring plainCopy;
};
struct WindowCall {
    std::string name;
    // `saved` is being written back; `other` is an unchanged copy.
    std::function<void(TempDirListener& listener, const CopyOf& saved, const CopyOf& other)> call;
};
void PrintTo(const WindowCall& c, std::ostream* out) {
    *out << c.name;
}

class WindowCallDuringAWriteBackTest : public TempDirListenerTest, public ::testing::WithParamInterface<WindowCall> {};

TEST_P(WindowCallDuringAWriteBackTest, ReturnsWithoutWaitingForTheEncryption) {
    const Doc saved = MakeDoc("v0");
    const Doc other = MakeDoc("other", "other.txt");
    HeldEngine held(engine_);
    TempDirListener listener(&config_, &held);
    listener.RememberObservedFile(saved.name, saved.hash, saved.original, Wide(saved.copy), TheKey().guid, 1);
    listener.RememberObservedFile(other.name, other.hash, other.original, Wide(other.copy), TheKey().guid, 1);
    StartAndWait(listener);

    WriteText(saved.copy, "v1");
    ASSERT_TRUE(held.WaitUntilHeld());
    const CopyOf savedCopy{saved.name, saved.hash, saved.original, Wide(saved.copy)};
    const CopyOf otherCopy{other.name, other.hash, other.original, Wide(other.copy)};
    std::future<void> call =
        std::async(std::launch::async, [&] { GetParam().call(listener, savedCopy, otherCopy); });
    const bool returned = call.wait_for(kDeadline) == std::future_status::ready;
    held.Release();
    call.wait();
    EXPECT_TRUE(returned) << "the call waited for the write-back";
    EXPECT_TRUE(WaitForOriginal(saved, "v1"));
    listener.StopWatching();
}

INSTANTIATE_TEST_SUITE_P(
    Calls, WindowCallDuringAWriteBackTest,
    ::testing::Values(
        WindowCall{"ListOfCopies",
                   [](TempDirListener& listener, const auto&, const auto&) { EXPECT_EQ(listener.Copies().size(), 2u); }},
        WindowCall{"MayHoldCopies", [](TempDirListener& listener, const auto&, const auto&) {
                       EXPECT_TRUE(listener.MayHoldCopies());
                   }},
        WindowCall{"SavedCopyHoldsChanges",
                   [](TempDirListener& listener, const auto& saved, const auto&) {
                       EXPECT_TRUE(listener.HoldsUnwrittenChanges(saved.name, saved.hash));
                   }},
        WindowCall{"WipeOfAnotherCopy",
                   [](TempDirListener& listener, const auto&, const auto& other) {
                       EXPECT_EQ(listener.StopWatchingCopy(other.name, other.hash, false),
                                 TempDirListener::StopResult::Wiped);
                   }},
        WindowCall{"RememberAnotherCopy",
                   [](TempDirListener& listener, const auto&, const auto& other) {
                       listener.RememberObservedFile(other.name, other.hash, other.original, other.plainCopy,
                                                     TheKey().guid, 1);
                   }},
        WindowCall{"DailyPass", [](TempDirListener& listener, const auto&, const auto&) { listener.CleanUpSoon(); }},
        WindowCall{"WriteBackAskedFor",
                   [](TempDirListener& listener, const auto& saved, const auto&) {
                       EXPECT_TRUE(listener.WriteBackSoon(saved.name, saved.hash));
                   }},
        WindowCall{"WriteBackWithACompletion",
                   [](TempDirListener& listener, const auto& saved, const auto&) {
                       EXPECT_TRUE(listener.WriteBackThen(saved.name, saved.hash, [] {}));
                   }},
        WindowCall{"WipeOfTheCopyBeingWrittenBack",
                   [](TempDirListener& listener, const auto& saved, const auto&) {
                       EXPECT_EQ(listener.StopWatchingCopy(saved.name, saved.hash, false),
                                 TempDirListener::StopResult::Queued);
                   }}),
    [](const auto& instance) { return instance.param.name; });

// A wipe asked for while the copy's save is being written back waits for that write-back: the copy goes
// once its save is in the original, and stays when the save could not be written.
struct QueuedWipeCase {
    std::string name;
    bool writeBackFails;
};
void PrintTo(const QueuedWipeCase& c, std::ostream* out) {
    *out << c.name;
}

class QueuedWipeTest : public TempDirListenerTest, public ::testing::WithParamInterface<QueuedWipeCase> {};

TEST_P(QueuedWipeTest, WipesOnlyACopyWhoseSaveReachedTheOriginal) {
    const Doc doc = MakeDoc("v0");
    HeldEngine held(engine_, GetParam().writeBackFails);
    TempDirListener listener(&config_, &held);
    listener.RememberObservedFile(doc.name, doc.hash, doc.original, Wide(doc.copy), TheKey().guid, 1);
    StartAndWait(listener);

    WriteText(doc.copy, "v1");
    ASSERT_TRUE(held.WaitUntilHeld());
    EXPECT_EQ(listener.StopWatchingCopy(doc.name, doc.hash, false), TempDirListener::StopResult::Queued);
    EXPECT_TRUE(fs::exists(doc.copy)) << "wiped while its save was being written back";
    held.Release();
    listener.WaitUntilIdle();

    if (GetParam().writeBackFails) {
        EXPECT_EQ(ReadText(doc.copy), "v1");
        EXPECT_TRUE(Row(doc));
        EXPECT_TRUE(listener.HoldsUnwrittenChanges(doc.name, doc.hash));
    } else {
        EXPECT_EQ(OriginalText(doc), "v1");
        EXPECT_FALSE(fs::exists(doc.copy));
        EXPECT_FALSE(Row(doc));
    }
    listener.StopWatching();
}

INSTANTIATE_TEST_SUITE_P(Cases, QueuedWipeTest,
                         ::testing::Values(QueuedWipeCase{"WrittenBack", false}, QueuedWipeCase{"WriteBackFails", true}),
                         [](const auto& instance) { return instance.param.name; });

// With the real database: the list survives a restart, the first pass of the next run does not wipe a
// copy that was written back before, and a save right after the restart (likely within the second that
// the database recorded) is written back.
TEST_F(TempDirListenerTest, RestartWithTheDatabaseKeepsCopiesThatWereWrittenBack) {
    configtest::FakeUserSecret secret;
    Config database(scratch_.path() / "config.dat", &secret);
    ASSERT_TRUE(database.AddKey(TheKey(), L"pw"));
    const Doc doc = MakeDoc("v1");
    {
        TempDirListener first(&database, &engine_);
        first.RememberObservedFile(doc.name, doc.hash, doc.original, Wide(doc.copy), TheKey().guid, 1);
        StartAndWait(first);
        WriteText(doc.copy, "v2");
        ASSERT_TRUE(WaitForOriginal(doc, "v2"));
        first.StopWatching();
    }
    LogCapture::Instance().Clear();

    TempDirListener second(&database, &engine_);
    StartAndWait(second);
    EXPECT_EQ(ReadText(doc.copy), "v2");
    EXPECT_EQ(OriginalText(doc), "v2");
    WriteText(doc.copy, "v3");
    EXPECT_TRUE(WaitForOriginal(doc, "v3"));
    second.StopWatching();  // nothing new since: the copy stays for the user
    EXPECT_TRUE(fs::exists(doc.copy));
    std::vector<ObservedFile> rows;
    ASSERT_TRUE(database.GetObservedFiles(rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(UtcSeconds(rows[0].modified), WriteTimeOf(doc.copy).seconds);
}
// Ways a write-back fails, and how the user mends each.
struct FailureCase {
    std::string name;
    std::function<void(const fs::path& original, IConfig& config)> breakIt;
    std::function<void(const fs::path& original, IConfig& config)> mend;
    const char* reasonKey;  // the text the user reads
};
void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

const FailureCase kFailureCases[] = {
    {"KeyMissing", [](const fs::path&, IConfig& config) { ASSERT_TRUE(config.DeleteKey(TheKey().guid)); },
     [](const fs::path&, IConfig& config) { ASSERT_TRUE(config.AddKey(TheKey(), L"pw")); }, "writeback_failure_no_key"},
    {"OriginalFolderGone",  // an unplugged stick
     [](const fs::path& original, IConfig&) {
         fs::rename(original.parent_path(), fs::path(original.parent_path()) += ".away");
     },
     [](const fs::path& original, IConfig&) {
         fs::rename(fs::path(original.parent_path()) += ".away", original.parent_path());
     },
     "writeback_failure_gone"},
    {"OriginalIsAFolder",  // the engine cannot write it
     [](const fs::path& original, IConfig&) {
         fs::rename(original, fs::path(original) += ".kept");
         fs::create_directory(original);
     },
     [](const fs::path& original, IConfig&) {
         fs::remove(original);
         fs::rename(fs::path(original) += ".kept", original);
     },
     "writeback_failure_folder"},
};

class WriteBackFailureTest : public WriteBackSafetyTest, public ::testing::WithParamInterface<FailureCase> {};

// A save that fails is reported once (not once per notice or pass), its copy is kept and not forgotten,
// and the write-back that finally succeeds is reported too.
TEST_P(WriteBackFailureTest, SaveIsKeptReportedOnceAndWrittenBackWhenMended) {
    const FailureCase& c = GetParam();
    const Doc doc = MakeDoc("as decrypted");
    Remember(doc);
    ListenWithReporter();
    StartAndWait(Listener());
    c.breakIt(PathOf(doc.original), config_);

    WriteText(doc.copy, "first edit");
    ASSERT_TRUE(WaitForReports(1));
    WriteText(doc.copy, "second edit");
    Sync();
    EXPECT_NO_THROW(Listener().CleanUp());
    ASSERT_EQ(Reports().size(), 1u);
    ExpectReport(Reports()[0], Report::Outcome::Failed, doc);
    EXPECT_EQ(Reports()[0].reason, GetText(c.reasonKey)) << "a sentence, not the system's error name";

    EXPECT_TRUE(Listener().HoldsUnwrittenChanges(doc.name, doc.hash));
    EXPECT_FALSE(Listener().ForgetObservedFile(doc.name, doc.hash));  // a decryption would overwrite it
    EXPECT_TRUE(Row(doc));
    EXPECT_EQ(ReadText(doc.copy), "second edit");

    c.mend(PathOf(doc.original), config_);
    EXPECT_NO_THROW(Listener().CleanUp());  // the pass writes it back, then wipes the copy
    EXPECT_EQ(OriginalText(doc), "second edit");
    EXPECT_FALSE(fs::exists(doc.copy));
    ASSERT_EQ(Reports().size(), 2u);
    ExpectReport(Reports()[1], Report::Outcome::Recovered, doc);
    ExpectReportsOutsideTheLock();
}

// A copy saved while nobody watched, whose record is older than a day, is neither wiped by the passes
// while its write-back fails nor after a restart; every start and pass goes on.
TEST_P(WriteBackFailureTest, UnwrittenCopyOutlivesItsDayAndRestarts) {
    const FailureCase& c = GetParam();
    const Doc doc = MakeDoc("as decrypted");
    SaveWhileNobodyWatched(doc, kTwoDays, "edited while nobody watched");
    c.breakIt(PathOf(doc.original), config_);

    ListenWithReporter();
    EXPECT_NO_THROW(StartAndWait(Listener()));
    EXPECT_NO_THROW(Listener().CleanUp());
    EXPECT_EQ(ReadText(doc.copy), "edited while nobody watched");
    EXPECT_TRUE(Row(doc));
    ASSERT_EQ(Reports().size(), 1u);
    ExpectReport(Reports()[0], Report::Outcome::Failed, doc);
    EXPECT_TRUE(Listener().HoldsUnwrittenChanges(doc.name, doc.hash));
    EXPECT_NO_THROW(Listener().StopWatching());

    listener_.reset();  // the next start loads the record from the database again
    EXPECT_TRUE(Listener().HoldsUnwrittenChanges(doc.name, doc.hash));
    EXPECT_NO_THROW(StartAndWait(Listener()));
    EXPECT_EQ(ReadText(doc.copy), "edited while nobody watched");

    c.mend(PathOf(doc.original), config_);
    Listener().CleanUp();
    EXPECT_EQ(OriginalText(doc), "edited while nobody watched");
    EXPECT_FALSE(fs::exists(doc.copy));
    EXPECT_FALSE(Row(doc));
    ExpectReportsOutsideTheLock();
}

INSTANTIATE_TEST_SUITE_P(Kinds, WriteBackFailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const auto& instance) { return instance.param.name; });

TEST_P(RefusedTempFolderTest, RecordsAreKeptAndReported) {
    const Doc doc = MakeDoc("as decrypted");
    SaveWhileNobodyWatched(doc, kHour, "edited while nobody watched");
    const fs::path temp = GetTempFolderPath();
    const fs::path elsewhere = scratch_.path() / "elsewhere";
    fs::rename(temp, elsewhere);
    GetParam().replace(temp, elsewhere);

    ListenWithReporter();
    EXPECT_NO_THROW(StartAndWait(Listener()));
    EXPECT_NO_THROW(Listener().CleanUp());
    EXPECT_NO_THROW(Listener().StopWatching());
    EXPECT_EQ(ReadText(elsewhere / PathOf(doc.hash) / PathOf(doc.name)), "edited while nobody watched");
    EXPECT_EQ(OriginalText(doc), "as decrypted");
    EXPECT_TRUE(Row(doc));
    ASSERT_EQ(Reports().size(), 1u);
    ExpectReport(Reports()[0], Report::Outcome::Failed, doc);
}

INSTANTIATE_TEST_SUITE_P(
    Places, RefusedTempFolderTest,
    ::testing::Values(RefusedTempCase{"File", [](const fs::path& temp,
                                                 const fs::path&) { WriteText(temp, "not a folder"); }}),
    [](const auto& instance) { return instance.param.name; });

// The sweep at the start of watching, with the records readable or not, over every kind of entry that
// the temp folder and an original's folder may hold. It removes only what is certainly the program's and
// certainly unneeded; everything else stays as it was (never emptied), and the entries that are not the
// program's are listed.
struct SweepEntry {
    std::string name;
    std::string path;  // below the temp folder ("T/…"), the folder of a record's original ("O/…") or elsewhere
    long secondsOld;   // the entry's age by its write time
    bool removedWhenReadable;
    bool removedWhenUnreadable;
    bool foreign;  // listed as not the program's
};

class SweepTest : public WriteBackSafetyTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SweepTest, RemovesOnlyWhatIsCertainlyUnneeded) {
    const bool readable = GetParam();
    const Doc unchanged = MakeDoc("unchanged and a day old", "old.txt");
    const Doc edited = MakeDoc("before the edit", "edited.txt");
    Remember(unchanged);
    Remember(edited);
    listener_.reset();  // the program ends
    const std::time_t twoDaysAgo = std::time(nullptr) - kTwoDays;
    for (const Doc* doc : {&unchanged, &edited}) {  // only the time changes; the facts stay
        const std::optional<ObservedFile> row = Row(*doc);
        ASSERT_TRUE(row);
        ASSERT_TRUE(config_.UpdateObservedFile(doc->name, doc->hash, Utc(twoDaysAgo), row->facts));
    }
    WriteText(edited.copy, "edited while nobody watched");
    // Its write-back fails at the next start: the edit is the only place this text is.
    ASSERT_TRUE(config_.DeleteKey(TheKey().guid));

    const std::string oldHash = ToUtf8(unchanged.hash);
    const std::string editedHash = ToUtf8(edited.hash);
    const std::string orphan = std::string(64, 'e');    // a decryption killed before its record
    const std::string lostCopy = std::string(64, 'c');  // a copy whose record is gone
    const SweepEntry entries[] = {
        {"UnchangedCopyADayOld", "T/" + oldHash + "/old.txt", 0, true, false, false},
        {"CopyWithAnUnwrittenEdit", "T/" + editedHash + "/edited.txt", 0, false, false, false},
        {"StagedOutputWhileAWriteBackFails", "T/.flvx-5taged0utp.tmp", 2 * kHour, false, false, false},
        {"SavedAsBesideTheCopy", "T/" + editedHash + "/edited (Save As).txt", 0, false, false, true},
        {"EditorsSwapFile", "T/" + editedHash + "/.edited.txt.swp", 0, false, false, true},
        {"AutosaveBesideTheOldCopy", "T/" + oldHash + "/#old.txt#", 0, false, false, true},
        {"UsersFileInTheTempFolder", "T/users-notes.txt", 0, false, false, true},
        {"CopyWithoutRecord", "T/" + lostCopy + "/report.txt", 0, false, false, true},
        {"AbandonedTemporaryBesideTheCopy", "T/" + editedHash + "/.flvx-a1B2c3D4e5.tmp", 2 * kHour, true, false, false},
        {"AbandonedTemporaryOfAKilledDecryption", "T/" + orphan + "/.flvx-Zz09Zz09Zz.tmp", 2 * kHour, true, false, false},
        // No writer holds it locked: abandoned, whatever its age.
        {"FreshTemporaryBesideTheCopy", "T/" + editedHash + "/.flvx-fre5hfre5h.tmp", 0, true, false, false},
        {"AbandonedEngineTemporaryBesideAnOriginal", "O/.flvx-0123456789.tmp", 2 * kHour, true, false, false},
        {"FreshEngineTemporary", "O/.flvx-abcdefghij.tmp", 0, true, false, false},
        {"NineCharacters", "O/.flvx-012345678.tmp", 2 * kHour, false, false, false},
        {"ElevenCharacters", "O/.flvx-0123456789a.tmp", 2 * kHour, false, false, false},
        {"NotAlphanumeric", "O/.flvx-01234_6789.tmp", 2 * kHour, false, false, false},
        {"OtherSuffix", "O/.flvx-0123456789.tmpx", 2 * kHour, false, false, false},
        {"UsersFileBesideAnOriginal", "O/notes.txt", 2 * kHour, false, false, false},
        {"TemporaryInAnotherFolder", "elsewhere/.flvx-0123456789.tmp", 2 * kHour, false, false, false},
    };
    const fs::path temp = GetTempFolderPath();
    const fs::path originals = PathOf(edited.original).parent_path();
    const auto where = [&](const std::string& path) {
        if (path.starts_with("T/")) return temp / path.substr(2);
        if (path.starts_with("O/")) return originals / path.substr(2);
        return scratch_.path() / path;
    };
    const auto contentOf = [&](const SweepEntry& entry) {
        if (entry.name == "UnchangedCopyADayOld") return std::string("unchanged and a day old");
        if (entry.name == "CopyWithAnUnwrittenEdit") return std::string("edited while nobody watched");
        return "text of " + entry.name;
    };
    for (const SweepEntry& entry : entries) {
        const fs::path path = where(entry.path);
        if (!fs::exists(path)) {
            fs::create_directories(path.parent_path());
            WriteText(path, contentOf(entry));
        }
        if (entry.secondsOld != 0) SetWriteTime(path, std::time(nullptr) - entry.secondsOld, 0);
    }
    config_.refuseObservedFiles = !readable;
    StartAndWait(Listener());

    // Compared in the normal form: on Windows the table's "/" and the system's "\\" name the same folder.
    std::set<fs::path> listedForeign;
    for (const CopyState& copy : Listener().Copies()) {
        if (copy.state == CopyState::State::Foreign) listedForeign.insert(PathOf(copy.plainCopy).lexically_normal());
    }
    for (const SweepEntry& entry : entries) {
        const fs::path path = where(entry.path);
        const bool removed = readable ? entry.removedWhenReadable : entry.removedWhenUnreadable;
        EXPECT_EQ(fs::exists(path), !removed) << entry.name;
        if (!removed) {
            EXPECT_EQ(ReadText(path), contentOf(entry)) << entry.name;
        }
        if (entry.foreign) {
            EXPECT_EQ(listedForeign.count(path.lexically_normal()), 1u) << entry.name;
        }
    }
    EXPECT_EQ(fs::exists(temp / orphan), !readable) << "an empty folder of a killed decryption goes";
    EXPECT_EQ(OriginalText(edited), "before the edit");
    if (!readable) {
        EXPECT_TRUE(LogCapture::Instance().Contains(kModule, FL_LOG_ERROR, "The observed files could not be read"));
    }
}

INSTANTIATE_TEST_SUITE_P(Records, SweepTest, ::testing::Bool(),
                         [](const auto& instance) { return instance.param ? "Readable" : "Unreadable"; });

}  // namespace
