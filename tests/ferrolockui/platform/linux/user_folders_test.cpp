// Where the user's folders are: the XDG variables when they hold an absolute path, else below HOME.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/UserFolders.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace tarvex::flvx::platform;

namespace {

// An environment value: a path below the scratch folder ("@/..."), a literal text, or unset (nullptr).
struct FolderCase {
    const char* label;
    const char* home;
    // Stands for XDG_DATA_HOME in one test and XDG_CONFIG_HOME in the other. Null removes the
    // variable and "" sets it empty; both must fall back to HOME.
    const char* xdg;
    const char* expected;  // below the scratch folder, or nullptr when the folder is unknown
};

void PrintTo(const FolderCase& testCase, std::ostream* out) { *out << testCase.label; }

class UserFoldersTest : public ::testing::TestWithParam<FolderCase> {
protected:
    // Only the "@" is cut off, so "@/home" becomes the scratch path followed by "/home". The value
    // must not be null; both callers test for that first.
    std::string Resolve(const char* value) const {
        const std::string text = value;
        return text.starts_with("@") ? scratch_.path().string() + text.substr(1) : text;
    }
    // The final 1 makes setenv overwrite. The change outlives the test, so each test sets both
    // variables it depends on.
    void Set(const char* variable, const char* value) const {
        if (value == nullptr) {
            unsetenv(variable);
        } else {
            setenv(variable, Resolve(value).c_str(), 1);
        }
    }
    std::optional<fs::path> Expected() const {
        if (GetParam().expected == nullptr) return std::nullopt;
        return fs::path(Resolve(GetParam().expected));
    }

    fltest::ScratchDir scratch_;
};

TEST_P(UserFoldersTest, DataFolder) {
    Set("HOME", GetParam().home);
    Set("XDG_DATA_HOME", GetParam().xdg);
    // Both sides are optionals: two empty ones are equal, which covers the cases without a usable
    // HOME.
    EXPECT_EQ(LocalAppDataFolder(), Expected());
    const auto product = ProductFolder();
    // Has to be an ASSERT: it guarantees that Expected() holds a path when it is dereferenced
    // below.
    ASSERT_EQ(product.has_value(), Expected().has_value());
    if (product) {
        EXPECT_EQ(*product, *Expected() / "tarvex" / "Ferrolock" / "Vix Reader");
    }
}

TEST_P(UserFoldersTest, ConfigFolder) {
    Set("HOME", GetParam().home);
    Set("XDG_CONFIG_HOME", GetParam().xdg);
    // The same rules, with .config in place of .local/share.
    std::optional<fs::path> expected = Expected();
    // Two steps up from "@/home/.local/share" is "@/home", to which .config is added. An expected
    // "@/xdg" lacks that ending and stays as it is, so no case may use an XDG path ending in
    // /.local/share.
    if (expected && expected->string().ends_with("/.local/share")) expected = expected->parent_path().parent_path() / ".config";
    EXPECT_EQ(UserConfigFolder(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Environment, UserFoldersTest,
    ::testing::Values(FolderCase{"xdg_set", "@/home", "@/xdg", "@/xdg"},
                      FolderCase{"xdg_unset", "@/home", nullptr, "@/home/.local/share"},
                      FolderCase{"xdg_empty", "@/home", "", "@/home/.local/share"},
                      FolderCase{"xdg_relative", "@/home", "relative/xdg", "@/home/.local/share"},
                      FolderCase{"no_home_but_xdg", nullptr, "@/xdg", "@/xdg"},
                      FolderCase{"no_home_no_xdg", nullptr, nullptr, nullptr},
                      FolderCase{"empty_home", "", nullptr, nullptr},
                      FolderCase{"relative_home", "relative/home", "relative/xdg", nullptr}),
    [](const ::testing::TestParamInfo<FolderCase>& param) { return std::string(param.param.label); });

}  // namespace
