// The user's locale name from the environment: the first non-empty of LC_ALL, LC_MESSAGES and LANG.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/UserLocale.h"
#include "test_support.h"

namespace {

// Sets the locale variables to the values of a case and compares what UserLocaleName returns.
// SetUp saves the process's own values before the test body overwrites them, and TearDown puts
// them back, so later tests in the same process find the environment as it was. This array, the
// values of a case and saved_ are matched by index and must keep one order.
constexpr const char* kVariables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

struct LocaleCase {
    const char* label;
    std::vector<const char*> values;  // LC_ALL, LC_MESSAGES, LANG; nullptr leaves the variable unset
    std::string name;
};

void PrintTo(const LocaleCase& testCase, std::ostream* out) { *out << testCase.label; }

class UserLocaleTest : public ::testing::TestWithParam<LocaleCase> {
protected:
    void SetUp() override {
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            // An unset variable is saved as nullopt, apart from an empty one, so that TearDown can
            // restore the difference. The text is copied because getenv's pointer may not survive
            // a change of the variable.
            saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    void TearDown() override {
        for (size_t i = 0; i < saved_.size(); ++i) Set(kVariables[i], saved_[i] ? saved_[i]->c_str() : nullptr);
    }
    static void Set(const char* name, const char* value) {
        if (value != nullptr) {
            fltest::SetEnvironment(name, value);
        } else {
            fltest::UnsetEnvironment(name);
        }
    }

    std::vector<std::optional<std::string>> saved_;
};

TEST_P(UserLocaleTest, FirstNonEmptyVariableNamesIt) {
    // The index is not checked against the case, so a case must list three values, with nullptr
    // for an unset variable.
    for (size_t i = 0; i < 3; ++i) Set(kVariables[i], GetParam().values[i]);
    EXPECT_EQ(tarvex::flvx::UserLocaleName(), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    Variables, UserLocaleTest,
    ::testing::Values(LocaleCase{"lc_all_wins", {"C", "de_DE", "de_AT"}, "C"},
                      LocaleCase{"empty_lc_all_is_skipped", {"", "de_DE", "en_US"}, "de_DE"},
                      LocaleCase{"lang_last", {nullptr, nullptr, "de_DE.UTF-8"}, "de_DE.UTF-8"},
                      LocaleCase{"nothing_set", {nullptr, "", nullptr}, ""}),
    [](const ::testing::TestParamInfo<LocaleCase>& tested) { return std::string(tested.param.label); });

}  // namespace
