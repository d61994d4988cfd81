#include "app/ModalLoopsExit.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <utility>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/modalhook.h>

namespace tarvex::flvx {
namespace {

// How many turns of the event loop EndAll waits for modal loops to return.
constexpr int kModalExitRetries = 100;

}  // namespace

// The modal dialogs in the order their loops were entered, whoever showed them (wx tells every one of
// them, message boxes included).
class ModalLoops : public wxModalDialogHook {
public:
    explicit ModalLoops(std::function<void()> onLoopEnded) : loopEnded(std::move(onLoopEnded)) { Register(); }
    ~ModalLoops() override { Unregister(); }
    ModalLoops(const ModalLoops&) = delete;
    ModalLoops& operator=(const ModalLoops&) = delete;

    const std::vector<wxDialog*>& Dialogs() const { return dialogs; }
    wxDialog* Innermost() const { return dialogs.empty() ? nullptr : dialogs.back(); }

protected:
    int Enter(wxDialog* dialog) override {
        dialogs.push_back(dialog);
        return wxID_NONE;  // show it
    }
    // After the dialog's loop has returned: the loop below it is the active one again.
    void Exit(wxDialog* dialog) override {
        const auto entered = std::find(dialogs.rbegin(), dialogs.rend(), dialog);
        if (entered != dialogs.rend()) dialogs.erase(std::next(entered).base());
        loopEnded();
    }

private:
    std::vector<wxDialog*> dialogs;
    std::function<void()> loopEnded;
};

ModalLoopsExit::ModalLoopsExit(wxApp* application)
    : app(application), modalLoops(std::make_unique<ModalLoops>([this] { EndDialogsToEnd(); })) {}

ModalLoopsExit::~ModalLoopsExit() = default;

void ModalLoopsExit::EndDialog(wxDialog* dialog) {
    dialogsToEnd.emplace_back(dialog);
    EndDialogsToEnd();
}

void ModalLoopsExit::EndAll() {
    // Every modal window is ended, the innermost first; each loop returns to the one below it, and the
    // main loop ends when it is the active one again.
    for (wxDialog* dialog : modalLoops->Dialogs()) dialogsToEnd.emplace_back(dialog);
    EndDialogsToEnd();
    modalExitRetries = kModalExitRetries;
    LeaveMainLoop();
}

void ModalLoopsExit::LeaveMainLoop() {
    // Ending the main loop while a modal loop still runs would end that one instead: wait until the
    // modal loops have returned (a bounded number of turns, should a loop of another kind be running).
    wxEventLoopBase* active = wxEventLoopBase::GetActive();
    if (active != nullptr && !active->IsMain() && modalExitRetries > 0) {
        --modalExitRetries;
        app->CallAfter([this] { LeaveMainLoop(); });
        return;
    }
    app->ExitMainLoop();
}

// wx ends a dialog's modal loop only while that loop is the active one: a dialog ended while another
// modal window runs above it would only hide, its loop running on with nothing left to end it (and
// everything below it waiting). So a dialog is ended when it is the innermost; the others wait until
// the windows above them have closed (ModalLoops calls again then).
void ModalLoopsExit::EndDialogsToEnd() {
    std::erase_if(dialogsToEnd, [](const wxWeakRef<wxDialog>& dialog) { return !dialog || !dialog->IsModal(); });
    wxDialog* innermost = modalLoops->Innermost();
    if (innermost == nullptr || !innermost->IsModal()) return;
    const auto marked = std::find_if(dialogsToEnd.begin(), dialogsToEnd.end(),
                                     [innermost](const wxWeakRef<wxDialog>& dialog) { return dialog == innermost; });
    if (marked == dialogsToEnd.end()) return;
    dialogsToEnd.erase(marked);
    innermost->EndModal(wxID_CANCEL);
}

}  // namespace tarvex::flvx
