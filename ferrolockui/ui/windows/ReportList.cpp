// Windows: the system's list view in report mode, which screen readers read row by row.
#include "ui/ReportList.h"

#include "ui/Accessibility.h"

namespace tarvex::flvx {

// Fits the shared list logic to wx's list control: user events go to Announce, RightClickRow,
// ClickColumn or onActivated, and the other methods pass rows, columns and selection to the
// control. Row numbers are the control's item indexes, with -1 for no row. The methods that take a
// row number from a caller check it against RowCount before the control sees it.
ReportList::ReportList(wxWindow* parent, wxWindowID id, const wxString& name, const wxSize& size, long border)
    : ReportListControl(parent, id, wxDefaultPosition, size, wxLC_REPORT | wxLC_SINGLE_SEL | border) {
    SetAccessibleName(this, name);
    const auto follow = [this](wxListEvent& event) {
        Announce();
        event.Skip();
    };
    Bind(wxEVT_LIST_ITEM_SELECTED, follow);
    Bind(wxEVT_LIST_ITEM_DESELECTED, follow);
    Bind(wxEVT_LIST_ITEM_ACTIVATED, [this](wxListEvent& event) {
        if (event.GetIndex() >= 0 && onActivated) onActivated(event.GetIndex());
    });
    Bind(wxEVT_LIST_ITEM_RIGHT_CLICK, [this](wxListEvent& event) { RightClickRow(event.GetIndex()); });
    Bind(wxEVT_LIST_COL_CLICK, [this](wxListEvent& event) { ClickColumn(event.GetColumn()); });
}

void ReportList::CreateColumn(const wxString& heading) { AppendColumn(heading, wxLIST_FORMAT_LEFT, wxLIST_AUTOSIZE_USEHEADER); }

void ReportList::ClearShownRows() { DeleteAllItems(); }

void ReportList::AppendShownRow(const Row& row) {
    // The first text is the item's label and the others are set by column: "a", "b", "c" inserts
    // "a", then fills columns 1 and 2. A row without texts still gets an item, which keeps the row
    // numbers in step.
    const long shown = InsertItem(GetItemCount(), row.texts.empty() ? wxString() : row.texts.front());
    for (size_t column = 1; column < row.texts.size(); ++column) {
        SetItem(shown, static_cast<int>(column), row.texts[column]);
    }
    SetItemPtrData(shown, row.data);
    if (row.colour.IsOk()) SetItemTextColour(shown, row.colour);
}

void ReportList::ShowSortArrow() { ShowSortIndicator(sortColumn, sortAscending); }

void ReportList::SetShownColumnWidth(int column, int width) { SetColumnWidth(column, width); }

int ReportList::AvailableWidth() const { return GetClientSize().x; }

// The focused row when it is selected, else the first selected.
long ReportList::CurrentRow() const {
    const long focused = GetFocusedItem();
    // Focus can rest on a row that is not selected, so it counts only together with the selection.
    if (focused >= 0 && IsSelected(focused)) return focused;
    return GetFirstSelected();
}

void ReportList::SelectRow(long row) {
    if (row < 0 || row >= RowCount()) return;
    Select(row);
    // Focus also scrolls the row into view and makes it the one CurrentRow prefers.
    Focus(row);
    Announce();
}

void ReportList::UnselectRows() {
    for (long row = 0; row < GetItemCount(); ++row) Select(row, false);
    Announce();
}

bool ReportList::IsRowSelected(long row) const { return row >= 0 && row < RowCount() && IsSelected(row); }

wxRect ReportList::RowRect(long row) const {
    wxRect rect;
    if (row < 0 || row >= RowCount() || !GetItemRect(row, rect)) return {};
    return rect;
}

}  // namespace tarvex::flvx
