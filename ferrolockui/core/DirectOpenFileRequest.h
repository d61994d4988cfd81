// The open-file request of a second start, sent before the toolkit has started: the messages that the
// service's wx connection expects from OpenFileClient (connect to the topic "OpenFile", the path as
// UTF-8 text, the question kQueuedItem, goodbye), written straight into the service's socket. A start
// that finds an instance this way hands its file over and ends without building the program first.
// Where the service is no socket (DDE on Windows) nothing is sent and the start goes the usual way.
#pragma once

#include <chrono>
#include <string>

namespace tarvex::flvx {

enum class DirectRequest {
    Delivered,   // the service queued the path (or handled it without confirming, as OpenFileClient accepts)
    NotReached,  // no service, a refusal, or no socket service on this system: nothing went out
    Unanswered,  // the path went out but no answer came within the bound: the instance may have it
};

// False where the service is no socket: then nothing is ever sent directly.
bool CanSendDirectly();

// Sends `utf8Path` (absolute) to this user's open-file service. Every wait ends after `bound`. Logs
// failures to the "OpenFileIpc" module like OpenFileClient.
DirectRequest SendOpenFileRequestDirectly(const std::string& utf8Path, std::chrono::milliseconds bound);

}  // namespace tarvex::flvx
