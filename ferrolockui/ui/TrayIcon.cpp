#include "ui/TrayIcon.h"

#include <wx/menu.h>
#include <wx/taskbar.h>

#include <fl/fl_frame.h>

#include "common/TextTable.h"
#include "ui/Images.h"

namespace tarvex::flvx {
namespace {

fl_module_logger g_log = FL_MODULE_LOGGER_INIT;

fl_logger* Log() { return fl_module_logger_get(&g_log, "UI TrayIcon"); }

// wx's icon, with the menu. It is destroyed later than its owner (wx deletes it when idle, since its own
// menu may be what ended the owner): `owner` is null from then on, and nothing is announced.
class MenuIcon : public wxTaskBarIcon {
public:
    explicit MenuIcon(TrayIcon* announcer) : owner(announcer) {
        Bind(wxEVT_MENU, [this](wxCommandEvent& event) { Announce(SubjectOf(event.GetId())); });
        // A click on the icon itself shows the copies.
        Bind(wxEVT_TASKBAR_LEFT_DOWN, [this](wxTaskBarIconEvent&) { Announce(Subject::ShowOpenCopies); });
    }

    void Orphan() { owner = nullptr; }

protected:
    wxMenu* CreatePopupMenu() override {
        auto* menu = new wxMenu;
        menu->Append(TrayIcon::kOpenCopiesMenuId, GetUiText("open_copies_menu"));
        menu->Append(TrayIcon::kKeyListMenuId, GetUiText("keylist_menu"));
        menu->AppendSeparator();
        menu->Append(TrayIcon::kQuitMenuId, GetUiText("tray_quit"));
        return menu;
    }

private:
    static Subject SubjectOf(int menuId) {
        switch (menuId) {
            case TrayIcon::kKeyListMenuId: return Subject::ShowKeyList;
            case TrayIcon::kQuitMenuId: return Subject::QuitInstance;
            default: return Subject::ShowOpenCopies;
        }
    }
    // After the menu's own event has returned: what is announced may end the icon.
    void Announce(Subject subject) {
        CallAfter([this, subject] {
            if (owner != nullptr) owner->Notify(subject);
        });
    }

    TrayIcon* owner;
};

class NotificationAreaIcon : public TrayIcon {
public:
    NotificationAreaIcon() : icon(new MenuIcon(this)), pictures(wxBitmapBundle::FromIconBundle(LoadAppIcons())) {}
    ~NotificationAreaIcon() override {
        icon->Orphan();
        icon->RemoveIcon();
        icon->Destroy();
    }

    void ShowCopyCount(std::size_t copies) override {
        const wxString tooltip = copies == 1 ? GetUiText("tray_tooltip_one")
                                             : wxString::Format(GetUiText("tray_tooltip"), static_cast<int>(copies));
        if (!icon->SetIcon(pictures, tooltip)) fl_log(Log(), FL_LOG_WARNING, "The tray icon could not be shown.");
    }

private:
    MenuIcon* icon;  // destroyed by wx
    wxBitmapBundle pictures;
};

}  // namespace

std::unique_ptr<TrayIcon> MakeTrayIcon() {
    if (!wxTaskBarIcon::IsAvailable()) {
        fl_log(Log(), FL_LOG_DEBUG, "The desktop has no notification area: no tray icon.");
        return nullptr;
    }
    return std::make_unique<NotificationAreaIcon>();
}

}  // namespace tarvex::flvx
