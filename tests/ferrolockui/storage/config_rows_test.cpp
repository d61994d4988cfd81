// Rows Config would never write itself, put in through a connection of the test's own: which of them
// the operations take and which they skip, and the older layout of OBSERVEDFILES.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/TextConversion.h"
#include "config_fixture.h"

namespace configtest {
namespace {

using tarvex::flvx::FromUtf8;

using ConfigRowsTest = ConfigFixture;

struct KeyRow {
    const char* guid;
    const char* name;
    const char* date;
    const char* qualities;
    const char* extension;  // SQL blob literals
    const char* value;
    bool listed;     // by GetKeys
    bool gettable;   // by GetKey
};

TEST_F(ConfigRowsTest, KeyRowsAreListedAndReadOnlyWhenValid) {
    const std::vector<KeyRow> rows = {
        {"{VALID}", "Derived_Valid@x", "2024-03-04 05:06:07", "18191", "x'01'", "x'02'", true, true},
        {"{Q1}", "Derived_Q1@x", "2024-03-04 05:06:07", "1", "x'01'", "x'02'", true, true},
        {"{Q65534}", "Derived_Q65534@x", "2024-03-04 05:06:07", "65534", "x'01'", "x'02'", true, true},
        {"{Q0}", "Derived_Q0@x", "2024-03-04 05:06:07", "0", "x'01'", "x'02'", true, false},
        {"{Q65535}", "Derived_Q65535@x", "2024-03-04 05:06:07", "65535", "x'01'", "x'02'", true, false},
        {"{QNEG}", "Derived_QNeg@x", "2024-03-04 05:06:07", "-1", "x'01'", "x'02'", true, false},
        {"{NOEXT}", "Derived_NoExt@x", "2024-03-04 05:06:07", "18191", "x''", "x'02'", true, false},
        {"{NOVALUE}", "Derived_NoValue@x", "2024-03-04 05:06:07", "18191", "x'01'", "x''", true, false},
        {"{NONAME}", "", "2024-03-04 05:06:07", "18191", "x'01'", "x'02'", false, false},
        {"", "Derived_NoGuid@x", "2024-03-04 05:06:07", "18191", "x'01'", "x'02'", false, false},
        // GetKey does not look at the date.
        {"{Y1900}", "Derived_Y1900@x", "1900-05-06 07:08:09", "18191", "x'01'", "x'02'", false, true},
        {"{BADDATE}", "Derived_BadDate@x", "yesterday", "18191", "x'01'", "x'02'", false, true},
    };
    std::vector<KeyItem> none;
    ASSERT_TRUE(config().GetKeys(none));  // creates the file and the tables
    {
        RawDatabase raw(path_, secret_.Stored());
        for (const KeyRow& row : rows) {
            raw.Execute(std::string("INSERT INTO KEYS (GUID, NAME, DATE, QUALITIES, EXTENSION, VALUE, PW) VALUES ('") +
                        row.guid + "', '" + row.name + "', '" + row.date + "', " + row.qualities + ", " +
                        row.extension + ", " + row.value + ", 'pw');");
        }
    }

    std::vector<KeyItem> keys;
    ASSERT_TRUE(config().GetKeys(keys));
    std::set<std::wstring> listed;
    for (const KeyItem& key : keys) listed.insert(key.guid);
    for (const KeyRow& row : rows) {
        SCOPED_TRACE(row.name[0] != '\0' ? row.name : row.guid);
        EXPECT_EQ(listed.count(FromUtf8(row.guid)) == 1, row.listed);
        Key key;
        key.name = L"untouched";
        EXPECT_EQ(config().GetKey(FromUtf8(row.guid), key), row.gettable);
        if (!row.gettable) {
            EXPECT_EQ(key.name, L"untouched");
        }
    }
}

struct ObservedRow {
    const char* hash;
    const char* keyGuid;
    const char* format;
    const char* date;
    bool listed;
    int derived;
};

TEST_F(ConfigRowsTest, ObservedFileRowsMapFormatToDerivedAndSkipInvalidOnes) {
    const std::vector<ObservedRow> rows = {
        {"F1", "{K}", "1", "2024-03-04 05:06:07", true, 0},
        {"F0", "{K}", "0", "2024-03-04 05:06:07", true, 1},
        {"F7", "{K}", "7", "2024-03-04 05:06:07", true, 1},
        {"F1TEXT", "{K}", "'1abc'", "2024-03-04 05:06:07", true, 0},  // read like atoi
        {"FTEXT", "{K}", "'abc'", "2024-03-04 05:06:07", true, 1},
        {"NOGUID", "", "1", "2024-03-04 05:06:07", false, 0},
        {"Y1900", "{K}", "1", "1900-03-04 05:06:07", false, 0},
        {"BADDATE", "{K}", "1", "2024-03", false, 0},
    };
    ASSERT_TRUE(config().DeleteObservedFile(L"n", L"h"));  // creates the file and the tables
    {
        RawDatabase raw(path_, secret_.Stored());
        for (const ObservedRow& row : rows) {
            raw.Execute(std::string("INSERT INTO OBSERVEDFILES (HASH, NAME, PATH, KEYGUID, FORMAT, MODIFICATIONDATE) "
                                    "VALUES ('") +
                        row.hash + "', 'name.txt', '/path', '" + row.keyGuid + "', " + row.format + ", '" + row.date +
                        "');");
        }
    }

    std::vector<ObservedFile> files;
    ASSERT_TRUE(config().GetObservedFiles(files));
    for (const ObservedRow& row : rows) {
        SCOPED_TRACE(row.hash);
        const auto found = std::find_if(files.begin(), files.end(),
                                        [&](const ObservedFile& file) { return file.hash == FromUtf8(row.hash); });
        ASSERT_EQ(found != files.end(), row.listed);
        if (row.listed) {
            EXPECT_EQ(found->derived, row.derived);
        }
    }
}

TEST_F(ConfigRowsTest, ObservedFilesOfAnOlderLayoutAreDroppedAndKeysStay) {
    ASSERT_TRUE(config().AddKey(MakeKey(L"{KEPT}", L"Derived_Kept@2024-01-01T00:00:00Z"), L"password"));
    ASSERT_TRUE(config().SetLastUsedKey(L"flvx", L"{KEPT}"));
    {
        RawDatabase raw(path_, secret_.Stored());
        raw.Execute(
            "DROP TABLE OBSERVEDFILES;"
            "CREATE TABLE OBSERVEDFILES (NAME TEXT, PATH TEXT, KEYGUID TEXT, MODIFICATIONDATE DATETIME);"
            "INSERT INTO OBSERVEDFILES VALUES ('old.txt', '/old', '{KEPT}', '2020-01-01 00:00:00');");
    }

    std::vector<ObservedFile> files{ObservedFile{}};
    ASSERT_TRUE(config().GetObservedFiles(files));
    EXPECT_TRUE(files.empty());
    {
        RawDatabase raw(path_, secret_.Stored());
        EXPECT_EQ(raw.Column("SELECT name FROM pragma_table_info('OBSERVEDFILES');"),
                  (std::vector<std::string>{"HASH", "NAME", "PATH", "KEYGUID", "FORMAT", "MODIFICATIONDATE"}));
    }
    EXPECT_TRUE(config().HasKey(L"{kept}"));
    EXPECT_EQ(config().GetLastUsedKey(L"flvx"), L"{KEPT}");
    EXPECT_TRUE(config().AddObservedFile(L"new.txt", L"NEW", L"/new", L"{KEPT}", 1, MakeTime(2024, 1, 1, 0, 0, 0)));

    // The current layout is left alone on later opens.
    ASSERT_TRUE(config().GetObservedFiles(files));
    EXPECT_EQ(files.size(), 1u);
}

}  // namespace
}  // namespace configtest
