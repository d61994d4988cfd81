// The key dialogs as the Controller runs them: modal, and nested (the key list opens the rename and the
// create dialog on top of itself). The user's sequences run inside the dialogs' own modal loops: each
// step waits on a timer of its own until the dialog it acts in is up. Run it under AddressSanitizer too
// (build-asan): a dialog destroyed inside its own loop, or a row that points into a replaced key list,
// shows there as a fault even when the screen looks right.
#include <list>
#include <memory>

#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include "controller_fixture.h"
#include "ui/AboutView.h"
#include "ui/CreateKeyView.h"
#include "ui/KeyListView.h"
#include "ui/RenameKeyView.h"

namespace {

using namespace fltest;

class ControllerDialogsTest : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        // A sequence that gets stuck fails the test instead of hanging it: the exit request closes
        // what it can.
        watchdog_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
            ADD_FAILURE() << "the sequence was stuck for a minute";
            stuck_ = true;
            controller_->Notify(Subject::Exit, {});
        });
        watchdog_.StartOnce(60000);
    }
    void TearDown() override {
        watchdog_.Stop();
        steps_.clear();
        ControllerTest::TearDown();
    }

    // Runs `step` from whichever event loop runs once `ready` holds (a modal dialog's too). A step that
    // opens a modal dialog returns when the dialog has closed.
    void When(std::function<bool()> ready, std::function<void()> step) {
        auto timer = std::make_unique<wxTimer>();
        wxTimer* self = timer.get();
        self->Bind(wxEVT_TIMER, [self, ready = std::move(ready), step = std::move(step)](wxTimerEvent&) {
            if (!ready()) {
                self->StartOnce(20);
                return;
            }
            step();
        });
        self->StartOnce(20);
        steps_.push_back(std::move(timer));
    }
    // The same once the dialog of that kind is shown modally.
    template <typename View>
    void InDialog(std::function<void(View&)> step) {
        When([] { return Shown<View>() != nullptr; }, [step = std::move(step)] { step(*Shown<View>()); });
    }

    template <typename View>
    static View* Shown() {
        for (wxWindow* window : wxTopLevelWindows) {
            auto* view = dynamic_cast<View*>(window);
            if (view != nullptr && view->IsShown() && view->IsModal()) return view;
        }
        return nullptr;
    }

    static void Click(wxWindow& dialog, int id) {
        wxWindow* button = dialog.FindWindow(id);
        ASSERT_NE(button, nullptr);
        wxCommandEvent click(wxEVT_BUTTON, id);
        click.SetEventObject(button);
        button->GetEventHandler()->ProcessEvent(click);
    }
    // A key as the toolkit hands it to the dialog first, with the focus on `focus`.
    static void Press(wxWindow& dialog, wxWindow& focus, int key) {
        focus.SetFocus();
        wxKeyEvent press(wxEVT_CHAR_HOOK);
        press.m_keyCode = key;
        press.SetEventObject(&focus);
        dialog.GetEventHandler()->ProcessEvent(press);
    }
    static void Type(wxWindow& dialog, int id, const wxString& text) {
        auto* box = dynamic_cast<wxTextCtrl*>(dialog.FindWindow(id));
        ASSERT_NE(box, nullptr);
        box->SetValue(text);
    }

    static std::vector<wxString> Names(KeyListView& list) {
        std::vector<wxString> names;
        for (long row = 0; row < list.KeyList()->RowCount(); ++row) names.push_back(list.KeyList()->RowText(row, 0));
        return names;
    }

    // The main window of a start without a file, as the user sees it first.
    void StartWithoutFile() {
        model_->startMode = StartMode::Interactive;
        model_->processingMode = ProcessingMode::None;
        controller_->Notify(Subject::StateChanged, {});
        Deliver();
        ASSERT_NE(controller_->MainViewForTesting(), nullptr);
    }

    // Create… in the main window: the dialog, a name and a strong password, Create.
    void CreateKeyFromMainWindow(const wxString& name) {
        InDialog<CreateKeyView>([name](CreateKeyView& dialog) {
            Type(dialog, CreateKeyView::kKeyNameId, name);
            Type(dialog, CreateKeyView::kPasswordId, "Strong#Pass1");
            Click(dialog, wxID_OK);
        });
        controller_->Notify(Subject::ShowCreateKey, {});
    }

    wxTimer watchdog_;
    bool stuck_ = false;
    std::list<std::unique_ptr<wxTimer>> steps_;
};

