#include "platform/RecentDocuments.h"

#include <gtk/gtk.h>

#include <memory>

#include <fl/fl_frame.h>

#include "common/TextConversion.h"

namespace tarvex::flvx {
namespace {

fl_module_logger g_log = FL_MODULE_LOGGER_INIT;

fl_logger* Log() { return fl_module_logger_get(&g_log, "UI Controller"); }

}  // namespace

void AddRecentDocument(const std::wstring& path) {
    const std::string utf8 = ToUtf8(path);
    GError* error = nullptr;
    const std::unique_ptr<gchar, decltype(&g_free)> uri(g_filename_to_uri(utf8.c_str(), nullptr, &error), g_free);
    if (!uri) {
        fl_log(Log(), FL_LOG_ERROR, "Failed to add recent document: %s", error != nullptr ? error->message : "");
        if (error != nullptr) g_error_free(error);
        return;
    }
    // The record is filled here rather than by gtk_recent_manager_add_item, which looks the file's type
    // up asynchronously: a program that ends right after (a single decryption) would lose the entry.
    const std::unique_ptr<gchar, decltype(&g_free)> contentType(g_content_type_guess(utf8.c_str(), nullptr, 0, nullptr),
                                                                g_free);
    const std::unique_ptr<gchar, decltype(&g_free)> mimeType(g_content_type_get_mime_type(contentType.get()), g_free);
    const std::unique_ptr<gchar, decltype(&g_free)> exec(g_strdup_printf("%s %%f", g_get_prgname()), g_free);
    GtkRecentData data{};
    data.mime_type = mimeType ? mimeType.get() : const_cast<gchar*>("application/octet-stream");
    data.app_name = const_cast<gchar*>(g_get_application_name());
    data.app_exec = exec.get();
    GtkRecentManager* manager = gtk_recent_manager_get_default();
    if (!gtk_recent_manager_add_full(manager, uri.get(), &data)) {
        fl_log(Log(), FL_LOG_ERROR, "Failed to add recent document.");
        return;
    }
    // The manager writes its list a moment later, from the event loop; the write is asked for now.
    g_signal_emit_by_name(manager, "changed");
}

}  // namespace tarvex::flvx
