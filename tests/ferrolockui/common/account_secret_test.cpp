// The account password as UTF-8: surrogates, which wchar_t carries as UTF-16 units on some systems.
#include <string>

#include <gtest/gtest.h>

#include "common/AccountSecret.h"

namespace {

using tarvex::flvx::AccountSecret;

// Passes wide texts built from UTF-16 units through AccountSecret and compares the bytes behind
// c_str() with the expected UTF-8. A high unit directly followed by a low one must give one
// four-byte sequence; a surrogate without its partner becomes EF BF BD, the UTF-8 form of U+FFFD,
// and the letters around it stay.
constexpr wchar_t kHigh = 0xD83D, kLow = 0xDD11;  // U+1F511 as UTF-16

struct SurrogateCase {
    const char* label;
    std::wstring text;
    std::string utf8;
};

void PrintTo(const SurrogateCase& testCase, std::ostream* out) { *out << testCase.label; }

class AccountSecretSurrogateTest : public ::testing::TestWithParam<SurrogateCase> {};

TEST_P(AccountSecretSurrogateTest, EncodesPairsAndReplacesLoneOnes) {
    // The std::string copies the bytes while the temporary AccountSecret is still alive.
    EXPECT_EQ(std::string(AccountSecret(GetParam().text).c_str()), GetParam().utf8);
}

// The literals are split before a or b because a hex escape would swallow such a letter as one
// more digit.
INSTANTIATE_TEST_SUITE_P(
    Texts, AccountSecretSurrogateTest,
    ::testing::Values(SurrogateCase{"pair", std::wstring{L'a', kHigh, kLow, L'b'}, "a\xF0\x9F\x94\x91" "b"},
                      SurrogateCase{"literal", L"\U0001F511", "\xF0\x9F\x94\x91"},
                      SurrogateCase{"high_at_the_end", std::wstring{L'a', kHigh}, "a\xEF\xBF\xBD"},
                      SurrogateCase{"low_alone", std::wstring{kLow, L'a'}, "\xEF\xBF\xBD" "a"},
                      SurrogateCase{"high_before_a_letter", std::wstring{kHigh, L'a'}, "\xEF\xBF\xBD" "a"},
                      SurrogateCase{"pair_reversed", std::wstring{kLow, kHigh}, "\xEF\xBF\xBD\xEF\xBF\xBD"}),
    [](const ::testing::TestParamInfo<SurrogateCase>& testCase) { return std::string(testCase.param.label); });

}  // namespace