// Rename in the key list, then Create… in it (a weak password first, then a strong one shown in clear),
// then Escape: the list follows every change, and afterwards the key list and About open and close again.
TEST_F(ControllerDialogsTest, KeyListFollowsRenameAndCreateAndOpensAgain) {
    StartWithoutFile();
    CreateKeyFromMainWindow("Alpha");
    ASSERT_EQ(config_.KeyCount(), 1u);

    std::vector<wxString> afterRename;
    std::vector<wxString> afterCreate;
    InDialog<KeyListView>([&](KeyListView& list) {
        list.SetMenuPresenter([](wxMenu&) {});  // the right-click's menu, dismissed
        list.KeyList()->SelectRow(0);
        InDialog<RenameKeyView>([](RenameKeyView& rename) {
            Type(rename, RenameKeyView::kNewNameId, "Alpha2");
            Click(rename, wxID_OK);
        });
        Press(list, *list.KeyList(), WXK_F2);  // returns once the rename dialog has closed
        afterRename = Names(list);

        InDialog<CreateKeyView>([this](CreateKeyView& create) {
            Type(create, CreateKeyView::kKeyNameId, "Beta");
            Type(create, CreateKeyView::kPasswordId, "weak");
            Click(create, wxID_OK);
            // The weak password is refused with a message; the dialog stays for another try.
            When([this, &create] { return !create.IsBusy() && !desktop_.messages.empty(); }, [&create] {
                auto* show = dynamic_cast<wxCheckBox*>(create.FindWindow(CreateKeyView::kShowPasswordId));
                ASSERT_NE(show, nullptr);
                show->SetValue(true);
                wxCommandEvent tick(wxEVT_CHECKBOX, CreateKeyView::kShowPasswordId);
                tick.SetEventObject(show);
                tick.SetInt(1);
                show->GetEventHandler()->ProcessEvent(tick);
                Type(create, CreateKeyView::kPasswordId, "Strong#Pass1");
                Click(create, wxID_OK);
            });
        });
        Click(list, wxID_OK);  // Create…; returns once the create dialog has closed
        // The creation's KeysChanged may come after the dialog's end.
        When([&list] { return list.KeyList()->RowCount() == 2; }, [&] {
            afterCreate = Names(list);
            Press(list, *list.KeyList(), WXK_ESCAPE);
        });
    });
    controller_->Notify(Subject::ShowKeyList, {});

    EXPECT_FALSE(stuck_);
    EXPECT_EQ(afterRename, std::vector<wxString>{"Alpha2"});
    EXPECT_EQ(afterCreate, (std::vector<wxString>{"Alpha2", "Beta"}));
    EXPECT_EQ(config_.KeyCount(), 2u);
    EXPECT_EQ(MessageTexts(), std::vector<wxString>{GetUiText("error_weak_passphrase")});

    // Both open again, and close with Escape and with their own button.
    bool listOpened = false;
    InDialog<KeyListView>([&](KeyListView& list) {
        listOpened = true;
        EXPECT_EQ(Names(list), (std::vector<wxString>{"Alpha2", "Beta"}));
        Press(list, *list.KeyList(), WXK_ESCAPE);
    });
    controller_->Notify(Subject::ShowKeyList, {});
    bool aboutOpened = false;
    InDialog<AboutView>([&](AboutView& about) {
        aboutOpened = true;
        Click(about, wxID_OK);
    });
    controller_->Notify(Subject::ShowAbout, {});
    EXPECT_TRUE(listOpened);
    EXPECT_TRUE(aboutOpened);
    EXPECT_FALSE(stuck_);
    Deliver();
    for (wxWindow* window : wxTopLevelWindows) {
        EXPECT_EQ(dynamic_cast<wxDialog*>(window), nullptr) << "a dialog is left: " << window->GetName();
    }
}

// An exit request (the session ends: SIGTERM) while the key list asks whether to delete a key: the
// question and the list close, the key stays, and the program is ending.
TEST_F(ControllerDialogsTest, ExitRequestEndsTheDeleteQuestion) {
    StartWithoutFile();
    CreateKeyFromMainWindow("Alpha");
    ASSERT_EQ(config_.KeyCount(), 1u);

    bool asked = false;
    InDialog<KeyListView>([&](KeyListView& list) {
        list.KeyList()->SelectRow(0);
        // The question is up (its modal loop runs): the request arrives.
        When(
            [] {
                for (wxWindow* window : wxTopLevelWindows) {
                    auto* dialog = dynamic_cast<wxDialog*>(window);
                    if (dialog != nullptr && dialog != Shown<KeyListView>() && dialog->IsShown()) return true;
                }
                return false;
            },
            [&] {
                asked = true;
                controller_->Notify(Subject::Exit, {});
            });
        Press(list, *list.KeyList(), WXK_DELETE);
    });
    controller_->Notify(Subject::ShowKeyList, {});

    EXPECT_TRUE(asked);
    EXPECT_FALSE(stuck_) << "the exit request did not end the question";
    EXPECT_TRUE(controller_->StopRequestedForTesting());
    EXPECT_EQ(config_.KeyCount(), 1u) << "the key was deleted although nobody confirmed it";
    EXPECT_EQ(Shown<KeyListView>(), nullptr);
}

}  // namespace
