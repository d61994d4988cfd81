/*
 * Finds the application that the desktop associates with a file, and opens a file with one the
 * user picks, through GIO and GTK. HasAssociatedApplication derives the content type and asks for
 * its default application. OpenWithChosenApplication shows a modal chooser and launches the choice
 * with the file, so it belongs on the GUI thread. Owning pointers hold the GLib objects, so that
 * the early returns release them too.
 */
#include "platform/Applications.h"

#include <gtk/gtk.h>

#include <memory>

#include <wx/window.h>

#include <fl/fl_frame.h>

#include "common/TextConversion.h"

namespace tarvex::flvx {
namespace {

fl_module_logger g_log = FL_MODULE_LOGGER_INIT;

fl_logger* Log() { return fl_module_logger_get(&g_log, "UI Controller"); }

// Gives back exactly one reference, so a GObjectPtr may only take over a reference that its
// creator owns; wrapping a borrowed object would release it once too often.
template <typename T>
struct GObjectRelease {
    void operator()(T* object) const {
        if (object != nullptr) g_object_unref(object);
    }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectRelease<T>>;

using GText = std::unique_ptr<gchar, decltype(&g_free)>;

// The file's content type as a file manager sees it: from its name, and from its first bytes where the
// name does not decide.
GText ContentTypeOf(GFile* file, const std::string& utf8Path) {
    GError* error = nullptr;
    const GObjectPtr<GFileInfo> info(g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                                                       G_FILE_QUERY_INFO_NONE, nullptr, &error));
    if (info && g_file_info_get_content_type(info.get()) != nullptr) {
        // The string belongs to info, which is released on return, so the caller gets a copy.
        return GText(g_strdup(g_file_info_get_content_type(info.get())), g_free);
    }
    fl_log(Log(), FL_LOG_WARNING, "The file's type could not be read, it is guessed from its name: %s",
           error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    // Without any data bytes the guess rests on the name alone, and the file need not be readable.
    return GText(g_content_type_guess(utf8Path.c_str(), nullptr, 0, nullptr), g_free);
}

// The toolkit window of a wx window, for the chooser's parent; null for none.
GtkWindow* GtkParentOf(wxWindow* parent) {
    if (parent == nullptr || parent->GetHandle() == nullptr) return nullptr;
    GtkWidget* toplevel = gtk_widget_get_toplevel(parent->GetHandle());
    // gtk_widget_get_toplevel answers the topmost ancestor even when that is no window, hence the
    // type check before the cast.
    return GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
}

}  // namespace

bool HasAssociatedApplication(const std::wstring& path) {
    const std::string utf8 = ToUtf8(path);
    const GObjectPtr<GFile> file(g_file_new_for_path(utf8.c_str()));
    const GText type = ContentTypeOf(file.get(), utf8);
    if (!type) return false;
    // FALSE also accepts applications that take only local paths and no URIs.
    const GObjectPtr<GAppInfo> application(g_app_info_get_default_for_type(type.get(), FALSE));
    fl_log(Log(), FL_LOG_DEBUG, "Application for the type %s: %s", type.get(),
           application ? g_app_info_get_id(application.get()) : "none");
    return static_cast<bool>(application);
}

// Declined covers a cancelled or closed dialog as well as one that could not be created; Failed is
// kept for a chosen application that did not start.
ChosenApplication OpenWithChosenApplication(const std::wstring& path, wxWindow* parent) {
    const std::string utf8 = ToUtf8(path);
    const GObjectPtr<GFile> file(g_file_new_for_path(utf8.c_str()));
    // Given the file, the dialog names it in its heading and lists the applications for its type.
    GtkWidget* dialog = gtk_app_chooser_dialog_new(GtkParentOf(parent), GTK_DIALOG_MODAL, file.get());
    if (dialog == nullptr) {
        fl_log(Log(), FL_LOG_ERROR, "The choice of applications could not be shown.");
        return ChosenApplication::Declined;
    }
    GtkWidget* chooser = gtk_app_chooser_dialog_get_widget(GTK_APP_CHOOSER_DIALOG(dialog));
    // Applications that are not registered for this exact type are listed too, so that the user
    // has a choice even for a type nobody claims.
    gtk_app_chooser_widget_set_show_fallback(GTK_APP_CHOOSER_WIDGET(chooser), TRUE);
    gtk_app_chooser_widget_set_show_other(GTK_APP_CHOOSER_WIDGET(chooser), TRUE);
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    // The choice is read before the dialog is destroyed, because the chooser goes with it; the
    // reference obtained here keeps the application alive afterwards.
    const GObjectPtr<GAppInfo> application(
        response == GTK_RESPONSE_OK ? gtk_app_chooser_get_app_info(GTK_APP_CHOOSER(dialog)) : nullptr);
    gtk_widget_destroy(dialog);
    if (!application) {
        fl_log(Log(), FL_LOG_DEBUG, "No application was chosen.");
        return ChosenApplication::Declined;
    }

    GdkDisplay* display = gdk_display_get_default();
    const GObjectPtr<GdkAppLaunchContext> context(display != nullptr ? gdk_display_get_app_launch_context(display)
                                                                     : nullptr);
    // A zeroed node has no neighbours and so is a complete list of one file. It lives on the stack
    // and borrows the file, so it must not be passed to g_list_free.
    GList files{};
    files.data = file.get();
    GError* error = nullptr;
    GAppLaunchContext* launchContext = context ? G_APP_LAUNCH_CONTEXT(context.get()) : nullptr;
    if (!g_app_info_launch(application.get(), &files, launchContext, &error)) {
        fl_log(Log(), FL_LOG_ERROR, "The chosen application could not be started: %s",
               error != nullptr ? error->message : "");
        if (error != nullptr) g_error_free(error);
        return ChosenApplication::Failed;
    }
    fl_log(Log(), FL_LOG_DEBUG, "Opened with the chosen application %s.", g_app_info_get_id(application.get()));
    return ChosenApplication::Opened;
}

}  // namespace tarvex::flvx
