#include "app/TerminationRequests.h"

#include <signal.h>

#include <utility>

#include <wx/app.h>

namespace tarvex::flvx {
namespace {

std::function<void()>& Request() {
    static std::function<void()> request;
    return request;
}

// wx calls this from the event loop, not from the signal.
void OnSignal(int) {
    if (Request()) Request()();
}

}  // namespace

// SIGTERM (the session ends), SIGINT and SIGHUP.
void WatchTerminationRequests(wxApp& app, std::function<void()> onRequest) {
    Request() = std::move(onRequest);
    for (int signalNumber : {SIGTERM, SIGINT, SIGHUP}) app.SetSignalHandler(signalNumber, OnSignal);
}

}  // namespace tarvex::flvx
