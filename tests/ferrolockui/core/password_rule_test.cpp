// The strength rule for a new key's password: length in UTF-16 units and the four character classes.
#include <string>

#include <gtest/gtest.h>

#include "common/TextConversion.h"
#include "core/PasswordRule.h"
#include "core/Regex.h"

namespace {

using tarvex::flvx::IsStrongPassword;
using tarvex::flvx::Utf16Length;

struct PasswordCase {
    const char* label;
    std::wstring password;
    bool strong;
};

void PrintTo(const PasswordCase& testCase, std::ostream* out) { *out << testCase.label; }

class PasswordRuleTest : public ::testing::TestWithParam<PasswordCase> {};

TEST_P(PasswordRuleTest, JudgesThePassword) {
    const std::wstring& password = GetParam().password;
    EXPECT_EQ(IsStrongPassword(password), GetParam().strong);
    // The rule as whole-text expressions, for texts short enough for the recursive matcher.
    if (password.size() < 1000) {
        bool matchesAll = Utf16Length(password) > 7;
        for (const wchar_t* expression : {L".*[A-Z]+.*", L".*[a-z]+.*", L".*[0-9]+.*", L"(.*[^a-zA-Z0-9]+.*)"}) {
            matchesAll = matchesAll && std::regex_match(password, std::wregex(expression, std::regex::ECMAScript));
        }
        EXPECT_EQ(IsStrongPassword(password), matchesAll) << "differs from the whole-text expressions";
    }
}

INSTANTIATE_TEST_SUITE_P(
    PasswordRule, PasswordRuleTest,
    ::testing::Values(
        PasswordCase{"nine_with_all_four_kinds", L"Secret12!", true},
        PasswordCase{"no_upper_case", L"secret12!", false},
        PasswordCase{"no_lower_case", L"SECRET12!", false},
        PasswordCase{"no_digit", L"Secretxx!", false},
        PasswordCase{"no_other_character", L"Secret123", false},
        PasswordCase{"seven_with_all_four_kinds", L"Sec12!x", false},
        PasswordCase{"exactly_eight_units", L"Secr12!x", true},
        PasswordCase{"empty", L"", false},
        // A letter outside ASCII is "not an ASCII letter or digit".
        PasswordCase{"umlaut_as_the_only_other_character", L"Gr\u00fcnes12", true},
        PasswordCase{"space_as_the_only_other_character", L"Secret 12", true},
        PasswordCase{"non_ascii_upper_case_is_no_upper_case", L"\u00c4secret12!", false},
        // U+1F511 is two UTF-16 units: six characters, seven units are too short, seven characters are
        // eight units and long enough.
        PasswordCase{"non_bmp_seven_units", L"Ab1\U0001F511xy", false},
        PasswordCase{"non_bmp_eight_units", L"Ab1\U0001F511xyz", true},
        PasswordCase{"non_bmp_as_the_only_other_character", L"Abcdef1\U0001F511", true},
        // '.' matches no line terminator, so no expression matches the whole text.
        PasswordCase{"line_break", L"Secret12!\nmore", false},
        PasswordCase{"paragraph_separator", L"Secret12!\u2028more", false},
        // Far longer than any typed password: pasted text must not exhaust the stack.
        PasswordCase{"very_long", std::wstring(200000, L'a') + L"B1!", true},
        PasswordCase{"very_long_without_digit", std::wstring(200000, L'a') + L"B!", false}),
    [](const ::testing::TestParamInfo<PasswordCase>& testCase) { return std::string(testCase.param.label); });

}  // namespace
