// Confirming the account in the credential prompt, with stand-ins for the prompt (it waits for a
// person), the unpacking (a stub under Wine) and the logon (Wine's accepts any password): a wrong
// password brings the prompt back with the logon's error, a cancel ends it, every answer buffer is
// released, and a step that fails ends the loop with its code.
#include <windows.h>

#include <objbase.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/windows/CredentialPrompt.h"

namespace {

using namespace tarvex::flvx;
using Outcome = CredentialPromptResult::Outcome;

// One answer of the person at the prompt: cancel, or an account and a password.
struct Answer {
    DWORD result;  // ERROR_SUCCESS, or what the prompt gives back instead (ERROR_CANCELLED)
    std::wstring account;
    std::wstring password;
};

const Answer kCancel{ERROR_CANCELLED, L"", L""};
Answer Typed(const std::wstring& account, const std::wstring& password) { return {ERROR_SUCCESS, account, password}; }

// The answers in order; records what each prompt was asked with. The answer buffer holds the account
// and the password as two terminated strings, as a stand-in for the system's packed form.
struct PromptStandIn {
    std::vector<Answer> answers;
    // Gets one entry per prompt, in step with captions, flags and parents, so its size also tells
    // which answer is due.
    std::vector<DWORD> authErrors;
    std::vector<std::wstring> captions;
    std::vector<DWORD> flags;
    std::vector<HWND> parents;
    int buffersHandedOut = 0;
    bool corruptBuffer = false;  // hands out a buffer that the unpacking refuses

