// The create-key dialog: when Create can be used, the name box's limit in UTF-16 units, the
// show-password switch, and the busy state from Create until OperationFinished.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/gauge.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "key_dialog_support.h"
#include "ui/CreateKeyView.h"
#include "ui/WindowTitle.h"

namespace {

using namespace keytest;

// Drives a real CreateKeyView over the fixture's model and checks both directions: what the dialog
// writes into the model and raises, and how it reacts to the model's result. A test calls OpenView
// first, changes controls through SetValue, Toggle or Click, and reads the outcome from the
// widgets, `model_` and `raised_`. Controls are looked up by identifier on each use, because the
// show-password switch replaces the password box and a pointer kept from before would name the old
// one.
class CreateKeyViewTest : public KeyDialogFixture {
protected:
    CreateKeyView* OpenView() { return view_ = Open(new CreateKeyView(nullptr, model_.get())); }

    wxTextCtrl* NameEdit() const { return Find<wxTextCtrl>(CreateKeyView::kKeyNameId); }
    wxTextCtrl* PasswordEdit() const { return Find<wxTextCtrl>(CreateKeyView::kPasswordId); }
    wxCheckBox* ShowPasswordCheck() const { return Find<wxCheckBox>(CreateKeyView::kShowPasswordId); }
    wxGauge* Gauge() const { return Find<wxGauge>(CreateKeyView::kGaugeId); }
    wxButton* CreateButton() const { return Button(wxID_OK); }

    // Setting a wxCheckBox from code raises no event, so the value is set first and the event a
    // user's click would bring is then sent by hand. ProcessEvent runs the handler before it
    // returns, so the password box is already rebuilt when Toggle ends.
    void Toggle(bool shown) {
        ShowPasswordCheck()->SetValue(shown);
        wxCommandEvent toggle(wxEVT_CHECKBOX, CreateKeyView::kShowPasswordId);
        toggle.SetInt(shown ? 1 : 0);
        toggle.SetEventObject(ShowPasswordCheck());
        ShowPasswordCheck()->GetEventHandler()->ProcessEvent(toggle);
    }

    // The focusable controls of the content in keyboard order.
    std::vector<int> TabOrder() const {
        std::vector<int> ids;
        // The order of a parent's children is the order in which Tab visits them. A rebuilt box
        // that was merely appended would show up at the end of this list.
        for (wxWindow* child : NameEdit()->GetParent()->GetChildren()) {
            if (child->IsShown() && child->IsEnabled() && child->CanAcceptFocus()) ids.push_back(child->GetId());
        }
        return ids;
    }

    // Null until OpenView has run.
    CreateKeyView* view_ = nullptr;
};

TEST_F(CreateKeyViewTest, OpensWithCreateDisabledAndTheFocusInTheNameBox) {
    OpenView();
    EXPECT_FALSE(CreateButton()->IsEnabled());
    EXPECT_EQ(CreateButton()->GetLabel(), GetUiText("label_create"));
    EXPECT_EQ(wxWindow::FindFocus(), NameEdit());
    EXPECT_TRUE(PasswordEdit()->HasFlag(wxTE_PASSWORD));
    EXPECT_FALSE(Gauge()->IsShown());
    // Its own name first: windows are told apart in the task switcher.
    EXPECT_EQ(view_->GetTitle(), WindowTitle(GetUiText("create_new_key_title"), wxString(model_->ProductName())));
}

struct EntryCase {
    const char* label;
    // The steps run in one dialog, so a later step can take back what an earlier one enabled.
    std::vector<std::pair<std::wstring, std::wstring>> steps;  // name and password after each step
    bool enabled;                                              // Create after the last step
};

// Makes a failing case print its label instead of the raw bytes of the struct.
void PrintTo(const EntryCase& testCase, std::ostream* out) { *out << testCase.label; }

class CreateKeyEnablingTest : public CreateKeyViewTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(CreateKeyEnablingTest, CreateNeedsBothEntries) {
    OpenView();
    for (const auto& [name, password] : GetParam().steps) {
        NameEdit()->SetValue(wxString(name));  // SetValue raises wxEVT_TEXT as typing does
        PasswordEdit()->SetValue(wxString(password));
    }
    // Checked only after the last step: "name_cleared_again" enables Create in its first step and
    // must find it disabled after the second.
    EXPECT_EQ(CreateButton()->IsEnabled(), GetParam().enabled);
}

// The labels become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    CreateKeyView, CreateKeyEnablingTest,
    ::testing::Values(EntryCase{"name_only", {{L"Project", L""}}, false},
                      EntryCase{"password_only", {{L"", L"Secret12!"}}, false},
                      EntryCase{"both", {{L"Project", L"Secret12!"}}, true},
                      EntryCase{"name_cleared_again", {{L"Project", L"Secret12!"}, {L"", L"Secret12!"}}, false},
                      EntryCase{"password_cleared_again", {{L"Project", L"Secret12!"}, {L"Project", L""}}, false},
                      // Create does not judge the entries: the Controller does.
                      EntryCase{"weak_password", {{L" ", L"x"}}, true}),
    [](const ::testing::TestParamInfo<EntryCase>& testCase) { return std::string(testCase.param.label); });

