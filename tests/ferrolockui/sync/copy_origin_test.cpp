// A copy knows what it came from. Every state of a copy (unchanged but rewritten with the same bytes, or
// edited) against every state of its original (unchanged, replaced elsewhere by a newer version, gone,
// unreachable), for the live watcher and for a restart: no version of the text is ever lost, an unchanged
// copy is never written, and a save never lands over a version nobody has seen.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "sync/ConflictName.h"
#include "sync/CopyFacts.h"
#include "temp_dir_listener_fixture.h"

using namespace listenertest;

namespace {

using CopyState = TempDirListener::CopyState;

enum class CopyDoes { KeepsItsBytes, IsEdited };
enum class OriginalDoes { Nothing, IsReplacedElsewhere, Goes, BecomesUnreachable };
enum class When { WhileWatched, BeforeARestart };

struct OriginCase {
    CopyDoes copy;
    OriginalDoes original;
    When when;
};

std::string NameOf(const OriginCase& c) {
    std::string name = c.copy == CopyDoes::IsEdited ? "Edited" : "SameBytes";
    switch (c.original) {
        case OriginalDoes::Nothing: name += "_OriginalUnchanged"; break;
        case OriginalDoes::IsReplacedElsewhere: name += "_OriginalReplacedElsewhere"; break;
        case OriginalDoes::Goes: name += "_OriginalGone"; break;
        case OriginalDoes::BecomesUnreachable: name += "_OriginalUnreachable"; break;
    }
    return name + (c.when == When::WhileWatched ? "_Watched" : "_Restart");
}
void PrintTo(const OriginCase& c, std::ostream* out) {
    *out << NameOf(c);
}

class CopyOriginTest : public WriteBackSafetyTest, public ::testing::WithParamInterface<OriginCase> {
protected:
    static fs::path MovedFolder(const fs::path& original) {
        return fs::path(original.parent_path()) += "-moved";
    }

    // The encrypted files beside the original whose names say they hold a save made during a conflict.
    std::vector<fs::path> ConflictFiles(const Doc& doc) {
        std::vector<fs::path> found;
        std::error_code error;
        for (fs::directory_iterator it(PathOf(doc.original).parent_path(), error), end; !error && it != end;
             it.increment(error)) {
            if (Utf8(it->path().filename()).find("(conflict ") != std::string::npos) found.push_back(it->path());
        }
        return found;
    }

