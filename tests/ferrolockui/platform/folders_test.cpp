// The product's folders and the registry switches on either system: where the folders are, that asking
// twice changes nothing, the errors when a folder cannot be made, and which registry values count.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/Folders.h"
#include "platform/Registry.h"
#include "platform_sandbox.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace tarvex::flvx;
using platform::Hive;

namespace {

// Checks where the product's folders lie, which path functions create them, and how two registry
// settings are read. FoldersTest builds a sandbox in a scratch folder and derives the expected
// paths from it; the two registry suites inherit that fixture. Their tests are tables: a row first
// writes its values through the platform's registry calls, then the function under test is asked
// and compared with the row.
void WriteText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Every path below `root` with its permissions: a picture of the disk to compare before and after.
std::map<fs::path, fs::perms> Snapshot(const fs::path& root) {
    // A sorted map makes two snapshots comparable with ==, whatever order the directory iterator
    // returns the entries in.
    std::map<fs::path, fs::perms> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // symlink_status looks at a link itself rather than its target, so a dangling link would
        // still be listed with its own permissions.
        entries[entry.path()] = fs::symlink_status(entry.path()).permissions();
    }
    return entries;
}

// The members depend on one another in declaration order: the sandbox needs the scratch path, and
// both paths need the sandbox. Reordering them would read members that are not yet constructed.
class FoldersTest : public ::testing::Test {
protected:
    fltest::ScratchDir scratch_;
    fltest::PlatformSandbox sandbox_{scratch_.path()};
    fs::path dataHome_ = sandbox_.LocalAppData();
    fs::path productFolder_ = dataHome_ / "tarvex" / "Ferrolock" / "Vix Reader";
};

TEST_F(FoldersTest, PathFunctionsCreateTheirFoldersAndRepeatIdentically) {
    const fs::path config = GetConfigFilePath();
    EXPECT_EQ(config, productFolder_ / "Config" / "config.dat");
    EXPECT_TRUE(fs::is_directory(productFolder_ / "Config"));
    EXPECT_FALSE(fs::exists(config));  // the database makes its file
    const fs::path temp = GetTempFolderPath();
    EXPECT_EQ(temp, productFolder_ / "Temp");
    EXPECT_TRUE(fs::is_directory(temp));

    // Taken once both folders exist, so a path or permission that the repeated calls add, drop or
    // change shows up as a difference between the two maps.
    const auto before = Snapshot(dataHome_);
    EXPECT_EQ(GetConfigFilePath(), config);
    EXPECT_EQ(GetTempFolderPath(), temp);
    EXPECT_EQ(GetTempFolderLocation(), temp);
    EXPECT_EQ(Snapshot(dataHome_), before);
}

TEST_F(FoldersTest, FileInThePlaceOfAFolderIsAFilesystemError) {
    WriteText(productFolder_ / "Config", "not a folder");
    try {
        GetConfigFilePath();
        FAIL() << "no exception";
    } catch (const fs::filesystem_error& error) {
        // The error has to name both the failed operation and the exact folder that was blocked,
        // not just some parent of it.
        EXPECT_NE(std::string(error.what()).find("create_directories"), std::string::npos) << error.what();
        EXPECT_EQ(error.path1(), productFolder_ / "Config");
    }
    // A file further up stops the temp folder the same way.
    fs::remove(productFolder_ / "Config");
    // The whole tree has to go first: at this point `tarvex` is a directory, and a file cannot be
    // written under the name of an existing directory.
    fs::remove_all(dataHome_ / "tarvex");
    WriteText(dataHome_ / "tarvex", "");
    EXPECT_THROW(GetTempFolderPath(), fs::filesystem_error);
}

TEST_F(FoldersTest, TempFolderThatIsAFileIsRefusedAndLeftAlone) {
    WriteText(productFolder_ / "Temp", "not a folder");
    EXPECT_THROW(GetTempFolderPath(), fs::filesystem_error);
    EXPECT_TRUE(fs::is_regular_file(productFolder_ / "Temp"));
}

TEST_F(FoldersTest, LogFileLiesInTheLogsFolderAndIsNotCreated) {
    EXPECT_EQ(GetLogFilePath(), productFolder_ / "Logs" / "flvx.log");
    // Not even the top data folder may appear. Unlike the config and temp functions, asking for
    // the log path leaves the disk untouched, and this also relies on the fixture not making that
    // folder itself.
    EXPECT_FALSE(fs::exists(dataHome_));
}

// ---- Registry switches ----------------------------------------------------------------------------

const std::wstring kSetupKey = L"SOFTWARE\\tarvex\\Ferrolock\\SETUP";

// How a test sets a value up: nothing, or a write through the store.
using Setup = std::function<int()>;

struct ClientCase {
    const char* label;
    Setup setup;
    bool installed;
};

void PrintTo(const ClientCase& testCase, std::ostream* out) { *out << testCase.label; }

class ClientInstalledTest : public FoldersTest, public ::testing::WithParamInterface<ClientCase> {};

TEST_P(ClientInstalledTest, OnlyAStringInstallDirOfTheMachineCounts) {
    // A row with nullptr as its setup holds an empty std::function, which tests as false here;
    // calling it would throw std::bad_function_call.
    if (GetParam().setup) {
        ASSERT_EQ(GetParam().setup(), 0);
    }
    EXPECT_EQ(IsClientInstalled(), GetParam().installed);
}

