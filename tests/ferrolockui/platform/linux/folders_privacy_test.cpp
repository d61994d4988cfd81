// The POSIX side of the product's folders and registry switches: the folders are private to the user,
// a temp folder that is not the user's own is refused, and the hive files' own failures.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "../platform_sandbox.h"
#include "platform/Folders.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace tarvex::flvx;

namespace {

// The mode comes from stat, which follows links, so for a link this answers its target's mode. The
// mask drops the file type and keeps the permission, setuid, setgid and sticky bits. When stat
// fails the test is marked failed but goes on, with 0 from the zeroed struct.
mode_t ModeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The parent folders are made first because an ofstream creates a file but no folders. The stream
// is a temporary, so it is flushed and closed by the end of its statement and the text can be read
// back once this returns.
void WriteText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class FolderFilesTest : public ::testing::Test {
protected:
    fltest::ScratchDir scratch_;
    // Members are built in the order they are declared: the sandbox needs the scratch folder's
    // path, and the paths below need the sandbox. Reordering them would read members not yet
    // constructed.
    fltest::PlatformSandbox sandbox_{scratch_.path()};
    fs::path dataHome_ = sandbox_.LocalAppData();
    fs::path productFolder_ = dataHome_ / "tarvex" / "Ferrolock" / "Vix Reader";
    fs::path userFile_ = scratch_.path() / "home/.config/tarvex/registry.reg";
    fs::path machineFile_ = scratch_.path() / "etc/tarvex/registry.reg";
};

TEST_F(FolderFilesTest, ProductAndTempFoldersArePrivate) {
    // Called for its side effect: asking for the path also creates the product folder and Temp.
    GetTempFolderPath();
    EXPECT_EQ(ModeOf(productFolder_), 0700u);
    EXPECT_EQ(ModeOf(productFolder_ / "Temp"), 0700u);

    // Folders left open by an earlier run are tightened.
    ::chmod(productFolder_.c_str(), 0755);
    ::chmod((productFolder_ / "Temp").c_str(), 0777);
    // Both folders exist by now, so a mode given at creation would change nothing; the call has to
    // reset the mode itself.
    GetTempFolderPath();
    EXPECT_EQ(ModeOf(productFolder_), 0700u);
    EXPECT_EQ(ModeOf(productFolder_ / "Temp"), 0700u);

    ::chmod(productFolder_.c_str(), 0755);
    // The config path goes through the same product folder, so asking for it must tighten that
    // folder as well.
    GetConfigFilePath();
    EXPECT_EQ(ModeOf(productFolder_), 0700u);
}

// A temp folder that is not this account's own real folder is refused and left exactly as it is: the
// plain copies would land where others can read them, and chmod would follow a link to its target.
struct ForeignTempCase {
    const char* label;
    std::errc code;
    // Puts something in the temp folder's place (`elsewhere` is a folder outside the product folder);
    // false when this machine cannot make it.
    std::function<bool(const fs::path& temp, const fs::path& elsewhere)> make;
};

void PrintTo(const ForeignTempCase& c, std::ostream* out) {
    *out << c.label;
}

// The parameter comes through WithParamInterface because FolderFilesTest already derives from
// ::testing::Test; TestWithParam would bring in that base a second time.
class ForeignTempFolderTest : public FolderFilesTest, public ::testing::WithParamInterface<ForeignTempCase> {};

TEST_P(ForeignTempFolderTest, IsRefusedAndLeftAlone) {
    const ForeignTempCase& c = GetParam();
    const fs::path temp = productFolder_ / "Temp";
    const fs::path elsewhere = scratch_.path() / "elsewhere";
    fs::create_directories(productFolder_);
    fs::create_directories(elsewhere);
    ::chmod(elsewhere.c_str(), 0755);
    if (!c.make(temp, elsewhere)) GTEST_SKIP() << "cannot make this case here";
    // For a link this is the 0755 set on the target above. A chmod to 0700 that followed the link
    // would therefore show in the comparison after the call.
    const mode_t modeBefore = ModeOf(temp);  // of the link's target for a link

    try {
        GetTempFolderPath();
        ADD_FAILURE() << "no exception";
    } catch (const fs::filesystem_error& error) {
        // The expected value is an errc, so this compares by error condition and holds for a code
        // from the generic or the system category.
        EXPECT_EQ(error.code(), c.code) << error.what();
        EXPECT_EQ(error.path1(), temp);
    }
    EXPECT_EQ(ModeOf(temp), modeBefore);
    // Asking for the location alone still answers the path, without throwing, while the refused
    // entry is in place.
    EXPECT_EQ(GetTempFolderLocation(), temp);
}

INSTANTIATE_TEST_SUITE_P(
    Places, ForeignTempFolderTest,
    ::testing::Values(ForeignTempCase{"link_to_a_folder", std::errc::too_many_symbolic_link_levels,
                                      [](const fs::path& temp, const fs::path& elsewhere) {
                                          fs::create_directory_symlink(elsewhere, temp);
                                          return true;
                                      }},
                      ForeignTempCase{"link_to_another_users_folder",
                                      std::errc::too_many_symbolic_link_levels,
                                      [](const fs::path& temp, const fs::path& elsewhere) {
                                          fs::create_directory_symlink(elsewhere, temp);
                                          // Giving a folder to another user needs privilege;
                                          // without it chown fails and the case is skipped. The
                                          // expected error is still the link's, not the owner's.
                                          return ::chown(elsewhere.c_str(), 65534, 65534) == 0;
                                      }},
                      ForeignTempCase{"another_users_folder", std::errc::operation_not_permitted,
                                      [](const fs::path& temp, const fs::path&) {
                                          fs::create_directory(temp);
                                          ::chmod(temp.c_str(), 0755);
                                          return ::chown(temp.c_str(), 65534, 65534) == 0;
                                      }},
                      ForeignTempCase{"file", std::errc::not_a_directory,
                                      [](const fs::path& temp, const fs::path&) {
                                          WriteText(temp, "not a folder");
                                          return true;
                                      }}),
    [](const ::testing::TestParamInfo<ForeignTempCase>& param) { return std::string(param.param.label); });

TEST_F(FolderFilesTest, UnknownDataFolderIsSystemError2AndCreatesNothing) {
    // Both variables have to go, since either one is enough to work out a data folder.
    unsetenv("HOME");
    unsetenv("XDG_DATA_HOME");
    for (auto* function : {&GetConfigFilePath, &GetTempFolderPath}) {
        try {
            function();
            ADD_FAILURE() << "no exception";
        } catch (const fs::filesystem_error& error) {
            // filesystem_error derives from system_error, so it must be caught first; in the other
            // order the handler below would take it and this check would never run.
            ADD_FAILURE() << "wrong exception " << error.what();
        } catch (const std::system_error& error) {
            // Comparing with an error_code checks the category too: 2 in the system category would
            // not match.
            EXPECT_EQ(error.code(), std::error_code(2, std::generic_category()));
            // Searching backwards from position 0 can match only at the start, so a result of 0
            // means the message begins with this text.
            EXPECT_EQ(std::string(error.what()).rfind("Error getting LocalAppData directory", 0), 0u) << error.what();
        }
    }
    EXPECT_FALSE(GetLogFilePath().has_value());
    // This also relies on the fixture itself creating nothing in the scratch folder.
    EXPECT_TRUE(fs::is_empty(scratch_.path()));
}

// ---- Registry switches ----------------------------------------------------------------------------

constexpr char kSetup[] = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\tarvex\\Ferrolock\\SETUP]\n";

