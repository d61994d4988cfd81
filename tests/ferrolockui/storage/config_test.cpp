// The configuration database through its operations: the first open, keys, the last-used key,
// observed files, failures of the open, what reaches the disk, and the library's lifetime.
// (The file's mode bits and FIFOs in its place: linux/config_files_test.cpp.)
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/TextConversion.h"
#include "config_fixture.h"
#include "storage/HeldUserSecret.h"

namespace configtest {
namespace {

using tarvex::flvx::ToUtf8;

// A module's logger is fetched once, by its first line, so the recorder is in place before any test.
const bool kLogCaptureInstalled = (fltest::InstallLogCapture(), true);

// The first two are one GUID in upper and lower case, for checking that lookups ignore case. The
// third has digits only and stands for a different key.
const std::wstring kGuid = L"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";
const std::wstring kGuidLower = L"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}";
const std::wstring kOtherGuid = L"{11111111-2222-3333-4444-555555555555}";

using ConfigTest = ConfigFixture;

TEST_F(ConfigTest, FirstOperationCreatesSecretPrivateFileAndTables) {
    // SetUp has already constructed the Config, so this also shows that construction alone does
    // not create the file.
    ASSERT_FALSE(fs::exists(path_));
    std::vector<KeyItem> keys{KeyItem{}};
    ASSERT_TRUE(config().GetKeys(keys));
    EXPECT_TRUE(keys.empty());
    EXPECT_EQ(secret_.Creates(), 1);
    EXPECT_EQ(secret_.Stored().size(), 32u);

    {
        RawDatabase raw(path_, secret_.Stored());
        // The list is exact and sorted by the query, so it does not depend on the order of
        // creation, but a table added to the schema must be added here too.
        EXPECT_EQ(raw.Column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;"),
                  (std::vector<std::string>{"COPYFACTS", "KEYS", "LASTUSEDKEYS", "OBSERVEDFILES"}));
    }

    // Later operations read the stored secret instead of making a new one.
    EXPECT_FALSE(config().HasKey(kGuid));
    // HasKey opened the database again and found the 32 stored bytes. A second Create would have
    // replaced the secret the file is encrypted under.
    EXPECT_EQ(secret_.Creates(), 1);
}

TEST_F(ConfigTest, StoredKeyComesBackWhateverTheCaseOfItsGuid) {
    const Key stored = MakeKey(kGuid, L"Derived_Alice@2024-05-06T07:08:09Z");
    ASSERT_TRUE(config().AddKey(stored, L"correct horse"));

    for (const std::wstring& guid : {kGuid, kGuidLower}) {
        SCOPED_TRACE(ToUtf8(guid));
        EXPECT_TRUE(config().HasKey(guid));
        Key read;
        // A marker date: the year 2000 is tm_year 100, which is checked below after GetKey has
        // filled in the other fields.
        read.date = MakeTime(2000, 1, 2, 3, 4, 5);
        ASSERT_TRUE(config().GetKey(guid, read));
        EXPECT_EQ(read.guid, kGuid);  // as stored, not as asked
        EXPECT_EQ(read.name, stored.name);
        EXPECT_EQ(read.qualities, 18191);
        EXPECT_EQ(read.extension, stored.extension);
        EXPECT_EQ(read.value, stored.value);
        EXPECT_EQ(read.date.tm_year, 100);  // GetKey leaves the date alone
    }
    EXPECT_FALSE(config().HasKey(kOtherGuid));
    // A key that is not found must leave the caller's object as it was, so it is filled beforehand
    // and its guid compared afterwards.
    Key untouched = MakeKey(L"{untouched}", L"name");
    EXPECT_FALSE(config().GetKey(kOtherGuid, untouched));
    EXPECT_EQ(untouched.guid, L"{untouched}");

    std::vector<KeyItem> keys;
    ASSERT_TRUE(config().GetKeys(keys));
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].guid, kGuid);
    EXPECT_EQ(keys[0].name, stored.name);
    // The two minutes leave room for a slow run but not for a time zone: a date written in local
    // time one hour from UTC would be 3600 seconds off.
    EXPECT_LT(std::abs(SecondsFromNow(keys[0].date)), 120);  // DATE is set by the database, in UTC
    EXPECT_EQ(keys[0].date.tm_wday, 0);
    EXPECT_EQ(keys[0].date.tm_yday, 0);
}

