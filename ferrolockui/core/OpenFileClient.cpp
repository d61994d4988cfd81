/*
 * Gives wx connections that have no server, so a hang-up leaves their deletion to connection_.
 */
#include "core/OpenFileClient.h"

namespace tarvex::flvx {

OpenFileClient::OpenFileClient(std::chrono::milliseconds bound) : bound_(bound) {}

OpenFileClient::~OpenFileClient() {
    if (connection_) connection_->Disconnect();
}

wxConnectionBase* OpenFileClient::OnMakeConnection() {
    return new OpenFileConnection(nullptr);
}

}  // namespace tarvex::flvx
