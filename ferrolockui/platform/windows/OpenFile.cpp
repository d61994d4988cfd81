#include "platform/OpenFile.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

namespace tarvex::flvx::platform {

int OpenWithoutWaiting(const std::filesystem::path& path, int flags, int mode) {
    // The C runtime knows only "read-only or not" of the POSIX mode: a file no one may write is made
    // read-only.
    const int permissions = (mode & 0222) != 0 ? (_S_IREAD | _S_IWRITE) : _S_IREAD;
    return _wopen(path.c_str(), flags | _O_BINARY | _O_NOINHERIT, permissions);
}

}  // namespace tarvex::flvx::platform
