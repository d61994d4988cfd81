// The Controller's key operations: creating a key (checked on the UI thread, derived on a worker),
// renaming, deleting, and showing a stored password only after the account has been confirmed (through
// PAM with a service of the test's own), with the results and messages they end in.
#include <cstring>
#include <memory>

#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "../pam_service.h"
#include "controller_fixture.h"
#include "platform/AccountCheck.h"

namespace {

using namespace fltest;

// These tests drive the Controller through its subjects alone: a test fills the model's request
// fields, raises the subject, and compares the result in the model, the messages in the desktop
// recorder and the keys in the fake database. Create, rename and delete go through Complete, which
// pumps the event loop until the model reports the end. ShowPassword is raised directly and
// checked as soon as Notify returns, with a replacement for the account prompt that has to be set
// before. Tables of cases supply the inputs and expected outcomes wherever several inputs share
// one sequence.
class ControllerKeysTest : public ControllerTest {
protected:
    // Raises the subject as a dialog would and waits for the result it ends in.
    OperationResult Complete(Subject subject) {
        // Cleared first, so that a result left by an earlier call cannot pass for this one; the
        // delete test calls this twice.
        model_->result = OperationResult::NoResult;
        bool finished = false;
        // A local struct cannot use the variables of the function around it, so it reaches the
        // flag through a pointer that is set before it is attached.
        struct Waiter : IObserver<Subject> {
            bool* finished;
            void Notify(Subject heard, const std::vector<std::wstring>&) override {
                if (heard == Subject::OperationFinished) *finished = true;
            }
        } waiter;
        waiter.finished = &finished;
        // Attached before the subject is raised, so that an end reported inside Notify itself is
        // heard too.
        model_->Attach(&waiter);
        controller_->Notify(subject, {});
        // EXPECT rather than ASSERT: a timeout is recorded, but the function goes on to detach the
        // waiter and return a value.
        EXPECT_TRUE(DeliverUntil([&] { return finished; }));
        // The waiter lives on this stack frame, so the model must let go of it before the function
        // returns.
        model_->Detach(&waiter);
        return model_->result;
    }

    // A stored key whose display name is `name`.
    Key StoreKey(const char* name, const wchar_t* password) {
        // The key is made from "x" whatever `password` is; the password is only what the database
        // keeps beside it.
        Key key = CheapKey("x", name);
        config_.AddKey(key, password);
        // AddKey went straight to the database, behind the model's back, so the model's list has
        // to be read again before a test relies on it.
        model_->RefreshKeys();
        Deliver();
        return key;
    }
};

// ---- Creating a key -----------------------------------------------------------------------------------

struct CreateCase {
    const char* label;
    // The name as the user types it; the stored name is longer, so it is compared through
    // GetKeyDisplayName.
    const wchar_t* name;
    const wchar_t* password;
    OperationResult result;
    const char* message;  // text key of the message shown, or nullptr
};

// GoogleTest finds this by the argument's type and prints the label in its reports; otherwise it
// would dump the struct's raw bytes.
void PrintTo(const CreateCase& testCase, std::ostream* out) { *out << testCase.label; }

// WithParamInterface adds GetParam to a fixture that already derives from testing::Test by way of
// ControllerTest.
class CreateKeyTest : public ControllerKeysTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(CreateKeyTest, ChecksThenDerivesAndStores) {
    const CreateCase& c = GetParam();
    // The one key present beforehand gives the duplicate cases something to collide with, and sets
    // the counts below: 2 after a creation, 1 after a refusal.
    StoreKey("Family Photos", L"pw");
    model_->newKeyName = c.name;
    model_->newKeyPassword = c.password;

