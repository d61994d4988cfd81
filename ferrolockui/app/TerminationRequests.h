// Requests from outside to end the program (the session ends, the user interrupts it), handed to the
// application on its event loop so that it ends as its own exit does and the last saves are written back.
#pragma once

#include <functional>

class wxApp;

namespace tarvex::flvx {

// Calls `onRequest` on the event loop for each such request; one watcher per process.
void WatchTerminationRequests(wxApp& app, std::function<void()> onRequest);

}  // namespace tarvex::flvx
