// The account dialog: the busy state while the password is checked on a worker thread, another attempt
// with the reason after a wrong password, and how it ends, with and without a modal loop.
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include "key_dialog_support.h"
#include "ui/AccountPasswordDialog.h"

namespace {

using namespace keytest;
using Outcome = AccountCheckResult::Outcome;

// A verifier whose answers the test hands out one at a time; it records what it was asked.
class GatedVerifier {
public:
    struct Call {
        std::string user;
        std::string password;
    };

    AccountPasswordDialog::Verifier Function() {
        return [this](const std::string& user, const AccountSecret& password) {
            std::future<AccountCheckResult> answer;
            {
                std::lock_guard lock(mutex_);
                calls_.push_back({user, password.c_str()});
                answer = answers_.emplace_back().get_future();
            }
            return answer.get();
        };
    }
    // Answers the oldest open call.
    void Answer(const AccountCheckResult& result) {
        std::lock_guard lock(mutex_);
        answers_.at(answered_++).set_value(result);
    }
    size_t Calls() {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }
    Call CallAt(size_t index) {
        std::lock_guard lock(mutex_);
        return calls_.at(index);
    }

private:
    std::mutex mutex_;
    std::vector<Call> calls_;
    std::vector<std::promise<AccountCheckResult>> answers_;
    size_t answered_ = 0;
};

class AccountPasswordDialogTest : public KeyDialogFixture {
protected:
    AccountPasswordDialog* OpenDialog() {
        dialog = new AccountPasswordDialog(nullptr, "alice", verifier.Function());
        dialog_ = dialog;
        dialog->Show();
        Deliver();
        return dialog;
    }
    wxTextCtrl* PasswordEdit() const { return Find<wxTextCtrl>(AccountPasswordDialog::kPasswordId); }
    wxStaticText* Reason() const { return Find<wxStaticText>(AccountPasswordDialog::kReasonId); }
    wxGauge* Gauge() const { return Find<wxGauge>(AccountPasswordDialog::kGaugeId); }

    void Submit(const std::wstring& password) {
        PasswordEdit()->SetValue(wxString(password));
        Click(wxID_OK);
    }
    bool WaitForCall(size_t count) {
        return fltest::ProcessGuiEventsUntil([&] { return verifier.Calls() >= count; }, 10000);
    }
    bool WaitUntilIdle() {
        return fltest::ProcessGuiEventsUntil([&] { return !dialog->IsChecking(); }, 10000);
    }