    EXPECT_EQ(Complete(Subject::CreateKey), c.result);
    // Comparing the whole list also catches a second message, or one shown after a success.
    EXPECT_EQ(MessageTexts(), c.message ? std::vector<wxString>{GetUiText(c.message)} : std::vector<wxString>{});
    EXPECT_EQ(model_->newKeyPassword, L"") << "the model's copy of the password is wiped";
    const bool created = c.result == OperationResult::KeyCreated;
    EXPECT_EQ(config_.KeyCount(), created ? 2u : 1u);
    EXPECT_EQ(model_->keys.size(), created ? 2u : 1u) << "the list is read again after a creation";
    if (created) {
        // The comparison is exact, so in the case "same_name_other_case" it finds the new "family
        // photos" and not the "Family Photos" stored first.
        const auto it = std::find_if(model_->keys.begin(), model_->keys.end(),
                                     [&](const KeyItem& key) { return GetKeyDisplayName(key.name) == c.name; });
        // This must be an ASSERT, because the iterator is dereferenced in the next lines.
        ASSERT_NE(it, model_->keys.end());
        EXPECT_EQ(model_->kekId, it->guid) << "with no file chosen the new key is the selected one";
        EXPECT_EQ(config_.Stored(it->guid).password, c.password);
    }
}

// The inputs pin down the order and strictness of the checks. An empty name with the password
// "weak" breaks two rules and must report the name. "strong#pass1" differs from the accepted
// "Strong#Pass1" only in its capitals and is refused. The labels become part of the test names, so
// they may hold only letters, digits and underscores and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Entries, CreateKeyTest,
    ::testing::Values(
        CreateCase{"good", L"Taxes 2026", L"Strong#Pass1", OperationResult::KeyCreated, nullptr},
        CreateCase{"same_name_other_case", L"family photos", L"Strong#Pass1", OperationResult::KeyCreated, nullptr},
        CreateCase{"empty_name_before_the_password", L"", L"weak", OperationResult::EmptyKeyName,
                   "error_empty_keyname"},
        CreateCase{"existing_display_name", L"Family Photos", L"Strong#Pass1", OperationResult::KeyNameExists,
                   "error_keyname_exists"},
        CreateCase{"weak_password", L"Taxes 2026", L"strong#pass1", OperationResult::WeakPassword,
                   "error_weak_passphrase"}),
    [](const ::testing::TestParamInfo<CreateCase>& param) { return std::string(param.param.label); });

// The derived key is stored by the Controller: a database that refuses it makes the creation a failure
// the user is told of, and no key appears in the list.
TEST_F(ControllerKeysTest, CreatedKeyTheDatabaseRefusesIsAFailure) {
    // The name and password are those of the "good" case above, so both checks pass and the
    // failure can come only from storing the key.
    config_.refuseAdd = true;
    model_->newKeyName = L"Taxes 2026";
    model_->newKeyPassword = L"Strong#Pass1";
    EXPECT_EQ(Complete(Subject::CreateKey), OperationResult::UnexpectedFailure);
    EXPECT_EQ(MessageTexts(), std::vector<wxString>{GetUiText("error_generic")});
    EXPECT_EQ(config_.KeyCount(), 0u);
    EXPECT_TRUE(model_->keys.empty());
    EXPECT_EQ(model_->newKeyPassword, L"");
}

TEST_F(ControllerKeysTest, CreatedKeyDoesNotReplaceTheFilesKey) {
    // A file is being handled here, unlike in CreateKeyTest, where the new key becomes the
    // selected one.
    model_->processingMode = ProcessingMode::DecryptWithStoredKey;
    // This need not be a real GUID: it only has to differ from the new key's, so that a
    // replacement would show.
    model_->kekId = L"{the file's key}";
    model_->newKeyName = L"Another";
    model_->newKeyPassword = L"Strong#Pass1";
    EXPECT_EQ(Complete(Subject::CreateKey), OperationResult::KeyCreated);
    EXPECT_EQ(model_->kekId, L"{the file's key}");
}

// ---- Renaming and deleting ----------------------------------------------------------------------------

struct RenameCase {
    const char* label;
    // A std::wstring, unlike the name in CreateCase, because one case builds its text at run time.
    std::wstring newName;
    OperationResult result;
    const char* message;
};

void PrintTo(const RenameCase& testCase, std::ostream* out) { *out << testCase.label; }

class RenameKeyTest : public ControllerKeysTest, public ::testing::WithParamInterface<RenameCase> {};

