#include "core/OpenFileConnection.h"

namespace tarvex::flvx {

// wx's DDE connection disconnects itself in its destructor, whether or not it was ever connected.
OpenFileConnection::~OpenFileConnection() = default;

// A DDE transaction answers for itself: wx reports its real outcome.
bool OpenFileConnection::LastTransferFailed() const { return false; }

}  // namespace tarvex::flvx
