#include "platform/PrivateFile.h"

#include <windows.h>

#include <cerrno>

namespace tarvex::flvx::platform {

namespace {

// The errno value closest to a Windows error of opening or locking a file.
int ErrnoOf(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE: return ENOENT;
        case ERROR_ACCESS_DENIED: return EACCES;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return EBUSY;
        case ERROR_INVALID_NAME:
        case ERROR_DIRECTORY: return EINVAL;
        case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        default: return EIO;
    }
}

// Opens the file for reading and writing, making it when missing; others may open it meanwhile (another
// instance reads the same database). A folder at the path is refused before it is opened.
HANDLE OpenShared(const std::filesystem::path& path, int& error) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error = EINVAL;
        return INVALID_HANDLE_VALUE;
    }
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = ErrnoOf(GetLastError());
        return file;
    }
    // A device or a pipe under a file's name is no file of ours.
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        error = EINVAL;
        return INVALID_HANDLE_VALUE;
    }
    error = 0;
    return file;
}

}  // namespace

// The file lies in the user's own profile folder, which other accounts cannot enter: its access rights
// are the folder's, and nothing is changed here.
int PreparePrivateFile(const std::filesystem::path& path, std::uintmax_t& size) {
    int error = 0;
    const HANDLE file = OpenShared(path, error);
    if (file == INVALID_HANDLE_VALUE) return error;
    LARGE_INTEGER length{};
    if (GetFileSizeEx(file, &length)) {
        size = static_cast<std::uintmax_t>(length.QuadPart);
    } else {
        error = ErrnoOf(GetLastError());
    }
    CloseHandle(file);
    return error;
}

ExclusiveFileLock::~ExclusiveFileLock() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));  // releases the lock
}

int ExclusiveFileLock::Acquire(const std::filesystem::path& path) {
    return Lock(path, /*wait=*/true);
}

int ExclusiveFileLock::TryAcquire(const std::filesystem::path& path) {
    const int error = Lock(path, /*wait=*/false);
    if (error != 0 && handle_ != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
        handle_ = -1;
    }
    return error;
}

// The system releases the lock with the handle, which it closes when the process ends however it ends; the
// handle is not inherited by programs the holder starts.
int ExclusiveFileLock::Lock(const std::filesystem::path& path, bool wait) {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
    int error = 0;
    const HANDLE file = OpenShared(path, error);
    if (file == INVALID_HANDLE_VALUE) return error;
    handle_ = reinterpret_cast<std::intptr_t>(file);
    // The whole file, as far as any offset reaches; waits while another process holds it.
    OVERLAPPED whole{};
    const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (!LockFileEx(file, flags, 0, MAXDWORD, MAXDWORD, &whole)) {
        const DWORD failure = GetLastError();
        return failure == ERROR_LOCK_VIOLATION || failure == ERROR_IO_PENDING ? EWOULDBLOCK : ErrnoOf(failure);
    }
    return 0;
}

}  // namespace tarvex::flvx::platform