TEST_F(ConfigTest, SecondKeyWithTheSameGuidInOtherCaseIsRefused) {
    ASSERT_TRUE(config().AddKey(MakeKey(kGuid, L"Derived_First@2024-01-01T00:00:00Z"), L"password1"));
    EXPECT_FALSE(config().AddKey(MakeKey(kGuidLower, L"Derived_Second@2024-01-01T00:00:00Z"), L"password2"));
    std::vector<KeyItem> keys;
    ASSERT_TRUE(config().GetKeys(keys));
    // The refusal must also leave the first row alone; an insert that replaced on conflict would
    // keep the count at one but change the name checked below.
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].name, L"Derived_First@2024-01-01T00:00:00Z");
}

TEST_F(ConfigTest, PasswordComesBackWithOneTerminatingZero) {
    // The text mixes letters outside ASCII with a character beyond U+FFFF, so a conversion that
    // handled only short code points would show up in the comparison.
    const std::wstring password = L"Grüße \U0001F600 pass";
    ASSERT_TRUE(config().AddKey(MakeKey(kGuid, L"Derived_Bob@2024-01-01T00:00:00Z"), password));
    // Storing an empty password succeeds, so a false answer from GetPassword further down does not
    // tell a missing key from one without a password.
    ASSERT_TRUE(config().AddKey(MakeKey(kOtherGuid, L"Derived_Empty@2024-01-01T00:00:00Z"), L""));

    std::vector<wchar_t> read{L'x', L'y'};
    ASSERT_TRUE(config().GetPassword(kGuidLower, read));
    std::vector<wchar_t> expected(password.begin(), password.end());
    expected.push_back(L'\0');
    EXPECT_EQ(read, expected);

    // An empty password and a missing key both answer false and leave the output alone.
    std::vector<wchar_t> untouched{L'z'};
    EXPECT_FALSE(config().GetPassword(kOtherGuid, untouched));
    EXPECT_FALSE(config().GetPassword(L"{missing}", untouched));
    EXPECT_EQ(untouched, std::vector<wchar_t>{L'z'});
}

TEST_F(ConfigTest, KeysAreListedByLowerCaseNameAndRenamingMovesAndRedatesThem) {
    ASSERT_TRUE(config().AddKey(MakeKey(L"{B}", L"Derived_beta@2024-01-01T00:00:00Z"), L"p"));
    ASSERT_TRUE(config().AddKey(MakeKey(L"{A}", L"Derived_Alpha@2024-01-01T00:00:00Z"), L"p"));
    ASSERT_TRUE(config().AddKey(MakeKey(L"{G}", L"Derived_gamma@2024-01-01T00:00:00Z"), L"p"));
    {
        RawDatabase raw(path_, secret_.Stored());
        // The key is dated back to 2001 because it was added moments ago: without this, the date
        // check after the rename would pass even if RenameKey left DATE alone.
        raw.Execute("UPDATE KEYS SET DATE = '2001-02-03 04:05:06' WHERE GUID = '{G}';");
    }
    const auto guids = [this] {
        std::vector<KeyItem> keys;
        EXPECT_TRUE(config().GetKeys(keys));
        std::vector<std::wstring> result;
        for (const auto& key : keys) result.push_back(key.guid);
        return std::make_pair(result, keys);
    };
    // The keys were added as B, A, G, so this order comes from the names alpha, beta, gamma and
    // not from insertion.
    EXPECT_EQ(guids().first, (std::vector<std::wstring>{L"{A}", L"{B}", L"{G}"}));

    // The lower-case {g} finds the row stored as {G}. Aaron sorts before Alpha, so the renamed key
    // moves from last to first.
    ASSERT_TRUE(config().RenameKey(L"{g}", L"Derived_Aaron@2024-01-01T00:00:00Z"));
    const auto [order, keys] = guids();
    EXPECT_EQ(order, (std::vector<std::wstring>{L"{G}", L"{A}", L"{B}"}));
    EXPECT_EQ(keys[0].name, L"Derived_Aaron@2024-01-01T00:00:00Z");
    EXPECT_LT(std::abs(SecondsFromNow(keys[0].date)), 120);
}

