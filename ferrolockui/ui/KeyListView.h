// The dialog that lists the stored password-based keys in four sortable columns and offers, on each
// key, to show its password (after the user has confirmed the account), rename it or delete it (buttons
// that follow the selection, a context menu, and keys: Enter, F2, Delete, Shift+F10 and the menu key),
// plus buttons to create a key and to close. It reloads the list on KeysChanged and keeps the
// sort column and direction across reloads.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <wx/dialog.h>

#include "common/KeyItem.h"
#include "core/Observer.h"
#include "core/Subject.h"
#include "ui/ReportList.h"

class wxButton;
class wxGenericMessageDialog;
class wxMenu;
class wxPanel;
class wxSysColourChangedEvent;

namespace tarvex::flvx {

class Model;
struct DialogButtonBar;

class KeyListView : public wxDialog, public Observable<Subject>, public IObserver<Subject> {
public:
    // The entries of a row's context menu.
    static constexpr int kRenameMenuId = 1;
    static constexpr int kDeleteMenuId = 2;
    static constexpr int kShowPasswordMenuId = 3;

    // Shows the question whether the key may be deleted (its buttons "Delete key" as wxID_YES and Cancel
    // as wxID_NO, Cancel the default) and answers the button pressed. By default ShowModal. wx's own
    // dialog rather than the toolkit's: its modal loop is wx's, so a request to end the program closes
    // it (as Cancel) instead of waiting behind a loop of the toolkit's own.
    using DeleteConfirmation = std::function<int(wxGenericMessageDialog& question)>;
    // Pops up a row's context menu; an entry chosen in it reaches the menu's own handler. By default
    // PopupMenu at the mouse position, or beside the row when the keyboard asked for it.
    using MenuPresenter = std::function<void(wxMenu& menu)>;

    // Builds the dialog (not shown), fills the list and attaches it to the model's observers.
    KeyListView(wxWindow* parent, Model* model);
    ~KeyListView() override;

    // KeysChanged: reload the list. Other subjects are ignored.
    void Notify(Subject subject, const std::vector<std::wstring>& args) override;

    // Stand-ins for the parts a person answers; tests set them, the program keeps the defaults.
    void SetDeleteConfirmation(DeleteConfirmation confirmation);
    void SetMenuPresenter(MenuPresenter presenter);

    ReportList* KeyList() const { return keyList; }
    // The key a row shows, or null for no such row. Valid until the next reload.
    const KeyItem* KeyAt(long row) const;

    // The date column's text: the stored fields read as a local time, written as "%x %X" in the user's
    // time locale (LC_ALL, LC_TIME, LANG). When that locale is not installed, a German one is written
    // as German dates are ("31.12.2023 14:05:00"), any other in the C locale.
    static std::wstring FormatDate(const std::tm& date);
    // The same form for a local time's fields.
    static std::wstring FormatLocalTime(const std::tm& local);
    // The order of two keys by a column (0 display name and 3 stored name, both ignoring case; 1 GUID;
    // 2 date): -1, 0 or 1 for ascending, the opposite for descending. 0 for any other column.
    static int CompareKeys(const KeyItem& a, const KeyItem& b, int column, bool ascending);

private:
    void Announce(Subject subject) { Observable<Subject>::Notify(subject); }
    void LoadKeys();
    void AddRowButtons(const DialogButtonBar& bar);
    // The row buttons act on the current row: disabled while there is none.
    void UpdateRowButtons();
    void ShowRowMenu(long row, bool fromKeyboard);
    void SortBy(int column, bool ascending);
    void RunMenuCommand(int id, const KeyItem& key);
    void DeleteKey(const KeyItem& key);
    void ShowPassword(const KeyItem& key);

    void OnCreate(wxCommandEvent& event);
    void OnClose(wxCommandEvent& event);
    void OnSize(wxSizeEvent& event);
    void OnColumnClick(int column);
    void OnCharHook(wxKeyEvent& event);
    void OnSysColourChanged(wxSysColourChangedEvent& event);

    Model* model;
    // The keys the rows show, copied from the model at each reload; a row's item data is its key's
    // index here. The model replaces its list when it reads the keys again, and tells so only later
    // (KeysChanged is queued): rows that pointed into its list would point into freed memory meanwhile.
    std::vector<KeyItem> rows;
    ReportList* keyList = nullptr;
    wxPanel* buttonPanel = nullptr;
    wxPanel* separator = nullptr;
    std::vector<wxButton*> rowButtons;  // show password, rename, delete

    DeleteConfirmation confirmDelete;
    MenuPresenter presentMenu;
    wxPoint menuPosition = wxDefaultPosition;  // where the default presenter opens the menu

    wxDECLARE_EVENT_TABLE();
};

}  // namespace tarvex::flvx
