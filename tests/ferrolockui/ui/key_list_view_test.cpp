// The key list: its rows and columns, sorting by each column both ways and keeping the sort across a
// reload, the context menu (also where no row is), rename, delete with its question, and asking for a
// key's password.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
// After msgdlg.h, which it builds on.
#include <wx/generic/msgdlgg.h>
#include <wx/stattext.h>

#include "key_dialog_support.h"
#include "ui/KeyListView.h"

namespace {

using namespace keytest;

// Item() supplies just the KeyItem part, so it is assigned through a KeyItem reference, and
// whatever Key adds to that base keeps its default value. The password is not part of this: it
// goes to AddKey as a separate argument.
Key StoredKey(const wchar_t* guid, const wchar_t* name, int year) {
    Key key;
    static_cast<KeyItem&>(key) = Item(guid, name, year);
    return key;
}

// Three keys whose order differs in every column: display names Alpha, beta, gamma; GUIDs sort beta,
// gamma, Alpha; dates gamma, Alpha, beta; stored names beta, Alpha, gamma.
const Key kAlpha = StoredKey(L"{CCCC0000-0000-0000-0000-000000000000}", L"Derived_Alpha@2022-05-05T10:00:00Z", 2022);
// The display name is the part between the underscore and the @, here beta. The different prefix
// puts this key first by stored name ("Another_" before "Derived_") although it is second by
// display name, so a mix-up of the two columns shows.
const Key kBeta = StoredKey(L"{AAAA0000-0000-0000-0000-000000000000}", L"Another_beta@2023-05-05T10:00:00Z", 2023);
const Key kGamma = StoredKey(L"{BBBB0000-0000-0000-0000-000000000000}", L"Derived_gamma@2021-05-05T10:00:00Z", 2021);

// A record of what the context menu offered. The entries are those of the latest menu, while the
// count runs through the whole test.
struct ChosenMenu {
    std::vector<std::pair<int, wxString>> entries;  // identifier and label; separators as (wxID_SEPARATOR, "")
    int calls = 0;
};

// Keys travel from config_ through model_ to the view: SetUp stores three of them and has the
// model read them, and OpenView shows the list. What a test then does in the view comes back on
// two paths, as subjects taken from raised_ and as the key's GUID and names left in fields of
// model_. The menu is answered by a callback, so no test waits for a user.
class KeyListViewTest : public KeyDialogFixture {
protected:
    // The keys must be in the config before RefreshKeys reads them. Its notification travels
    // through the event queue, and delivering it here keeps it from reaching a view that a test
    // opens later as if something had changed.
    void SetUp() override {
        KeyDialogFixture::SetUp();
        for (const Key& key : {kAlpha, kBeta, kGamma}) config_.AddKey(key, L"stored password");
        model_->RefreshKeys();
        Deliver();
    }

    // Must run before List(), Column() and the click helpers, which dereference view_ unchecked.
    // The presenter reads menuChoice_ when a menu opens, so a test can change its choice after the
    // view exists.
    KeyListView* OpenView() {
        view_ = Open(new KeyListView(nullptr, model_.get()));
        // Stands in for the user at the context menu: notes what it offers and picks `menuChoice`.
        view_->SetMenuPresenter([this](wxMenu& menu) {
            ++menu_.calls;
            menu_.entries.clear();
            for (const wxMenuItem* item : menu.GetMenuItems()) {
                menu_.entries.emplace_back(item->GetId(), item->GetItemLabel());
            }
            // With wxID_NONE the menu is noted but nothing is picked, as when a user dismisses it.
            if (menuChoice_ == wxID_NONE) return;
            // No menu is popped up. The command event is processed on the spot, so the chosen
            // action has run by the time the right-click returns.
            wxCommandEvent command(wxEVT_MENU, menuChoice_);
            menu.SafelyProcessEvent(command);
        });
        return view_;
    }

    ReportList* List() const { return view_->KeyList(); }

    // Reads the rows from top to bottom, so Column(0) gives the current sort order as display
    // names. Wide strings allow a direct comparison with the L"" literals of the tests.
    std::vector<std::wstring> Column(int column) const {
        std::vector<std::wstring> texts;
        for (long row = 0; row < List()->RowCount(); ++row) {
            texts.push_back(List()->RowText(row, column).ToStdWstring());
        }
        return texts;
    }

