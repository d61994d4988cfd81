// The rename dialog: its initial text, what Rename hands on, and how it ends on each result.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/textctrl.h>

#include "key_dialog_support.h"
#include "ui/RenameKeyView.h"

namespace {

using namespace keytest;

// Drives the rename dialog through a model and records the subjects it raises, so no real rename
// runs. Each test fills the model's name before opening the view, then clicks buttons and compares
// what was raised and what the model now holds. The parameterised test also feeds a result back
// through the model and checks whether the dialog asks to be closed or becomes usable again.
class RenameKeyViewTest : public KeyDialogFixture {
protected:
    RenameKeyView* OpenView() { return view_ = Open(new RenameKeyView(nullptr, model_.get())); }
    wxTextCtrl* NameEdit() const { return Find<wxTextCtrl>(RenameKeyView::kNewNameId); }

    RenameKeyView* view_ = nullptr;
};

TEST_F(RenameKeyViewTest, OpensWithTheCurrentNameAndTheFocusOnIt) {
    // The umlaut and the ampersand must both reach the edit field unchanged; in a wxWidgets label
    // a single ampersand would mark a mnemonic instead.
    model_->renameNewName = L"Gr\u00fcne & Akten";
    OpenView();
    EXPECT_EQ(NameEdit()->GetValue(), wxString(L"Gr\u00fcne & Akten"));
    EXPECT_EQ(wxWindow::FindFocus(), NameEdit());
    EXPECT_TRUE(Button(wxID_OK)->IsEnabled());
    EXPECT_EQ(Button(wxID_OK)->GetLabel(), GetUiText("label_rename"));
}

struct ResultCase {
    const char* label;
    OperationResult result;
    std::vector<Subject> raised;  // after the result arrives
    bool usableAgain;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ResultCase.
void PrintTo(const ResultCase& testCase, std::ostream* out) { *out << testCase.label; }

// The fixture already brings in the test base class, so only the parameter interface is added;
// TestWithParam would bring in a second one.
class RenameKeyResultTest : public RenameKeyViewTest, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(RenameKeyResultTest, EndsAsTheResultSays) {
    const ResultCase& c = GetParam();
    model_->renameNewName = L"Old";
    OpenView();
    NameEdit()->SetValue("New name");

    Click(wxID_OK);
    EXPECT_EQ(raised_.Take(), std::vector<Subject>{Subject::RenameKey});
    EXPECT_EQ(model_->renameNewName, L"New name");
    EXPECT_TRUE(view_->IsBusy());
    EXPECT_FALSE(Button(wxID_OK)->IsEnabled());
    EXPECT_FALSE(Button(wxID_CANCEL)->IsEnabled());
    EXPECT_FALSE(NameEdit()->IsEnabled());
    // While the request is pending, closing the window is refused too, not just the buttons.
    EXPECT_FALSE(view_->Close());
    Click(wxID_CANCEL);
    EXPECT_TRUE(raised_.Take().empty());

    model_->SetResult(c.result);
    Deliver();
    // The earlier subjects were already taken, so for "renamed" this list holds CloseRenameKey
    // alone.
    EXPECT_EQ(raised_.Take(), c.raised);
    if (c.usableAgain) {
        EXPECT_FALSE(view_->IsBusy());
        EXPECT_TRUE(Button(wxID_OK)->IsEnabled());
        EXPECT_TRUE(Button(wxID_CANCEL)->IsEnabled());
        EXPECT_TRUE(NameEdit()->IsEnabled());
        EXPECT_EQ(NameEdit()->GetValue(), "New name");
    }
}

// The labels become part of the test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    RenameKeyView, RenameKeyResultTest,
    ::testing::Values(ResultCase{"renamed", OperationResult::KeyRenamed, {Subject::CloseRenameKey}, false},
                      ResultCase{"empty_name", OperationResult::EmptyKeyName, {}, true},
                      ResultCase{"failed", OperationResult::UnexpectedFailure, {}, true}),
    [](const ::testing::TestParamInfo<ResultCase>& testCase) { return std::string(testCase.param.label); });

TEST_F(RenameKeyViewTest, CancelAsksToBeClosedAndAnEmptyNameIsHandedOn) {
    model_->renameNewName = L"Old";
    OpenView();
    Click(wxID_CANCEL);
    EXPECT_EQ(raised_.Take(), std::vector<Subject>{Subject::CloseRenameKey});

    // The Controller, not the dialog, rejects an empty name.
    NameEdit()->SetValue("");
    Click(wxID_OK);
    EXPECT_EQ(raised_.Take(), std::vector<Subject>{Subject::RenameKey});
    // The model held "Old" until this click, so an empty name here shows that it was overwritten.
    EXPECT_EQ(model_->renameNewName, L"");
}

}  // namespace