// The compared part is what remains between the Derived_ prefix and the @ before the time. It must
// match as a whole: Alice alone does not find Alice Smith, and neither does the full stored name.
TEST_F(ConfigTest, KeyNamesAreComparedByDisplayNameAndCase) {
    ASSERT_TRUE(config().AddKey(MakeKey(kGuid, L"Derived_Alice Smith@2024-05-06T07:08:09Z"), L"password"));
    EXPECT_TRUE(config().HasKeyName(L"Alice Smith"));
    EXPECT_FALSE(config().HasKeyName(L"alice smith"));
    EXPECT_FALSE(config().HasKeyName(L"Alice"));
    EXPECT_FALSE(config().HasKeyName(L"Derived_Alice Smith@2024-05-06T07:08:09Z"));
}

TEST_F(ConfigTest, LastUsedKeyTargetsAreCaseSensitive) {
    // An unknown target gives an empty string. A failed open gives the same answer, so callers
    // cannot tell the two apart from the return value.
    EXPECT_EQ(config().GetLastUsedKey(L"flvx"), L"");
    ASSERT_TRUE(config().SetLastUsedKey(L"flvx", kGuid));
    ASSERT_TRUE(config().SetLastUsedKey(L"flvx", kOtherGuid));  // replaces
    EXPECT_EQ(config().GetLastUsedKey(L"flvx"), kOtherGuid);
    EXPECT_EQ(config().GetLastUsedKey(L"FLVX"), L"");
    EXPECT_EQ(config().GetLastUsedKey(L"flvx "), L"");
}

TEST_F(ConfigTest, ObservedFilesKeepTheirFieldsAndDate) {
    // A leap day near midnight: it reads back as tm_year 124 and tm_mon 1, and a shift by a time
    // zone would change the day or the hour.
    const std::tm modified = MakeTime(2024, 2, 29, 23, 59, 58);
    ASSERT_TRUE(config().AddObservedFile(L"report.docx", L"ABCDEF", L"/home/u/report.docx.ferrox", kGuid, 1, modified));
    ASSERT_TRUE(config().AddObservedFile(L"notes.txt", L"123456", L"/home/u/notes.txt.ferrox", kOtherGuid, 0, modified));
    // The hash is unique whatever its case.
    EXPECT_FALSE(config().AddObservedFile(L"other.txt", L"abcdef", L"/x", kGuid, 1, modified));

    std::vector<ObservedFile> files{ObservedFile{}};
    ASSERT_TRUE(config().GetObservedFiles(files));
    ASSERT_EQ(files.size(), 2u);
    // The test does not rely on an order from GetObservedFiles, so it sorts by hash: 123456 comes
    // before ABCDEF, which makes index 0 notes.txt and index 1 report.docx.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.hash < b.hash; });
    EXPECT_EQ(files[0].name, L"notes.txt");
    EXPECT_EQ(files[0].hash, L"123456");
    EXPECT_EQ(files[0].path, L"/home/u/notes.txt.ferrox");
    EXPECT_EQ(files[0].keyGuid, kOtherGuid);
    EXPECT_EQ(files[0].derived, 0);
    EXPECT_EQ(files[1].derived, 1);
    const std::tm& read = files[1].modified;
    EXPECT_EQ(std::vector<int>({read.tm_year, read.tm_mon, read.tm_mday, read.tm_hour, read.tm_min, read.tm_sec}),
              std::vector<int>({124, 1, 29, 23, 59, 58}));
    EXPECT_EQ(std::vector<int>({read.tm_wday, read.tm_yday, read.tm_isdst}), std::vector<int>({0, 0, 0}));

    // Updates and deletes match the hash and the name ignoring ASCII case.
    ASSERT_TRUE(config().UpdateObservedFile(L"REPORT.DOCX", L"abcdef", MakeTime(2025, 1, 2, 3, 4, 5), ""));
    ASSERT_TRUE(config().GetObservedFiles(files));
    // The call above refilled the vector, so it has to be sorted again before index 1 means
    // report.docx.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.hash < b.hash; });
    EXPECT_EQ(files[1].modified.tm_year, 125);
    ASSERT_TRUE(config().DeleteObservedFile(L"Notes.TXT", L"123456"));
    ASSERT_TRUE(config().GetObservedFiles(files));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].hash, L"ABCDEF");
}

