#include "app/TerminationRequests.h"

#include <utility>

#include <wx/app.h>
#include <wx/event.h>

namespace tarvex::flvx {

// Windows asks a program to end with the end of the session, a message that wx turns into an event.
void WatchTerminationRequests(wxApp& app, std::function<void()> onRequest) {
    app.Bind(wxEVT_END_SESSION, [request = std::move(onRequest)](wxCloseEvent& event) {
        request();
        event.Skip();  // wx's own handling follows
    });
}

}  // namespace tarvex::flvx
