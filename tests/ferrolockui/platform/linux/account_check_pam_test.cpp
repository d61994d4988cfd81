// The account check over PAM with a service of the test's own (pam_matrix and a password list), and the
// settings that choose the service.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../pam_service.h"
#include "platform/AccountCheck.h"
#include "platform/linux/PamService.h"
#include "test_support.h"

namespace {

using namespace tarvex::flvx;
using Outcome = AccountCheckResult::Outcome;

// Asks CheckAccountPassword about accounts in a password list written for the test, and separately
// checks how the PAM service name and folder are taken from the environment. In the first suite
// each row builds a TestPamService, which writes the list and sets the variables, and then
// compares outcome, reason and status. The second suite only sets variables and reads the two
// settings back, so it runs without the PAM module.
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
        // A skip in SetUp also keeps the test body from running, so no service is set up for a
        // module that is not there.
        if (!fltest::TestPamService::ModuleInstalled()) GTEST_SKIP() << "libpam-wrapper is not installed";
    }
    fltest::ScratchDir scratch_;
};

TEST_P(AccountCheckTest, AnswersAsThePasswordListSays) {
    const CheckCase& c = GetParam();
    // Has to stay a named local until the check is done: its constructor sets the two variables
    // and its destructor puts the old values back.
    fltest::TestPamService service(scratch_.path(),
                                   {{"alice", "Right-Pass1", fltest::kTestPamService},
                                    {"umlaut", "Gr\xc3\xbcn-\xf0\x9f\x94\x91", fltest::kTestPamService},
                                    {"elsewhere", "Right-Pass1", "otherservice"}});
    const AccountCheckResult result = CheckAccountPassword(c.user, AccountSecret(c.password));
    EXPECT_EQ(result.outcome, c.outcome) << result.reason;
    // Reason and status must agree with the outcome: success carries an empty reason and status 0,
    // and a rejection carries neither.
    if (c.outcome == Outcome::Verified) {
        EXPECT_TRUE(result.reason.empty());
        EXPECT_EQ(result.pamStatus, 0);
    } else {
        EXPECT_FALSE(result.reason.empty()) << "the user is told why";
        EXPECT_NE(result.pamStatus, 0);
    }
}

// Each rejection is tied to one cause. The unknown user and the account of another service both
// send the password that works for alice, so only the name or the service can refuse them.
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
    // Null and "" have to stay different: null removes the variable, while "" leaves it set but
    // empty, which is what empty_service_is_the_default needs.
    const auto set = [](const char* name, const char* value) {
        if (value != nullptr) setenv(name, value, 1);
        else unsetenv(name);
    };
    set("FLVX_PAM_SERVICE", c.service);
    set("FLVX_PAM_CONFDIR", c.folder);
    EXPECT_EQ(AccountCheckServiceName(), c.expectedService);
    EXPECT_EQ(AccountCheckConfigFolder(), c.expectedFolder);
    // The checks above are EXPECTs, so this cleanup is reached even after a mismatch and later
    // tests do not inherit the row's values.
    unsetenv("FLVX_PAM_SERVICE");
    unsetenv("FLVX_PAM_CONFDIR");
}

INSTANTIATE_TEST_SUITE_P(
    AccountCheck, AccountCheckSettingTest,
    ::testing::Values(SettingCase{"defaults", nullptr, nullptr, "ferrolockui", ""},
                      SettingCase{"empty_service_is_the_default", "", nullptr, "ferrolockui", ""},
                      SettingCase{"own_service_and_folder", "other", "/tmp/pam.d", "other", "/tmp/pam.d"}),
    [](const ::testing::TestParamInfo<SettingCase>& testCase) { return std::string(testCase.param.label); });

}  // namespace