// The cases below spell out 98 and do not ask KeyNameLimit, so a changed limit has to be changed
// there too.
TEST(CreateKeyViewLimit, IsNinetyEightUnitsForAFourDigitYear) { EXPECT_EQ(CreateKeyView::KeyNameLimit(), 98); }

struct LimitCase {
    const char* label;
    std::wstring typed;
    std::wstring kept;
};

void PrintTo(const LimitCase& testCase, std::ostream* out) { *out << testCase.label; }

class CreateKeyLimitTest : public CreateKeyViewTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(CreateKeyLimitTest, NameBoxTakesAtMost98Utf16Units) {
    OpenView();
    Type(NameEdit(), GetParam().typed);
    EXPECT_EQ(NameEdit()->GetValue().ToStdWstring(), GetParam().kept);
}

// One wchar_t holds a whole character here, so lengths in the strings and in the box differ: 60
// keys are 120 units, and 49 of them make 98. In the last case 97 + 2 = 99 units, so the whole
// character is refused and no half of it is kept.
INSTANTIATE_TEST_SUITE_P(
    CreateKeyView, CreateKeyLimitTest,
    ::testing::Values(LimitCase{"exactly_98", std::wstring(98, L'a'), std::wstring(98, L'a')},
                      LimitCase{"one_more", std::wstring(99, L'b'), std::wstring(98, L'b')},
                      LimitCase{"far_more", std::wstring(150, L'c'), std::wstring(98, L'c')},
                      LimitCase{"umlauts_are_one_unit", std::wstring(120, L'\u00e4'), std::wstring(98, L'\u00e4')},
                      // A character above U+FFFF takes two units: 49 of them fill the box.
                      LimitCase{"non_bmp_characters", std::wstring(60, L'\U0001F511'), std::wstring(49, L'\U0001F511')},
                      LimitCase{"non_bmp_after_97_units", std::wstring(97, L'd') + L"\U0001F511",
                                std::wstring(97, L'd')}),
    [](const ::testing::TestParamInfo<LimitCase>& testCase) { return std::string(testCase.param.label); });

TEST_F(CreateKeyViewTest, ShowPasswordKeepsTextStatePlaceAndKeyboardOrder) {
    OpenView();
    NameEdit()->SetValue("Project");
    // The ampersand would get lost if the text were ever carried over as a label, where it marks a
    // shortcut.
    PasswordEdit()->SetValue("s3cret & more");
    ASSERT_TRUE(CreateButton()->IsEnabled());
    const wxRect place = PasswordEdit()->GetRect();
    const std::vector<int> order = TabOrder();
    // Only the first three places are fixed here; the rest of the order is compared with itself
    // after each switch.
    ASSERT_EQ(std::vector<int>(order.begin(), order.begin() + 3),
              (std::vector<int>{CreateKeyView::kKeyNameId, CreateKeyView::kPasswordId, CreateKeyView::kShowPasswordId}));

    // Three rounds cover both directions and also the rebuilding of a box that was itself rebuilt.
    for (const bool shown : {true, false, true}) {
        SCOPED_TRACE(shown ? "shown" : "hidden");
        Toggle(shown);
        EXPECT_EQ(PasswordEdit()->GetValue(), "s3cret & more");
        EXPECT_EQ(PasswordEdit()->HasFlag(wxTE_PASSWORD), !shown);
        EXPECT_EQ(PasswordEdit()->GetRect(), place);
        EXPECT_TRUE(CreateButton()->IsEnabled());
        EXPECT_EQ(TabOrder(), order);
    }
    // The rebuilt box still reports its changes: clearing it disables Create.
    PasswordEdit()->SetValue("");
    EXPECT_FALSE(CreateButton()->IsEnabled());
    // And its text is what Create hands on.
    PasswordEdit()->SetValue("Other12!");
    Click(wxID_OK);
    EXPECT_EQ(model_->newKeyPassword, L"Other12!");
}

