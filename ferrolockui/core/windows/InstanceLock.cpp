#include "core/InstanceLock.h"

#include "common/TextConversion.h"
#include "core/windows/OpenFileServiceName.h"

namespace tarvex::flvx {

// Beside the service's name in the user's own temporary folder.
std::filesystem::path InstanceLockPath() {
    return PathFromWide((OpenFileServiceName() + ".lock").ToStdWstring());
}

}  // namespace tarvex::flvx
