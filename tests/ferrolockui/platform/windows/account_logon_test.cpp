// The Windows account check with a stand-in for the logon (the system's logon under Wine accepts any
// password): the account's name is split into user and domain, the password arrives as UTF-16, and a
// refused logon is a rejection that carries the system's code and text.
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/AccountCheck.h"
#include "platform/windows/AccountLogon.h"

namespace {

using namespace tarvex::flvx;
using Outcome = AccountCheckResult::Outcome;

// Knows one account, OFFICE\alice, with either of two passwords; records what it was handed.
struct StandIn {
    std::vector<std::wstring> calls;

    LogonFunction Function() {
        return [this](const std::wstring& user, const std::wstring& domain, const std::wstring& password) -> unsigned long {
            calls.push_back(domain + L"|" + user + L"|" + password);
            const bool known = user == L"alice" && domain == L"OFFICE" &&
                               (password == L"Right-Pass1" || password == L"Gr\u00fcn-\u20ac");
            return known ? ERROR_SUCCESS : ERROR_LOGON_FAILURE;
        };
    }
};

struct LogonCase {
    const char* label;
    const char* account;  // UTF-8, as CurrentAccountName gives it
    std::wstring password;
    Outcome outcome;
    const wchar_t* handedOver;  // what the logon received ("domain|user|password"), or nullptr: not called
};

void PrintTo(const LogonCase& testCase, std::ostream* out) { *out << testCase.label; }

class AccountLogonTest : public ::testing::TestWithParam<LogonCase> {};

TEST_P(AccountLogonTest, AnswersAsTheLogonSays) {
    const LogonCase& c = GetParam();
    StandIn standIn;
    const AccountCheckResult result = CheckAccountPasswordWith(standIn.Function(), c.account, AccountSecret(c.password));
    EXPECT_EQ(result.outcome, c.outcome) << result.reason;
    if (c.handedOver != nullptr) {
        ASSERT_EQ(standIn.calls.size(), 1u);
        EXPECT_EQ(standIn.calls[0], c.handedOver);
    } else {
        EXPECT_TRUE(standIn.calls.empty());
    }
    if (c.outcome == Outcome::Verified) {
        EXPECT_EQ(result.pamStatus, 0);
        EXPECT_TRUE(result.reason.empty());
    } else {
        EXPECT_NE(result.pamStatus, 0);
        EXPECT_FALSE(result.reason.empty()) << "the user is told why";
    }
}

INSTANTIATE_TEST_SUITE_P(
    AccountCheck, AccountLogonTest,
    ::testing::Values(
        LogonCase{"right_password", "OFFICE\\alice", L"Right-Pass1", Outcome::Verified, L"OFFICE|alice|Right-Pass1"},
        LogonCase{"wrong_password", "OFFICE\\alice", L"Wrong-Pass1", Outcome::Rejected, L"OFFICE|alice|Wrong-Pass1"},
        LogonCase{"other_domain", "HOME\\alice", L"Right-Pass1", Outcome::Rejected, L"HOME|alice|Right-Pass1"},
        LogonCase{"other_user", "OFFICE\\bob", L"Right-Pass1", Outcome::Rejected, L"OFFICE|bob|Right-Pass1"},
        LogonCase{"non_ascii_password", "OFFICE\\alice", L"Gr\u00fcn-\u20ac", Outcome::Verified,
                  L"OFFICE|alice|Gr\u00fcn-\u20ac"},
        LogonCase{"empty_password_never_tried", "OFFICE\\alice", L"", Outcome::Rejected, nullptr},
        LogonCase{"no_account", "", L"Right-Pass1", Outcome::Unavailable, nullptr}),
    [](const ::testing::TestParamInfo<LogonCase>& testCase) { return std::string(testCase.param.label); });

TEST(AccountLogon, RejectionCarriesTheSystemsCodeAndText) {
    const LogonFunction locked = [](const std::wstring&, const std::wstring&, const std::wstring&) -> unsigned long {
        return ERROR_ACCOUNT_LOCKED_OUT;
    };
    const AccountCheckResult result = CheckAccountPasswordWith(locked, "OFFICE\\alice", AccountSecret(L"Right-Pass1"));
    EXPECT_EQ(result.outcome, Outcome::Rejected);
    EXPECT_EQ(result.pamStatus, static_cast<int>(ERROR_ACCOUNT_LOCKED_OUT));
    EXPECT_EQ(result.reason.find('\n'), std::string::npos) << "no line break left at its end";
}

TEST(AccountLogon, CurrentAccountNamesItsDomain) {
    const std::string account = CurrentAccountName();
    EXPECT_NE(account.find('\\'), std::string::npos) << account;
}

}  // namespace
