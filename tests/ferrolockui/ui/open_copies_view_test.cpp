// The window of the watched plain copies: its rows and their states, following the watcher's list,
// and its actions, of which wiping a copy with unwritten changes asks first.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>

#include "gui_test_support.h"
#include "ui/OpenCopiesView.h"
#include "common/TextTable.h"

namespace {

using namespace tarvex::flvx;
using CopyState = WatchedCopy;
using State = CopyState::State;

// Builds a watched copy whose two paths follow from the name: "a.txt" gives
// /home/user/Documents/a.txt.ferrox and /tmp/ab12/a.txt. State, time and reason are set
// independently, so the caller has to pass a combination that makes sense. Without a time the copy
// counts as not written back yet.
CopyState Copy(const std::wstring& name, State state, std::optional<std::time_t> written = std::nullopt,
               std::string reason = {}) {
    CopyState copy;
    copy.name = name;
    copy.hash = L"ab12";
    copy.original = L"/home/user/Documents/" + name + L".ferrox";
    copy.plainCopy = L"/tmp/ab12/" + name;
    copy.state = state;
    copy.lastWriteBack = written;
    copy.reason = std::move(reason);
    return copy;
}

// Takes the copy by value and returns it changed, so it can wrap a Copy() call inside a table of
// cases. The state stays as passed; the flag alone changes what the window says.
CopyState Damaged(CopyState copy) {
    copy.originalDamaged = true;
    return copy;
}

// changedElsewhere names the file that was changed by someone else, while the copy's own original
// is the conflict file saved beside it.
CopyState Conflict(CopyState copy) {
    copy.changedElsewhere = L"/home/user/Documents/a.txt.ferrox";
    return copy;
}

// An entry of the temp folder that is not the program's: no original, no record.
CopyState Foreign(const std::wstring& path) {
    // The name is what follows the last slash. For a path without one, rfind gives npos, and
    // adding 1 wraps to 0, so the whole path becomes the name.
    CopyState copy;
    copy.name = path.substr(path.rfind(L'/') + 1);
    copy.plainCopy = path;
    copy.state = State::Foreign;
    return copy;
}

// A watcher stand-in whose list the test changes, and a record of what the window asked of it.
class OpenCopiesViewTest : public ::testing::Test {
protected:
    // Runs while the members are still alive, which matters because the view's callbacks capture
    // this fixture. Destroy leaves the deletion to the event loop, so the pending events are
    // processed here.
    void TearDown() override {
        if (view_ != nullptr) view_->Destroy();
        fltest::ProcessGuiEvents();
    }

    OpenCopiesView* Open() {
        OpenCopiesView::Copies copies;
        copies.list = [this] { return list_; };
        copies.writeBack = [this](const std::wstring& name, const std::wstring&) {
            writtenBack_.push_back(name);
            return true;
        };
        copies.stop = [this](const std::wstring& name, const std::wstring&, bool evenWithChanges) {
            // Noted before the outcome is decided, so refused attempts are recorded too.
            stops_.emplace_back(name, evenWithChanges);
            // Refuses once without touching the list; the same call with evenWithChanges set gets
            // past this line and removes the entry.
            if (holdsChanges_ && !evenWithChanges) return StopWatchingResult::HoldsChanges;
            // Matches by name alone, so the copies in one test need different names.
            std::erase_if(list_, [&](const CopyState& copy) { return copy.name == name; });
            return StopWatchingResult::Wiped;
        };
        view_ = new OpenCopiesView(nullptr, copies);
        // Notes the folder instead of opening it on the desktop.
        view_->SetFolderOpener([this](const wxString& folder) { folders_.push_back(folder); });
        view_->Show();
        fltest::ProcessGuiEvents();
        return view_;
    }

    std::vector<std::wstring> Column(int column) const {
        std::vector<std::wstring> texts;
        for (long row = 0; row < view_->CopyList()->RowCount(); ++row) {
            texts.push_back(view_->CopyList()->RowText(row, column).ToStdWstring());
        }
        return texts;
    }

    // Sends the event straight to the button's handler, which a disabled button does not prevent.
    // A test can thus check that the view itself declines an action. The identifier must exist in
    // the window, since the result of FindWindow is not checked.
    void Click(int id) {
        wxCommandEvent click(wxEVT_BUTTON, id);
        click.SetEventObject(view_->FindWindow(id));
        view_->FindWindow(id)->GetEventHandler()->ProcessEvent(click);
    }

    void SelectRow(long row) {
        view_->CopyList()->SelectRow(row);
        // Lets the view react to the selection, for example by enabling its buttons, before the
        // test goes on.
        fltest::ProcessGuiEvents();
    }

