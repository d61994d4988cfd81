// Ends the program's main loop and the modal loops above it. wx ends a dialog's modal loop only while
// that loop is the active one, and ending the main loop while a modal loop still runs would end that one
// instead: so dialogs are ended from the innermost outwards, each once the loops above it have
// returned, and the main loop last. UI thread only.
#pragma once

#include <memory>
#include <vector>

#include <wx/dialog.h>
#include <wx/weakref.h>

class wxApp;

namespace tarvex::flvx {

class ModalLoops;

class ModalLoopsExit {
public:
    explicit ModalLoopsExit(wxApp* app);
    ~ModalLoopsExit();
    ModalLoopsExit(const ModalLoopsExit&) = delete;
    ModalLoopsExit& operator=(const ModalLoopsExit&) = delete;

    // Ends the dialog's modal loop as soon as it is the innermost one.
    void EndDialog(wxDialog* dialog);
    // Ends every modal loop, the innermost first, then the main loop.
    void EndAll();

private:
    void LeaveMainLoop();
    // Ends the innermost modal dialog when it is one of dialogsToEnd.
    void EndDialogsToEnd();

    wxApp* app;
    int modalExitRetries = 0;
    std::unique_ptr<ModalLoops> modalLoops;
    // Dialogs whose modal loops are to end, each as soon as it is the innermost one.
    std::vector<wxWeakRef<wxDialog>> dialogsToEnd;
};

}  // namespace tarvex::flvx
