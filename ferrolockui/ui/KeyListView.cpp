#include "ui/KeyListView.h"

#include <algorithm>
#include <cwctype>
#include <cstdlib>
#include <iomanip>
#include <locale>
#include <stdexcept>
#include <string_view>
#include <sstream>
#include <string>
#include <utility>

#include <boost/format.hpp>
#include <wx/button.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
// After msgdlg.h, which it builds on.
#include <wx/generic/msgdlgg.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/time.h>

#include <fl/fl_frame.h>

#include "common/TextConversion.h"
#include "common/TextTable.h"
#include "core/Model.h"
#include "ui/DialogFrame.h"
#include "ui/ImagePanel.h"
#include "ui/WindowTitle.h"

namespace tarvex::flvx {
namespace {

constexpr long kDialogStyle = wxCAPTION | wxCLIP_CHILDREN | wxCLOSE_BOX | wxRESIZE_BORDER;
constexpr int kMinimumWidth = 600;
constexpr int kMinimumHeight = 400;
constexpr int kListMargin = 24;  // room for a vertical scroll bar beside the columns

enum Column : int { kDisplayNameColumn = 0, kGuidColumn = 1, kDateColumn = 2, kStoredNameColumn = 3 };

// The text as UTF-16 units, so that comparing orders by unit (where wchar_t is 32 bits it holds code
// points; where it is 16 bits it holds the units already).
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

// The context-menu key. On Windows WXK_MENU is the Alt key, and the menu key is WXK_WINDOWS_MENU; GTK
// reports the menu key as WXK_MENU.
bool IsMenuKey(int key) {
#if defined(__WXMSW__)
    return key == WXK_WINDOWS_MENU;
#else
    return key == WXK_MENU || key == WXK_WINDOWS_MENU;
#endif
}

int CompareUnits(const std::u16string& a, const std::u16string& b) { return Sign(a.compare(b)); }

std::time_t AsLocalTime(const std::tm& date) {
    std::tm copy = date;
    copy.tm_isdst = 0;
    return std::mktime(&copy);
}

}  // namespace

wxBEGIN_EVENT_TABLE(KeyListView, wxDialog)
    EVT_BUTTON(wxID_CANCEL, KeyListView::OnClose)
    EVT_BUTTON(wxID_OK, KeyListView::OnCreate)
    EVT_SIZE(KeyListView::OnSize)
    EVT_CHAR_HOOK(KeyListView::OnCharHook)
    EVT_SYS_COLOUR_CHANGED(KeyListView::OnSysColourChanged)
wxEND_EVENT_TABLE()

KeyListView::KeyListView(wxWindow* parent, Model* viewModel)
    : wxDialog(parent, wxID_ANY, WindowTitle(GetUiText("key_list_title"), wxString(viewModel->ProductName())),
               wxDefaultPosition, wxDefaultSize, kDialogStyle, wxASCII_STR("dialog")),
      model(viewModel),
      confirmDelete([](wxGenericMessageDialog& question) { return question.ShowModal(); }),
      presentMenu([this](wxMenu& menu) { PopupMenu(&menu, menuPosition); }) {
    model->Attach(this);

    auto* mainPanel =
        new wxPanel(this, wxID_ANY, wxDefaultPosition, FromDIP(wxSize(kMinimumWidth, kMinimumHeight)),
                    wxTAB_TRAVERSAL | wxNO_BORDER);
    const DialogHeader header = MakeDialogHeader(mainPanel, GetUiText("key_list_title"));

    separator = MakeSeparator(mainPanel);

    keyList = new ReportList(mainPanel, wxID_ANY, GetUiText("key_list_title"), wxDefaultSize, wxBORDER_NONE);
    for (const char* heading :
         {"grid_header_keyname", "grid_header_guid", "grid_header_imported", "grid_header_internal_name"}) {
        keyList->AddColumn(GetUiText(heading));
    }
    keyList->onColumnClick = [this](int column) { OnColumnClick(column); };
    keyList->onRowMenu = [this](long row) { ShowRowMenu(row, false); };
    // A double click on a row: its first entry, show the password. (Enter is taken before, below.)
    keyList->onActivated = [this](long row) {
        if (const KeyItem* item = KeyAt(row)) RunMenuCommand(kShowPasswordMenuId, KeyItem(*item));
    };
    LoadKeys();
    // Wide enough to show every column whole when the screen allows it; 600 x 400 at least.
    const int columnsWidth = keyList->ColumnsWidth();
    const int screenWidth = wxSystemSettings::GetMetric(wxSYS_SCREEN_X, this);
    const int margin = FromDIP(kListMargin), minimumWidth = FromDIP(kMinimumWidth);
    const int widthLimit = screenWidth > 0 ? screenWidth * 9 / 10 : columnsWidth + margin;
    mainPanel->SetMinSize(wxSize(std::clamp(columnsWidth + margin, minimumWidth, std::max(minimumWidth, widthLimit)),
                                 FromDIP(kMinimumHeight)));
    auto* listSizer = new wxBoxSizer(wxVERTICAL);
    listSizer->Add(keyList, 1, wxEXPAND, 0);

    // Neither button is the default: Enter in the list must not create a key.
    const DialogButtonBar bar =
        MakeButtonBar(mainPanel, wxID_OK, GetUiText("add_key_button"), GetUiText("close"));
    buttonPanel = bar.panel;
    AddRowButtons(bar);

    StackDialogFrame(this, mainPanel, header, listSizer, 1, nullptr, separator, buttonPanel);
    GetSizer()->SetSizeHints(this);  // the list's least size is the dialog's
    keyList->SetFocus();
    UpdateRowButtons();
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

// Each row carries the index of its key in `rows`, the list's own copy of the model's keys.
// The selection follows its key across the reload: after a rename the renamed key stays selected.
void KeyListView::LoadKeys() {
    const KeyItem* selected = KeyAt(keyList->CurrentRow());
    const std::wstring selectedGuid = selected != nullptr ? selected->guid : std::wstring();
    rows = model->keys;
    keyList->ClearRows();
    for (size_t index = 0; index < rows.size(); ++index) {
        const KeyItem& key = rows[index];
        keyList->AppendRow({wxString(GetKeyDisplayName(key.name)), wxString(key.guid), wxString(FormatDate(key.date)),
                            wxString(key.name)},
                           static_cast<wxUIntPtr>(index));
    }
    const int column = keyList->SortColumn();
    SortBy(column < 0 ? kDisplayNameColumn : column, column < 0 || keyList->SortAscending());
    long current = keyList->RowCount() > 0 ? 0 : -1;
    for (long row = 0; !selectedGuid.empty() && row < keyList->RowCount(); ++row) {
        const KeyItem* key = KeyAt(row);
        if (key != nullptr && key->guid == selectedGuid) {
            current = row;
            break;
        }
    }
    // Always a row with the keyboard's attention, so that its keys act from the first moment.
    keyList->SelectRow(current);
    keyList->FitColumns(kDisplayNameColumn);
    UpdateRowButtons();
}

// The row's actions as buttons at the left of the bar: visible to everyone, and reachable with Tab.
void KeyListView::AddRowButtons(const DialogButtonBar& bar) {
    wxSizer* row = bar.panel->GetSizer()->GetItem(static_cast<size_t>(0))->GetSizer();
    const std::pair<int, const char*> actions[] = {{kShowPasswordMenuId, "label_show_password"},
                                                   {kRenameMenuId, "label_rename"},
                                                   {kDeleteMenuId, "label_delete"}};
    size_t position = 0;
    for (const auto& [id, textKey] : actions) {
        auto* button = new wxButton(bar.panel, wxID_ANY, GetUiText(textKey));
        button->Bind(wxEVT_BUTTON, [this, id = id](wxCommandEvent&) {
            if (const KeyItem* item = KeyAt(keyList->CurrentRow())) RunMenuCommand(id, KeyItem(*item));
        });
        const int sides = (position == 0 ? wxLEFT : 0) | wxTOP | wxBOTTOM;
        row->Insert(position++, button, 0, sides, FromDIP(12));
        row->InsertSpacer(position++, FromDIP(6));
        rowButtons.push_back(button);
    }
    bar.panel->SetMinSize(bar.panel->GetSizer()->GetMinSize());
    keyList->onSelectionChanged = [this] { UpdateRowButtons(); };
}

void KeyListView::UpdateRowButtons() {
    const bool any = KeyAt(keyList->CurrentRow()) != nullptr;
    for (wxButton* button : rowButtons) button->Enable(any);
}

const KeyItem* KeyListView::KeyAt(long row) const {
    if (row < 0 || row >= keyList->RowCount()) return nullptr;
    const auto index = static_cast<size_t>(keyList->RowData(row));
    return index < rows.size() ? &rows[index] : nullptr;
}

void KeyListView::SortBy(int column, bool ascending) {
    const auto order = [this, column, ascending](wxUIntPtr first, wxUIntPtr second) {
        const auto a = static_cast<size_t>(first);
        const auto b = static_cast<size_t>(second);
        if (a >= rows.size() || b >= rows.size()) return 0;
        return CompareKeys(rows[a], rows[b], column, ascending);
    };
    keyList->Sort(order, column, ascending);
}

std::wstring KeyListView::FormatDate(const std::tm& date) {
    const std::time_t local = AsLocalTime(date);
    std::tm shown{};
    wxLocaltime_r(&local, &shown);
    return FormatLocalTime(shown);
}

std::wstring KeyListView::FormatLocalTime(const std::tm& shown) {
    std::wostringstream text;
    const wchar_t* pattern = L"%x %X";
    try {
        text.imbue(std::locale(""));  // the environment's locale, LC_TIME included
    } catch (const std::runtime_error&) {
        // Named but not installed on this machine.
        const char* const variables[] = {"LC_ALL", "LC_TIME", "LANG"};
        std::string_view name;
        for (const char* variable : variables) {
            const char* value = std::getenv(variable);
            if (value != nullptr && *value != '\0') {
                name = value;
                break;
            }
        }
        if (ChooseLanguage(name, {}, {}) == "de") pattern = L"%d.%m.%Y %H:%M:%S";
    }
    text << std::put_time(&shown, pattern);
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
    keyList->FitColumns(kDisplayNameColumn);
    event.Skip();
}

// The same column again turns the order round; another column starts ascending.
void KeyListView::OnColumnClick(int column) {
    SortBy(column, keyList->SortColumn() != column || !keyList->SortAscending());
}

// The row's actions from the keyboard while the list has the focus: Delete deletes, F2 renames, the
// menu key and Shift+F10 open the row's menu beside it, Enter shows the password (taken here, before the
// list turns it into an activation, so that it acts once).
void KeyListView::OnCharHook(wxKeyEvent& event) {
    const wxWindow* focus = wxWindow::FindFocus();
    const bool inList = focus != nullptr && (focus == keyList || keyList->IsDescendant(const_cast<wxWindow*>(focus)));
    const int key = event.GetKeyCode();
    const int modifiers = event.GetModifiers();
    const long row = keyList->CurrentRow();
    const KeyItem* item = KeyAt(row);
    if (!inList || item == nullptr) {
        event.Skip();
        return;
    }
    const KeyItem copy = *item;
    if (key == WXK_DELETE && modifiers == wxMOD_NONE) {
        RunMenuCommand(kDeleteMenuId, copy);
    } else if ((key == WXK_RETURN || key == WXK_NUMPAD_ENTER) && modifiers == wxMOD_NONE) {
        RunMenuCommand(kShowPasswordMenuId, copy);
    } else if (key == WXK_F2 && modifiers == wxMOD_NONE) {
        RunMenuCommand(kRenameMenuId, copy);
    } else if ((IsMenuKey(key) && modifiers == wxMOD_NONE) || (key == WXK_F10 && modifiers == wxMOD_SHIFT)) {
        ShowRowMenu(row, true);
    } else {
        event.Skip();
    }
}

void KeyListView::ShowRowMenu(long row, bool fromKeyboard) {
    const KeyItem* item = KeyAt(row);
    if (item == nullptr) return;  // below the last row
    // A copy: while the menu (and later a question or the account dialog) is open, the event loop runs
    // and a KeysChanged may rebuild the model's list under the row.
    const KeyItem key = *item;

    wxMenu menu;
    menu.Append(kShowPasswordMenuId, GetUiText("label_show_password"));
    menu.Append(kRenameMenuId, GetUiText("label_rename"));
    menu.AppendSeparator();
    menu.Append(kDeleteMenuId, GetUiText("label_delete"));
    menu.Bind(wxEVT_MENU, [this, key](wxCommandEvent& command) { RunMenuCommand(command.GetId(), key); });
    menuPosition = wxDefaultPosition;
    const wxRect rect = fromKeyboard ? keyList->RowRect(row) : wxRect();
    if (!rect.IsEmpty()) {
        menuPosition = ScreenToClient(keyList->ClientToScreen(wxPoint(rect.x + rect.height, rect.GetBottom())));
    }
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

// The question names its buttons and makes Cancel the default: Enter must not delete a key, whose files
// would then ask for their password again.
void KeyListView::DeleteKey(const KeyItem& key) {
    const std::string question =
        (boost::format(GetText("delete_key_message")) % ToUtf8(GetKeyDisplayName(key.name))).str();
    wxGenericMessageDialog dialog(this, wxString(FromUtf8(question)), GetUiText("program_name_reader"),
                                  wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
    dialog.SetExtendedMessage(GetUiText("delete_key_consequence"));
    dialog.SetYesNoLabels(GetUiText("delete_key_button"), GetUiText("cancel"));
    if (confirmDelete(dialog) != wxID_YES) return;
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
    keyList->SetForegroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT));
    event.Skip();
}

}  // namespace tarvex::flvx
