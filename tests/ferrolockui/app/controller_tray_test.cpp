// The icon in the notification area of the instance that watches copies: up exactly while copies are
// watched, its tooltip counting them, and its Quit, which writes back what it can and asks before it
// ends an instance whose copies hold changes that are not written back.
#include "controller_fixture.h"

namespace {

using namespace fltest;

class TrayTest : public ControllerTest {
protected:
    // The start with a file, as a double click makes it: this instance watches the temp folder.
    void Start(const std::wstring& path) {
        StartWithFile(wxString(path));
        ASSERT_TRUE(DeliverUntil([&] { return !desktop_.launched.empty() || !desktop_.messages.empty(); }));
        ASSERT_EQ(desktop_.launched.size(), 1u) << (desktop_.messages.empty() ? "" : desktop_.messages.front().text);
    }
    bool TrayShows(std::size_t copies) const {
        return controller_->TrayIconForTesting() != nullptr && !desktop_.tray.counts.empty() &&
               desktop_.tray.counts.back() == copies;
    }
    TempDirListener::StopResult Wipe(const std::wstring& original, const std::wstring& name) {
        return listener_->StopWatchingCopy(name, Model::TempSubfolderName(original), false);
    }

    Key otherKey_ = fltest::CheapKey("other", "second file");
};

TEST_F(TrayTest, IconIsUpWhileCopiesAreWatched) {
    const std::wstring first = Make(FileKind::StoredKey, "first.txt.ferrox");
    const std::wstring second = Make(FileKind::StoredKey, "second.txt.ferrox", "two", &otherKey_);

    Start(first);
    ASSERT_TRUE(DeliverUntil([&] { return TrayShows(1); })) << "no icon for the first copy";
    Request(second);
    ASSERT_TRUE(DeliverUntil([&] { return TrayShows(2); })) << "the tooltip does not count the second copy";

    ASSERT_EQ(Wipe(first, L"first.txt"), TempDirListener::StopResult::Wiped);
    ASSERT_TRUE(DeliverUntil([&] { return TrayShows(1); }));
    EXPECT_EQ(desktop_.tray.removed, 0);

    ASSERT_EQ(Wipe(second, L"second.txt"), TempDirListener::StopResult::Wiped);
    EXPECT_TRUE(DeliverUntil([&] { return controller_->TrayIconForTesting() == nullptr; }))
        << "the icon stayed after the last copy went";
    EXPECT_EQ(desktop_.tray.made, 1);
    EXPECT_EQ(desktop_.tray.removed, 1);
    // Nothing is left to keep the instance.
    EXPECT_TRUE(DeliverUntil([&] { return controller_->StopRequestedForTesting(); }));
}

// The last copy wiped from the window of open copies: the icon goes at once, and the instance once the
// window has closed too (nothing would show it was running).
TEST_F(TrayTest, LastCopyWipedFromItsWindowEndsTheInstanceWhenTheWindowCloses) {
    const std::wstring original = Make(FileKind::StoredKey, "first.txt.ferrox");
    Start(original);
    ASSERT_TRUE(DeliverUntil([&] { return TrayShows(1); }));
    controller_->TrayIconForTesting()->Notify(Subject::ShowOpenCopies);
    Deliver();
    OpenCopiesView* view = controller_->OpenCopiesViewForTesting();
    ASSERT_NE(view, nullptr);

    ASSERT_EQ(Wipe(original, L"first.txt"), TempDirListener::StopResult::Wiped);
    ASSERT_TRUE(DeliverUntil([&] { return controller_->TrayIconForTesting() == nullptr; }));
    Deliver();
    EXPECT_FALSE(controller_->StopRequestedForTesting()) << "ended under the open window";

    wxCommandEvent close(wxEVT_BUTTON, wxID_CANCEL);
    view->GetEventHandler()->ProcessEvent(close);
    EXPECT_TRUE(DeliverUntil([&] { return controller_->StopRequestedForTesting(); }))
        << "the instance stayed, visible nowhere";
}

TEST_F(TrayTest, DesktopWithoutANotificationAreaGetsNoIcon) {
    desktop_.tray.available = false;
    const std::wstring original = Make(FileKind::StoredKey, "first.txt.ferrox");
    Start(original);
    Deliver();
    EXPECT_EQ(controller_->TrayIconForTesting(), nullptr);
    EXPECT_EQ(listener_->Copies().size(), 1u);
    EXPECT_FALSE(controller_->StopRequestedForTesting());
    EXPECT_TRUE(desktop_.messages.empty());
}

// ---- Quit ---------------------------------------------------------------------------------------------

enum class Edit {
    None,       // the copy was not saved
    Writable,   // saved, and its key is there: Quit writes it back first
    Unwritable, // saved, but its key was deleted: the save cannot reach the original
};

struct QuitCase {
    const char* label;
    Edit edit;
    bool confirms;  // the answer to the question, when one is asked
    bool asks;
    bool ends;
};

void PrintTo(const QuitCase& testCase, std::ostream* out) { *out << testCase.label; }

class QuitTest : public TrayTest, public ::testing::WithParamInterface<QuitCase> {};

TEST_P(QuitTest, AsksOnlyWhenChangesCannotBeWrittenBack) {
    const QuitCase& c = GetParam();
    desktop_.confirms = c.confirms;
    const std::wstring original = Make(FileKind::StoredKey, "report.txt.ferrox", "first version");
    Start(original);
    ASSERT_TRUE(DeliverUntil([&] { return TrayShows(1); }));
    if (c.edit == Edit::Unwritable) {
        ASSERT_TRUE(config_.DeleteKey(key_.guid));
    }
    if (c.edit != Edit::None) {
        wxMilliSleep(1100);  // a later write time than the decryption's
        WriteFileBytes(ToUtf8(desktop_.launched.front()), {'e', 'd', 'i', 't', 'e', 'd'});
    }

    // Chosen in the icon's menu. The write-backs run on the listener's thread: the question, or the end,
    // follows once they have ended.
    controller_->TrayIconForTesting()->Notify(Subject::QuitInstance);
    ASSERT_TRUE(DeliverUntil([&] { return !desktop_.questions.empty() || controller_->StopRequestedForTesting(); }));
    Deliver();

    ASSERT_EQ(desktop_.questions.size(), c.asks ? 1u : 0u);
    if (c.asks) {
        EXPECT_NE(desktop_.questions.front().find(wxString(original)), wxString::npos);
    }
    EXPECT_EQ(controller_->StopRequestedForTesting(), c.ends);
    EXPECT_EQ(controller_->TrayIconForTesting() == nullptr, c.ends);
    if (c.edit == Edit::Writable) {
        EXPECT_EQ(Decrypted(engine_, ToUtf8(original), key_, scratch_.path()), "edited");
    }
    if (c.edit == Edit::Unwritable) {
        // Quit or not, the save is kept.
        EXPECT_EQ(ReadFileBytes(ToUtf8(desktop_.launched.front())),
                  (std::vector<uint8_t>{'e', 'd', 'i', 't', 'e', 'd'}));
    }
}

INSTANTIATE_TEST_SUITE_P(Copies, QuitTest,
                         ::testing::Values(QuitCase{"unchanged", Edit::None, false, false, true},
                                           QuitCase{"saved_written_back_first", Edit::Writable, false, false, true},
                                           QuitCase{"unwritten_stays", Edit::Unwritable, false, true, false},
                                           QuitCase{"unwritten_quit_anyway", Edit::Unwritable, true, true, true}),
                         [](const ::testing::TestParamInfo<QuitCase>& param) {
                             return std::string(param.param.label);
                         });

}  // namespace
