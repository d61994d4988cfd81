#include "ui/Accessibility.h"

#include <gtk/gtk.h>
#include <wx/dataview.h>
#include <wx/stattext.h>
#include <wx/window.h>

namespace tarvex::flvx {
namespace {

// The widget that takes the focus and input: for a text box the entry inside wx's wrapper, for a data
// view the tree view inside its scrolled window.
GtkWidget* InputWidget(wxWindow* control) {
    if (auto* view = dynamic_cast<wxDataViewCtrl*>(control)) return view->GtkGetTreeView();
    GtkWidget* widget = control->GetConnectWidget();
    return widget != nullptr ? widget : control->GetHandle();
}

}  // namespace

void SetAccessibleName(wxWindow* control, const wxString& name) {
    if (control == nullptr) return;
    AtkObject* accessible = gtk_widget_get_accessible(InputWidget(control));
    if (accessible != nullptr) atk_object_set_name(accessible, name.utf8_str());
}

void SetLabelFor(wxStaticText* label, wxWindow* control) {
    if (label == nullptr || control == nullptr || !GTK_IS_LABEL(label->GetHandle())) return;
    gtk_label_set_mnemonic_widget(GTK_LABEL(label->GetHandle()), InputWidget(control));
}

wxString AccessibleName(wxWindow* control) {
    AtkObject* accessible = gtk_widget_get_accessible(InputWidget(control));
    const gchar* name = accessible != nullptr ? atk_object_get_name(accessible) : nullptr;
    return name != nullptr ? wxString::FromUTF8(name) : wxString();
}

wxString AccessibleLabelText(wxWindow* control) {
    wxString text;
    GList* labels = gtk_widget_list_mnemonic_labels(InputWidget(control));
    if (labels != nullptr && GTK_IS_LABEL(labels->data)) {
        text = wxString::FromUTF8(gtk_label_get_text(GTK_LABEL(labels->data)));
    }
    g_list_free(labels);
    return text;
}

}  // namespace tarvex::flvx
