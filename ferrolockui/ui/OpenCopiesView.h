// The small window that shows the plain copies the background instance watches: each original's path,
// when its copy was last written back, and its state (unchanged, written back, waiting, or failed with
// the reason). The user can write a copy back now, stop watching it and wipe it (a copy holding changes
// not yet written back only after a confirmation), or open the folder of the original. The list
// follows the watcher's changes: Reload is called on the UI thread whenever the watcher reports one.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <wx/dialog.h>

#include "common/WatchedCopy.h"
#include "ui/ReportList.h"

class wxButton;
class wxMessageDialog;
class wxPanel;
class wxStaticText;

namespace tarvex::flvx {

class OpenCopiesView : public wxDialog {
public:
    static constexpr int kListId = 201;
    static constexpr int kWriteBackId = 202;
    static constexpr int kWipeId = 203;
    static constexpr int kOpenFolderId = 204;
    static constexpr int kEmptyTextId = 205;

    // What the window asks of the watcher; the program passes the temp-folder listener's own operations.
    struct Copies {
        std::function<std::vector<WatchedCopy>()> list;
        std::function<bool(const std::wstring& name, const std::wstring& hash)> writeBack;
        std::function<StopWatchingResult(const std::wstring& name, const std::wstring& hash,
                                         bool evenWithChanges)>
            stop;
    };
    // Asks whether a copy with unwritten changes may be wiped ("Wipe and lose the changes" is wxID_YES,
    // Cancel the default); answers the button. By default ShowModal.
    using WipeConfirmation = std::function<int(wxMessageDialog& question)>;
    // Opens a folder in the desktop's file manager. By default wxLaunchDefaultApplication.
    using FolderOpener = std::function<void(const wxString& folder)>;

    OpenCopiesView(wxWindow* parent, Copies copies);

    // Reads the list again; the selected copy stays selected while it is listed.
    void Reload();

    void SetWipeConfirmation(WipeConfirmation confirmation);
    void SetFolderOpener(FolderOpener opener);

    ReportList* CopyList() const { return copyList; }
    // The texts of a copy's row: the time ("%x %X" in the user's locale, or "Not yet") and the state.
    static wxString WrittenText(const WatchedCopy& copy);
    static wxString StateText(const WatchedCopy& copy);

private:
    const WatchedCopy* Selected() const;
    void UpdateButtons();

    void OnWriteBack(wxCommandEvent& event);
    void OnWipe(wxCommandEvent& event);
    void OnOpenFolder(wxCommandEvent& event);
    void OnClose(wxCommandEvent& event);
    void OnSize(wxSizeEvent& event);

    Copies source;
    std::vector<WatchedCopy> shown;  // the rows, in order; each row's data is its index
    ReportList* copyList = nullptr;
    wxStaticText* emptyText = nullptr;
    wxButton* writeBackButton = nullptr;
    wxButton* wipeButton = nullptr;
    wxButton* openFolderButton = nullptr;
    WipeConfirmation confirmWipe;
    FolderOpener openFolder;
};

}  // namespace tarvex::flvx
