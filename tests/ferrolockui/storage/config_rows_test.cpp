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

// The guid, name and date are put between single quotes when the INSERT is built, while qualities,
// extension and value are pasted as they stand. So x'' gives an empty blob, -1 a negative number,
// and a quote inside a name would end the string early.
struct KeyRow {
    const char* guid;
    const char* name;
    const char* date;
    const char* qualities;
    const char* extension;  // SQL blob literals
    const char* value;
    // The two flags differ because the operations check different columns: a wrong quality,
    // extension or value hides a row from GetKey but not from GetKeys, and a wrong date does the
    // reverse. An empty name or guid hides it from both.
    bool listed;     // by GetKeys
    bool gettable;   // by GetKey
};

TEST_F(ConfigRowsTest, KeyRowsAreListedAndReadOnlyWhenValid) {
    // The quality rows sit on both sides of the accepted range: 1 and 65534 are read, 0 and 65535
    // are not. 65535 would fit the uint16_t field, and -1 would wrap to 65535 in it, so the
    // refusal has to come from a range check and not from the type.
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
        // The secret exists only once the first operation has created it, so Stored() has to be
        // read after GetKeys above.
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
    // Rows are looked up by GUID because GetKeys returns them in name order, not in the order of
    // the table above.
    for (const KeyItem& key : keys) listed.insert(key.guid);
    for (const KeyRow& row : rows) {
        SCOPED_TRACE(row.name[0] != '\0' ? row.name : row.guid);
        EXPECT_EQ(listed.count(FromUtf8(row.guid)) == 1, row.listed);
        Key key;
        // The marker shows that a refused row is not half copied: {Q0} has a readable name, yet
        // its bad quality must keep that name out of the caller's key.
        key.name = L"untouched";
        EXPECT_EQ(config().GetKey(FromUtf8(row.guid), key), row.gettable);
        if (!row.gettable) {
            EXPECT_EQ(key.name, L"untouched");
        }
    }
}

// The hash identifies the row in the results. The format is pasted without quotes, so '1abc'
// brings its own to be stored as text. For rows that are not listed, derived is not compared.
struct ObservedRow {
    const char* hash;
    const char* keyGuid;
    const char* format;
    const char* date;
    bool listed;
    int derived;
};

// The column and the field run opposite ways: FORMAT 1 reads as derived 0, while 0, 7 and text
// without a leading number read as derived 1. Since AddObservedFile called with 1 reads back as 1,
// code that writes FORMAT has to invert the value too.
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
        // This must be an ASSERT: if an expected row is missing, found is the end iterator and the
        // line below would dereference it.
        ASSERT_EQ(found != files.end(), row.listed);
        if (row.listed) {
            EXPECT_EQ(found->derived, row.derived);
        }
    }
}

// Dates are read with the format they are written in, by the rules of the C library's strptime: the
// numbers' ranges, white space in the format matching any run of it, digits read only as far as the
// field's range allows, and whatever follows the seconds ignored.
struct DateText {
    // Stored as the row's HASH, which is how the result is found again. Labels must differ in more
    // than case, since the hash is unique ignoring case.
    const char* label;
    const char* text;
    bool listed;
    std::vector<int> fields;  // year, month (1-12), day, hour, minute, second when listed
};