// Good and refused names share one body: the stored name is read back by the old GUID either way,
// which shows that a rename keeps the GUID and that a refusal leaves the name alone.
TEST_P(RenameKeyTest, StoresTheDerivedNameUnderTheSameGuid) {
    const RenameCase& c = GetParam();
    const Key key = StoreKey("Old name", L"pw");
    model_->renameKeyGuid = key.guid;
    model_->renameNewName = c.newName;

    EXPECT_EQ(Complete(Subject::RenameKey), c.result);
    EXPECT_EQ(MessageTexts(), c.message ? std::vector<wxString>{GetUiText(c.message)} : std::vector<wxString>{});
    // Read from the database, not from the model's list, so a change made only in memory would not
    // pass.
    const std::wstring stored = config_.Stored(key.guid).key.name;
    if (c.result == OperationResult::KeyRenamed) {
        EXPECT_EQ(GetKeyDisplayName(stored), c.newName);
        // rfind with position 0 can match only at the start, so this asks whether the name begins
        // with the prefix.
        EXPECT_EQ(stored.rfind(L"Derived_", 0), 0u);
        // Only one key is stored in this test, so the front of the list is the renamed one.
        EXPECT_EQ(GetKeyDisplayName(model_->keys.front().name), c.newName) << "the list is read again";
    } else {
        EXPECT_EQ(GetKeyDisplayName(stored), L"Old name");
    }
}

// 120 letters take 240 bytes in UTF-16 and would fit by themselves. The prefix "Derived_" adds 16,
// which makes 256, and a time such as "@2026-01-01T00:00:00Z" adds another 42, which makes 298.
// The key symbol lies above U+FFFF and takes two UTF-16 units, so it tests that names survive the
// conversion.
INSTANTIATE_TEST_SUITE_P(
    Names, RenameKeyTest,
    ::testing::Values(
        RenameCase{"good", L"New name", OperationResult::KeyRenamed, nullptr},
        RenameCase{"outside_the_basic_plane", L"Schlüssel \U0001F511", OperationResult::KeyRenamed, nullptr},
        RenameCase{"empty", L"", OperationResult::EmptyKeyName, "error_empty_keyname"},
        // The derived name would be longer than 256 bytes of UTF-16.
        RenameCase{"too_long_for_the_derived_name", std::wstring(120, L'n'), OperationResult::UnexpectedFailure,
                   "error_generic"}),
    [](const ::testing::TestParamInfo<RenameCase>& param) { return std::string(param.param.label); });

// The first round removes the key; the second asks for the same GUID when it is already gone and
// must end alike, without a message.
TEST_F(ControllerKeysTest, DeleteRemovesTheKeyAndAMissingOneCountsAsDeleted) {
    const Key key = StoreKey("Doomed", L"pw");
    for (int round = 0; round < 2; ++round) {
        // Set in each round, so the second does not depend on the field outliving the first
        // operation.
        model_->deleteKeyGuid = key.guid;
        EXPECT_EQ(Complete(Subject::DeleteKey), OperationResult::KeyDeleted);
        EXPECT_EQ(config_.KeyCount(), 0u);
        EXPECT_TRUE(model_->keys.empty());
    }
    EXPECT_TRUE(desktop_.messages.empty());
}

// ---- Showing a stored password ------------------------------------------------------------------------

// The account counts as confirmed without a dialog: these tests are about what follows the check.
class ControllerShowPasswordTest : public ControllerKeysTest {
protected:
    void SetUp() override {
        ControllerKeysTest::SetUp();
        // The base SetUp has to run first, since it creates the controller. The value returned
        // stands for the way the dialog ended, and wxID_OK is the one that lets the password be
        // shown.
        controller_->SetAccountPrompt([](AccountPasswordDialog&) { return wxID_OK; });
    }
};

TEST_F(ControllerShowPasswordTest, NamesTheKeyAndItsPassword) {
    const Key key = StoreKey("Bank", L"Secret#Pass1");
    model_->passwordKeyGuid = key.guid;
    model_->passwordKeyName = key.name;
    // Raised without Complete: the checks follow at once, so the message has to be there when
    // Notify returns.
    controller_->Notify(Subject::ShowPassword, {});

    ASSERT_EQ(desktop_.messages.size(), 1u);
    EXPECT_FALSE(desktop_.messages.front().error);
    // The message carries the display name "Bank", although the model was given the full stored
    // name.
    EXPECT_EQ(desktop_.messages.front().text, wxString(L"The password for key \"Bank\":\n\nSecret#Pass1"));
}

