#include "app/TerminationRequests.h"

// The sockets header before <windows.h>, as wx includes it.
#include <winsock2.h>
#include <windows.h>

#include <utility>

#include <wx/app.h>
#include <wx/event.h>
#include <wx/toplevel.h>

namespace tarvex::flvx {
namespace {

// Windows sends the end of the session to top-level windows only, and wx hands it on only from its main
// top window. The background instance that watches the plain copies has no window at all, so without a
// window of its own it would be ended without its last write-back. This window is never shown; when the
// session ends and wx has no window to take the message, it raises wx's end-of-session event itself,
// exactly as wx does from its main window (the program's handler, then wx's clean-up and OnExit).
constexpr wchar_t kWindowClass[] = L"tarvex.Ferrolock.Vix.Reader.Session";

LRESULT CALLBACK SessionWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_QUERYENDSESSION) return TRUE;
    if (message == WM_ENDSESSION) {
        if (wParam != FALSE && wxTheApp != nullptr && wxApp::GetMainTopWindow() == nullptr) {
            wxCloseEvent event(wxEVT_END_SESSION, wxID_ANY);
            event.SetEventObject(wxTheApp);
            event.SetCanVeto(false);
            event.SetLoggingOff((static_cast<DWORD>(lParam) & ENDSESSION_LOGOFF) != 0);
            wxTheApp->SafelyProcessEvent(event);
        }
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

void CreateSessionWindow() {
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = SessionWindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kWindowClass;
    RegisterClassW(&windowClass);
    // A top-level window (not a message-only one: those are not told of the session's end), never shown.
    CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                    windowClass.hInstance, nullptr);
}

}  // namespace

// Windows asks a program to end with the end of the session, a message that wx turns into an event.
void WatchTerminationRequests(wxApp& app, std::function<void()> onRequest) {
    app.Bind(wxEVT_END_SESSION, [request = std::move(onRequest)](wxCloseEvent& event) {
        request();
        event.Skip();  // wx's own handling follows: its windows closed, OnExit, its clean-up
    });
    CreateSessionWindow();
}

}  // namespace tarvex::flvx
