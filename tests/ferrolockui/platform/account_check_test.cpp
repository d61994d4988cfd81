// The account check over PAM with a service of the test's own (pam_matrix and a password list), the
// settings that choose the service, and the wiping of the password's copies.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../pam_service.h"
#include "platform/AccountCheck.h"
#include "test_support.h"

namespace {

using namespace tarvex::flvx;
using Outcome = AccountCheckResult::Outcome;

struct CheckCase {
    const char* label;
    const char* user;
    std::wstring password;
    Outcome outcome;
};

void PrintTo(const CheckCase& testCase, std::ostream* out) { *out << testCase.label; }

class AccountCheckTest : public ::testing::TestWithParam<CheckCase> {
protected:
    void SetUp() override {
        if (!fltest::TestPamService::ModuleInstalled()) GTEST_SKIP() << "libpam-wrapper is not installed";
    }
    fltest::ScratchDir scratch_;
};

TEST_P(AccountCheckTest, AnswersAsThePasswordListSays) {
    const CheckCase& c = GetParam();
    fltest::TestPamService service(scratch_.path(),
                                   {{"alice", "Right-Pass1", fltest::kTestPamService},
                                    {"umlaut", "Gr\xc3\xbcn-\xf0\x9f\x94\x91", fltest::kTestPamService},
                                    {"elsewhere", "Right-Pass1", "otherservice"}});
    const AccountCheckResult result = CheckAccountPassword(c.user, AccountSecret(c.password));
    EXPECT_EQ(result.outcome, c.outcome) << result.reason;
    if (c.outcome == Outcome::Verified) {
        EXPECT_TRUE(result.reason.empty());
        EXPECT_EQ(result.pamStatus, 0);
    } else {
        EXPECT_FALSE(result.reason.empty()) << "the user is told why";
        EXPECT_NE(result.pamStatus, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    AccountCheck, AccountCheckTest,
    ::testing::Values(CheckCase{"right_password", "alice", L"Right-Pass1", Outcome::Verified},
                      CheckCase{"wrong_password", "alice", L"Wrong-Pass1", Outcome::Rejected},
                      CheckCase{"password_in_other_case", "alice", L"right-pass1", Outcome::Rejected},
                      CheckCase{"empty_password", "alice", L"", Outcome::Rejected},
                      CheckCase{"unknown_user", "mallory", L"Right-Pass1", Outcome::Rejected},
                      // Sent as UTF-8: an umlaut and a character above U+FFFF.
                      CheckCase{"non_ascii_password", "umlaut", L"Gr\u00fcn-\U0001F511", Outcome::Verified},
                      // The password is right, but the account may not use this service.
                      CheckCase{"account_of_another_service", "elsewhere", L"Right-Pass1", Outcome::Rejected}),
    [](const ::testing::TestParamInfo<CheckCase>& testCase) { return std::string(testCase.param.label); });

struct SettingCase {
    const char* label;
    const char* service;  // null: unset
    const char* folder;
    std::string expectedService;
    std::string expectedFolder;
};

void PrintTo(const SettingCase& testCase, std::ostream* out) { *out << testCase.label; }

class AccountCheckSettingTest : public ::testing::TestWithParam<SettingCase> {};

TEST_P(AccountCheckSettingTest, ServiceAndFolderComeFromTheEnvironment) {
    const SettingCase& c = GetParam();
    const auto set = [](const char* name, const char* value) {
        if (value != nullptr) setenv(name, value, 1);
        else unsetenv(name);
    };
    set("FLVX_PAM_SERVICE", c.service);
    set("FLVX_PAM_CONFDIR", c.folder);
    EXPECT_EQ(AccountCheckServiceName(), c.expectedService);
    EXPECT_EQ(AccountCheckConfigFolder(), c.expectedFolder);
    unsetenv("FLVX_PAM_SERVICE");
    unsetenv("FLVX_PAM_CONFDIR");
}

INSTANTIATE_TEST_SUITE_P(
    AccountCheck, AccountCheckSettingTest,
    ::testing::Values(SettingCase{"defaults", nullptr, nullptr, "ferrolockui", ""},
                      SettingCase{"empty_service_is_the_default", "", nullptr, "ferrolockui", ""},
                      SettingCase{"own_service_and_folder", "other", "/tmp/pam.d", "other", "/tmp/pam.d"}),
    [](const ::testing::TestParamInfo<SettingCase>& testCase) { return std::string(testCase.param.label); });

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