struct ClientCase {
    const char* label;
    std::string machine_file;  // empty: no file at all
    bool installed;
};

void PrintTo(const ClientCase& testCase, std::ostream* out) { *out << testCase.label; }

class ClientInstalledFileTest : public FolderFilesTest, public ::testing::WithParamInterface<ClientCase> {};

TEST_P(ClientInstalledFileTest, OnlyAStringInstallDirCounts) {
    if (!GetParam().machine_file.empty()) WriteText(machineFile_, GetParam().machine_file);
    EXPECT_EQ(IsClientInstalled(), GetParam().installed);
}

// hex(2) marks an expandable string in the .reg format, a different type from the quoted plain
// string, so that case does not count although the value has the right name.
INSTANTIATE_TEST_SUITE_P(
    MachineFile, ClientInstalledFileTest,
    ::testing::Values(
        ClientCase{"expandable_string", kSetup + std::string("\"InstallDir\"=hex(2):43,00,00,00\n"), false},
        ClientCase{"value_in_the_file", kSetup + std::string("\"InstallDir\"=\"\"\n"), true},
        ClientCase{"unreadable_hive", "\xFF\xFE[\0garbage", false}),
    [](const ::testing::TestParamInfo<ClientCase>& param) { return std::string(param.param.label); });

TEST_F(FolderFilesTest, ClientInstalledIgnoresTheUsersHiveAndBrokenMachineFile) {
    WriteText(userFile_, "[HKEY_CURRENT_USER\\SOFTWARE\\tarvex\\Ferrolock\\SETUP]\n\"InstallDir\"=\"x\"\n");
    EXPECT_FALSE(IsClientInstalled());
    fs::create_directories(machineFile_);  // a folder where the machine's file should be
    // A machine file that cannot be read gives a plain false here, the same answer as a missing
    // value.
    EXPECT_FALSE(IsClientInstalled());
}

constexpr char kUserKey[] = "[HKEY_CURRENT_USER\\SOFTWARE\\tarvex\\Ferrolock\\Vix Reader]\n";

TEST_F(FolderFilesTest, VerboseLoggingFailsWhenTheMachineFileCannotBeRead) {
    fs::create_directories(machineFile_);
    bool verbose = false;
    // The return value tells whether the setting could be read; the setting itself comes back
    // through the argument.
    EXPECT_FALSE(ReadVerboseLogging(verbose));
    // A user's value is found first and the machine's file is never looked at.
    WriteText(userFile_, kUserKey + std::string("\"VerboseLogging\"=dword:00000001\n"));
    // The folder is still in the machine file's place, so success here shows that the user's value
    // ended the search.
    EXPECT_TRUE(ReadVerboseLogging(verbose));
    EXPECT_TRUE(verbose);
}

}  // namespace