// The value's type decides, not its content: an empty string counts as installed, while a dword of
// 1 does not. The last two rows write a proper string, but under the parent key or in the user's
// hive, and both expect false.
INSTANTIATE_TEST_SUITE_P(
    Machine, ClientInstalledTest,
    ::testing::Values(
        ClientCase{"nothing", nullptr, false},
        ClientCase{"key_without_value",
                   [] { return platform::WriteString(Hive::LocalMachine, kSetupKey, L"Other", L"x"); }, false},
        ClientCase{"dword_value",
                   [] { return platform::WriteDword(Hive::LocalMachine, kSetupKey, L"InstallDir", 1); }, false},
        ClientCase{"binary_value",
                   [] { return platform::WriteBinary(Hive::LocalMachine, kSetupKey, L"InstallDir", std::vector<uint8_t>{0x43}); },
                   false},
        ClientCase{"empty_string",
                   [] { return platform::WriteString(Hive::LocalMachine, kSetupKey, L"InstallDir", L""); }, true},
        ClientCase{"path",
                   [] {
                       return platform::WriteString(Hive::LocalMachine, kSetupKey, L"InstallDir",
                                                    L"C:\\Program Files\\tarvex");
                   },
                   true},
        ClientCase{"other_key",
                   [] {
                       return platform::WriteString(Hive::LocalMachine, L"SOFTWARE\\tarvex\\Ferrolock", L"InstallDir", L"x");
                   },
                   false},
        ClientCase{"users_hive",
                   [] { return platform::WriteString(Hive::CurrentUser, kSetupKey, L"InstallDir", L"x"); }, false}),
    [](const ::testing::TestParamInfo<ClientCase>& param) { return std::string(param.param.label); });

// A VerboseLogging value as a test writes it: absent, a dword, or a string (a value of another type).
struct Switch {
    // Absent is the default, so kAbsent needs no initializers and a value is written only when a
    // row asks for one.
    enum class Kind { Absent, Dword, String } kind = Kind::Absent;
    uint32_t value = 0;
};
constexpr Switch kAbsent{};
// The argument lets a row use another nonzero value: only_machine_on passes 2 and still expects
// verbose, so the reader may not compare with 1.
constexpr Switch On(uint32_t value = 1) { return {Switch::Kind::Dword, value}; }
constexpr Switch kOff{Switch::Kind::Dword, 0};
constexpr Switch kText{Switch::Kind::String, 0};

// Absent reports 0 without writing, so the caller's ASSERT passes for it like a successful write.
// The text written for String is "1" whatever `value` holds, which makes user_wrong_type_only
// prove that text is not parsed as a number. The final -1 is reached only for a kind outside the
// enum and fails the ASSERT.
int Write(Hive hive, const Switch& value) {
    switch (value.kind) {
        case Switch::Kind::Absent: return 0;
        case Switch::Kind::Dword: return platform::WriteDword(hive, kProductRegistryKey, L"VerboseLogging", value.value);
        case Switch::Kind::String: return platform::WriteString(hive, kProductRegistryKey, L"VerboseLogging", L"1");
    }
    return -1;
}

struct VerboseCase {
    const char* label;
    Switch user;
    Switch machine;
    bool succeeds;
    bool verbose;
};

void PrintTo(const VerboseCase& testCase, std::ostream* out) { *out << testCase.label; }

class VerboseLoggingTest : public FoldersTest, public ::testing::WithParamInterface<VerboseCase> {};

TEST_P(VerboseLoggingTest, UserWinsThenMachineDecides) {
    const VerboseCase& c = GetParam();
    ASSERT_EQ(Write(Hive::CurrentUser, c.user), 0);
    ASSERT_EQ(Write(Hive::LocalMachine, c.machine), 0);
    // Starts as the opposite of the expected answer, so a reader that returns success without
    // setting its output is caught. For "nowhere" it starts true and must come back false.
    bool verbose = !c.verbose;
    EXPECT_EQ(ReadVerboseLogging(verbose), c.succeeds);
    // After a failed read the output is left unchecked, so no row fixes what it holds then.
    if (c.succeeds) {
        EXPECT_EQ(verbose, c.verbose);
    }
}

// A dword of the user settles it, even 0: user_off_machine_on gives false. It also hides a bad
// machine value, so user_on_machine_wrong_type succeeds. A user value of the wrong type counts as
// absent and passes the decision on, giving true with the machine on and false with nothing there.
// Only a wrong type in the machine's hive, with no user value before it, makes the read fail.
INSTANTIATE_TEST_SUITE_P(
    Hives, VerboseLoggingTest,
    ::testing::Values(VerboseCase{"nowhere", kAbsent, kAbsent, true, false},
                      VerboseCase{"user_on_machine_off", On(), kOff, true, true},
                      VerboseCase{"user_off_machine_on", kOff, On(), true, false},
                      VerboseCase{"only_machine_on", kAbsent, On(2), true, true},
                      VerboseCase{"only_user_on", On(), kAbsent, true, true},
                      VerboseCase{"only_machine_wrong_type", kAbsent, kText, false, false},
                      VerboseCase{"user_wrong_type_machine_on", kText, On(), true, true},
                      VerboseCase{"user_wrong_type_only", kText, kAbsent, true, false},
                      VerboseCase{"user_on_machine_wrong_type", On(), kText, true, true}),
    [](const ::testing::TestParamInfo<VerboseCase>& param) { return std::string(param.param.label); });

}  // namespace
