/*
 * Shows a dialog that lists watched copies and lets the user write one back to its original, wipe
 * it or open its folder. Reload fetches the entries through the callbacks in `source` into `shown`
 * and gives each row its index there; Selected turns the current row back into an entry, which the
 * buttons and handlers work from. Writing back and wiping go through `source` too, and the list is
 * then read again, so a row's state comes from there and is not edited here. The wipe question and
 * the opening of a folder are replaceable functions.
 */
#include "ui/OpenCopiesView.h"

#include <algorithm>
#include <utility>

#include <wx/button.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/time.h>
#include <wx/utils.h>

#include "ui/DialogFrame.h"
#include "ui/ImagePanel.h"
#include "ui/KeyListView.h"
#include "ui/WindowTitle.h"
#include "common/TextTable.h"

namespace tarvex::flvx {
namespace {

constexpr long kDialogStyle = wxCAPTION | wxCLIP_CHILDREN | wxCLOSE_BOX | wxRESIZE_BORDER;
constexpr int kMinimumWidth = 640;
constexpr int kListHeight = 180;
constexpr int kMargin = 12;
constexpr int kListMargin = 24;  // room for a vertical scroll bar beside the columns

// These follow the order of the headings added in the constructor and of the cells Reload passes
// to AppendRow; change all three together.
enum Column : int { kOriginalColumn = 0, kWrittenColumn = 1, kStateColumn = 2 };

using State = WatchedCopy::State;

}  // namespace

OpenCopiesView::OpenCopiesView(wxWindow* parent, Copies copies)
    : wxDialog(parent, wxID_ANY, WindowTitle(GetUiText("open_copies_title"), GetUiText("program_name_reader")),
               wxDefaultPosition, wxDefaultSize, kDialogStyle,
               wxASCII_STR("dialog")),
      source(std::move(copies)),
      confirmWipe([](wxMessageDialog& question) { return question.ShowModal(); }),
      openFolder([](const wxString& folder) { wxLaunchDefaultApplication(folder); }) {
    auto* mainPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER);
    const DialogHeader header = MakeDialogHeader(mainPanel, GetUiText("open_copies_title"));

    copyList = new ReportList(mainPanel, kListId, GetUiText("open_copies_title"),
                              FromDIP(wxSize(kMinimumWidth, kListHeight)), wxBORDER_THEME);
    for (const char* heading : {"open_copies_header_original", "open_copies_header_written", "open_copies_header_state"}) {
        copyList->AddColumn(GetUiText(heading));
    }
    emptyText = new wxStaticText(mainPanel, kEmptyTextId, GetUiText("open_copies_empty"));

    writeBackButton = new wxButton(mainPanel, kWriteBackId, GetUiText("open_copies_write_back"));
    wipeButton = new wxButton(mainPanel, kWipeId, GetUiText("open_copies_wipe"));
    openFolderButton = new wxButton(mainPanel, kOpenFolderId, GetUiText("open_copies_open_folder"));
    auto* actionRow = new wxBoxSizer(wxHORIZONTAL);
    actionRow->Add(writeBackButton, 0, wxRIGHT, FromDIP(kMargin / 2));
    actionRow->Add(wipeButton, 0, wxRIGHT, FromDIP(kMargin / 2));
    actionRow->Add(openFolderButton, 0, 0, 0);

    wxPanel* separator = MakeSeparator(mainPanel);
    // Only the Close button: the bar's first button is not needed here.
    const DialogButtonBar bar = MakeButtonBar(mainPanel, wxID_HIGHEST, wxEmptyString, GetUiText("close"));
    bar.first->Hide();

    auto* content = new wxBoxSizer(wxVERTICAL);
    content->Add(copyList, 1, wxEXPAND | wxBOTTOM, FromDIP(kMargin / 2));
    content->Add(emptyText, 0, wxBOTTOM, FromDIP(kMargin / 2));
    content->Add(actionRow, 0, 0, 0);

    auto* mainSizer = new wxBoxSizer(wxVERTICAL);
    mainSizer->Add(header.row, 0, wxEXPAND, 0);
    mainSizer->Add(content, 1, wxEXPAND | wxALL, FromDIP(kMargin));
    mainSizer->Add(separator, 0, wxEXPAND, 0);
    mainSizer->Add(bar.panel, 0, wxEXPAND, 0);
    mainPanel->SetSizer(mainSizer);
    auto* dialogSizer = new wxBoxSizer(wxHORIZONTAL);
    dialogSizer->Add(mainPanel, 1, wxEXPAND, 0);
    SetSizerAndFit(dialogSizer);