    std::string DecryptedText(const fs::path& file) {
        Doc other;
        other.original = Wide(file);
        return OriginalText(other);
    }
};

TEST_P(CopyOriginTest, NoVersionIsLostAndNoUnchangedCopyIsWritten) {
    const OriginCase& c = GetParam();
    const Doc doc = MakeDoc("as decrypted");
    ListenWithReporter();
    Remember(doc);
    if (c.when == When::WhileWatched) StartAndWait(Listener());
    if (c.when == When::BeforeARestart) listener_.reset();

    const fs::path original = PathOf(doc.original);
    switch (c.original) {
        case OriginalDoes::Nothing: break;
        case OriginalDoes::IsReplacedElsewhere: {
            // A sync client puts the version made on another machine in its place.
            const fs::path plain = scratch_.path() / "elsewhere.txt";
            WriteText(plain, "newer, from elsewhere");
            const fs::path incoming = scratch_.path() / "incoming.ferrox";
            engine_.EncryptFile(plain, incoming, TheKey(), true, {});
            fs::rename(incoming, original);
            break;
        }
        case OriginalDoes::Goes: fs::remove(original); break;
        case OriginalDoes::BecomesUnreachable:
            // Its folder moves away (an unmounted share), and a file takes the folder's name.
            fs::rename(original.parent_path(), MovedFolder(original));
            WriteText(original.parent_path(), "not a folder");
            break;
    }
    const bool edited = c.copy == CopyDoes::IsEdited;
    WriteText(doc.copy, edited ? "the user's edit" : "as decrypted");

    if (c.when == When::BeforeARestart) {
        ListenWithReporter();
        StartAndWait(Listener());
    } else {
        Sync();
    }

    // Where each version is now.
    std::set<std::string> versions;
    const bool unreachable = c.original == OriginalDoes::BecomesUnreachable;
    const bool originalExists = unreachable || fs::exists(original);
    const std::string originalText =
        unreachable ? DecryptedText(MovedFolder(original) / original.filename()) : originalExists ? OriginalText(doc) : "";
    if (originalExists) versions.insert(originalText);
    const std::vector<fs::path> conflicts = ConflictFiles(doc);
    for (const fs::path& conflict : conflicts) versions.insert(DecryptedText(conflict));
    if (fs::exists(doc.copy)) versions.insert(ReadText(doc.copy));

    const bool elsewhere = c.original == OriginalDoes::IsReplacedElsewhere;
    if (edited) {
        EXPECT_EQ(versions.count("the user's edit"), 1u) << "the user's edit is lost";
    }
    if (elsewhere) {
        EXPECT_EQ(originalText, "newer, from elsewhere") << "the other version is overwritten";
    }

    // What the original holds, and whether a save went beside it.
    switch (c.original) {
        case OriginalDoes::Nothing:
            EXPECT_EQ(originalText, edited ? "the user's edit" : "as decrypted");
            EXPECT_TRUE(conflicts.empty());
            break;
        case OriginalDoes::IsReplacedElsewhere:
            ASSERT_EQ(conflicts.size(), edited ? 1u : 0u);
            if (edited) {
                EXPECT_EQ(DecryptedText(conflicts[0]), "the user's edit");
                const std::vector<Report> reports = Reports();
                ASSERT_FALSE(reports.empty());
                EXPECT_EQ(reports.back().outcome, Report::Outcome::Conflict);
                EXPECT_EQ(reports.back().original, doc.original);
                EXPECT_EQ(reports.back().savedAs, Wide(conflicts[0]));
            }
            break;
        case OriginalDoes::Goes:
            // Nothing is there to lose: an edit makes the file anew, an unchanged copy writes nothing.
            EXPECT_EQ(originalExists, edited);
            if (edited) {
                EXPECT_EQ(originalText, "the user's edit");
            }
            EXPECT_TRUE(conflicts.empty());
            break;
        case OriginalDoes::BecomesUnreachable:
            EXPECT_EQ(originalText, "as decrypted");
            EXPECT_TRUE(conflicts.empty());
            if (edited) {
                EXPECT_EQ(ReadText(doc.copy), "the user's edit");
                EXPECT_TRUE(Listener().HoldsUnwrittenChanges(doc.name, doc.hash));
                ASSERT_FALSE(Reports().empty());
                EXPECT_EQ(Reports().front().outcome, Report::Outcome::Failed);
            }
            break;
    }
    if (!edited) {
        EXPECT_EQ(CountLines(kWrittenBack), 0u) << "an unchanged copy was written";
        EXPECT_TRUE(Reports().empty());
    }
    ExpectReportsOutsideTheLock();
}

std::vector<OriginCase> AllOriginCases() {
    std::vector<OriginCase> cases;
    for (const CopyDoes copy : {CopyDoes::KeepsItsBytes, CopyDoes::IsEdited}) {
        for (const OriginalDoes original : {OriginalDoes::Nothing, OriginalDoes::IsReplacedElsewhere, OriginalDoes::Goes,
                                            OriginalDoes::BecomesUnreachable}) {
            for (const When when : {When::WhileWatched, When::BeforeARestart}) cases.push_back({copy, original, when});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(States, CopyOriginTest, ::testing::ValuesIn(AllOriginCases()),
                         [](const auto& instance) { return NameOf(instance.param); });

// After a conflict the copy belongs to the file it was saved into: the next save goes there too, and
// the version from elsewhere stays untouched.
TEST_F(WriteBackSafetyTest, AfterAConflictTheCopyFollowsItsNewFile) {
    const Doc doc = MakeDoc("as decrypted");
    ListenWithReporter();
    Remember(doc);
    StartAndWait(Listener());
    const fs::path plain = scratch_.path() / "elsewhere.txt";
    WriteText(plain, "from elsewhere");
    engine_.EncryptFile(plain, PathOf(doc.original), TheKey(), true, {});

    WriteText(doc.copy, "first save");
    Sync();
    ASSERT_TRUE(WaitForReports(1));
    const std::wstring savedAs = Reports()[0].savedAs;
    ASSERT_FALSE(savedAs.empty());
    WriteText(doc.copy, "second save");
    Sync();

    Doc conflict;
    conflict.original = savedAs;
    EXPECT_EQ(OriginalText(conflict), "second save");
    EXPECT_EQ(OriginalText(doc), "from elsewhere");
    const std::vector<CopyState> copies = WatchedCopies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].original, savedAs);
    EXPECT_EQ(copies[0].changedElsewhere, doc.original);
    EXPECT_EQ(copies[0].state, CopyState::State::Conflict);
    EXPECT_EQ(Reports().size(), 1u) << "one conflict, one report";
}

// The original is read just before it is decrypted: a version put in its place while the decryption and
// the application's start run is not the one the copy came from, and the user's save does not go over it.
TEST_F(WriteBackSafetyTest, AVersionPutInPlaceDuringTheDecryptionIsNotOverwritten) {
    const Doc doc = MakeDoc("as decrypted");
    const TempDirListener::Origin origin = TempDirListener::ReadOrigin(doc.original);
    const fs::path plain = scratch_.path() / "elsewhere.txt";
    WriteText(plain, "put in place meanwhile");
    engine_.EncryptFile(plain, PathOf(doc.original), TheKey(), true, {});
    ListenWithReporter();
    Listener().RememberObservedFile(doc.name, doc.hash, doc.original, Wide(doc.copy), TheKey().guid, 1, origin);
    StartAndWait(Listener());

    WriteText(doc.copy, "the user's edit");
    Sync();
    ASSERT_TRUE(WaitForReports(1));
    EXPECT_EQ(Reports()[0].outcome, Report::Outcome::Conflict);
    EXPECT_EQ(OriginalText(doc), "put in place meanwhile");
    Doc conflict;
    conflict.original = Reports()[0].savedAs;
    EXPECT_EQ(OriginalText(conflict), "the user's edit");
}

// A failed write-back is tried again on its own once its cause is gone, without a new save or a pass.
TEST_F(WriteBackSafetyTest, FailedWriteBackIsRetriedOnceTheCauseIsGone) {
    const Doc doc = MakeDoc("as decrypted");
    ListenWithReporter();
    Listener().SetRetryDelays(std::chrono::milliseconds(50), std::chrono::milliseconds(200));
    Remember(doc);
    StartAndWait(Listener());
    ASSERT_TRUE(config_.DeleteKey(TheKey().guid));
    WriteText(doc.copy, "saved while the key was away");
    ASSERT_TRUE(WaitForReports(1));
    EXPECT_EQ(Reports()[0].outcome, Report::Outcome::Failed);

    ASSERT_TRUE(config_.AddKey(TheKey(), L"pw"));
    ASSERT_TRUE(WaitForOriginal(doc, "saved while the key was away"));
    ASSERT_TRUE(WaitForReports(2));
    EXPECT_EQ(Reports()[1].outcome, Report::Outcome::Recovered);
    EXPECT_FALSE(Listener().HoldsUnwrittenChanges(doc.name, doc.hash));
}

// An engine whose write in place fails part way (a disk that fills up): it changes the original, then
// throws. Until it is mended.
class DamagingEncrypter : public IFileEncrypter {
public:
    explicit DamagingEncrypter(IFileEncrypter* real) : real_(real) {}
    void EncryptFile(const fs::path& source, const fs::path& target, const Key& key, bool useExtension,
                     const Progress& progress) override {
        if (damage) {
            std::fstream file(target, std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(4096);
            file << "half written";
            file.close();
            throw std::system_error(std::make_error_code(std::errc::no_space_on_device), "writing in place failed");
        }
        real_->EncryptFile(source, target, key, useExtension, progress);
    }
    std::atomic<bool> damage{true};

private:
    IFileEncrypter* real_;
};

// A write-back that damaged the original leaves the copy as the only good text: it is kept (across a
// restart too), shown as such, never taken for a change made elsewhere, and written back once it can be.
TEST_F(WriteBackSafetyTest, CopyOfADamagedOriginalIsKeptUntilItIsWrittenBack) {
    const Doc doc = MakeDoc("as decrypted");
    DamagingEncrypter engine(&engine_);
    listener_.emplace(&config_, &engine);
    ListenWithReporter();
    Remember(doc);
    StartAndWait(Listener());
    WriteText(doc.copy, "the user's edit");
    ASSERT_TRUE(WaitForReports(1));
    EXPECT_EQ(Reports()[0].outcome, Report::Outcome::Failed);
    EXPECT_NE(OriginalText(doc), "as decrypted") << "the stand-in damages the original";

    listener_.reset();  // the program ends; the next start cannot write either
    listener_.emplace(&config_, &engine);
    StartAndWait(Listener());
    ASSERT_TRUE(fs::exists(doc.copy));
    EXPECT_EQ(ReadText(doc.copy), "the user's edit");
    std::vector<CopyState> copies = WatchedCopies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].state, CopyState::State::Failed);
    EXPECT_TRUE(copies[0].originalDamaged);
    EXPECT_TRUE(Listener().HoldsUnwrittenChanges(doc.name, doc.hash));

    engine.damage = false;
    EXPECT_TRUE(Listener().WriteBackNow(doc.name, doc.hash));
    EXPECT_EQ(OriginalText(doc), "the user's edit");
    for (const auto& entry : fs::directory_iterator(PathOf(doc.original).parent_path())) {
        EXPECT_EQ(Utf8(entry.path().filename()).find("(conflict "), std::string::npos) << entry.path();
    }
    copies = WatchedCopies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_FALSE(copies[0].originalDamaged);
    EXPECT_FALSE(Listener().HoldsUnwrittenChanges(doc.name, doc.hash));
}

// The facts kept beside a row read back as they were written; a text this build cannot read, or none,
// counts as no facts (a row of an older build).
TEST(CopyFactsText, ReadsBackWhatItWrote) {
    CopyFacts facts;
    facts.copy = FileStamp{FileStamp{}.written + std::chrono::nanoseconds(1'700'000'000'123'456'789LL), 42, 7};
    facts.copyDigest = std::string(64, 'a');
    facts.original = FileStamp{FileStamp{}.written + std::chrono::nanoseconds(5), 4200, 9};
    facts.originalDigest = std::string(64, 'b');
    facts.failing = true;
    facts.failure = "line one\nback\\slash = and ;";
    facts.originalDamaged = true;
    facts.changedElsewhere = L"/d/r\u00e9port.txt.ferrox";
    const std::optional<CopyFacts> read = FactsFromText(FactsToText(facts));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->copy, facts.copy);
    EXPECT_EQ(read->copyDigest, facts.copyDigest);
    EXPECT_EQ(read->original, facts.original);
    EXPECT_EQ(read->originalDigest, facts.originalDigest);
    EXPECT_TRUE(read->failing);
    EXPECT_EQ(read->failure, facts.failure);
    EXPECT_TRUE(read->originalDamaged);
    EXPECT_EQ(read->changedElsewhere, facts.changedElsewhere);

