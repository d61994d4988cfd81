// GTK: wx's data view, a GtkTreeView, whose rows at-spi reads as a table's cells. The columns are not
// the tree view's sortable ones: the view sorts the rows itself (by the caller's order) and only the
// heading's indicator is GTK's; a sortable column would have the store re-sort the rows by their texts.
#include "ui/ReportList.h"

#include <gtk/gtk.h>

#include "ui/Accessibility.h"

namespace tarvex::flvx {
namespace {

// The list's store, which also gives each row its text colour.
class ColouredStore : public wxDataViewListStore {
public:
    explicit ColouredStore(const ReportList* list) : list_(list) {}
    bool GetAttrByRow(unsigned int row, unsigned int, wxDataViewItemAttr& attr) const override {
        const wxColour colour = list_->RowColour(static_cast<long>(row));
        if (!colour.IsOk()) return false;
        attr.SetColour(colour);
        return true;
    }

private:
    const ReportList* list_;
};

}  // namespace

ReportList::ReportList(wxWindow* parent, wxWindowID id, const wxString& name, const wxSize& size, long border)
    : ReportListControl(parent, id, wxDefaultPosition, size, wxDV_SINGLE | border) {
    auto* store = new ColouredStore(this);
    AssociateModel(store);
    store->DecRef();  // the control holds it
    SetAccessibleName(this, name);
    Bind(wxEVT_DATAVIEW_SELECTION_CHANGED, [this](wxDataViewEvent&) { Announce(); });
    Bind(wxEVT_DATAVIEW_ITEM_ACTIVATED, [this](wxDataViewEvent& event) {
        const long row = ItemToRow(event.GetItem());
        if (row >= 0 && onActivated) onActivated(row);
    });
    Bind(wxEVT_DATAVIEW_ITEM_CONTEXT_MENU,
         [this](wxDataViewEvent& event) { RightClickRow(ItemToRow(event.GetItem())); });
    Bind(wxEVT_DATAVIEW_COLUMN_HEADER_CLICK, [this](wxDataViewEvent& event) { ClickColumn(event.GetColumn()); });
}

void ReportList::CreateColumn(const wxString& heading) {
    AppendTextColumn(heading, wxDATAVIEW_CELL_INERT, -1, wxALIGN_LEFT, wxDATAVIEW_COL_RESIZABLE);
}

void ReportList::ClearShownRows() { DeleteAllItems(); }

void ReportList::AppendShownRow(const Row& row) {
    wxVector<wxVariant> values;
    for (const wxString& text : row.texts) values.push_back(wxVariant(text));
    AppendItem(values, row.data);
}

void ReportList::ShowSortArrow() {
    for (int column = 0; column < ColumnCount(); ++column) {
        auto* shown = GTK_TREE_VIEW_COLUMN(GetColumn(static_cast<unsigned int>(column))->GetGtkHandle());
        gtk_tree_view_column_set_sort_indicator(shown, column == sortColumn);
        gtk_tree_view_column_set_sort_order(shown, sortAscending ? GTK_SORT_ASCENDING : GTK_SORT_DESCENDING);
    }
}

void ReportList::SetShownColumnWidth(int column, int width) {
    GetColumn(static_cast<unsigned int>(column))->SetWidth(width);
}

int ReportList::AvailableWidth() const { return GetClientSize().x; }

long ReportList::CurrentRow() const { return GetSelectedRow(); }

void ReportList::SelectRow(long row) {
    if (row < 0 || row >= RowCount()) return;
    const wxDataViewItem item = RowToItem(static_cast<int>(row));
    Select(item);
    SetCurrentItem(item);
    EnsureVisible(item);
    Announce();
}

void ReportList::UnselectRows() {
    UnselectAll();
    Announce();
}

bool ReportList::IsRowSelected(long row) const {
    return row >= 0 && row < RowCount() && ReportListControl::IsRowSelected(static_cast<unsigned int>(row));
}

wxRect ReportList::RowRect(long row) const {
    if (row < 0 || row >= RowCount()) return {};
    return GetItemRect(RowToItem(static_cast<int>(row)));
}

}  // namespace tarvex::flvx
