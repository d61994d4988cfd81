#include "ui/KeyListView.h"

#include <algorithm>
#include <cwctype>
#include <iomanip>
#include <sstream>
#include <string>
#include <utility>

#include <boost/format.hpp>
#include <wx/button.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>

#include <fl/fl_frame.h>

#include "common/TextConversion.h"
#include "common/TextTable.h"
#include "core/Model.h"
#include "ui/DialogFrame.h"
#include "ui/ImagePanel.h"

namespace tarvex::flvx {
namespace {

constexpr long kDialogStyle = wxCAPTION | wxCLIP_CHILDREN | wxCLOSE_BOX | wxRESIZE_BORDER;
constexpr long kListStyle = wxLC_REPORT | wxLC_SINGLE_SEL | wxBORDER_NONE;
constexpr int kMinimumWidth = 600;
constexpr int kMinimumHeight = 400;
constexpr int kListMargin = 24;  // room for a vertical scroll bar beside the columns

enum Column : int { kDisplayNameColumn = 0, kGuidColumn = 1, kDateColumn = 2, kStoredNameColumn = 3 };

// The text as UTF-16 units (wchar_t holds code points here), so that comparing orders by unit.
std::u16string Utf16Units(const std::wstring& text) {
    std::u16string units;
    units.reserve(text.size());
    for (const wchar_t c : text) {
        const auto code = static_cast<char32_t>(c);
        if (code > 0xFFFF && code <= 0x10FFFF) {
            units.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(code));
        }
    }
    return units;
}

std::u16string LowerUnits(const std::wstring& text) {
    std::wstring lower(text);
    for (wchar_t& c : lower) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return Utf16Units(lower);
}

int Sign(int value) { return (value > 0) - (value < 0); }

int CompareUnits(const std::u16string& a, const std::u16string& b) { return Sign(a.compare(b)); }

std::time_t AsLocalTime(const std::tm& date) {
    std::tm copy = date;
    copy.tm_isdst = 0;
    return std::mktime(&copy);
}

struct SortOrder {
    int column;
    bool ascending;
};

int wxCALLBACK CompareRows(wxIntPtr first, wxIntPtr second, wxIntPtr order) {
    const auto* a = reinterpret_cast<const KeyItem*>(first);
    const auto* b = reinterpret_cast<const KeyItem*>(second);
    const auto* sort = reinterpret_cast<const SortOrder*>(order);
    if (a == nullptr || b == nullptr) return 0;
    return KeyListView::CompareKeys(*a, *b, sort->column, sort->ascending);
}

}  // namespace

wxBEGIN_EVENT_TABLE(KeyListView, wxDialog)
    EVT_BUTTON(wxID_CANCEL, KeyListView::OnClose)
    EVT_BUTTON(wxID_OK, KeyListView::OnCreate)
    EVT_SIZE(KeyListView::OnSize)
    EVT_LIST_COL_CLICK(wxID_ANY, KeyListView::OnColumnClick)
    EVT_LIST_ITEM_RIGHT_CLICK(wxID_ANY, KeyListView::OnItemRightClick)
    EVT_SYS_COLOUR_CHANGED(KeyListView::OnSysColourChanged)
wxEND_EVENT_TABLE()