    EXPECT_FALSE(FactsFromText(""));
    EXPECT_FALSE(FactsFromText("v=9\n"));
    EXPECT_FALSE(FactsFromText("v=1\nct=12\n"));  // a stamp without its size and identity
    EXPECT_TRUE(FactsFromText("v=1\n"));
}

// The name of the file a conflicting save goes to: beside the original, the label before the inner
// extension, the encrypted extension as it was spelled, a number when the name is taken.
TEST(ConflictFileName, SaysWhatHappenedAndNeverTakesAnExistingName) {
    fltest::ScratchDir scratch;
    std::tm when{};
    when.tm_year = 2026 - 1900;
    when.tm_mon = 11;
    when.tm_mday = 18;
    when.tm_hour = 14;
    when.tm_min = 32;
    when.tm_isdst = -1;
    const std::time_t now = std::mktime(&when);
    struct Case {
        std::string original;
        std::string expected;
    };
    const Case cases[] = {
        {"r.txt.ferrox", "r (conflict 2026-12-18 1432).txt.ferrox"},
        {"R.TXT.FERROLOCK", "R (conflict 2026-12-18 1432).TXT.FERROLOCK"},
        {"notes.ferrox", "notes (conflict 2026-12-18 1432).ferrox"},
        {"archive.tar.gz.ferrox", "archive.tar (conflict 2026-12-18 1432).gz.ferrox"},
        {"README", "README (conflict 2026-12-18 1432)"},
        {".hidden.ferrox", ".hidden (conflict 2026-12-18 1432).ferrox"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ConflictFileName(scratch.path() / c.original, now), scratch.path() / c.expected) << c.original;
    }
    WriteText(scratch.path() / "r (conflict 2026-12-18 1432).txt.ferrox", "taken");
    EXPECT_EQ(ConflictFileName(scratch.path() / "r.txt.ferrox", now),
              scratch.path() / "r (conflict 2026-12-18 1432 2).txt.ferrox");
}

}  // namespace