    // A disabled window takes no keyboard focus, so Tab passes over these two.
    header.panel->Disable();
    separator->Disable();
    SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
    mainPanel->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
    // Escape counts as a press of the button with this id, so it ends in OnClose.
    SetEscapeId(wxID_CANCEL);

    Bind(wxEVT_BUTTON, &OpenCopiesView::OnWriteBack, this, kWriteBackId);
    Bind(wxEVT_BUTTON, &OpenCopiesView::OnWipe, this, kWipeId);
    Bind(wxEVT_BUTTON, &OpenCopiesView::OnOpenFolder, this, kOpenFolderId);
    Bind(wxEVT_BUTTON, &OpenCopiesView::OnClose, this, wxID_CANCEL);
    copyList->onSelectionChanged = [this] { UpdateButtons(); };
    // Bound only once copyList exists, because OnSize uses it without a check.
    Bind(wxEVT_SIZE, &OpenCopiesView::OnSize, this);

    // The rows go in before the columns are measured, so that the width below can allow for their
    // texts.
    Reload();
    // Wide enough to show every column whole (a failure's reason above all) when the screen allows it.
    const int columnsWidth = FromDIP(kListMargin) + copyList->ColumnsWidth();
    const int screenWidth = wxSystemSettings::GetMetric(wxSYS_SCREEN_X, this);
    // At most nine tenths of the screen: with 1920 pixels and columns of 2000 the list gets 1728.
    // When the screen's width is unknown the metric is not positive, and the columns alone decide.
    const int widthLimit = screenWidth > 0 ? screenWidth * 9 / 10 : columnsWidth;
    const int minimumWidth = FromDIP(kMinimumWidth);
    // std::clamp needs its lower bound no greater than its upper one. On a screen 640 pixels wide
    // the limit is 576, below a minimum of 640, so std::max raises it to 640.
    copyList->SetMinSize(
        wxSize(std::clamp(columnsWidth, minimumWidth, std::max(minimumWidth, widthLimit)), FromDIP(kListHeight)));
    // Repeated after SetSizerAndFit, since the list's least size has changed since then.
    GetSizer()->SetSizeHints(this);
    // The first Reload has no earlier selection to restore, so the top row is chosen here.
    if (copyList->RowCount() > 0) copyList->SelectRow(0);
    UpdateButtons();
    copyList->SetFocus();
    CentreOnParent(wxBOTH);
}

// Both functions are called without a check for empty, unlike those in `source`, so the argument
// must hold a callable.
void OpenCopiesView::SetWipeConfirmation(WipeConfirmation confirmation) { confirmWipe = std::move(confirmation); }
void OpenCopiesView::SetFolderOpener(FolderOpener opener) { openFolder = std::move(opener); }

// The selection is remembered by name and hash, not by row number, because entries may come, go or
// move between two listings.
void OpenCopiesView::Reload() {
    const WatchedCopy* selected = Selected();
    const std::pair<std::wstring, std::wstring> selectedKey =
        selected != nullptr ? std::make_pair(selected->name, selected->hash) : std::make_pair(std::wstring(), std::wstring());
    // The assignment invalidates `selected`, which points into the old `shown`; only the strings
    // copied above may be used from here on. Without a list callback the dialog shows no entries.
    shown = source.list ? source.list() : std::vector<WatchedCopy>{};
    copyList->ClearRows();
    long selectedRow = -1;
    for (size_t index = 0; index < shown.size(); ++index) {
        const WatchedCopy& copy = shown[index];
        // An entry that is not the program's has no original: its own path is shown.
        const bool foreign = copy.state == State::Foreign;
        copyList->AppendRow({wxString(foreign ? copy.plainCopy : copy.original), WrittenText(copy), StateText(copy)},
                            static_cast<wxUIntPtr>(index),
                            copy.state == State::Failed ? wxColour(200, 16, 46) : wxNullColour);
        if (copy.name == selectedKey.first && copy.hash == selectedKey.second && !foreign) {
            selectedRow = static_cast<long>(index);
        }
    }
    // Still -1 when the remembered entry is gone or is now foreign: no row is then selected.
    copyList->SelectRow(selectedRow);
    emptyText->Show(shown.empty());
    copyList->FitColumns(kOriginalColumn);
    UpdateButtons();
    // Showing or hiding the empty text changes the room left for the list.
    Layout();
}

wxString OpenCopiesView::WrittenText(const WatchedCopy& copy) {
    if (!copy.lastWriteBack) return GetUiText("open_copies_not_yet");
    std::tm local{};
    wxLocaltime_r(&*copy.lastWriteBack, &local);
    return wxString(KeyListView::FormatLocalTime(local));  // as the key list shows its dates
}