    // Fixes English as the language for every test of this fixture. A test that needs another one
    // opens its own scope, which ends before this one.
    fltest::LanguageScope language_{"en_US.UTF-8"};
    std::vector<CopyState> list_;
    bool holdsChanges_ = false;
    std::vector<std::wstring> writtenBack_;
    std::vector<std::pair<std::wstring, bool>> stops_;
    std::vector<wxString> folders_;
    OpenCopiesView* view_ = nullptr;
};

// A single copy, the language it is shown in, and the texts expected in the columns for the last
// write-back and the state.
struct StateCase {
    const char* label;
    CopyState copy;
    const char* lang;
    std::wstring written;
    std::wstring state;
};

class OpenCopiesStateTest : public OpenCopiesViewTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(OpenCopiesStateTest, RowShowsTheOriginalItsLastWriteBackAndItsState) {
    const StateCase& c = GetParam();
    fltest::LanguageScope language(c.lang);
    // Set before the view opens, because the expected times are given in UTC and the rows are
    // formatted with the zone then in force.
    fltest::SetEnvironment("TZ", "UTC");
    tzset();
    list_ = {c.copy};
    Open();
    // A foreign entry has no original, so its first column shows the path of the file itself.
    const bool foreign = c.copy.state == State::Foreign;
    EXPECT_EQ(Column(0), std::vector<std::wstring>{foreign ? c.copy.plainCopy : c.copy.original});
    EXPECT_EQ(Column(1), std::vector<std::wstring>{c.written});
    EXPECT_EQ(Column(2), std::vector<std::wstring>{c.state});
    fltest::UnsetEnvironment("TZ");
    tzset();
}

// Midnight plus 50400 seconds for 14 hours and 300 for 5 minutes, 1704117900 in total.
constexpr std::time_t kNewYear = 1704067200 + 3600 * 14 + 60 * 5;  // 2024-01-01 14:05:00 UTC

// A copy without a time shows "Not yet" whatever its state is, failed ones included. A reason
// follows the state text after a colon and is passed through untranslated. The damaged case has
// the same state as the plain failure, so its longer text comes from the flag alone.
INSTANTIATE_TEST_SUITE_P(
    OpenCopiesView, OpenCopiesStateTest,
    ::testing::Values(StateCase{"unchanged", Copy(L"a.txt", State::Unchanged), "en_US.UTF-8", L"Not yet",
                                L"Unchanged since it was opened"},
                      StateCase{"written_back", Copy(L"a.txt", State::WrittenBack, kNewYear), "C",
                                L"01/01/24 14:05:00", L"Written back"},
                      StateCase{"waiting", Copy(L"a.txt", State::Waiting, kNewYear), "en_US.UTF-8",
                                L"01/01/24 14:05:00", L"Waiting to be written back"},
                      StateCase{"failed_with_reason",
                                Copy(L"a.txt", State::Failed, std::nullopt, "The key of the encrypted file is not stored."),
                                "en_US.UTF-8", L"Not yet", L"Failed: The key of the encrypted file is not stored."},
                      StateCase{"german", Copy(L"a.txt", State::Failed, kNewYear, "Kein Schlüssel"), "de_DE.UTF-8",
                                L"01.01.2024 14:05:00", L"Fehlgeschlagen: Kein Schlüssel"},
                      StateCase{"original_damaged", Damaged(Copy(L"a.txt", State::Failed, std::nullopt, "No space left")),
                                "en_US.UTF-8", L"Not yet",
                                L"Failed, the encrypted file is damaged and this copy holds the only good version: "
                                L"No space left"},
                      StateCase{"conflict", Conflict(Copy(L"a (conflict 2026-12-18 1432).txt", State::Conflict, kNewYear)),
                                "en_US.UTF-8", L"01/01/24 14:05:00",
                                L"Saved beside the original, which was changed elsewhere"},
                      StateCase{"foreign", Foreign(L"/tmp/notes.txt"), "en_US.UTF-8", L"Not yet",
                                L"Not the program's: left as it is"}),
    [](const ::testing::TestParamInfo<StateCase>& testCase) { return std::string(testCase.param.label); });

// The watcher reports a write-back, then a failure: each reload shows it, and the selection stays.
TEST_F(OpenCopiesViewTest, ListFollowsTheWatcher) {
    // Two copies, so that a reload has to keep the second row selected and leave the first one's
    // text as it was.
    list_ = {Copy(L"a.txt", State::Unchanged), Copy(L"b.txt", State::Unchanged)};
    Open();
    SelectRow(1);
    list_[1] = Copy(L"b.txt", State::WrittenBack, kNewYear);
    view_->Reload();
    EXPECT_EQ(Column(2), (std::vector<std::wstring>{L"Unchanged since it was opened", L"Written back"}));
    list_[1] = Copy(L"b.txt", State::Failed, kNewYear, "disk full");
    view_->Reload();
    EXPECT_EQ(Column(2), (std::vector<std::wstring>{L"Unchanged since it was opened", L"Failed: disk full"}));
    EXPECT_EQ(view_->CopyList()->CurrentRow(), 1);

    // With the list empty, the explaining text takes over and the button for writing back is
    // disabled, although a row was selected before.
    list_.clear();
    view_->Reload();
    EXPECT_EQ(view_->CopyList()->RowCount(), 0);
    EXPECT_TRUE(view_->FindWindow(OpenCopiesView::kEmptyTextId)->IsShown());
    EXPECT_FALSE(view_->FindWindow(OpenCopiesView::kWriteBackId)->IsEnabled()) << "nothing to act on";
}

TEST_F(OpenCopiesViewTest, WriteBackAndOpenFolderActOnTheSelectedCopy) {
    list_ = {Copy(L"a.txt", State::Failed, std::nullopt, "gone"), Copy(L"b.txt", State::Waiting)};
    Open();
    SelectRow(1);
    Click(OpenCopiesView::kWriteBackId);
    EXPECT_EQ(writtenBack_, std::vector<std::wstring>{L"b.txt"});
    Click(OpenCopiesView::kOpenFolderId);
    // The folder opened is that of the encrypted original, not /tmp/ab12, where the plain copy
    // lies.
    EXPECT_EQ(folders_, std::vector<wxString>{wxString("/home/user/Documents")});
}

struct WipeCase {
    const char* label;
    bool holdsChanges;
    int answer;  // to the question, when asked
    // expected
    int questions;
    // Every attempt in order, with the flag that tells whether unwritten changes may be lost.
    std::vector<std::pair<std::wstring, bool>> stops;
    size_t rowsLeft;
};

class OpenCopiesWipeTest : public OpenCopiesViewTest, public ::testing::WithParamInterface<WipeCase> {};

TEST_P(OpenCopiesWipeTest, WipeOfUnwrittenChangesOnlyWhenConfirmed) {
    const WipeCase& c = GetParam();
    holdsChanges_ = c.holdsChanges;
    list_ = {Copy(L"a.txt", c.holdsChanges ? State::Waiting : State::WrittenBack, kNewYear)};
    Open();
    int questions = 0;
    view_->SetWipeConfirmation([&](wxMessageDialog& question) {
        ++questions;
        EXPECT_TRUE(question.GetMessageDialogStyle() & wxNO_DEFAULT) << "Cancel is the default";
        // The entry can still be read here, since the question follows a refused attempt, which
        // leaves the list as it was.
        EXPECT_NE(question.GetMessage().Find(wxString(list_[0].original)), wxNOT_FOUND);
        return c.answer;
    });
    SelectRow(0);
    Click(OpenCopiesView::kWipeId);
    EXPECT_EQ(questions, c.questions);
    EXPECT_EQ(stops_, c.stops);
    EXPECT_EQ(static_cast<size_t>(view_->CopyList()->RowCount()), c.rowsLeft);
}

// The view first tries to stop without force and asks only after a refusal. A written-back copy
// therefore goes with one attempt and no question. An unwritten one is refused: No leaves it at
// that single attempt and the row in place, Yes adds a second attempt with true, which removes the
// row.
INSTANTIATE_TEST_SUITE_P(
    OpenCopiesView, OpenCopiesWipeTest,
    ::testing::Values(WipeCase{"written_back_goes_at_once", false, wxID_NO, 0, {{L"a.txt", false}}, 0},
                      WipeCase{"unwritten_refused", true, wxID_NO, 1, {{L"a.txt", false}}, 1},
                      WipeCase{"unwritten_confirmed", true, wxID_YES, 1, {{L"a.txt", false}, {L"a.txt", true}}, 0}),
    [](const ::testing::TestParamInfo<WipeCase>& testCase) { return std::string(testCase.param.label); });

// What is not the program's is only shown: it cannot be written back or wiped, only its folder opened.
// A copy whose failed write damaged its original says so before it is wiped.
TEST_F(OpenCopiesViewTest, ForeignEntriesAreOnlyShownAndADamagedOriginalIsNamedBeforeAWipe) {
    holdsChanges_ = true;
    list_ = {Foreign(L"/tmp/flvx/notes.txt"), Damaged(Copy(L"a.txt", State::Failed, std::nullopt, "No space left"))};
    Open();
    SelectRow(0);
    EXPECT_FALSE(view_->FindWindow(OpenCopiesView::kWriteBackId)->IsEnabled());
    EXPECT_FALSE(view_->FindWindow(OpenCopiesView::kWipeId)->IsEnabled());
    // Both buttons are disabled, but Click reaches their handlers all the same, so the empty
    // records below show that the handlers decline a foreign entry too.
    Click(OpenCopiesView::kWipeId);
    Click(OpenCopiesView::kWriteBackId);
    EXPECT_TRUE(stops_.empty());
    EXPECT_TRUE(writtenBack_.empty());
    Click(OpenCopiesView::kOpenFolderId);
    // Without an original, the folder is taken from the path of the file itself.
    EXPECT_EQ(folders_, std::vector<wxString>{"/tmp/flvx"});

    wxString asked;
    view_->SetWipeConfirmation([&](wxMessageDialog& question) {
        asked = question.GetMessage();
        // The answer No ends the action after the question, whose text is all this part looks at.
        return wxID_NO;
    });
    SelectRow(1);
    Click(OpenCopiesView::kWipeId);
    EXPECT_NE(asked.Find("damaged"), wxNOT_FOUND) << asked;
    EXPECT_NE(asked.Find("only good version"), wxNOT_FOUND) << asked;
}

}  // namespace
