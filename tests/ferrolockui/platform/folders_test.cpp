// The product's folders and the registry switches.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/Folders.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace tarvex::flvx;

namespace {

mode_t ModeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

void WriteText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Every path below `root` with its mode: a picture of the disk to compare before and after.
std::map<std::string, mode_t> Snapshot(const fs::path& root) {
    std::map<std::string, mode_t> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) entries[entry.path().string()] = ModeOf(entry.path());
    return entries;
}

class FoldersTest : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path home = scratch_.path() / "home";
        dataHome_ = home / ".local/share";
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", dataHome_.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        setenv("FLVX_HKLM_REGISTRY_FILE", machineFile_.c_str(), 1);
        productFolder_ = dataHome_ / "tarvex" / "Ferrolock" / "Vix Reader";
        userFile_ = home / ".config/tarvex/registry.reg";
    }

    fltest::ScratchDir scratch_;
    fs::path dataHome_;
    fs::path productFolder_;
    fs::path userFile_;
    fs::path machineFile_ = scratch_.path() / "etc/tarvex/registry.reg";
};

TEST_F(FoldersTest, PathFunctionsCreateTheirFoldersAndRepeatIdentically) {
    const fs::path config = GetConfigFilePath();
    EXPECT_EQ(config, productFolder_ / "Config" / "config.dat");
    EXPECT_TRUE(fs::is_directory(productFolder_ / "Config"));
    EXPECT_FALSE(fs::exists(config));  // the database makes its file
    const fs::path temp = GetTempFolderPath();
    EXPECT_EQ(temp, productFolder_ / "Temp");
    EXPECT_TRUE(fs::is_directory(temp));

    const auto before = Snapshot(scratch_.path());
    EXPECT_EQ(GetConfigFilePath(), config);
    EXPECT_EQ(GetTempFolderPath(), temp);
    EXPECT_EQ(Snapshot(scratch_.path()), before);
}

TEST_F(FoldersTest, ProductAndTempFoldersArePrivate) {
    GetTempFolderPath();
    EXPECT_EQ(ModeOf(productFolder_), 0700u);
    EXPECT_EQ(ModeOf(productFolder_ / "Temp"), 0700u);

    // Folders left open by an earlier run are tightened.
    ::chmod(productFolder_.c_str(), 0755);
    ::chmod((productFolder_ / "Temp").c_str(), 0777);
    GetTempFolderPath();
    EXPECT_EQ(ModeOf(productFolder_), 0700u);
    EXPECT_EQ(ModeOf(productFolder_ / "Temp"), 0700u);

    ::chmod(productFolder_.c_str(), 0755);
    GetConfigFilePath();
    EXPECT_EQ(ModeOf(productFolder_), 0700u);
}

TEST_F(FoldersTest, FileInThePlaceOfAFolderIsAFilesystemError) {
    WriteText(productFolder_ / "Config", "not a folder");
    try {
        GetConfigFilePath();
        FAIL() << "no exception";
    } catch (const fs::filesystem_error& error) {
        EXPECT_NE(std::string(error.what()).find("create_directories"), std::string::npos) << error.what();
        EXPECT_EQ(error.path1(), productFolder_ / "Config");
        EXPECT_EQ(error.code(), std::errc::not_a_directory);
    }
    // A file further up stops the temp folder the same way.
    fs::remove(productFolder_ / "Config");
    fs::remove_all(dataHome_ / "tarvex");
    WriteText(dataHome_ / "tarvex", "");
    EXPECT_THROW(GetTempFolderPath(), fs::filesystem_error);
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

class ForeignTempFolderTest : public FoldersTest, public ::testing::WithParamInterface<ForeignTempCase> {};

TEST_P(ForeignTempFolderTest, IsRefusedAndLeftAlone) {
    const ForeignTempCase& c = GetParam();
    const fs::path temp = productFolder_ / "Temp";
    const fs::path elsewhere = scratch_.path() / "elsewhere";
    fs::create_directories(productFolder_);
    fs::create_directories(elsewhere);
    ::chmod(elsewhere.c_str(), 0755);
    if (!c.make(temp, elsewhere)) GTEST_SKIP() << "cannot make this case here";
    const mode_t modeBefore = ModeOf(temp);  // of the link's target for a link

    try {
        GetTempFolderPath();
        ADD_FAILURE() << "no exception";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), c.code) << error.what();
        EXPECT_EQ(error.path1(), temp);
    }
    EXPECT_EQ(ModeOf(temp), modeBefore);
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

TEST_F(FoldersTest, UnknownDataFolderIsSystemError2AndCreatesNothing) {
    unsetenv("HOME");
    unsetenv("XDG_DATA_HOME");
    for (auto* function : {&GetConfigFilePath, &GetTempFolderPath}) {
        try {
            function();
            ADD_FAILURE() << "no exception";
        } catch (const fs::filesystem_error& error) {
            ADD_FAILURE() << "wrong exception " << error.what();
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::error_code(2, std::generic_category()));
            EXPECT_EQ(std::string(error.what()).rfind("Error getting LocalAppData directory", 0), 0u) << error.what();
        }
    }
    EXPECT_FALSE(GetLogFilePath().has_value());
    EXPECT_TRUE(fs::is_empty(scratch_.path()));
}

