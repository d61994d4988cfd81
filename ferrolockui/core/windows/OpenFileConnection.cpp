#include "core/OpenFileConnection.h"

namespace tarvex::flvx {

// wx's DDE connection disconnects itself in its destructor, whether or not it was ever connected.
OpenFileConnection::~OpenFileConnection() = default;

// A DDE execute transaction answers for itself: wx's Execute reports its real outcome.
bool OpenFileConnection::LastWriteFailed() const { return false; }

}  // namespace tarvex::flvx
