#include "core/OpenFileConnection.h"

namespace tarvex::flvx {

OpenFileConnection::~OpenFileConnection() {
    // wx's destructor says goodbye to the peer through the connection's streams, which exist only once
    // wx has attached a socket; a connection that never got one has no peer to tell.
    if (m_sock == nullptr) SetConnected(false);
}

bool OpenFileConnection::LastTransferFailed() const {
    return m_sock == nullptr || m_sock->Error();
}

}  // namespace tarvex::flvx
