// What the program asks of the desktop: message boxes and questions, the applications that open plain
// copies, recent documents, notifications, the tray icon and the end of the process. The program uses
// the real ones; the window tests put recorders in their place, since a modal message box or the end of
// the process would stop them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <wx/string.h>

#include "platform/Applications.h"
#include "ui/TrayIcon.h"

class wxWindow;

namespace tarvex::flvx {

// A command that a notification offers beside its text, where the desktop shows such commands.
struct NotificationAction {
    wxString label;
    std::function<void()> run;  // on the UI thread, when the user picks it; empty: no command
};

struct DesktopServices {
    // A modal box with an OK button; `error` chooses the error icon, else the information icon.
    std::function<void(const wxString& text, const wxString& caption, bool error, wxWindow* parent)> showMessage;
    // Opens the file with the application the desktop associates with it; false when that fails.
    std::function<bool(const std::wstring& path)> launchDefaultApplication;
    // Whether the desktop has an application for the file's type at all: where it has none, opening the
    // file "with its application" reaches nothing, and may not even say so.
    std::function<bool(const std::wstring& path)> hasApplication;
    // The desktop's "Open with" choice for the file, modal over the window (may be null); the chosen
    // application receives the file.
    std::function<ChosenApplication(const std::wstring& path, wxWindow* parent)> openWith;
    std::function<void(const std::wstring& path)> addRecentDocument;
    std::function<void(const wxString& title, const wxString& message, const NotificationAction& action)>
        showNotification;
    // A modal question with the button `yes` and Cancel (the default); true for `yes`.
    std::function<bool(const wxString& text, const wxString& caption, const wxString& yes, wxWindow* parent)>
        confirm;
    // The icon in the notification area; null where the desktop has none.
    std::function<std::unique_ptr<TrayIcon>()> makeTrayIcon;
    // Ends the process at once with the code; returns only in tests.
    std::function<void(int code)> exitProcess;
    // The interval of the daily check in milliseconds.
    std::function<int()> dailyCheckInterval;

    // The environment variable that shortens the daily check for tests (milliseconds, 1 or more).
    static constexpr const char* kDailyCheckIntervalVariable = "FLVX_DAILY_CHECK_MS";
    static constexpr int kDailyCheckIntervalMs = 86400000;

    static DesktopServices Real();
};

}  // namespace tarvex::flvx
