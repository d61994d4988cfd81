#include "platform/FileAccess.h"

#include <windows.h>

namespace tarvex::flvx::platform {

namespace {

// Opening a handle with exactly the right asked for makes the system check the access list for it;
// the handle itself is not used. A file that another program holds open without sharing is still ours
// to write once it lets go.
bool Granted(const std::filesystem::path& path, DWORD access, DWORD flags) {
    const HANDLE handle = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
    CloseHandle(handle);
    return true;
}

}  // namespace

bool MayWriteFile(const std::filesystem::path& file) {
    const DWORD attributes = GetFileAttributesW(file.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return false;
    return Granted(file, FILE_WRITE_DATA, FILE_ATTRIBUTE_NORMAL);
}

bool MayCreateFilesIn(const std::filesystem::path& folder) {
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return false;
    // A folder opens only with the backup flag, which grants nothing by itself while the backup
    // privilege is not switched on.
    return Granted(folder, FILE_ADD_FILE, FILE_FLAG_BACKUP_SEMANTICS);
}

}  // namespace tarvex::flvx::platform