TEST_F(FoldersTest, LogFileLiesInTheLogsFolderAndIsNotCreated) {
    EXPECT_EQ(GetLogFilePath(), productFolder_ / "Logs" / "flvx.log");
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

class ClientInstalledTest : public FoldersTest, public ::testing::WithParamInterface<ClientCase> {};

TEST_P(ClientInstalledTest, OnlyAStringInstallDirCounts) {
    if (!GetParam().machine_file.empty()) WriteText(machineFile_, GetParam().machine_file);
    EXPECT_EQ(IsClientInstalled(), GetParam().installed);
}

INSTANTIATE_TEST_SUITE_P(
    MachineFile, ClientInstalledTest,
    ::testing::Values(
        ClientCase{"no_file", "", false},
        ClientCase{"key_without_value", kSetup + std::string("\"Other\"=\"x\"\n"), false},
        ClientCase{"dword_value", kSetup + std::string("\"InstallDir\"=dword:00000001\n"), false},
        ClientCase{"expandable_string", kSetup + std::string("\"InstallDir\"=hex(2):43,00,00,00\n"), false},
        ClientCase{"empty_string", kSetup + std::string("\"InstallDir\"=\"\"\n"), true},
        ClientCase{"path", kSetup + std::string("\"InstallDir\"=\"C:\\\\Program Files\\\\tarvex\"\n"), true},
        ClientCase{"other_key", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\tarvex\\Ferrolock]\n\"InstallDir\"=\"x\"\n", false},
        ClientCase{"unreadable_hive", "\xFF\xFE[\0garbage", false}),
    [](const ::testing::TestParamInfo<ClientCase>& param) { return std::string(param.param.label); });

TEST_F(FoldersTest, ClientInstalledIgnoresTheUsersHiveAndBrokenMachineFile) {
    WriteText(userFile_, "[HKEY_CURRENT_USER\\SOFTWARE\\tarvex\\Ferrolock\\SETUP]\n\"InstallDir\"=\"x\"\n");
    EXPECT_FALSE(IsClientInstalled());
    fs::create_directories(machineFile_);  // a folder where the machine's file should be
    EXPECT_FALSE(IsClientInstalled());
}

constexpr char kUserKey[] = "[HKEY_CURRENT_USER\\SOFTWARE\\tarvex\\Ferrolock\\Vix Reader]\n";
constexpr char kMachineKey[] = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\tarvex\\Ferrolock\\Vix Reader]\n";

struct VerboseCase {
    const char* label;
    const char* user_value;     // the data after "VerboseLogging"=, or nullptr for no value
    const char* machine_value;
    bool succeeds;
    bool verbose;
};

void PrintTo(const VerboseCase& testCase, std::ostream* out) { *out << testCase.label; }

class VerboseLoggingTest : public FoldersTest, public ::testing::WithParamInterface<VerboseCase> {};

TEST_P(VerboseLoggingTest, UserWinsThenMachineDecides) {
    const VerboseCase& c = GetParam();
    if (c.user_value) WriteText(userFile_, kUserKey + std::string("\"VerboseLogging\"=") + c.user_value + "\n");
    if (c.machine_value) WriteText(machineFile_, kMachineKey + std::string("\"VerboseLogging\"=") + c.machine_value + "\n");
    bool verbose = !c.verbose;
    EXPECT_EQ(ReadVerboseLogging(verbose), c.succeeds);
    if (c.succeeds) {
        EXPECT_EQ(verbose, c.verbose);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hives, VerboseLoggingTest,
    ::testing::Values(VerboseCase{"nowhere", nullptr, nullptr, true, false},
                      VerboseCase{"user_on_machine_off", "dword:00000001", "dword:00000000", true, true},
                      VerboseCase{"user_off_machine_on", "dword:00000000", "dword:00000001", true, false},
                      VerboseCase{"only_machine_on", nullptr, "dword:00000002", true, true},
                      VerboseCase{"only_user_on", "dword:00000001", nullptr, true, true},
                      VerboseCase{"only_machine_wrong_type", nullptr, "\"1\"", false, false},
                      VerboseCase{"user_wrong_type_machine_on", "\"1\"", "dword:00000001", true, true},
                      VerboseCase{"user_wrong_type_only", "hex:01", nullptr, true, false},
                      VerboseCase{"user_on_machine_wrong_type", "dword:00000001", "\"1\"", true, true}),
    [](const ::testing::TestParamInfo<VerboseCase>& param) { return std::string(param.param.label); });

TEST_F(FoldersTest, VerboseLoggingFailsWhenTheMachineFileCannotBeRead) {
    fs::create_directories(machineFile_);
    bool verbose = false;
    EXPECT_FALSE(ReadVerboseLogging(verbose));
    // A user's value is found first and the machine's file is never looked at.
    WriteText(userFile_, kUserKey + std::string("\"VerboseLogging\"=dword:00000001\n"));
    EXPECT_TRUE(ReadVerboseLogging(verbose));
    EXPECT_TRUE(verbose);
}

}  // namespace