KeyListView::KeyListView(wxWindow* parent, Model* viewModel)
    : wxDialog(parent, wxID_ANY, wxString(viewModel->ProductName()), wxDefaultPosition, wxDefaultSize, kDialogStyle,
               wxASCII_STR("dialog")),
      model(viewModel),
      confirmDelete([](wxWindow* owner, const wxString& question) {
          return wxMessageBox(question, GetUiText("program_name_reader"), wxYES_NO | wxICON_QUESTION, owner) == wxYES;
      }),
      presentMenu([this](wxMenu& menu) { PopupMenu(&menu); }) {
    model->Attach(this);

    auto* mainPanel =
        new wxPanel(this, wxID_ANY, wxDefaultPosition, wxSize(kMinimumWidth, kMinimumHeight), wxTAB_TRAVERSAL | wxNO_BORDER);
    const DialogHeader header = MakeDialogHeader(mainPanel, GetUiText("key_list_title"));

    separator = MakeSeparator(mainPanel);

    keyList = new wxListView(mainPanel, wxID_ANY, wxDefaultPosition, wxDefaultSize, kListStyle,
                             wxDefaultValidator, wxASCII_STR("listCtrl"));
    for (const char* heading :
         {"grid_header_keyname", "grid_header_guid", "grid_header_imported", "grid_header_internal_name"}) {
        keyList->AppendColumn(GetUiText(heading), wxLIST_FORMAT_LEFT, wxLIST_AUTOSIZE);
    }
    LoadKeys();
    for (int column = 0; column < keyList->GetColumnCount(); ++column) {
        keyList->SetColumnWidth(column, wxLIST_AUTOSIZE_USEHEADER);
    }
    // Wide enough to show every column whole when the screen allows it; 600 x 400 at least.
    int columnsWidth = 0;
    for (int column = 0; column < keyList->GetColumnCount(); ++column) columnsWidth += keyList->GetColumnWidth(column);
    const int screenWidth = wxSystemSettings::GetMetric(wxSYS_SCREEN_X, this);
    const int widthLimit = screenWidth > 0 ? screenWidth * 9 / 10 : columnsWidth + kListMargin;
    mainPanel->SetMinSize(wxSize(std::clamp(columnsWidth + kListMargin, kMinimumWidth, std::max(kMinimumWidth, widthLimit)),
                                 kMinimumHeight));
    auto* listSizer = new wxBoxSizer(wxVERTICAL);
    listSizer->Add(keyList, 1, wxEXPAND, 0);

    // Neither button is the default: Enter in the list must not create a key.
    const DialogButtonBar bar =
        MakeButtonBar(mainPanel, wxID_OK, GetUiText("add_key_button"), GetUiText("close"));
    buttonPanel = bar.panel;

    StackDialogFrame(this, mainPanel, header, listSizer, 1, nullptr, separator, buttonPanel);
    GetSizer()->SetSizeHints(this);  // the list's least size is the dialog's
    keyList->SetFocus();
    SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
    CentreOnParent(wxBOTH);
    InitDialog();
}

KeyListView::~KeyListView() { model->Detach(this); }

void KeyListView::SetDeleteConfirmation(DeleteConfirmation confirmation) { confirmDelete = std::move(confirmation); }
void KeyListView::SetMenuPresenter(MenuPresenter presenter) { presentMenu = std::move(presenter); }

void KeyListView::Notify(Subject subject, const std::vector<std::wstring>&) {
    if (subject == Subject::KeysChanged) LoadKeys();
}

// ---- the list --------------------------------------------------------------------------------------

// Each row carries the address of its KeyItem in the model's list; the rows are rebuilt whenever that
// list is read again, so the addresses are always current.
void KeyListView::LoadKeys() {
    keyList->DeleteAllItems();
    for (KeyItem& key : model->keys) {
        const long row = keyList->InsertItem(keyList->GetItemCount(), wxString(GetKeyDisplayName(key.name)));
        keyList->SetItem(row, kGuidColumn, wxString(key.guid));
        keyList->SetItem(row, kDateColumn, wxString(FormatDate(key.date)));
        keyList->SetItem(row, kStoredNameColumn, wxString(key.name));
        keyList->SetItemPtrData(row, reinterpret_cast<wxUIntPtr>(&key));
    }
    const int column = keyList->GetSortIndicator();
    if (column < 0) {
        SortBy(kDisplayNameColumn, true);
    } else {
        SortBy(column, keyList->IsAscendingSortIndicator());
    }
}

bool KeyListView::SortBy(int column, bool ascending) {
    SortOrder order{column, ascending};
    if (!keyList->SortItems(CompareRows, reinterpret_cast<wxIntPtr>(&order))) return false;
    keyList->ShowSortIndicator(column, ascending);
    return true;
}

