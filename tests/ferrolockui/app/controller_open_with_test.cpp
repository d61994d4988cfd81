// A plain copy whose type has no application, or whose application does not start, is offered to the
// desktop's "Open with" choice; a copy that no application receives is wiped and forgotten, never left
// behind in the temp folder, unless it holds changes not written back yet.
#include "controller_fixture.h"

namespace {

using namespace fltest;

struct OpenWithCase {
    const char* label;
    bool hasApplication;
    bool launchWorks;
    ChosenApplication choice;
    bool offered;        // the "Open with" choice was shown
    bool launched;       // the desktop's own application was asked
    bool kept;           // an application has the copy: it stays, watched
    const char* message;  // text key of the one message, or nullptr for none
};

void PrintTo(const OpenWithCase& testCase, std::ostream* out) { *out << testCase.label; }

class OpenWithTest : public ControllerTest, public ::testing::WithParamInterface<OpenWithCase> {};

TEST_P(OpenWithTest, CopyReachesAnApplicationOrIsWiped) {
    const OpenWithCase& c = GetParam();
    desktop_.hasApplication = c.hasApplication;
    desktop_.launchWorks = c.launchWorks;
    desktop_.choice = c.choice;
    const std::wstring original = Make(FileKind::StoredKey, "notes.xyz.ferrox", "my notes");
    const fs::path copy = TempFolder() / ToUtf8(Model::TempSubfolderName(original)) / "notes.xyz";

    Request(original);
    ASSERT_TRUE(DeliverUntil([&] {
        return !desktop_.launched.empty() || !desktop_.offered.empty() || !desktop_.messages.empty();
    }));
    Deliver();

    EXPECT_EQ(desktop_.launched, c.launched ? std::vector<std::wstring>{FromUtf8(copy.string())}
                                            : std::vector<std::wstring>{});
    EXPECT_EQ(desktop_.offered, c.offered ? std::vector<std::wstring>{FromUtf8(copy.string())}
                                          : std::vector<std::wstring>{});
    std::vector<ObservedFile> observed;
    ASSERT_TRUE(config_.GetObservedFiles(observed));
    if (c.kept) {
        EXPECT_EQ(fltest::ReadFileBytes(copy.string()), (std::vector<uint8_t>{'m', 'y', ' ', 'n', 'o', 't', 'e', 's'}));
        ASSERT_EQ(listener_->Copies().size(), 1u);
        EXPECT_EQ(listener_->Copies().front().original, original);
        EXPECT_EQ(observed.size(), 1u);
    } else {
        EXPECT_EQ(PlainCopies(), std::vector<fs::path>{}) << "no plain copy may be left behind";
        EXPECT_TRUE(listener_->Copies().empty());
        EXPECT_TRUE(observed.empty());
        EXPECT_FALSE(listener_->MayHoldCopies());
    }
    if (c.message == nullptr) {
        EXPECT_TRUE(desktop_.messages.empty()) << desktop_.messages.front().text;
    } else {
        ASSERT_EQ(desktop_.messages.size(), 1u);
        EXPECT_TRUE(desktop_.messages.front().error);
        const wxString expected = std::string(c.message) == "error_no_application"
                                      ? wxString::Format(GetUiText(c.message), "notes.xyz")
                                      : GetUiText(c.message);
        EXPECT_EQ(desktop_.messages.front().text, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Copies, OpenWithTest,
    ::testing::Values(
        OpenWithCase{"application_set", true, true, ChosenApplication::Declined, false, true, true, nullptr},
        OpenWithCase{"none_set_none_chosen", false, true, ChosenApplication::Declined, true, false, false,
                     "error_no_application"},
        OpenWithCase{"none_set_one_chosen", false, true, ChosenApplication::Opened, true, false, true, nullptr},
        OpenWithCase{"none_set_chosen_fails", false, true, ChosenApplication::Failed, true, false, false,
                     "error_launch_application"},
        // The application set for the type does not start: another may be chosen.
        OpenWithCase{"set_fails_one_chosen", true, false, ChosenApplication::Opened, true, true, true, nullptr},
        OpenWithCase{"set_fails_none_chosen", true, false, ChosenApplication::Declined, true, true, false,
                     "error_launch_application"}),
    [](const ::testing::TestParamInfo<OpenWithCase>& param) { return std::string(param.param.label); });

// The chosen application receives a watched copy: a save made in it reaches the original.
TEST_F(ControllerTest, CopyOpenedWithTheChosenApplicationIsWrittenBack) {
    desktop_.hasApplication = false;
    desktop_.choice = ChosenApplication::Opened;
    const std::wstring original = Make(FileKind::StoredKey, "notes.xyz.ferrox", "first");
    StartWithFile(wxString(original));  // the instance that watches the temp folder
    ASSERT_TRUE(DeliverUntil([&] { return !desktop_.chosen.empty() || !desktop_.messages.empty(); }));
    ASSERT_EQ(desktop_.chosen.size(), 1u);

    wxMilliSleep(1100);  // a later write time than the decryption's
    fltest::WriteFileBytes(ToUtf8(desktop_.chosen.front()), {'s', 'a', 'v', 'e', 'd'});
    EXPECT_TRUE(DeliverUntil([&] { return Decrypted(engine_, ToUtf8(original), key_, scratch_.path()) == "saved"; }));
    EXPECT_FALSE(controller_->StopRequestedForTesting());
}

// A copy holding a save that could not be written back is opened as it is when its file is opened
// again; with no application taking it, it is still never wiped.
TEST_F(ControllerTest, KeptCopyWithoutAnApplicationIsKept) {
    const std::wstring original = Make(FileKind::StoredKey, "notes.xyz.ferrox", "first");
    StartWithFile(wxString(original));
    ASSERT_TRUE(DeliverUntil([&] { return !desktop_.launched.empty() || !desktop_.messages.empty(); }));
    ASSERT_EQ(desktop_.launched.size(), 1u);
    const std::string copy = ToUtf8(desktop_.launched.front());
    ASSERT_TRUE(config_.DeleteKey(key_.guid));  // the save cannot reach the original
    wxMilliSleep(1100);
    fltest::WriteFileBytes(copy, {'e', 'd', 'i', 't', 'e', 'd'});
    const std::wstring hash = Model::TempSubfolderName(original);
    ASSERT_TRUE(DeliverUntil([&] { return listener_->HoldsUnwrittenChanges(L"notes.xyz", hash); }));

    desktop_.hasApplication = false;
    desktop_.choice = ChosenApplication::Declined;
    Request(original);
    ASSERT_TRUE(DeliverUntil([&] { return !desktop_.messages.empty(); }));

    EXPECT_EQ(desktop_.offered, std::vector<std::wstring>{FromUtf8(copy)});
    EXPECT_EQ(MessageTexts(),
              std::vector<wxString>{wxString::Format(GetUiText("error_no_application_kept"), "notes.xyz")});
    EXPECT_EQ(fltest::ReadFileBytes(copy), (std::vector<uint8_t>{'e', 'd', 'i', 't', 'e', 'd'}));
    EXPECT_EQ(listener_->Copies().size(), 1u);
}

}  // namespace