    void ClickColumn(int column) { List()->ClickColumn(column); }

    // Right-clicks the row (-1: where no row is) and picks `choice` from the menu.
    void RightClickRow(long row, int choice) {
        // Has to be set before the click, because the presenter reads it while RightClickRow is
        // still running.
        menuChoice_ = choice;
        List()->RightClickRow(row);
    }

    // A row number holds only until the next sort or reload, so tests look the key up again by its
    // display name after either.
    long RowOf(const std::wstring& displayName) const {
        return List()->FindRow(wxString(displayName));
    }

    // Null until OpenView has run.
    KeyListView* view_ = nullptr;
    ChosenMenu menu_;
    // The default lets tests that open a menu by keyboard count it without triggering an action.
    int menuChoice_ = wxID_NONE;
};

// beta serves as the sample row because its display name and stored name differ clearly: column 0
// shows "beta", column 3 the full "Another_beta@2023-05-05T10:00:00Z".
TEST_F(KeyListViewTest, ShowsEveryKeyInFourColumns) {
    OpenView();
    // An assertion that ends the test, since the loop below asks for the headings of columns 0 to
    // 3.
    ASSERT_EQ(List()->ColumnCount(), 4);
    const char* headings[] = {"grid_header_keyname", "grid_header_guid", "grid_header_imported",
                              "grid_header_internal_name"};
    for (int column = 0; column < 4; ++column) {
        EXPECT_EQ(List()->ColumnHeading(column), GetUiText(headings[column]));
    }
    const long row = RowOf(L"beta");
    // Stops here if the key is not listed, because the lines below use the row as an index.
    ASSERT_NE(row, -1);
    EXPECT_EQ(List()->RowText(row, 1).ToStdWstring(), kBeta.guid);
    // Compares with FormatDate's own output, so this checks that the column uses it. The format
    // itself is checked by KeyListDateTest.
    EXPECT_EQ(List()->RowText(row, 2).ToStdWstring(), KeyListView::FormatDate(kBeta.date));
    EXPECT_EQ(List()->RowText(row, 3).ToStdWstring(), kBeta.name);
    // Each row knows its key.
    const KeyItem* item = view_->KeyAt(row);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->guid, kBeta.guid);
}

