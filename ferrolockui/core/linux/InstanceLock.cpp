#include "core/InstanceLock.h"

#include "core/linux/IpcSocketPath.h"

namespace tarvex::flvx {

// In the socket's folder, which only this user can enter: nobody else can hold our lock or plant a file there.
std::filesystem::path InstanceLockPath() {
    std::filesystem::path path = IpcSocketPath();
    path += ".lock";
    return path;
}

}  // namespace tarvex::flvx
