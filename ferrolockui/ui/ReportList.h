// A list of rows in columns that screen readers can read on each system: on GTK a tree view (wx's data
// view, which at-spi presents as a table whose cells are the rows' texts; wx's list control there is
// drawn by wx itself and reads as an unnamed panel), on Windows the system's list view (wx's data view
// is drawn by wx there). The rows keep the order they are shown in; each carries a number of the
// caller's (an index into its own copy of what the rows show). Both the key list and the open-copies
// window use it.
#pragma once

#include <functional>
#include <vector>

#include <wx/colour.h>
#include <wx/string.h>

#if defined(__WXMSW__)
#include <wx/listctrl.h>
#else
#include <wx/dataview.h>
#endif

namespace tarvex::flvx {

#if defined(__WXMSW__)
using ReportListControl = wxListView;
#else
using ReportListControl = wxDataViewListCtrl;
#endif

class ReportList : public ReportListControl {
public:
    // Orders two rows by their numbers: negative, 0 or positive.
    using RowOrder = std::function<int(wxUIntPtr first, wxUIntPtr second)>;

    // `name` is what a screen reader calls the list; `border` a wxBORDER_ style.
    ReportList(wxWindow* parent, wxWindowID id, const wxString& name, const wxSize& size, long border);

    void AddColumn(const wxString& heading);
    int ColumnCount() const { return static_cast<int>(headings.size()); }
    wxString ColumnHeading(int column) const;
    int ColumnWidth(int column) const;

    // Removes every row; the columns and the sort stay.
    void ClearRows();
    // Appends a row: one text per column, the caller's number, and the colour of its text (none: the
    // list's own).
    void AppendRow(const std::vector<wxString>& texts, wxUIntPtr data, const wxColour& colour = wxNullColour);
    long RowCount() const { return static_cast<long>(rows.size()); }
    wxString RowText(long row, int column) const;
    wxUIntPtr RowData(long row) const;
    wxColour RowColour(long row) const;
    // The first row whose first column reads `text`; -1 for none.
    long FindRow(const wxString& text) const;

    // The row that has the keyboard's attention and is selected; -1 for none.
    long CurrentRow() const;
    // Selects the row and gives it the keyboard's attention.
    void SelectRow(long row);
    void UnselectRows();
    bool IsRowSelected(long row) const;
    // Where the row is, in the list's client coordinates; empty for no such row.
    wxRect RowRect(long row) const;

    // Orders the rows (a stable sort: equal rows keep their order) and shows the column's sort indicator;
    // the selected row stays selected. The order is kept for Sort(order) after a reload.
    void Sort(const RowOrder& order, int column, bool ascending);
    int SortColumn() const { return sortColumn; }  // -1 before the first sort
    bool SortAscending() const { return sortAscending; }

    // Every column as wide as the larger of its heading and its widest text; `stretchColumn` also takes
    // whatever width the list has to spare, so that no empty column stub shows at the right.
    void FitColumns(int stretchColumn);
    // The columns' widths together.
    int ColumnsWidth() const;

    // What the user does, as the list reports it. Tests call them in place of the user.
    std::function<void()> onSelectionChanged;
    std::function<void(long row)> onActivated;
    std::function<void(long row)> onRowMenu;  // -1 where no row is
    std::function<void(int column)> onColumnClick;
    void ClickColumn(int column);
    void RightClickRow(long row);

private:
    struct Row {
        std::vector<wxString> texts;
        wxUIntPtr data = 0;
        wxColour colour;
    };

    // The system's side: each binding in linux/ and windows/.
    void CreateColumn(const wxString& heading);
    void ClearShownRows();
    void AppendShownRow(const Row& row);
    void ShowSortArrow();
    void SetShownColumnWidth(int column, int width);
    int AvailableWidth() const;  // the width the columns can fill without a horizontal scroll bar
    void ShowRows();  // shows `rows` in their order, selecting none
    void Announce() const {
        if (onSelectionChanged) onSelectionChanged();
    }

    std::vector<wxString> headings;
    std::vector<int> widths;
    std::vector<Row> rows;
    int sortColumn = -1;
    bool sortAscending = true;
};

}  // namespace tarvex::flvx