wxString OpenCopiesView::StateText(const WatchedCopy& copy) {
    switch (copy.state) {
        case State::WrittenBack: return GetUiText("open_copies_state_written");
        case State::Waiting: return GetUiText("open_copies_state_waiting");
        case State::Failed:
            // The table's text serves as a format string, so both entries need exactly one string
            // placeholder, for the reason.
            return wxString::Format(GetUiText(copy.originalDamaged ? "open_copies_state_damaged" : "open_copies_state_failed"),
                                    wxString::FromUTF8(copy.reason));
        // The row's path is the new file, beside the original that changed elsewhere.
        case State::Conflict: return GetUiText("open_copies_state_conflict");
        case State::Foreign: return GetUiText("open_copies_state_foreign");
        // Shares its text with any value that has no case of its own.
        case State::Unchanged:
        default: return GetUiText("open_copies_state_unchanged");
    }
}

// The pointer leads into `shown` and is valid only until the next Reload. Null when no row is
// current or its index is out of range.
const WatchedCopy* OpenCopiesView::Selected() const {
    const long row = copyList->CurrentRow();
    if (row < 0) return nullptr;
    const auto index = static_cast<size_t>(copyList->RowData(row));
    return index < shown.size() ? &shown[index] : nullptr;
}

// Must run after every change of the rows or the selection. A foreign entry leaves only the folder
// button enabled.
void OpenCopiesView::UpdateButtons() {
    const WatchedCopy* selected = Selected();
    const bool any = selected != nullptr;
    // What is not the program's is only shown: it is neither written anywhere nor wiped.
    const bool ours = any && selected->state != State::Foreign;
    writeBackButton->Enable(ours);
    wipeButton->Enable(ours);
    openFolderButton->Enable(any);
}

void OpenCopiesView::OnWriteBack(wxCommandEvent&) {
    const WatchedCopy* copy = Selected();
    if (copy == nullptr || !source.writeBack || copy->state == State::Foreign) return;
    const WatchedCopy chosen = *copy;  // a reload during the write-back replaces the rows
    source.writeBack(chosen.name, chosen.hash);
    // The call's result is not looked at here; success or failure shows in the state just listed.
    Reload();
}

// A copy whose changes are not in the original is wiped only when the user says so: they would be lost.
void OpenCopiesView::OnWipe(wxCommandEvent&) {
    const WatchedCopy* copy = Selected();
    if (copy == nullptr || !source.stop || copy->state == State::Foreign) return;
    // Copied because the question below runs an event loop, in which `shown` may be replaced.
    const WatchedCopy chosen = *copy;
    // The first call does not force the wipe. Only the answer HoldsChanges leads to the question,
    // and only Yes to the second call, with true; Cancel leaves it out.
    if (source.stop(chosen.name, chosen.hash, false) == StopWatchingResult::HoldsChanges) {
        // When a write in place failed part way, the original is damaged too: the question says so.
        const char* text = chosen.originalDamaged ? "open_copies_wipe_damaged" : "open_copies_wipe_unwritten";
        wxMessageDialog question(this, wxString::Format(GetUiText(text), wxString(chosen.original)),
                                 GetUiText("program_name_reader"), wxYES_NO | wxNO_DEFAULT | wxICON_WARNING);
        question.SetYesNoLabels(GetUiText("open_copies_wipe_anyway"), GetUiText("cancel"));
        if (confirmWipe(question) == wxID_YES) source.stop(chosen.name, chosen.hash, true);
    }
    Reload();
}

void OpenCopiesView::OnOpenFolder(wxCommandEvent&) {
    const WatchedCopy* copy = Selected();
    if (copy == nullptr) return;
    // GetPath drops the file name: "/home/a/report.txt" opens "/home/a".
    openFolder(wxFileName(wxString(copy->state == State::Foreign ? copy->plainCopy : copy->original)).GetPath());
}

// EndModal is valid only while a modal loop runs. Otherwise the dialog deletes itself through
// Destroy, so one shown modeless must have been created with new.
void OpenCopiesView::OnClose(wxCommandEvent&) {
    if (IsModal()) {
        EndModal(wxID_CANCEL);
    } else {
        Destroy();
    }
}

void OpenCopiesView::OnSize(wxSizeEvent& event) {
    // Layout comes first, so that the columns are fitted to the list's new width and not its old
    // one.
    Layout();
    copyList->FitColumns(kOriginalColumn);
    event.Skip();
}

}  // namespace tarvex::flvx
