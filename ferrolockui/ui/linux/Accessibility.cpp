#include "ui/Accessibility.h"

#include <gtk/gtk.h>
#include <wx/dataview.h>
#include <wx/stattext.h>
#include <wx/window.h>

namespace tarvex::flvx {
namespace {

// The first toggle button among the widget's children, its internal ones included, at any depth.
void FindToggleButton(GtkWidget* widget, gpointer found) {
    auto** button = static_cast<GtkWidget**>(found);
    if (*button != nullptr) return;
    if (GTK_IS_TOGGLE_BUTTON(widget)) {
        *button = widget;
    } else if (GTK_IS_CONTAINER(widget)) {
        gtk_container_forall(GTK_CONTAINER(widget), FindToggleButton, found);
    }
}

// A choice (a GtkComboBox without an entry) passes the focus on to a toggle button of its own, which
// at-spi reports as the focused object: an unnamed "toggle button" outside the tree under the combo box.
// That button is what a label must name, and it carries the chosen entry as its accessible name.
GtkWidget* ChoiceButton(GtkWidget* combo) {
    GtkWidget* button = nullptr;
    gtk_container_forall(GTK_CONTAINER(combo), FindToggleButton, &button);
    return button;
}

void NameChoiceButton(GtkComboBox* combo, gpointer button) {
    AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(button));
    if (accessible == nullptr || !GTK_IS_COMBO_BOX_TEXT(combo)) return;
    gchar* chosen = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(combo));
    atk_object_set_name(accessible, chosen != nullptr ? chosen : "");
    g_free(chosen);
}

// The widget that takes the focus and input: for a text box the entry inside wx's wrapper, for a data
// view the tree view inside its scrolled window, for a choice its button.
GtkWidget* InputWidget(wxWindow* control) {
    if (auto* view = dynamic_cast<wxDataViewCtrl*>(control)) return view->GtkGetTreeView();
    GtkWidget* widget = control->GetConnectWidget();
    if (widget == nullptr) widget = control->GetHandle();
    if (GTK_IS_COMBO_BOX(widget) && !gtk_combo_box_get_has_entry(GTK_COMBO_BOX(widget))) {
        if (GtkWidget* button = ChoiceButton(widget)) {
            // Once per choice: the button's name follows the chosen entry from now on.
            if (g_object_get_data(G_OBJECT(widget), "fl-named-button") == nullptr) {
                g_object_set_data(G_OBJECT(widget), "fl-named-button", button);
                g_signal_connect(widget, "changed", G_CALLBACK(NameChoiceButton), button);
                NameChoiceButton(GTK_COMBO_BOX(widget), button);
            }
            return button;
        }
    }
    return widget;
}

}  // namespace

void SetAccessibleName(wxWindow* control, const wxString& name) {
    if (control == nullptr) return;
    AtkObject* accessible = gtk_widget_get_accessible(InputWidget(control));
    if (accessible != nullptr) atk_object_set_name(accessible, name.utf8_str());
}

// A choice's button is named by the label through a relation of its own: the label's mnemonic names the
// combo box around it (wx ties it there too whenever it realises the keyboard order), which at-spi never
// reports as focused. The relation follows the label when it is tied elsewhere.
void SetLabelFor(wxStaticText* label, wxWindow* control) {
    if (label == nullptr || control == nullptr || !GTK_IS_LABEL(label->GetHandle())) return;
    GtkWidget* labelWidget = label->GetHandle();
    AtkObject* labelAccessible = gtk_widget_get_accessible(labelWidget);
    constexpr const char* kTiedButton = "fl-labelled-button";
    if (auto* previous = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(labelWidget), kTiedButton))) {
        AtkObject* button = gtk_widget_get_accessible(previous);
        atk_object_remove_relationship(button, ATK_RELATION_LABELLED_BY, labelAccessible);
        atk_object_remove_relationship(labelAccessible, ATK_RELATION_LABEL_FOR, button);
        g_object_set_data(G_OBJECT(labelWidget), kTiedButton, nullptr);
    }
    GtkWidget* input = InputWidget(control);
    GtkWidget* outer = control->GetConnectWidget() != nullptr ? control->GetConnectWidget() : control->GetHandle();
    if (GTK_IS_TOGGLE_BUTTON(input) && GTK_IS_COMBO_BOX(outer)) {
        gtk_label_set_mnemonic_widget(GTK_LABEL(labelWidget), outer);
        AtkObject* button = gtk_widget_get_accessible(input);
        atk_object_add_relationship(button, ATK_RELATION_LABELLED_BY, labelAccessible);
        atk_object_add_relationship(labelAccessible, ATK_RELATION_LABEL_FOR, button);
        g_object_set_data(G_OBJECT(labelWidget), kTiedButton, input);
    } else {
        gtk_label_set_mnemonic_widget(GTK_LABEL(labelWidget), input);
    }
}

wxString AccessibleName(wxWindow* control) {
    AtkObject* accessible = gtk_widget_get_accessible(InputWidget(control));
    const gchar* name = accessible != nullptr ? atk_object_get_name(accessible) : nullptr;
    return name != nullptr ? wxString::FromUTF8(name) : wxString();
}

// What at-spi reports: the name of the label the focused widget is labelled by.
wxString AccessibleLabelText(wxWindow* control) {
    wxString text;
    AtkObject* accessible = gtk_widget_get_accessible(InputWidget(control));
    AtkRelationSet* relations = accessible != nullptr ? atk_object_ref_relation_set(accessible) : nullptr;
    AtkRelation* labelledBy =
        relations != nullptr ? atk_relation_set_get_relation_by_type(relations, ATK_RELATION_LABELLED_BY) : nullptr;
    GPtrArray* targets = labelledBy != nullptr ? atk_relation_get_target(labelledBy) : nullptr;
    if (targets != nullptr && targets->len > 0) {
        const gchar* name = atk_object_get_name(ATK_OBJECT(g_ptr_array_index(targets, 0)));
        if (name != nullptr) text = wxString::FromUTF8(name);
    }
    if (relations != nullptr) g_object_unref(relations);
    return text;
}

}  // namespace tarvex::flvx