// The facts of a row live in a table of their own: read with the row (whatever the case of its hash and
// name), replaced by a later write (also one that updates the row's time), and gone with the row, so that
// a new row of the same copy starts without them.
TEST_F(ConfigTest, CopyFactsTravelWithTheirRow) {
    const std::tm modified = MakeTime(2024, 2, 29, 23, 59, 58);
    ASSERT_TRUE(config().AddObservedFile(L"report.docx", L"ABCDEF", L"/home/u/report.docx.ferrox", kGuid, 1, modified));
    ASSERT_TRUE(config().AddObservedFile(L"notes.txt", L"123456", L"/home/u/notes.txt.ferrox", kGuid, 1, modified));
    ASSERT_TRUE(config().SetCopyFacts(L"REPORT.docx", L"abcdef", "v=1\nf=first\n"));
    // The second write uses the other case of the same name and hash and must replace the first,
    // not add to it. The semicolon and quotes in the text show that facts are stored as data and
    // do not end the SQL statement.
    ASSERT_TRUE(config().SetCopyFacts(L"report.docx", L"ABCDEF", "v=1\nf=second; it's 'quoted'\n"));
    // The optional keeps two cases apart: no value means the row itself is missing, an empty
    // string means the row is there without facts. Comparing a missing row with "" therefore
    // fails.
    const auto factsOf = [&](const std::wstring& hash) {
        std::vector<ObservedFile> files;
        EXPECT_TRUE(config().GetObservedFiles(files));
        for (const ObservedFile& file : files) {
            if (file.hash == hash) return std::optional<std::string>(file.facts);
        }
        return std::optional<std::string>();
    };
    EXPECT_EQ(factsOf(L"ABCDEF"), "v=1\nf=second; it's 'quoted'\n");
    EXPECT_EQ(factsOf(L"123456"), "");
    // Facts passed along with the new time are stored in the same call, for a row that had none
    // before.
    ASSERT_TRUE(config().UpdateObservedFile(L"notes.txt", L"123456", MakeTime(2025, 1, 1, 0, 0, 0), "v=1\nf=written\n"));
    EXPECT_EQ(factsOf(L"123456"), "v=1\nf=written\n");
    // A time for a row that is not there leaves no facts behind for a later row of that copy.
    ASSERT_TRUE(config().UpdateObservedFile(L"gone.txt", L"FEDCBA", modified, "v=1\nf=orphan\n"));
    ASSERT_TRUE(config().AddObservedFile(L"gone.txt", L"FEDCBA", L"/home/u/gone.txt.ferrox", kGuid, 1, modified));
    EXPECT_EQ(factsOf(L"FEDCBA"), "");

    // Deleting the row must take its facts along. The row added next has the same name and hash,
    // so facts left behind would attach to it and the last check would find the second text again.
    ASSERT_TRUE(config().DeleteObservedFile(L"report.docx", L"ABCDEF"));
    ASSERT_TRUE(config().AddObservedFile(L"report.docx", L"ABCDEF", L"/home/u/report.docx.ferrox", kGuid, 1, modified));
    EXPECT_EQ(factsOf(L"ABCDEF"), "");
}