TEST_F(CreateKeyViewTest, BusyFromCreateUntilOperationFinished) {
    OpenView();
    NameEdit()->SetValue(wxString(L"Gr\u00fcne Akten"));
    PasswordEdit()->SetValue("Secret12!");

    Click(wxID_OK);
    // Take must also empty the record, since the check after the blocked clicks expects nothing in
    // it.
    EXPECT_EQ(raised_.Take(), std::vector<Subject>{Subject::CreateKey});
    EXPECT_EQ(model_->newKeyName, L"Gr\u00fcne Akten");
    EXPECT_EQ(model_->newKeyPassword, L"Secret12!");
    EXPECT_TRUE(view_->IsBusy());
    EXPECT_TRUE(Gauge()->IsShown());
    EXPECT_TRUE(view_->BusyText()->IsShown()) << "the busy state says what it does";
    // The casts give the list one element type, without which the loop could not deduce it.
    for (wxWindow* control : {static_cast<wxWindow*>(CreateButton()), static_cast<wxWindow*>(Button(wxID_CANCEL)),
                              static_cast<wxWindow*>(NameEdit()), static_cast<wxWindow*>(PasswordEdit()),
                              static_cast<wxWindow*>(ShowPasswordCheck())}) {
        EXPECT_FALSE(control->IsEnabled()) << control->GetName();
    }
    // Nothing reaches the Controller while it works: not Cancel, not a second Create, not the close box.
    Click(wxID_CANCEL);
    Click(wxID_OK);
    // Close returns false when the window's close handler vetoes it.
    EXPECT_FALSE(view_->Close());
    EXPECT_TRUE(view_->IsShown());
    EXPECT_TRUE(raised_.Take().empty());

    // A rejected entry: the dialog can be used again with the typed values.
    model_->SetResult(OperationResult::WeakPassword);
    // The result counts as arrived only once pending events are handled, so the controls are
    // checked after this call.
    Deliver();
    EXPECT_FALSE(view_->IsBusy());
    EXPECT_FALSE(Gauge()->IsShown());
    EXPECT_FALSE(view_->BusyText()->IsShown());
    for (wxWindow* control : {static_cast<wxWindow*>(CreateButton()), static_cast<wxWindow*>(Button(wxID_CANCEL)),
                              static_cast<wxWindow*>(NameEdit()), static_cast<wxWindow*>(PasswordEdit()),
                              static_cast<wxWindow*>(ShowPasswordCheck())}) {
        EXPECT_TRUE(control->IsEnabled()) << control->GetName();
    }
    EXPECT_EQ(NameEdit()->GetValue(), wxString(L"Gr\u00fcne Akten"));
    EXPECT_EQ(PasswordEdit()->GetValue(), "Secret12!");

    Click(wxID_CANCEL);
    // Exactly one subject: the Cancel clicked during the busy state was dropped, not kept for
    // later.
    EXPECT_EQ(raised_.Take(), std::vector<Subject>{Subject::CloseCreateKey});
}

// The rule shows before Create: each part marks whether the password typed so far meets it, also after
// the box was rebuilt by "Show password".
TEST_F(CreateKeyViewTest, RuleLinesFollowThePasswordAsItIsTyped) {
    OpenView();
    // An assertion, not an expectation, because the loop below indexes all five lines.
    ASSERT_EQ(view_->RuleLines().size(), 5u);
    const wxString met = wxString::FromUTF8("\xE2\x9C\x93");
    struct Case {
        const wchar_t* password;
        std::vector<bool> met;  // length, upper, lower, digit, other
        bool toggled;
    };
    // The rows share one dialog, so marks must also go away: the fourth row meets all five parts,
    // and "ABCDEFGH" after it keeps only length and upper case. Three characters are too short,
    // eight are enough.
    const Case cases[] = {
        {L"", {false, false, false, false, false}, false},
        {L"abc", {false, false, true, false, false}, false},
        {L"abcDEF12", {true, true, true, true, false}, false},
        {L"abcDEF12\u00e4", {true, true, true, true, true}, true},
        {L"ABCDEFGH", {true, true, false, false, false}, true},
    };
    for (const Case& c : cases) {
        // Switched before the text is set, so that in the fourth row the text lands in the newly
        // built box and its events must still reach the rule lines.
        Toggle(c.toggled);
        PasswordEdit()->SetValue(wxString(c.password));  // raises the text event, as typing does
        for (size_t part = 0; part < 5; ++part) {
            const wxString label = view_->RuleLines()[part]->GetLabel();
            EXPECT_EQ(label.StartsWith(met), c.met[part]) << wxString(c.password) << " part " << part << ": " << label;
            EXPECT_TRUE(view_->RuleLines()[part]->IsShown());
        }
    }
}

TEST_F(CreateKeyViewTest, EnterWithAnEmptyEntryRaisesNothing) {
    OpenView();
    NameEdit()->SetValue("Project");
    // The password is still empty and Create therefore disabled; the click must neither raise a
    // subject nor start the busy state.
    Click(wxID_OK);  // what Enter does through the default button
    EXPECT_TRUE(raised_.Take().empty());
    EXPECT_FALSE(view_->IsBusy());
}

}  // namespace