    // The prompt and logon lambdas keep a pointer to this object, so it has to outlive the
    // returned calls. An answer passes through all three: prompt packs it, unpack splits it, logon
    // judges it.
    CredentialPromptCalls Calls() {
        CredentialPromptCalls calls;
        calls.prompt = [this](CREDUI_INFOW* info, DWORD authError, ULONG* package, LPVOID* buffer, ULONG* size,
                              BOOL* save, DWORD flag) -> DWORD {
            // This is the size of CREDUI_INFOW in a 64-bit build: a 4-byte count, 4 bytes of
            // padding and four 8-byte handles or pointers, 4 + 4 + 32 = 40.
            EXPECT_EQ(info->cbSize, 40u);
            EXPECT_EQ(info->pszMessageText, nullptr);
            EXPECT_EQ(info->hbmBanner, nullptr);
            EXPECT_NE(package, nullptr);
            EXPECT_NE(save, nullptr);
            authErrors.push_back(authError);
            captions.push_back(info->pszCaptionText != nullptr ? info->pszCaptionText : L"<none>");
            flags.push_back(flag);
            parents.push_back(info->hwndParent);
            const size_t turn = authErrors.size() - 1;
            // When the answers run out the prompt cancels, so a loop that asks too often still
            // ends, and its extra entry in authErrors fails the comparison.
            if (turn >= answers.size()) return ERROR_CANCELLED;
            const Answer& answer = answers[turn];
            // The buffer and its size stay unset on this path, so a cancelled or failed prompt
            // leaves nothing to release.
            if (answer.result != ERROR_SUCCESS) return answer.result;
            std::wstring packed = answer.account + L'\0' + answer.password + L'\0';
            if (corruptBuffer) packed = L"no terminators";
            // The size counts both terminators. The memory comes from CoTaskMemAlloc because the
            // real prompt's answer is also one that its caller releases with CoTaskMemFree.
            const ULONG bytes = static_cast<ULONG>(packed.size() * sizeof(wchar_t));
            *buffer = CoTaskMemAlloc(bytes);
            std::memcpy(*buffer, packed.data(), bytes);
            *size = bytes;
            ++buffersHandedOut;
            return ERROR_SUCCESS;
        };
        // Keeps the system call's two-step contract: buffers that are too small get the needed
        // sizes, ERROR_INSUFFICIENT_BUFFER and FALSE, and a second call with enough room gets the
        // text.
        calls.unpack = [](DWORD flag, void* buffer, DWORD size, wchar_t* user, DWORD* userSize, wchar_t* domain,
                          DWORD* domainSize, wchar_t* password, DWORD* passwordSize) -> BOOL {
            EXPECT_EQ(flag, 1u) << "the protected answer is decrypted";
            const wchar_t* text = static_cast<const wchar_t*>(buffer);
            const std::wstring whole(text, size / sizeof(wchar_t));
            const size_t end = whole.find(L'\0');
            // The corrupt buffer holds no terminator, so it fails here with an error that larger
            // buffers cannot cure.
            if (end == std::wstring::npos || whole.back() != L'\0') {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            const std::wstring account = whole.substr(0, end);
            // Leaves out the separator and the last terminator. For OFFICE\alice with the password
            // "wrong", end is 12 and the whole is 19 long, so 19 - 12 - 2 = 5 characters are taken
            // from position 13.
            const std::wstring secret = whole.substr(end + 1, whole.size() - end - 2);
            // The needs count characters with the terminator and change from round to round:
            // "wrong" needs 6, "a much longer wrong password" needs 29.
            const DWORD needUser = static_cast<DWORD>(account.size() + 1);
            const DWORD needPassword = static_cast<DWORD>(secret.size() + 1);
            if (*userSize < needUser || *passwordSize < needPassword || *domainSize < 1) {
                *userSize = needUser;
                *passwordSize = needPassword;
                *domainSize = 1;
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return FALSE;
            }
            std::memcpy(user, account.c_str(), needUser * sizeof(wchar_t));
            std::memcpy(password, secret.c_str(), needPassword * sizeof(wchar_t));
            // The domain stays empty and the account comes back whole in user, as OFFICE\alice, so
            // splitting it is left to the code under test.
            domain[0] = L'\0';
            *userSize = needUser;
            *passwordSize = needPassword;
            *domainSize = 1;
            return TRUE;
        };
        // Accepts one account with one password. Each attempt is recorded first, so a test sees
        // how the name was split even when the logon refuses it.
        calls.logon = [this](const std::wstring& user, const std::wstring& domain, const std::wstring& password) {
            logons.push_back(domain + L"|" + user + L"|" + password);
            return user == L"alice" && domain == L"OFFICE" && password == L"Right-Pass1" ? ERROR_SUCCESS
                                                                                           : ERROR_LOGON_FAILURE;
        };
        return calls;
    }

    std::vector<std::wstring> logons;
};

struct PromptCase {
    const char* label;
    std::vector<Answer> answers;
    Outcome outcome;
    DWORD code;
    std::vector<DWORD> authErrors;  // what each prompt was shown as the last attempt's error
    std::vector<std::wstring> logons;
};

void PrintTo(const PromptCase& testCase, std::ostream* out) { *out << testCase.label; }

class CredentialPromptTest : public ::testing::TestWithParam<PromptCase> {};

TEST_P(CredentialPromptTest, EndsAsThePersonAnswers) {
    const PromptCase& c = GetParam();
    PromptStandIn standIn;
    standIn.answers = c.answers;
    // An invented handle: the test only passes it along and compares it, and no window stands
    // behind it.
    const HWND parent = reinterpret_cast<HWND>(static_cast<intptr_t>(0x1234));
    const CredentialPromptResult result = ConfirmAccountInCredentialPrompt(parent, L"Confirm it", standIn.Calls());
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(standIn.authErrors, c.authErrors);
    EXPECT_EQ(standIn.logons, c.logons);
    for (size_t i = 0; i < standIn.captions.size(); ++i) {
        EXPECT_EQ(standIn.captions[i], L"Confirm it");
        EXPECT_EQ(standIn.flags[i], static_cast<DWORD>(CREDUIWIN_ENUMERATE_CURRENT_USER));
        EXPECT_EQ(standIn.parents[i], parent);
    }
}

// The first prompt shows no error, hence the leading 0; each later one shows the code of the
// refused logon before it. In wrong_then_right the logon refuses the first answer, the second
// prompt receives ERROR_LOGON_FAILURE, and the second answer ends the loop as Verified.
INSTANTIATE_TEST_SUITE_P(
    AccountConfirmation, CredentialPromptTest,
    ::testing::Values(
        PromptCase{"cancelled", {kCancel}, Outcome::PromptFailed, ERROR_CANCELLED, {0}, {}},
        PromptCase{"right_at_once",
                   {Typed(L"OFFICE\\alice", L"Right-Pass1")},
                   Outcome::Verified,
                   0,
                   {0},
                   {L"OFFICE|alice|Right-Pass1"}},
        PromptCase{"wrong_then_right",
                   {Typed(L"OFFICE\\alice", L"wrong"), Typed(L"OFFICE\\alice", L"Right-Pass1")},
                   Outcome::Verified,
                   0,
                   {0, ERROR_LOGON_FAILURE},
                   {L"OFFICE|alice|wrong", L"OFFICE|alice|Right-Pass1"}},
        PromptCase{"wrong_twice_then_cancelled",
                   {Typed(L"OFFICE\\alice", L"wrong"), Typed(L"OFFICE\\alice", L"a much longer wrong password"),
                    kCancel},
                   Outcome::PromptFailed,
                   ERROR_CANCELLED,
                   {0, ERROR_LOGON_FAILURE, ERROR_LOGON_FAILURE},
                   {L"OFFICE|alice|wrong", L"OFFICE|alice|a much longer wrong password"}},
        PromptCase{"other_user_of_the_domain",
                   {Typed(L"OFFICE\\bob", L"Right-Pass1"), kCancel},
                   Outcome::PromptFailed,
                   ERROR_CANCELLED,
                   {0, ERROR_LOGON_FAILURE},
                   {L"OFFICE|bob|Right-Pass1"}},
        PromptCase{"prompt_not_available", {{ERROR_CALL_NOT_IMPLEMENTED, L"", L""}}, Outcome::PromptFailed,
                   ERROR_CALL_NOT_IMPLEMENTED, {0}, {}}),
    [](const ::testing::TestParamInfo<PromptCase>& testCase) { return std::string(testCase.param.label); });

// The prompt succeeds but hands out a buffer that cannot be split. The loop must end there: a
// second prompt would run out of answers and turn the outcome into PromptFailed.
TEST(CredentialPrompt, AnUnpackableAnswerEndsItWithTheError) {
    PromptStandIn standIn;
    standIn.answers = {Typed(L"OFFICE\\alice", L"Right-Pass1")};
    standIn.corruptBuffer = true;
    const CredentialPromptResult result = ConfirmAccountInCredentialPrompt(nullptr, L"Confirm it", standIn.Calls());
    EXPECT_EQ(result.outcome, Outcome::UnpackFailed);
    EXPECT_EQ(result.code, static_cast<unsigned long>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(standIn.logons.empty()) << "nothing unpacked is tried";
}

TEST(CredentialPrompt, ALongCaptionIsCutToItsBuffer) {
    PromptStandIn standIn;
    standIn.answers = {kCancel};
    ConfirmAccountInCredentialPrompt(nullptr, std::wstring(300, L'x'), standIn.Calls());
    ASSERT_EQ(standIn.captions.size(), 1u);
    // The 127 characters and a terminator fill 128 wide characters; the other 173 are dropped and
    // the prompt is still shown.
    EXPECT_EQ(standIn.captions[0], std::wstring(127, L'x'));
}

}  // namespace