// True from these operations means that the statement ran, not that a row changed. Callers who
// need to know whether a row exists have to ask separately.
TEST_F(ConfigTest, ChangesThatMatchNothingStillSucceed) {
    ASSERT_TRUE(config().AddKey(MakeKey(kGuid, L"Derived_Kept@2024-01-01T00:00:00Z"), L"p"));
    ASSERT_TRUE(config().AddObservedFile(L"kept.txt", L"KEPT", L"/kept", kGuid, 1, MakeTime(2024, 1, 1, 0, 0, 0)));
    // The two observed-file changes are near misses: one has the right name and a wrong hash, the
    // other the right hash and a wrong name. Both columns must match before a row is touched.
    const std::vector<std::pair<const char*, std::function<bool()>>> changes = {
        {"DeleteKey", [&] { return config().DeleteKey(kOtherGuid); }},
        {"RenameKey", [&] { return config().RenameKey(kOtherGuid, L"Derived_New@2024-01-01T00:00:00Z"); }},
        {"UpdateObservedFile",
         [&] { return config().UpdateObservedFile(L"kept.txt", L"OTHER", MakeTime(2030, 1, 1, 0, 0, 0), ""); }},
        {"DeleteObservedFile", [&] { return config().DeleteObservedFile(L"other.txt", L"KEPT"); }},
    };
    for (const auto& [name, change] : changes) EXPECT_TRUE(change()) << name;

    std::vector<KeyItem> keys;
    ASSERT_TRUE(config().GetKeys(keys));
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].name, L"Derived_Kept@2024-01-01T00:00:00Z");
    std::vector<ObservedFile> files;
    ASSERT_TRUE(config().GetObservedFiles(files));
    ASSERT_EQ(files.size(), 1u);
    // 124 is the stored year 2024; had the update matched on the name alone, it would read 130.
    EXPECT_EQ(files[0].modified.tm_year, 124);

    ASSERT_TRUE(config().DeleteKey(kGuidLower));
    EXPECT_FALSE(config().HasKey(kGuid));
}

// Every operation, each answering true when it succeeded or touched its output; used to show that all of
// them fail alike and leave their outputs alone.
std::vector<std::pair<const char*, std::function<bool(Config&)>>> AllOperations() {
    // The lambdas that use this time capture it by copy because they are called after this
    // function has returned; a reference would dangle.
    const std::tm someTime = MakeTime(2024, 1, 1, 0, 0, 0);
    return {
        {"GetKeys",
         [](Config& c) {
             // The vector starts with one element so that a changed size gives away a failed call
             // that cleared or filled it. That counts as true, the answer the callers treat as
             // wrong.
             std::vector<KeyItem> keys{KeyItem{}};
             const bool ok = c.GetKeys(keys);
             return ok || keys.size() != 1;
         }},
        {"AddKey", [](Config& c) { return c.AddKey(MakeKey(L"{NEW}", L"Derived_New@2024-01-01T00:00:00Z"), L"pw"); }},
        {"DeleteKey", [](Config& c) { return c.DeleteKey(kGuid); }},
        {"GetKey", [](Config& c) { Key key; return c.GetKey(kGuid, key); }},
        {"RenameKey", [](Config& c) { return c.RenameKey(kGuid, L"Derived_Renamed@2024-01-01T00:00:00Z"); }},
        {"HasKey", [](Config& c) { return c.HasKey(kGuid); }},
        {"HasKeyName", [](Config& c) { return c.HasKeyName(L"Stored"); }},
        {"GetPassword", [](Config& c) { std::vector<wchar_t> p; return c.GetPassword(kGuid, p); }},
        {"SetLastUsedKey", [](Config& c) { return c.SetLastUsedKey(L"flvx", kOtherGuid); }},
        {"GetLastUsedKey", [](Config& c) { return !c.GetLastUsedKey(L"flvx").empty(); }},
        {"AddObservedFile", [=](Config& c) { return c.AddObservedFile(L"n", L"NEWHASH", L"/p", kGuid, 1, someTime); }},
        {"UpdateObservedFile", [=](Config& c) { return c.UpdateObservedFile(L"stored.txt", L"STORED", someTime, ""); }},
        {"DeleteObservedFile", [](Config& c) { return c.DeleteObservedFile(L"stored.txt", L"STORED"); }},
        {"GetObservedFiles",
         [](Config& c) {
             std::vector<ObservedFile> files{ObservedFile{}};
             const bool ok = c.GetObservedFiles(files);
             return ok || files.size() != 1;
         }},
    };
}

