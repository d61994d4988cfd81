#include "core/DirectOpenFileRequest.h"

namespace tarvex::flvx {

bool CanSendDirectly() {
    return false;
}

// DDE speaks through window messages, which need the toolkit: the start takes the usual way.
DirectRequest SendOpenFileRequestDirectly(const std::string&, std::chrono::milliseconds) {
    return DirectRequest::NotReached;
}

}  // namespace tarvex::flvx
