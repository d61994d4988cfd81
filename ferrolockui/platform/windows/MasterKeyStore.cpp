// The system's data protection keeps its own keys: no master key of ours, and no keyring to keep one.
#include "platform/MasterKeyStore.h"

#include <cerrno>

namespace tarvex::flvx::platform {

int LoadMasterKeys(MasterKeys&, bool) { return ENOSYS; }

void UseKeyring(std::shared_ptr<IKeyring>) {}

bool TakeKeyringRefusal() { return false; }

}  // namespace tarvex::flvx::platform