// These rows carry the guid, name, target and hash that AllOperations asks for. HasKey or
// GetPassword would therefore answer true on a working open, and a false answer in the failure
// tests comes from the failed open and not from missing data.
void StoreSomething(Config& config) {
    ASSERT_TRUE(config.AddKey(MakeKey(kGuid, L"Derived_Stored@2024-01-01T00:00:00Z"), L"secret password"));
    ASSERT_TRUE(config.SetLastUsedKey(L"flvx", kGuid));
    ASSERT_TRUE(config.AddObservedFile(L"stored.txt", L"STORED", L"/stored", kGuid, 1, MakeTime(2024, 1, 1, 0, 0, 0)));
}

// Every operation on a database it cannot use answers false, logs exactly one error line that names the
// operation and the reason, and leaves the file byte for byte as it was.
void ExpectEveryOperationFailsAndSaysWhy(Config& config, const fs::path& path, const std::string& reason) {
    ASSERT_TRUE(kLogCaptureInstalled);
    const std::vector<unsigned char> before = fltest::ReadFileBytes(path.string());
    for (const auto& [name, operation] : AllOperations()) {
        // Cleared before each operation so that the count below belongs to that operation alone.
        fltest::LogCapture::Instance().Clear();
        EXPECT_FALSE(operation(config)) << name;
        const std::vector<std::string> errors = ConfigErrors();
        // Must stop the helper on failure, because errors[0] is read below and would not exist in
        // an empty list.
        ASSERT_EQ(errors.size(), 1u) << name;
        // HasKeyName is answered by listing the keys.
        const std::string named = std::string(name) == "HasKeyName" ? "GetKeys" : name;
        // Searching backwards from position 0 can match only at the start, so this checks that the
        // line begins with the operation's name.
        EXPECT_EQ(errors[0].rfind(named + " failed: ", 0), 0u) << errors[0];
        EXPECT_NE(errors[0].find(reason), std::string::npos) << errors[0];
    }
    EXPECT_EQ(fltest::ReadFileBytes(path.string()), before);
    EXPECT_FALSE(fs::exists(path.string() + "-journal"));
}

TEST_F(ConfigTest, AfterTheSecretIsLostEveryOperationFailsAndTheFileStaysAsItWas) {
    StoreSomething(config());
    const std::vector<uint8_t> oldSecret = secret_.Stored();

    secret_.SetStored({});  // the registry value was deleted: the next open makes a new secret
    ExpectEveryOperationFailsAndSaysWhy(config(), path_, "cannot be opened with the stored user secret");
    // One secret was made when the data was stored and one by the first failing operation. The
    // operations after that read the new secret back and fail on the file instead of creating yet
    // another.
    EXPECT_EQ(secret_.Creates(), 2);
    EXPECT_NE(secret_.Stored(), oldSecret);

    // Nothing was rebuilt: with the old secret back the data is all there.
    secret_.SetStored(oldSecret);
    // Needs the file unchanged: had one of the failed opens recreated the database under the new
    // secret, the old one would no longer open it.
    EXPECT_TRUE(config().HasKey(kGuid));
    EXPECT_EQ(config().GetLastUsedKey(L"flvx"), kGuid);
}

