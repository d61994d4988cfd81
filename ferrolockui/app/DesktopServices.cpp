#include "app/DesktopServices.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>

#include <wx/app.h>
#include <wx/msgdlg.h>
// After msgdlg.h, which it builds on.
#include <wx/generic/msgdlgg.h>
#include <wx/notifmsg.h>
#include <wx/utils.h>

#include <fl/fl_frame.h>

#include "app/ControllerLog.h"
#include "app/DesktopNotifications.h"
#include "common/TextTable.h"
#include "platform/RecentDocuments.h"

namespace tarvex::flvx {
namespace {

void ShowMessageBox(const wxString& text, const wxString& caption, bool error, wxWindow* parent) {
    // wx's own dialog rather than the toolkit's: its modal loop is wx's, so a request to end the program
    // can close it (the toolkit's box runs a loop of its own that swallows the request).
    wxGenericMessageDialog dialog(parent, text, caption, wxOK | wxCENTRE | (error ? wxICON_ERROR : wxICON_INFORMATION));
    dialog.ShowModal();
}

bool AskToConfirm(const wxString& text, const wxString& caption, const wxString& yes, wxWindow* parent) {
    wxGenericMessageDialog dialog(parent, text, caption, wxYES_NO | wxNO_DEFAULT | wxCENTRE | wxICON_WARNING);
    dialog.SetYesNoLabels(yes, GetUiText("cancel"));
    return dialog.ShowModal() == wxID_YES;
}

bool LaunchDefaultApplication(const std::wstring& path) { return wxLaunchDefaultApplication(wxString(path)); }

// The desktop's notifications. One that offers a command must live until the desktop says it is gone
// (the command picked, the notification dismissed or expired), since the command's answer reaches it; a
// few are kept at most, the oldest going first. Where the desktop shows no commands (the balloons of
// Windows' notification area) the notification comes without it.
class DesktopNotifier : public std::enable_shared_from_this<DesktopNotifier> {
public:
    void Show(const wxString& title, const wxString& message, const NotificationAction& action) {
        PrepareDesktopNotifications();
        // The information icon, never "no icon" (0): the libnotify side of wx knows only the three icons
        // and refuses any other flags without a word, so nothing would reach the desktop.
        auto notification = std::make_unique<wxNotificationMessage>(title, message, nullptr, wxICON_INFORMATION);
        wxNotificationMessage* shown = notification.get();
        const bool withCommand = action.run && shown->AddAction(kCommandId, action.label);
        if (withCommand) {
            shown->Bind(wxEVT_NOTIFICATION_MESSAGE_ACTION, [this, shown, run = action.run](wxCommandEvent&) {
                run();
                Forget(shown);
            });
            shown->Bind(wxEVT_NOTIFICATION_MESSAGE_DISMISSED, [this, shown](wxCommandEvent&) { Forget(shown); });
        }
        if (!shown->Show(wxNotificationMessage::Timeout_Auto)) {
            fl_log(ControllerLog(), FL_LOG_WARNING, "The desktop did not take the notification.");
            return;
        }
        if (!withCommand) return;
        kept.push_back(std::move(notification));
        if (kept.size() > kMostKept) kept.pop_front();
    }

private:
    static constexpr int kCommandId = 1;
    static constexpr size_t kMostKept = 8;

    // Later: the notification's own event is being handled.
    void Forget(wxNotificationMessage* notification) {
        wxTheApp->CallAfter([weak = weak_from_this(), notification] {
            if (const auto self = weak.lock()) {
                std::erase_if(self->kept, [notification](const auto& entry) { return entry.get() == notification; });
            }
        });
    }

    std::deque<std::unique_ptr<wxNotificationMessage>> kept;
};

void ExitAtOnce(int code) {
    // The log is written with immediate flushes; what remains is wx's and the C library's buffers,
    // which must not run their clean-up now.
    std::fflush(nullptr);
    std::_Exit(code);
}

int DailyCheckIntervalFromEnvironment() {
    if (const char* value = std::getenv(DesktopServices::kDailyCheckIntervalVariable)) {
        char* end = nullptr;
        const long milliseconds = std::strtol(value, &end, 10);
        if (end != value && *end == '\0' && milliseconds > 0 && milliseconds <= DesktopServices::kDailyCheckIntervalMs) {
            return static_cast<int>(milliseconds);
        }
    }
    return DesktopServices::kDailyCheckIntervalMs;
}

}  // namespace

DesktopServices DesktopServices::Real() {
    auto notifier = std::make_shared<DesktopNotifier>();
    return DesktopServices{ShowMessageBox,
                           LaunchDefaultApplication,
                           HasAssociatedApplication,
                           OpenWithChosenApplication,
                           AddRecentDocument,
                           [notifier](const wxString& title, const wxString& message, const NotificationAction& action) {
                               notifier->Show(title, message, action);
                           },
                           AskToConfirm,
                           MakeTrayIcon,
                           ExitAtOnce,
                           DailyCheckIntervalFromEnvironment};
}

}  // namespace tarvex::flvx