// The account check passes here, but no key has this GUID, so the error comes from the lookup of
// the password after it.
TEST_F(ControllerShowPasswordTest, OfAKeyWithoutOneIsAnError) {
    model_->passwordKeyGuid = L"{00000000-0000-0000-0000-000000000000}";
    model_->passwordKeyName = L"Derived_Gone@2026-01-01T00:00:00Z";
    controller_->Notify(Subject::ShowPassword, {});
    EXPECT_EQ(MessageTexts(), std::vector<wxString>{GetUiText("error_generic")});
    EXPECT_TRUE(fltest::LogCapture::Instance().Contains("UI Controller", FL_LOG_ERROR, "Failed to get password for key."));
}

// Whoever raises the subject, nothing is shown unless the account check passed.
struct UnconfirmedCase {
    const char* label;
    int answer;             // how the account dialog ended
    fl_logger_level level;  // the log line that says why
    const char* logged;
};

void PrintTo(const UnconfirmedCase& testCase, std::ostream* out) { *out << testCase.label; }

class ControllerUnconfirmedTest : public ControllerKeysTest, public ::testing::WithParamInterface<UnconfirmedCase> {};

TEST_P(ControllerUnconfirmedTest, ShowsNothing) {
    const UnconfirmedCase& c = GetParam();
    const Key key = StoreKey("Bank", L"Secret#Pass1");
    model_->passwordKeyGuid = key.guid;
    model_->passwordKeyName = key.name;
    // Counted so that a Controller that never asked, or asked again after a refusal, fails the
    // test even though nothing was shown.
    int prompts = 0;
    controller_->SetAccountPrompt([&](AccountPasswordDialog&) {
        ++prompts;
        return c.answer;
    });
    controller_->Notify(Subject::ShowPassword, {});

    EXPECT_EQ(prompts, 1);
    EXPECT_TRUE(desktop_.messages.empty());
    const auto& log = fltest::LogCapture::Instance();
    EXPECT_TRUE(log.Contains("UI KeyListView", c.level, c.logged));
    // The outcome is logged for a refusal too, ending in 0; ControllerAccountTest expects the same
    // line ending in 1 once the account is confirmed.
    EXPECT_TRUE(log.Contains("UI KeyListView", static_cast<fl_logger_level>(1),
                             "User authentication to show password succeeded: 0"));
}

// Cancelling and a check that could not be made both show nothing, but they are logged at
// different levels and with different texts, so the log tells them apart.
INSTANTIATE_TEST_SUITE_P(
    Controller, ControllerUnconfirmedTest,
    ::testing::Values(UnconfirmedCase{"cancelled", wxID_CANCEL, static_cast<fl_logger_level>(2),
                                      "Asking user for credentials failed: 1223l"},
                      UnconfirmedCase{"check_unavailable", wxID_ABORT, static_cast<fl_logger_level>(3),
                                      "Checking the account password failed: "}),
    [](const ::testing::TestParamInfo<UnconfirmedCase>& testCase) { return std::string(testCase.param.label); });

// The real dialog and the real check against a PAM service of the test's own.
struct AccountCase {
    const char* label;
    std::vector<std::wstring> attempts;  // typed one after the other; the user cancels after the last
    bool shown;
    size_t reasonsShown;  // attempts after which the dialog came back with a reason
};

void PrintTo(const AccountCase& testCase, std::ostream* out) { *out << testCase.label; }

class ControllerAccountTest : public ControllerKeysTest, public ::testing::WithParamInterface<AccountCase> {
protected:
    void SetUp() override {
        ControllerKeysTest::SetUp();
        // The skip returns from SetUp and the test body does not run, so pam_ stays null without
        // harm.
        if (!fltest::TestPamService::ModuleInstalled()) GTEST_SKIP() << "libpam-wrapper is not installed";
        // The service knows just the account running the tests, with "Right-Pass1" as its
        // password. Its files lie in the scratch folder, which outlives pam_ because members of a
        // derived class are destroyed before those of its base.
        pam_ = std::make_unique<fltest::TestPamService>(
            scratch_.path() / "pam",
            std::vector<fltest::TestPamService::Account>{{CurrentAccountName(), "Right-Pass1", fltest::kTestPamService}});
    }