TEST_F(ConfigRowsTest, ModificationDatesAreParsedByTheirFormat) {
    // Examples of the rules: 20245-01-01 fails because the year takes four digits and the 5 stands
    // where a dash is due. 2024-03-0405:06:07 passes because the day takes 04 and the space may
    // match nothing. 2023-02-31 passes because the day is checked against 31, not against its
    // month. 1901 is taken, while the tests above show 1900, which would be tm_year 0, being
    // skipped.
    const std::vector<DateText> dates = {
        {"WRITTEN_FORM", "2024-03-04 05:06:07", true, {2024, 3, 4, 5, 6, 7}},
        {"SINGLE_DIGITS", "2024-3-4 5:6:7", true, {2024, 3, 4, 5, 6, 7}},
        {"NO_SPACE", "2024-03-0405:06:07", true, {2024, 3, 4, 5, 6, 7}},
        {"MANY_SPACES", "2024-03-04   05:06:07", true, {2024, 3, 4, 5, 6, 7}},
        {"SPACE_BEFORE_NUMBER", "2024-03- 4 05:06:07", true, {2024, 3, 4, 5, 6, 7}},
        {"TRAILING_TEXT", "2024-03-04 05:06:07.123Z", true, {2024, 3, 4, 5, 6, 7}},
        {"LEAP_SECOND", "2024-12-31 23:59:60", true, {2024, 12, 31, 23, 59, 60}},
        {"LAST_DAY_UNCHECKED", "2023-02-31 00:00:00", true, {2023, 2, 31, 0, 0, 0}},
        {"EARLY_YEAR", "1901-01-01 00:00:00", true, {1901, 1, 1, 0, 0, 0}},
        {"MONTH_13", "2024-13-01 00:00:00", false, {}},
        {"MONTH_0", "2024-00-01 00:00:00", false, {}},
        {"DAY_32", "2024-01-32 00:00:00", false, {}},
        {"HOUR_24", "2024-01-01 24:00:00", false, {}},
        {"MINUTE_60", "2024-01-01 00:60:00", false, {}},
        {"SECOND_62", "2024-01-01 00:00:62", false, {}},
        {"FIVE_DIGIT_YEAR", "20245-01-01 00:00:00", false, {}},
        {"SLASHES", "2024/01/01 00:00:00", false, {}},
        {"NO_SECONDS", "2024-01-01 00:00", false, {}},
        {"SIGNED_YEAR", "-2024-01-01 00:00:00", false, {}},
        {"EMPTY", "", false, {}},
    };
    ASSERT_TRUE(config().DeleteObservedFile(L"n", L"h"));  // creates the file and the tables
    {
        RawDatabase raw(path_, secret_.Stored());
        for (const DateText& date : dates) {
            raw.Execute(std::string("INSERT INTO OBSERVEDFILES (HASH, NAME, PATH, KEYGUID, FORMAT, MODIFICATIONDATE) "
                                    "VALUES ('") +
                        date.label + "', 'name.txt', '/path', '{K}', 1, '" + date.text + "');");
        }
    }

    std::vector<ObservedFile> files;
    ASSERT_TRUE(config().GetObservedFiles(files));
    for (const DateText& date : dates) {
        SCOPED_TRACE(date.label);
        const auto found = std::find_if(files.begin(), files.end(),
                                        [&](const ObservedFile& file) { return file.hash == FromUtf8(date.label); });
        ASSERT_EQ(found != files.end(), date.listed);
        if (!date.listed) continue;
        const std::tm& read = found->modified;
        // std::tm counts years from 1900 and months from 0, so both are shifted back before they
        // are compared with the table.
        EXPECT_EQ(std::vector<int>({read.tm_year + 1900, read.tm_mon + 1, read.tm_mday, read.tm_hour, read.tm_min,
                                    read.tm_sec}),
                  date.fields);
        // The derived fields stay zero instead of being worked out. For 2024-03-04, a Monday, they
        // would otherwise be weekday 1 and day of the year 63.
        EXPECT_EQ(std::vector<int>({read.tm_wday, read.tm_yday, read.tm_isdst}), std::vector<int>({0, 0, 0}));
    }
}

TEST_F(ConfigRowsTest, ObservedFilesOfAnOlderLayoutAreDroppedAndKeysStay) {
    // Both rows live in other tables, and must survive when OBSERVEDFILES is replaced.
    ASSERT_TRUE(config().AddKey(MakeKey(L"{KEPT}", L"Derived_Kept@2024-01-01T00:00:00Z"), L"password"));
    ASSERT_TRUE(config().SetLastUsedKey(L"flvx", L"{KEPT}"));
    {
        RawDatabase raw(path_, secret_.Stored());
        // This layout has neither HASH nor FORMAT, so its row could not be carried over into the
        // current table.
        raw.Execute(
            "DROP TABLE OBSERVEDFILES;"
            "CREATE TABLE OBSERVEDFILES (NAME TEXT, PATH TEXT, KEYGUID TEXT, MODIFICATIONDATE DATETIME);"
            "INSERT INTO OBSERVEDFILES VALUES ('old.txt', '/old', '{KEPT}', '2020-01-01 00:00:00');");
    }

    // Starting with one element shows that GetObservedFiles empties the vector itself.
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
    // If the layout check wrongly fired on this open as well, the table would be made anew and the
    // row just added would be gone.
    EXPECT_EQ(files.size(), 1u);
}

}  // namespace
}  // namespace configtest
