// What the account check works with on either system: the current account's name, the password as
// UTF-8 in a buffer of its own, and the wiping of the password's copies.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/AccountCheck.h"

namespace {

using namespace tarvex::flvx;

TEST(AccountCheck, KnowsTheCurrentAccount) { EXPECT_FALSE(CurrentAccountName().empty()); }

struct SecretCase {
    const char* label;
    std::wstring text;
    std::string utf8;
};

void PrintTo(const SecretCase& testCase, std::ostream* out) { *out << testCase.label; }

class AccountSecretTest : public ::testing::TestWithParam<SecretCase> {};

TEST_P(AccountSecretTest, HoldsTheTextAsUtf8) {
    const AccountSecret secret(GetParam().text);
    EXPECT_EQ(std::string(secret.c_str()), GetParam().utf8);
    EXPECT_EQ(secret.empty(), GetParam().utf8.empty());
}

INSTANTIATE_TEST_SUITE_P(
    AccountCheck, AccountSecretTest,
    ::testing::Values(SecretCase{"ascii", L"Right-Pass1", "Right-Pass1"}, SecretCase{"empty", L"", ""},
                      SecretCase{"umlaut", L"gr\u00fcn", "gr\xc3\xbcn"},
                      SecretCase{"three_bytes", L"\u20ac", "\xe2\x82\xac"},
                      SecretCase{"non_bmp", L"\U0001F511", "\xf0\x9f\x94\x91"},
                      // wchar_t can hold what UTF-8 cannot: replaced rather than passed on broken.
                      SecretCase{"lone_surrogate", std::wstring(1, static_cast<wchar_t>(0xD800)), "\xef\xbf\xbd"}),
    [](const ::testing::TestParamInfo<SecretCase>& testCase) { return std::string(testCase.param.label); });

TEST(AccountCheck, MovingASecretLeavesNoCopyBehind) {
    AccountSecret first(L"Right-Pass1");
    const char* buffer = first.c_str();
    AccountSecret second(std::move(first));
    EXPECT_EQ(second.c_str(), buffer) << "the buffer itself moved";
    EXPECT_TRUE(first.empty());  // NOLINT(bugprone-use-after-move): checking the moved-from state
    AccountSecret third(L"other");
    third = std::move(second);
    EXPECT_STREQ(third.c_str(), "Right-Pass1");
}

TEST(AccountCheck, WipingOverwritesTheWideBufferInPlace) {
    std::wstring text(40, L'p');  // long enough to live on the heap
    const wchar_t* buffer = text.data();
    WipeString(text);
    EXPECT_TRUE(text.empty());
    ASSERT_EQ(text.data(), buffer);
    for (size_t i = 0; i < 40; ++i) EXPECT_EQ(buffer[i], L'\0') << i;

    wxString shown(std::wstring(40, L'q'));
    const wchar_t* shownBuffer = shown.wc_str();
    WipeString(shown);
    EXPECT_TRUE(shown.empty());
    for (size_t i = 0; i < 40; ++i) EXPECT_EQ(shownBuffer[i], L'\0') << i;
}

}  // namespace