    // The user at the account dialog: types each attempt and presses OK; cancels if still asked.
    int Answer(AccountPasswordDialog& dialog, const std::vector<std::wstring>& attempts) {
        // Shown without a modal loop, so that this function keeps control and can type, click and
        // pump events in turn.
        dialog.Show();
        Deliver();
        const auto press = [&dialog](int id) {
            wxCommandEvent click(wxEVT_BUTTON, id);
            click.SetEventObject(dialog.FindWindow(id));
            dialog.FindWindow(id)->GetEventHandler()->ProcessEvent(click);
        };
        for (const std::wstring& attempt : attempts) {
            auto* box = dynamic_cast<wxTextCtrl*>(dialog.FindWindow(AccountPasswordDialog::kPasswordId));
            box->SetValue(wxString(attempt));
            press(wxID_OK);
            // The check goes on after the click, so events are pumped until it ends; only then do
            // the dialog's visibility and reason belong to this attempt.
            EXPECT_TRUE(fltest::ProcessGuiEventsUntil([&] { return !dialog.IsChecking(); }, 15000));
            // A dialog that has closed accepted the password, so any attempts left are not typed.
            if (!dialog.IsShown()) break;
            const wxString reason =
                dynamic_cast<wxStaticText*>(dialog.FindWindow(AccountPasswordDialog::kReasonId))->GetLabel();
            if (!reason.empty()) ++reasonsShown_;
        }
        // Still open means that no attempt was accepted, or that there was none.
        if (dialog.IsShown()) press(wxID_CANCEL);
        // The prompt hands this code to the Controller in place of the one a modal run would give.
        return dialog.GetReturnCode();
    }

    std::unique_ptr<fltest::TestPamService> pam_;
    // Added up over all attempts of one test and compared with the case's reasonsShown.
    size_t reasonsShown_ = 0;
};

TEST_P(ControllerAccountTest, ShowsThePasswordOnlyForTheConfirmedAccount) {
    const AccountCase& c = GetParam();
    const Key key = StoreKey("Bank", L"Secret#Pass1");
    model_->passwordKeyGuid = key.guid;
    model_->passwordKeyName = key.name;
    int prompts = 0;
    controller_->SetAccountPrompt([&](AccountPasswordDialog& dialog) {
        ++prompts;
        return Answer(dialog, c.attempts);
    });
    controller_->Notify(Subject::ShowPassword, {});

    EXPECT_EQ(prompts, 1);
    // Each refused attempt must come back with a reason, and the accepted one must not add to the
    // count.
    EXPECT_EQ(reasonsShown_, c.reasonsShown);
    const auto& log = fltest::LogCapture::Instance();
    if (c.shown) {
        EXPECT_EQ(MessageTexts(), std::vector<wxString>{wxString(L"The password for key \"Bank\":\n\nSecret#Pass1")});
        EXPECT_TRUE(log.Contains("UI KeyListView", static_cast<fl_logger_level>(1),
                                 "User authentication to show password succeeded: 1"));
    } else {
        // A wrong password followed by Cancel ends like an immediate Cancel: no message, and the
        // same two log lines.
        EXPECT_TRUE(desktop_.messages.empty());
        EXPECT_TRUE(log.Contains("UI KeyListView", static_cast<fl_logger_level>(2),
                                 "Asking user for credentials failed: 1223l"));
        EXPECT_TRUE(log.Contains("UI KeyListView", static_cast<fl_logger_level>(1),
                                 "User authentication to show password succeeded: 0"));
    }
}

// In "wrong_then_right" the second attempt, "right-pass1", differs from the real password only in
// its capitals and must be refused, so two reasons are counted before the third attempt closes the
// dialog. "cancelled_at_once" has no attempts, so the loop in Answer is skipped and Cancel is
// pressed straight away.
INSTANTIATE_TEST_SUITE_P(
    Controller, ControllerAccountTest,
    ::testing::Values(AccountCase{"right_password", {L"Right-Pass1"}, true, 0},
                      AccountCase{"wrong_then_right", {L"Wrong-Pass", L"right-pass1", L"Right-Pass1"}, true, 2},
                      AccountCase{"wrong_then_cancelled", {L"Wrong-Pass"}, false, 1},
                      AccountCase{"cancelled_at_once", {}, false, 0}),
    [](const ::testing::TestParamInfo<AccountCase>& testCase) { return std::string(testCase.param.label); });

}  // namespace