    GatedVerifier verifier;
    AccountPasswordDialog* dialog = nullptr;
};

TEST_F(AccountPasswordDialogTest, ShowsTheAccountAndWaitsForAPassword) {
    OpenDialog();
    EXPECT_EQ(Find<wxStaticText>(AccountPasswordDialog::kUserNameId)->GetLabel(), "alice");
    EXPECT_TRUE(PasswordEdit()->HasFlag(wxTE_PASSWORD));
    EXPECT_EQ(wxWindow::FindFocus(), PasswordEdit());
    EXPECT_FALSE(Button(wxID_OK)->IsEnabled()) << "nothing to check yet";
    EXPECT_TRUE(Reason()->GetLabel().empty());
    PasswordEdit()->SetValue("x");
    EXPECT_TRUE(Button(wxID_OK)->IsEnabled());
}

TEST_F(AccountPasswordDialogTest, BusyWhileCheckingThenAnotherAttemptWithTheReason) {
    OpenDialog();
    Submit(L"Gr\u00fcn-Wrong");
    ASSERT_TRUE(WaitForCall(1));
    EXPECT_EQ(verifier.CallAt(0).user, "alice");
    EXPECT_EQ(verifier.CallAt(0).password, "Gr\xc3\xbcn-Wrong");

    // The check runs; the dialog answers events but takes no input and cannot be closed.
    fltest::ProcessGuiEvents();
    EXPECT_TRUE(dialog->IsChecking());
    EXPECT_TRUE(Gauge()->IsShown());
    EXPECT_FALSE(PasswordEdit()->IsEnabled());
    EXPECT_FALSE(Button(wxID_OK)->IsEnabled());
    EXPECT_FALSE(Button(wxID_CANCEL)->IsEnabled());
    EXPECT_TRUE(PasswordEdit()->IsEmpty()) << "the typed password does not stay in the box";
    Click(wxID_CANCEL);
    EXPECT_FALSE(dialog->Close());
    EXPECT_TRUE(dialog->IsShown());

    verifier.Answer({Outcome::Rejected, 7, "Authentication failure"});
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_TRUE(dialog->IsShown()) << "asked again";
    EXPECT_EQ(Reason()->GetLabel(), "Authentication failure");
    EXPECT_FALSE(Gauge()->IsShown());
    EXPECT_TRUE(PasswordEdit()->IsEnabled());
    EXPECT_TRUE(Button(wxID_CANCEL)->IsEnabled());

    Submit(L"Right-Pass1");
    ASSERT_TRUE(WaitForCall(2));
    EXPECT_EQ(verifier.CallAt(1).password, "Right-Pass1");
    verifier.Answer({Outcome::Verified, 0, ""});
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_FALSE(dialog->IsShown());
    EXPECT_EQ(dialog->GetReturnCode(), wxID_OK);
}

// Escape is Cancel, whichever control has the focus: the key as the toolkit hands it to the dialog first.
TEST_F(AccountPasswordDialogTest, EscapeCancels) {
    OpenDialog();
    PasswordEdit()->SetValue("typed");
    wxKeyEvent press(wxEVT_CHAR_HOOK);
    press.m_keyCode = WXK_ESCAPE;
    press.SetEventObject(PasswordEdit());
    dialog->GetEventHandler()->ProcessEvent(press);
    Deliver();
    EXPECT_FALSE(dialog->IsShown());
    EXPECT_EQ(dialog->GetReturnCode(), wxID_CANCEL);
    EXPECT_EQ(verifier.Calls(), 0u);
}

struct EndCase {
    const char* label;
    Outcome outcome;  // of the check; not asked for when the user cancels
    bool cancel;
    int code;
};

void PrintTo(const EndCase& testCase, std::ostream* out) { *out << testCase.label; }

class AccountPasswordEndTest : public AccountPasswordDialogTest, public ::testing::WithParamInterface<EndCase> {};

// Run with the real modal loop: the steps are queued to the dialog before the loop starts.
TEST_P(AccountPasswordEndTest, ModalLoopEndsWithTheCode) {
    const EndCase& c = GetParam();
    const AccountCheckResult answer{c.outcome, c.outcome == Outcome::Verified ? 0 : 4, "PAM could not start"};
    dialog = new AccountPasswordDialog(nullptr, "alice",
                                       [answer](const std::string&, const AccountSecret&) { return answer; });
    dialog_ = dialog;
    dialog->CallAfter([this, cancel = c.cancel] {
        if (cancel) {
            Click(wxID_CANCEL);
        } else {
            Submit(L"Right-Pass1");
        }
    });
    // A safety net: a dialog that never ends fails the test instead of hanging the run.
    wxTimer guard;
    guard.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
        if (dialog->IsModal()) dialog->EndModal(-1);
    });
    guard.StartOnce(20000);
    EXPECT_EQ(dialog->ShowModal(), c.code);
    guard.Stop();
}

INSTANTIATE_TEST_SUITE_P(AccountPasswordDialog, AccountPasswordEndTest,
                         ::testing::Values(EndCase{"verified", Outcome::Verified, false, wxID_OK},
                                           EndCase{"cancelled", Outcome::Verified, true, wxID_CANCEL},
                                           EndCase{"check_unavailable", Outcome::Unavailable, false, wxID_ABORT}),
                         [](const ::testing::TestParamInfo<EndCase>& testCase) { return std::string(testCase.param.label); });

}  // namespace