// The clicks are applied in order to a freshly opened view. The expected state is both the order
// of the rows and what the header indicates.
struct SortCase {
    // Also becomes the last part of the test's name, so it must be unique within its suite and
    // keep to letters, digits and underscores.
    const char* label;
    // Column indexes; with no clicks the case describes the view as it opens.
    std::vector<int> clicks;
    std::vector<std::wstring> order;  // display names, top to bottom
    int indicator;
    bool ascending;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Failure messages then show the label instead of the bytes of the struct.
void PrintTo(const SortCase& testCase, std::ostream* out) { *out << testCase.label; }

// WithParamInterface is mixed in instead of TestWithParam because the fixture already derives from
// ::testing::Test, and TestWithParam would bring in a second copy of that base.
class KeyListSortTest : public KeyListViewTest, public ::testing::WithParamInterface<SortCase> {};

// For the clicks {1, 1, 2} the list goes from GUID ascending to GUID descending to date ascending.
// The last state is the one compared.
TEST_P(KeyListSortTest, SortsByTheClickedColumn) {
    OpenView();
    for (const int column : GetParam().clicks) ClickColumn(column);
    EXPECT_EQ(Column(0), GetParam().order);
    EXPECT_EQ(List()->SortColumn(), GetParam().indicator);
    EXPECT_EQ(List()->SortAscending(), GetParam().ascending);
}

// The list opens sorted by column 0 ascending, so one click on that column already reverses it,
// while one click on any other column sorts by it ascending. That is why {0} expects gamma first
// but {1} expects the lowest GUID, beta's, first.
INSTANTIATE_TEST_SUITE_P(
    KeyListView, KeyListSortTest,
    ::testing::Values(SortCase{"at_start_by_name", {}, {L"Alpha", L"beta", L"gamma"}, 0, true},
                      SortCase{"name_reversed", {0}, {L"gamma", L"beta", L"Alpha"}, 0, false},
                      SortCase{"name_back_again", {0, 0}, {L"Alpha", L"beta", L"gamma"}, 0, true},
                      SortCase{"guid", {1}, {L"beta", L"gamma", L"Alpha"}, 1, true},
                      SortCase{"guid_reversed", {1, 1}, {L"Alpha", L"gamma", L"beta"}, 1, false},
                      SortCase{"date", {2}, {L"gamma", L"Alpha", L"beta"}, 2, true},
                      SortCase{"date_reversed", {2, 2}, {L"beta", L"Alpha", L"gamma"}, 2, false},
                      SortCase{"stored_name", {3}, {L"beta", L"Alpha", L"gamma"}, 3, true},
                      SortCase{"stored_name_reversed", {3, 3}, {L"gamma", L"Alpha", L"beta"}, 3, false},
                      // Another column starts ascending, whatever the previous direction was.
                      SortCase{"other_column_after_reversing", {1, 1, 2}, {L"gamma", L"Alpha", L"beta"}, 2, true}),
    [](const ::testing::TestParamInfo<SortCase>& testCase) { return std::string(testCase.param.label); });

// Two stored names and the column to compare them by. Column 0 compares the display names taken
// from them, column 3 the names as stored.
struct CompareCase {
    const char* label;
    std::wstring first;
    std::wstring second;
    int column;
    int ascending;  // the result for ascending; descending gives its opposite
};

void PrintTo(const CompareCase& testCase, std::ostream* out) { *out << testCase.label; }

// Needs no window: CompareKeys is static and works on two plain items.
class KeyListCompareTest : public ::testing::TestWithParam<CompareCase> {};

// The results are compared exactly, so CompareKeys has to return -1, 0 or 1 and not just a value
// of the right sign. A tie stays 0 in both directions. The GUIDs {A} and {B} differ in every case,
// so an expected 0 also shows that they do not break ties.
TEST_P(KeyListCompareTest, OrdersTwoKeys) {
    const CompareCase& c = GetParam();
    const KeyItem a = Item(L"{A}", c.first);
    const KeyItem b = Item(L"{B}", c.second);
    EXPECT_EQ(KeyListView::CompareKeys(a, b, c.column, true), c.ascending);
    EXPECT_EQ(KeyListView::CompareKeys(a, b, c.column, false), -c.ascending);
}

// "ALPHA" and "alpha" tie although their suffixes @x and @y differ, as column 0 leaves the suffix
// out. "B" against "a" gives 1 because case is ignored; by raw code 0x42 would come before 0x61.
// In utf16_units U+1F511 begins with the unit 0xD83D, which is below 0xFF21, so it comes first,
// whereas comparing whole code points would give the opposite. Column 7 does not exist and makes
// any two keys equal.
INSTANTIATE_TEST_SUITE_P(
    KeyListView, KeyListCompareTest,
    ::testing::Values(CompareCase{"case_ignored", L"Derived_ALPHA@x", L"Derived_alpha@y", 0, 0},
                      CompareCase{"prefix_first", L"Derived_Al@x", L"Derived_alpha@x", 0, -1},
                      CompareCase{"stored_name_case_ignored", L"B", L"a", 3, 1},
                      // By UTF-16 unit: a character above U+FFFF (a surrogate pair) sorts before U+FFxx.
                      CompareCase{"utf16_units", L"Derived_\U0001F511@x", L"Derived_\uFF21@x", 0, -1},
                      CompareCase{"unknown_column", L"a", L"b", 7, 0}),
    [](const ::testing::TestParamInfo<CompareCase>& testCase) { return std::string(testCase.param.label); });

// Uses the date column in descending order because it differs from the opening state in both
// column and direction, so a reload that fell back to the default would show.
TEST_F(KeyListViewTest, ReloadKeepsTheSortColumnAndDirection) {
    OpenView();
    ClickColumn(2);
    ClickColumn(2);  // date, newest first
    ASSERT_EQ(Column(0), (std::vector<std::wstring>{L"beta", L"Alpha", L"gamma"}));

    // The new name carries the year 2024, but the row is expected to stay in the middle: the date
    // column sorts by the key's own date, still 2022, between 2023 and 2021. Sorted by name, Zulu
    // would go last.
    config_.RenameKey(kAlpha.guid, L"Derived_Zulu@2024-01-01T00:00:00Z");
    model_->RefreshKeys();  // raises KeysChanged through the event queue
    Deliver();
    EXPECT_EQ(Column(0), (std::vector<std::wstring>{L"beta", L"Zulu", L"gamma"}));
    EXPECT_EQ(List()->SortColumn(), 2);
    EXPECT_FALSE(List()->SortAscending());
    // Each row knows the key it shows.
    for (long row = 0; row < List()->RowCount(); ++row) {
        // Compares the item behind the row with the GUID displayed in it, which would differ if
        // the texts were sorted without their items.
        const KeyItem* item = view_->KeyAt(row);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(wxString(item->guid), List()->RowText(row, 1));
    }
}

// The model reads its keys again (a key was created meanwhile) and says so only through the event
// queue: until then the rows still act on the keys they show, as sorted and selected. (Under
// AddressSanitizer, rows that pointed into the model's replaced list fail here.)
TEST_F(KeyListViewTest, RowsStayUsableUntilTheReloadArrives) {
    OpenView();
    config_.AddKey(StoredKey(L"{DDDD0000-0000-0000-0000-000000000000}", L"Derived_delta@2024-05-05T10:00:00Z", 2024),
                   L"stored password");
    // Not followed by Deliver on purpose: the model has its new list while the view has not heard
    // of it yet.
    model_->RefreshKeys();

    // Sorting in this state works on the three keys the view already shows, so delta is missing
    // from the order expected next.
    ClickColumn(1);
    EXPECT_EQ(Column(0), (std::vector<std::wstring>{L"beta", L"gamma", L"Alpha"}));
    List()->SelectRow(RowOf(L"gamma"));
    RightClickRow(RowOf(L"gamma"), KeyListView::kRenameMenuId);
    EXPECT_EQ(model_->renameKeyGuid, kGamma.guid);

    Deliver();  // KeysChanged: the new key is listed, the selection stays on its key
    // delta's GUID starts with DDDD and so sorts after Alpha's CCCC. The clicked GUID column also
    // stays in force across the reload.
    EXPECT_EQ(Column(0), (std::vector<std::wstring>{L"beta", L"gamma", L"Alpha", L"delta"}));
    const KeyItem* selected = view_->KeyAt(List()->CurrentRow());
    ASSERT_NE(selected, nullptr);
    EXPECT_EQ(selected->guid, kGamma.guid);
}

// Opens the menu without picking from it, so the offer can be compared and raised_ must stay
// empty: opening alone has no effect.
TEST_F(KeyListViewTest, ContextMenuOffersShowPasswordRenameAndDelete) {
    OpenView();
    RightClickRow(RowOf(L"beta"), wxID_NONE);
    ASSERT_EQ(menu_.calls, 1);
    // The order counts, separator included. Labels are compared as the menu item holds them, with
    // any mnemonic or accelerator text.
    const std::vector<std::pair<int, wxString>> expected = {
        {KeyListView::kShowPasswordMenuId, GetUiText("label_show_password")},
        {KeyListView::kRenameMenuId, GetUiText("label_rename")},
        {wxID_SEPARATOR, ""},
        {KeyListView::kDeleteMenuId, GetUiText("label_delete")}};
    EXPECT_EQ(menu_.entries, expected);
    EXPECT_TRUE(raised_.Take().empty());
}

TEST_F(KeyListViewTest, RightClickWhereNoRowIsOpensNoMenu) {
    OpenView();
    // Delete is set as the choice so that a menu opened by mistake would not pass unnoticed: it
    // would be counted and its command carried out.
    RightClickRow(-1, KeyListView::kDeleteMenuId);
    EXPECT_EQ(menu_.calls, 0);

    EXPECT_TRUE(raised_.Take().empty());
}

// The rename starts from the display name: the model gets "beta", without the prefix and date of
// the stored name, together with the GUID that identifies the key.
TEST_F(KeyListViewTest, RenameHandsTheKeyToTheRenameDialog) {
    OpenView();
    RightClickRow(RowOf(L"beta"), KeyListView::kRenameMenuId);
    EXPECT_EQ(raised_.Take(), std::vector<Subject>{Subject::ShowRenameKey});
    EXPECT_EQ(model_->renameKeyGuid, kBeta.guid);
    EXPECT_EQ(model_->renameNewName, L"beta");
}

// One answer to the delete question and what must follow from it, both in the subjects raised and
// in the GUID left in the model.
struct DeleteCase {
    const char* label;
    int answer;  // the button the user presses
    std::vector<Subject> raised;
    std::wstring deleteKeyGuid;
};

void PrintTo(const DeleteCase& testCase, std::ostream* out) { *out << testCase.label; }

class KeyListDeleteTest : public KeyListViewTest, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(KeyListDeleteTest, DeletesOnlyWhenConfirmed) {
    OpenView();
    std::vector<wxString> questions;
    // Takes the place of showing the question modally, which would block the test. The returned
    // value counts as the button pressed.
    view_->SetDeleteConfirmation([&](wxGenericMessageDialog& question) {
        EXPECT_EQ(question.GetParent(), view_);
        questions.push_back(question.GetMessage());
        return GetParam().answer;
    });
    RightClickRow(RowOf(L"gamma"), KeyListView::kDeleteMenuId);
    // Comparing the whole vector also checks that the question was asked exactly once. It names
    // the key by its display name.
    EXPECT_EQ(questions, std::vector<wxString>{wxString::FromUTF8("Do you really want to delete key \"gamma\"?")});
    EXPECT_EQ(raised_.Take(), GetParam().raised);
    EXPECT_EQ(model_->deleteKeyGuid, GetParam().deleteKeyGuid);
}

// wxID_YES is the one answer that raises DeleteKey. Closing the question has the same outcome as
// answering No.
INSTANTIATE_TEST_SUITE_P(KeyListView, KeyListDeleteTest,
                         ::testing::Values(DeleteCase{"confirmed", wxID_YES, {Subject::DeleteKey}, kGamma.guid},
                                           DeleteCase{"cancelled", wxID_NO, {}, L""},
                                           DeleteCase{"closed", wxID_CANCEL, {}, L""}),
                         [](const ::testing::TestParamInfo<DeleteCase>& testCase) { return std::string(testCase.param.label); });

// The question names what each button does and what deleting means, and Enter answers Cancel; in both
// languages.
TEST_F(KeyListViewTest, DeleteQuestionNamesItsButtonsAndDefaultsToCancel) {
    for (const char* lang : {"en_US.UTF-8", "de_DE.UTF-8"}) {
        SCOPED_TRACE(lang);
        // Set before the view is opened, so that the view is built in this language too. It ends
        // with the loop's round.
        LanguageScope language(lang);
        OpenView();
        int asked = 0;
        view_->SetDeleteConfirmation([&](wxGenericMessageDialog& question) {
            ++asked;
            EXPECT_EQ(question.GetYesLabel(), GetUiText("delete_key_button"));
            EXPECT_EQ(question.GetNoLabel(), GetUiText("cancel"));
            // wxNO_DEFAULT puts the default on the No button, which carries the cancel label here,
            // so Enter deletes nothing.
            EXPECT_TRUE(question.GetMessageDialogStyle() & wxNO_DEFAULT);
            EXPECT_EQ(question.GetExtendedMessage(), GetUiText("delete_key_consequence"));
            return wxID_NO;
        });
        RightClickRow(RowOf(L"gamma"), KeyListView::kDeleteMenuId);
        EXPECT_EQ(asked, 1);
        EXPECT_NE(GetUiText("delete_key_button"), GetUiText("label_delete"));
        // Destroy leaves the deletion of a top-level window to the event loop, so Deliver follows
        // to let it happen before the next round opens its view. Resetting dialog_ keeps the
        // fixture from holding a window that is going away.
        dialog_->Destroy();
        dialog_ = nullptr;
        Deliver();
    }
}

// ---- the keyboard ----------------------------------------------------------------------------------

struct KeyCase {
    const char* label;
    int key;
    // wxMOD flags; Press passes on Shift and Control and ignores the others.
    int modifiers;
    // expected
    std::vector<Subject> raised;
    int deleteQuestions;
    int menus;
};

class KeyListKeyboardTest : public KeyListViewTest, public ::testing::WithParamInterface<KeyCase> {
protected:
    // The key as the toolkit hands it to the dialog first, while the list has the focus.
    void Press(int key, int modifiers) {
        // A focus change can arrive as a later event, so it is delivered before the key is sent.
        List()->SetFocus();
        Deliver();
        wxKeyEvent press(wxEVT_CHAR_HOOK);
        press.m_keyCode = key;
        press.m_shiftDown = (modifiers & wxMOD_SHIFT) != 0;
        press.m_controlDown = (modifiers & wxMOD_CONTROL) != 0;
        // The list is named as the origin of the key, while the event itself is processed by the
        // dialog's handler, as a char hook is.
        press.SetEventObject(List());
        view_->GetEventHandler()->ProcessEvent(press);
    }
};

// The question is answered with Yes throughout, so a Delete key that reaches the view runs through
// to its subject. The number of questions tells a confirmed deletion from one that skipped asking.
TEST_P(KeyListKeyboardTest, ReachesTheSelectedRowsActions) {
    const KeyCase& c = GetParam();
    OpenView();
    int questions = 0;
    view_->SetDeleteConfirmation([&](wxGenericMessageDialog&) {
        ++questions;
        return wxID_YES;
    });
    const long row = RowOf(L"beta");
    List()->SelectRow(row);
    Press(c.key, c.modifiers);
    EXPECT_EQ(raised_.Take(), c.raised);
    EXPECT_EQ(questions, c.deleteQuestions);
    EXPECT_EQ(menu_.calls, c.menus);
    // front() may not be called on an empty vector, and some keys raise nothing, so emptiness is
    // tested first.
    if (!c.raised.empty() && c.raised.front() == Subject::DeleteKey) {
        EXPECT_EQ(model_->deleteKeyGuid, kBeta.guid);
    }
    if (!c.raised.empty() && c.raised.front() == Subject::ShowRenameKey) {
        EXPECT_EQ(model_->renameKeyGuid, kBeta.guid);
    }
}

// The menu keys expect one menu and no subject because menuChoice_ stays wxID_NONE. Delete expects
// one question and then DeleteKey, while F2 and Enter act without asking.
INSTANTIATE_TEST_SUITE_P(
    KeyListView, KeyListKeyboardTest,
    ::testing::Values(KeyCase{"delete", WXK_DELETE, wxMOD_NONE, {Subject::DeleteKey}, 1, 0},
                      KeyCase{"f2_renames", WXK_F2, wxMOD_NONE, {Subject::ShowRenameKey}, 0, 0},
                      KeyCase{"enter_shows_password", WXK_RETURN, wxMOD_NONE, {Subject::ShowPassword}, 0, 0},
                      KeyCase{"menu_key", WXK_MENU, wxMOD_NONE, {}, 0, 1},
                      // The menu key as Windows reports it.
                      KeyCase{"windows_menu_key", WXK_WINDOWS_MENU, wxMOD_NONE, {}, 0, 1},
                      KeyCase{"shift_f10", WXK_F10, wxMOD_SHIFT, {}, 0, 1},
                      // Other keys and other modifiers are the list's own (F10 alone, Ctrl+Delete).
                      KeyCase{"f10_alone", WXK_F10, wxMOD_NONE, {}, 0, 0},
                      KeyCase{"ctrl_delete", WXK_DELETE, wxMOD_CONTROL, {}, 0, 0},
                      KeyCase{"letter", 'A', wxMOD_NONE, {}, 0, 0}),
    [](const ::testing::TestParamInfo<KeyCase>& testCase) { return std::string(testCase.param.label); });

TEST_F(KeyListViewTest, KeysActOnNothingWithoutASelection) {
    OpenView();
    int questions = 0;
    view_->SetDeleteConfirmation([&](wxGenericMessageDialog&) {
        ++questions;
        return wxID_YES;
    });
    List()->SetFocus();
    Deliver();
    // The view opens with a row already selected, so the selection has to be removed explicitly,
    // and after the focus events have been handled.
    List()->UnselectRows();
    wxKeyEvent press(wxEVT_CHAR_HOOK);
    press.m_keyCode = WXK_DELETE;
    view_->GetEventHandler()->ProcessEvent(press);
    EXPECT_EQ(questions, 0);
    EXPECT_TRUE(raised_.Take().empty());
}

// Just opened, before any click: a row has the keyboard's attention, so F2 and Delete act at once.
TEST_F(KeyListViewTest, KeysActFromTheFirstMoment) {
    OpenView();
    const KeyItem* first = view_->KeyAt(0);
    ASSERT_NE(first, nullptr);
    // Copied because the item belongs to the view, and the pointer need not outlive what the key
    // press sets off.
    const std::wstring guid = first->guid;
    // No row is selected by the test: the key must act on the one the view chose itself, the first
    // in the opening order.
    List()->SetFocus();
    Deliver();
    wxKeyEvent press(wxEVT_CHAR_HOOK);
    press.m_keyCode = WXK_F2;
    press.SetEventObject(List());
    view_->GetEventHandler()->ProcessEvent(press);
    EXPECT_EQ(raised_.Take(), std::vector<Subject>{Subject::ShowRenameKey});
    EXPECT_EQ(model_->renameKeyGuid, guid);
}

// The row's actions are buttons too, acting on the selected row and disabled while none is selected.
TEST_F(KeyListViewTest, RowButtonsActOnTheSelectedRow) {
    // Each round selects the row, presses one button, then clears the selection and checks that
    // the button is disabled again.
    OpenView();
    view_->SetDeleteConfirmation([](wxGenericMessageDialog&) { return wxID_YES; });
    struct Case {
        const char* label;
        Subject raised;
    };
    const Case cases[] = {{"label_show_password", Subject::ShowPassword},
                          {"label_rename", Subject::ShowRenameKey},
                          {"label_delete", Subject::DeleteKey}};
    const long row = RowOf(L"gamma");
    for (const Case& c : cases) {
        // The cast gives null both when no window has this label and when the window found is not
        // a button, so one assertion covers both.
        auto* button = dynamic_cast<wxButton*>(wxWindow::FindWindowByLabel(GetUiText(c.label), view_));
        ASSERT_NE(button, nullptr) << c.label;
        EXPECT_TRUE(button->IsShown()) << c.label;
        List()->SelectRow(row);
        // Lets the selection event arrive, which the button's enabled state depends on.
        Deliver();
        ASSERT_TRUE(button->IsEnabled()) << c.label;
        wxCommandEvent click(wxEVT_BUTTON, button->GetId());
        click.SetEventObject(button);
        button->GetEventHandler()->ProcessEvent(click);
        EXPECT_EQ(raised_.Take(), std::vector<Subject>{c.raised}) << c.label;

        List()->UnselectRows();
        Deliver();
        EXPECT_FALSE(button->IsEnabled()) << c.label;
    }
    // Checked after the loop, which works because each action leaves the GUID in a field of its
    // own.
    EXPECT_EQ(model_->passwordKeyGuid, kGamma.guid);
    EXPECT_EQ(model_->renameKeyGuid, kGamma.guid);
    EXPECT_EQ(model_->deleteKeyGuid, kGamma.guid);
}

// The rename moves the key from row 1 to row 0, so a selection kept by row number would end up on
// Alpha. "aardvark" sorts before "Alpha" because case is ignored.
TEST_F(KeyListViewTest, SelectionStaysOnTheRenamedKey) {
    OpenView();
    List()->SelectRow(RowOf(L"beta"));
    config_.RenameKey(kBeta.guid, L"Another_aardvark@2023-05-05T10:00:00Z");
    model_->RefreshKeys();
    Deliver();
    const long row = RowOf(L"aardvark");
    ASSERT_EQ(row, 0) << "sorted first by its new name";
    // Goes through all rows, so it also catches a second row left selected.
    for (long other = 0; other < List()->RowCount(); ++other) EXPECT_EQ(List()->IsRowSelected(other), other == row) << other;
}

TEST_F(KeyListViewTest, NameColumnTakesTheSpareWidth) {
    OpenView();
    // Measured before the resize, to show afterwards that the extra width went elsewhere.
    const int guidWidth = List()->ColumnWidth(1);
    view_->SetSize(wxSize(1400, 500));
    Deliver();
    EXPECT_EQ(List()->ColumnsWidth(), List()->GetClientSize().x);
    // The other columns stay as wide as their content.
    EXPECT_EQ(List()->ColumnWidth(1), guidWidth);
}

struct DateCase {
    const char* label;
    const char* lang;
    std::wstring shown;
};

// FormatDate is static, so no view is opened. The locale comes from LanguageScope and the time
// zone from the environment.
class KeyListDateTest : public ::testing::TestWithParam<DateCase> {};

// The date column follows the user's locale; a German user reads day, month, year with dots.
TEST_P(KeyListDateTest, ShowsDatesInTheUsersLocale) {
    LanguageScope language(GetParam().lang);
    const char* savedTz = std::getenv("TZ");
    // Copied at once, because changing the environment may invalidate the pointer getenv returned.
    // After that savedTz only tells whether TZ was set at all.
    const std::string tz = savedTz != nullptr ? savedTz : "";
    fltest::SetEnvironment("TZ", "UTC");
    // Makes the C library read TZ again; the same is needed after restoring it.
    tzset();
    std::tm date{};
    // std::tm counts years from 1900 and months from 0, so 123 and 11 mean December 2023. The
    // seconds stay 0 from the initialisation and appear as ":00".
    date.tm_year = 2023 - 1900;
    date.tm_mon = 11;
    date.tm_mday = 31;
    date.tm_hour = 14;
    date.tm_min = 5;
    EXPECT_EQ(KeyListView::FormatDate(date), GetParam().shown);
    if (savedTz != nullptr) fltest::SetEnvironment("TZ", tz);
    else fltest::UnsetEnvironment("TZ");
    tzset();
}

INSTANTIATE_TEST_SUITE_P(KeyListView, KeyListDateTest,
                         ::testing::Values(DateCase{"german", "de_DE.UTF-8", L"31.12.2023 14:05:00"},
                                           DateCase{"c_locale", "C", L"12/31/23 14:05:00"}),
                         [](const ::testing::TestParamInfo<DateCase>& testCase) { return std::string(testCase.param.label); });

// A button of the window, found by its identifier, and the subject it must raise.
struct ButtonCase {
    const char* label;
    int id;
    Subject raised;
};

void PrintTo(const ButtonCase& testCase, std::ostream* out) { *out << testCase.label; }

class KeyListButtonTest : public KeyListViewTest, public ::testing::WithParamInterface<ButtonCase> {};

TEST_P(KeyListButtonTest, RaisesItsSubject) {
    OpenView();
    Click(GetParam().id);
    EXPECT_EQ(raised_.Take(), std::vector<Subject>{GetParam().raised});
}

// The standard identifiers have their own meaning in this window: wxID_OK asks for the dialog that
// creates a key, wxID_CANCEL for closing the list.
INSTANTIATE_TEST_SUITE_P(KeyListView, KeyListButtonTest,
                         ::testing::Values(ButtonCase{"create", wxID_OK, Subject::ShowCreateKey},
                                           ButtonCase{"close", wxID_CANCEL, Subject::CloseKeyList}),
                         [](const ::testing::TestParamInfo<ButtonCase>& testCase) { return std::string(testCase.param.label); });

// ---- show password ---------------------------------------------------------------------------------

// The view only asks: the Controller confirms the account before anything is shown.
TEST_F(KeyListViewTest, ShowPasswordAsksForTheRowsKey) {
    OpenView();
    RightClickRow(RowOf(L"beta"), KeyListView::kShowPasswordMenuId);
    EXPECT_EQ(raised_.Take(), std::vector<Subject>{Subject::ShowPassword});
    EXPECT_EQ(model_->passwordKeyGuid, kBeta.guid);
    // Unlike the rename action, which hands over "beta", this one passes
    // "Another_beta@2023-05-05T10:00:00Z".
    EXPECT_EQ(model_->passwordKeyName, kBeta.name) << "the stored name, not the display name";
}

}  // namespace