TEST_F(ConfigTest, ADatabaseMadeAnewIsKeyedWithTheStoredSecretNotAHeldOne) {
    // The wrapper sits between the Config and secret_, so the Config below gets its secret through
    // it, while the test looks at secret_ directly to see what was really stored.
    tarvex::flvx::HeldUserSecret held(&secret_);
    {
        Config running(path_, &held);
        StoreSomething(running);
        // While the program runs, its database and the stored secret are both deleted; its next
        // operation makes a new database.
        fs::remove(path_);
        // Both must go. Were the new file keyed with a secret kept from the first open, nothing
        // would be stored again and the database could not be opened after a restart.
        secret_.SetStored({});
        // Repeats the same inserts, which succeed only in a new database: in the old one the GUID
        // and the hash would be refused as duplicates.
        StoreSomething(running);
    }
    ASSERT_FALSE(secret_.Stored().empty()) << "the new database's secret was never stored";
    // A later start knows only the stored secret.
    Config later(path_, &secret_);
    EXPECT_TRUE(later.HasKey(kGuid));
}

// One way to make the open fail and the way back. The failures run in turn on one secret and one
// file, so mendIt must undo everything breakIt did or the next case starts from a broken state.
struct OpenFailure {
    const char* name;
    std::function<void(FakeUserSecret&)> breakIt;
    std::function<void(FakeUserSecret&)> mendIt;
    const char* reason;  // what the log line says
};

TEST_F(ConfigTest, FailedOpenLeavesNothingHalfOpenBehind) {
    StoreSomething(config());
    const std::vector<uint8_t> goodSecret = secret_.Stored();
    // The short secret must fail like a wrong one and not be taken for a missing one. For the
    // Create case the stored secret is emptied first, because Create is reached only when Read
    // returns nothing; mending it therefore restores both the flag and the secret.
    const std::vector<OpenFailure> failures = {
        {"wrong secret", [](FakeUserSecret& s) { s.SetStored(std::vector<uint8_t>(32, 0x01)); },
         [&](FakeUserSecret& s) { s.SetStored(goodSecret); }, "cannot be opened with the stored user secret"},
        {"secret shorter than stored", [](FakeUserSecret& s) { s.SetStored(std::vector<uint8_t>(5, 0x02)); },
         [&](FakeUserSecret& s) { s.SetStored(goodSecret); }, "cannot be opened with the stored user secret"},
        {"Read throws", [](FakeUserSecret& s) { s.FailReads(true); }, [](FakeUserSecret& s) { s.FailReads(false); },
         "Failed to read secret from registry"},
        {"Create throws", [](FakeUserSecret& s) { s.SetStored({}); s.FailCreates(true); },
         [&](FakeUserSecret& s) { s.FailCreates(false); s.SetStored(goodSecret); }, "Failed to write secret to registry"},
    };
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.name);
        failure.breakIt(secret_);
        ExpectEveryOperationFailsAndSaysWhy(config(), path_, failure.reason);
        failure.mendIt(secret_);
        // A complete open again, not a connection left keyed with the wrong secret.
        EXPECT_TRUE(config().HasKey(kGuid));
        std::vector<KeyItem> keys;
        EXPECT_TRUE(config().GetKeys(keys));
        // Still one key: the AddKey of {NEW} among the failed operations left no row behind.
        EXPECT_EQ(keys.size(), 1u);
    }
}

TEST_F(ConfigTest, FileThatCannotBeCreatedFailsEveryOperation) {
    // The folder does not exist, and the open must fail without creating it, as the last check
    // shows.
    Config missingFolder(scratch_.path() / "missing" / "config.dat", &secret_);
    for (const auto& [name, operation] : AllOperations()) EXPECT_FALSE(operation(missingFolder)) << name;
    EXPECT_FALSE(fs::exists(scratch_.path() / "missing"));
}

