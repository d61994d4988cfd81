/*
 * Keeps its own copy of headings, widths and rows and mirrors it into the native control through
 * the per-system functions. Lookups of texts, colours and numbers answer from that copy, so row
 * indexes mean the same in both only while every change goes through these methods. Sorting
 * reorders the copy and then shows all rows again. Columns must be added before rows, because a
 * row's texts are sized to the columns present when it is appended.
 */
#include "ui/ReportList.h"

#include <algorithm>
#include <numeric>
#include <utility>

namespace tarvex::flvx {
namespace {

// Room beside a column's text: the cell's padding, and in the heading the sort indicator.
constexpr int kCellMargin = 16;
constexpr int kHeadingMargin = 28;

}  // namespace

void ReportList::AddColumn(const wxString& heading) {
    headings.push_back(heading);
    // The width stays 0 until FitColumns measures it.
    widths.push_back(0);
    CreateColumn(heading);
}

wxString ReportList::ColumnHeading(int column) const {
    return column >= 0 && column < ColumnCount() ? headings[static_cast<size_t>(column)] : wxString();
}

int ReportList::ColumnWidth(int column) const {
    return column >= 0 && column < ColumnCount() ? widths[static_cast<size_t>(column)] : 0;
}

void ReportList::ClearRows() {
    rows.clear();
    ShowRows();
    // The selection went with the rows, so listeners are told.
    Announce();
}

void ReportList::AppendRow(const std::vector<wxString>& texts, wxUIntPtr data, const wxColour& colour) {
    Row row{texts, data, colour};
    // Gives each row one text per column, which FitColumns relies on when indexing: with three
    // columns, two texts gain an empty third and a fourth text is dropped.
    row.texts.resize(headings.size());
    rows.push_back(std::move(row));
    AppendShownRow(rows.back());
}

wxString ReportList::RowText(long row, int column) const {
    if (row < 0 || row >= RowCount() || column < 0 || column >= ColumnCount()) return {};
    return rows[static_cast<size_t>(row)].texts[static_cast<size_t>(column)];
}

wxColour ReportList::RowColour(long row) const {
    return row >= 0 && row < RowCount() ? rows[static_cast<size_t>(row)].colour : wxNullColour;
}

wxUIntPtr ReportList::RowData(long row) const {
    return row >= 0 && row < RowCount() ? rows[static_cast<size_t>(row)].data : 0;
}

long ReportList::FindRow(const wxString& text) const {
    for (long row = 0; row < RowCount(); ++row) {
        if (RowText(row, 0) == text) return row;
    }
    return -1;
}

// Only `order` decides the sequence; `ascending` is merely recorded for the arrow, so the caller's
// order must already include the direction.
void ReportList::Sort(const RowOrder& order, int column, bool ascending) {
    const long current = CurrentRow();
    // RowData gives 0 for no row, which is also a valid number, so whether a row was current is
    // remembered separately.
    const bool hadCurrent = current >= 0;
    const wxUIntPtr currentData = RowData(current);
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) { return order(a.data, b.data) < 0; });
    sortColumn = column;
    sortAscending = ascending;
    ShowRows();
    ShowSortArrow();
    if (hadCurrent) {
        // Sorting moves indexes, so the row is found again by its number. Numbers should be
        // unique, as the first match is selected.
        const auto found = std::find_if(rows.begin(), rows.end(), [&](const Row& row) { return row.data == currentData; });
        if (found != rows.end()) SelectRow(found - rows.begin());
    }
    Announce();
}

void ReportList::FitColumns(int stretchColumn) {
    int others = 0;
    // Headings are bold in some themes: measured so, they fit in either.
    const wxFont headingFont = GetFont().Bold();
    for (int column = 0; column < ColumnCount(); ++column) {
        int headingWidth = 0;
        GetTextExtent(headings[static_cast<size_t>(column)], &headingWidth, nullptr, nullptr, nullptr, &headingFont);
        int width = headingWidth + FromDIP(kHeadingMargin);
        for (const Row& row : rows) {
            width = std::max(width, GetTextExtent(row.texts[static_cast<size_t>(column)]).x + FromDIP(kCellMargin));
        }
        widths[static_cast<size_t>(column)] = width;
        if (column != stretchColumn) others += width;
    }
    if (stretchColumn >= 0 && stretchColumn < ColumnCount()) {
        int& stretch = widths[static_cast<size_t>(stretchColumn)];
        // With 400 available and 150 used by the others, a stretch column needing 120 grows to
        // 250; if the others use 350, it keeps 120 and the columns exceed the space.
        stretch = std::max(stretch, AvailableWidth() - others);
    }
    for (int column = 0; column < ColumnCount(); ++column) SetShownColumnWidth(column, widths[static_cast<size_t>(column)]);
}

void ReportList::ShowRows() {
    ClearShownRows();
    for (const Row& row : rows) AppendShownRow(row);
}

int ReportList::ColumnsWidth() const { return std::accumulate(widths.begin(), widths.end(), 0); }

void ReportList::ClickColumn(int column) {
    if (column >= 0 && column < ColumnCount() && onColumnClick) onColumnClick(column);
}

void ReportList::RightClickRow(long row) {
    // An index outside the rows reaches the handler as -1.
    if (onRowMenu) onRowMenu(row >= 0 && row < RowCount() ? row : -1);
}

}  // namespace tarvex::flvx