std::wstring KeyListView::FormatDate(const std::tm& date) {
    const std::time_t local = AsLocalTime(date);
    std::tm shown{};
    localtime_r(&local, &shown);
    std::wostringstream text;
    text << std::put_time(&shown, L"%x %X");
    return text.str();
}

int KeyListView::CompareKeys(const KeyItem& a, const KeyItem& b, int column, bool ascending) {
    int order = 0;
    switch (column) {
        case kDisplayNameColumn:
            order = CompareUnits(LowerUnits(GetKeyDisplayName(a.name)), LowerUnits(GetKeyDisplayName(b.name)));
            break;
        case kGuidColumn: order = CompareUnits(Utf16Units(a.guid), Utf16Units(b.guid)); break;
        case kDateColumn: {
            const double difference = std::difftime(AsLocalTime(a.date), AsLocalTime(b.date));
            order = (difference > 0) - (difference < 0);
            break;
        }
        case kStoredNameColumn: order = CompareUnits(LowerUnits(a.name), LowerUnits(b.name)); break;
        default: return 0;
    }
    return ascending ? order : -order;
}

// ---- user commands ---------------------------------------------------------------------------------

void KeyListView::OnCreate(wxCommandEvent&) { Announce(Subject::ShowCreateKey); }

void KeyListView::OnClose(wxCommandEvent&) { Announce(Subject::CloseKeyList); }

void KeyListView::OnSize(wxSizeEvent& event) {
    Layout();
    event.Skip();
}

void KeyListView::OnColumnClick(wxListEvent& event) {
    const int column = event.GetColumn();
    if (column < 0) return;
    SortBy(column, keyList->GetUpdatedAscendingSortIndicator(column));
}

void KeyListView::OnItemRightClick(wxListEvent& event) {
    const long row = event.GetIndex();
    if (row < 0 || row >= keyList->GetItemCount()) return;  // below the last row
    const auto* item = reinterpret_cast<const KeyItem*>(keyList->GetItemData(row));
    if (item == nullptr) return;
    // A copy: while the menu (and later a question or the account dialog) is open, the event loop runs
    // and a KeysChanged may rebuild the model's list under the row.
    const KeyItem key = *item;

    wxMenu menu;
    menu.Append(kShowPasswordMenuId, GetUiText("label_show_password"));
    menu.Append(kRenameMenuId, GetUiText("label_rename"));
    menu.AppendSeparator();
    menu.Append(kDeleteMenuId, GetUiText("label_delete"));
    menu.Bind(wxEVT_MENU, [this, key](wxCommandEvent& command) { RunMenuCommand(command.GetId(), key); });
    presentMenu(menu);
}

void KeyListView::RunMenuCommand(int id, const KeyItem& key) {
    switch (id) {
        case kRenameMenuId:
            model->renameKeyGuid = key.guid;
            model->renameNewName = GetKeyDisplayName(key.name);
            Announce(Subject::ShowRenameKey);
            break;
        case kDeleteMenuId: DeleteKey(key); break;
        case kShowPasswordMenuId: ShowPassword(key); break;
        default: break;
    }
}

void KeyListView::DeleteKey(const KeyItem& key) {
    const std::string question =
        (boost::format(GetText("delete_key_message")) % ToUtf8(GetKeyDisplayName(key.name))).str();
    if (!confirmDelete(this, wxString(FromUtf8(question)))) return;
    model->deleteKeyGuid = key.guid;
    Announce(Subject::DeleteKey);
}

// The Controller confirms the account before it shows anything.
void KeyListView::ShowPassword(const KeyItem& key) {
    model->passwordKeyGuid = key.guid;
    model->passwordKeyName = key.name;
    Announce(Subject::ShowPassword);
}

void KeyListView::OnSysColourChanged(wxSysColourChangedEvent& event) {
    ApplyDialogColours(this, buttonPanel, separator);
    keyList->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
    keyList->SetForegroundColour(GetForegroundColour());
    keyList->SetTextColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT));
    event.Skip();
}

}  // namespace tarvex::flvx