TEST_F(ConfigTest, BrokenWideArgumentThrowsAndLeavesNothingOpen) {
    // 0xD800 is half of a surrogate pair with nothing after it, which has no valid UTF-8 form.
    // Such text is reported by an exception, unlike database failures, which the operations answer
    // with false.
    const std::wstring broken = std::wstring(L"name") + wchar_t(0xD800);
    EXPECT_THROW(config().AddKey(MakeKey(kGuid, broken), L"password"), std::runtime_error);
    EXPECT_THROW(config().HasKey(broken), std::runtime_error);
    EXPECT_THROW(config().AddKey(MakeKey(kGuid, L"Derived_X@2024-01-01T00:00:00Z"), broken), std::runtime_error);
    // Uses the GUID of the two failed calls above, so it would be refused as a duplicate if either
    // had stored its row before throwing.
    EXPECT_TRUE(config().AddKey(MakeKey(kGuid, L"Derived_X@2024-01-01T00:00:00Z"), L"password"));
    EXPECT_TRUE(config().HasKey(kGuid));
}

TEST_F(ConfigTest, FileHoldsNoPlainText) {
    const std::wstring name = L"Derived_Plainly Visible Name@2024-01-01T00:00:00Z";
    const std::wstring password = L"PlainPasswordMarker";
    Key key = MakeKey(kGuid, name);
    // Readable letters stand in for the raw key, so that finding them in the file would prove the
    // value was written unencrypted.
    key.value.assign({'R', 'A', 'W', 'K', 'E', 'Y', 'M', 'A', 'R', 'K', 'E', 'R'});
    ASSERT_TRUE(config().AddKey(key, password));
    ASSERT_TRUE(config().AddObservedFile(L"observed-marker.txt", L"HASHMARKER", L"/path/marker", kGuid, 1,
                                         MakeTime(2024, 1, 1, 0, 0, 0)));

    const std::vector<unsigned char> bytes = fltest::ReadFileBytes(path_.string());
    const std::string content(bytes.begin(), bytes.end());
    // Guards the searches below, which would pass on an empty file without showing anything.
    ASSERT_FALSE(content.empty());
    // Besides the stored values, the list has the header text and the schema's SQL, so page one
    // and the table definitions are covered as well as the rows.
    for (const std::string& plain : {std::string("SQLite format 3"), std::string("CREATE TABLE"), ToUtf8(name),
                                     std::string("Plainly Visible"), ToUtf8(password), std::string("RAWKEYMARKER"),
                                     ToUtf8(kGuid), std::string("observed-marker"), std::string("HASHMARKER")}) {
        EXPECT_EQ(content.find(plain), std::string::npos) << plain;
    }
}

TEST_F(ConfigTest, LibraryShutDownByAnotherConfigIsSetUpAgain) {
    ASSERT_TRUE(config().AddKey(MakeKey(kGuid, L"Derived_A@2024-01-01T00:00:00Z"), L"p"));
    {
        // Declared before the Config that points to it, so that it is destroyed after it.
        FakeUserSecret otherSecret;
        Config other(scratch_.path() / "other.dat", &otherSecret);
        // The operation makes the second Config really open a database, so that its end affects a
        // library that has been in use.
        ASSERT_TRUE(other.SetLastUsedKey(L"flvx", kGuid));
    }  // shuts the library down, which forgets the page cipher
    EXPECT_TRUE(config().HasKey(kGuid));

    // Destroys the Config and builds a new one on the same file and secret, so the answer below
    // comes from what is on disk and not from state kept in the old object.
    config_.reset();
    config_.emplace(path_, &secret_);
    EXPECT_TRUE(config().HasKey(kGuid));
}

}  // namespace
}  // namespace configtest
