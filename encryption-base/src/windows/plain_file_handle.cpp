// Plain file handles on Windows file HANDLEs, and the handle factory that opens, renames, deletes and
// queries files by path. Paths arrive in UTF-8 and are used as UTF-16. Reads and writes are positional:
// each names its offset to the system, and the handle's own file position is put back afterwards, so an
// append handle stays at the end. A handle opened for writing lets others read and delete the file but
// not write it; a read-only one lets them do all three.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "fl/fl_file_handle.h"
#include "win32_file.h"

namespace {

using fl::win32::UniqueHandle;

// The module name is the one our log files have always carried.
fl_module_logger g_log = FL_MODULE_LOGGER_INIT;

fl_logger* logger() { return fl_module_logger_get(&g_log, "WindowsPlainFileHandle"); }

// Takes the last error before anything else (fetching the logger, say) can change it, and sets errno
// from it.
int take_last_error() {
    const DWORD error = GetLastError();
    errno = fl::win32::errno_from(error);
    return static_cast<int>(error);
}

// Logs a message whose one %d is the last error.
#define LOG_LAST_ERROR(level, format)                \
    do {                                             \
        const int last_error_ = take_last_error();   \
        fl_log(logger(), level, format, last_error_); \
    } while (0)

void log_no_handle(const char* message) {
    errno = EBADF;
    fl_log(logger(), FL_LOG_ERROR, "%s", message);
}

HANDLE handle_of(fl_file_handle* handle) {
    if (handle == nullptr) return INVALID_HANDLE_VALUE;
    HANDLE os = reinterpret_cast<fl_plain_file_handle*>(handle)->handle;
    return os != nullptr ? os : INVALID_HANDLE_VALUE;
}

// Win32 transfers take a DWORD count: larger buffers go in pieces.
constexpr DWORD kMaxTransfer = 1u << 30;

constexpr int64_t kSecondsFrom1601To1970 = 11644473600LL;

int64_t unix_seconds(const FILETIME& time) {
    const uint64_t ticks = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return static_cast<int64_t>(ticks / 10000000ULL) - kSecondsFrom1601To1970;
}

bool ends_with_executable_extension(const std::wstring& name) {
    const size_t dot = name.find_last_of(L'.');
    const size_t slash = name.find_last_of(L"\\/");
    if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) return false;
    std::wstring extension = name.substr(dot);
    for (auto& c : extension) c = static_cast<wchar_t>(towlower(c));
    return extension == L".exe" || extension == L".bat" || extension == L".cmd" || extension == L".com";
}

fl_file_handle* wrap_handle(UniqueHandle& file);

// ---- Operations -----------------------------------------------------------------------------------

void plain_destroy(void* object) {
    auto* plain = static_cast<fl_plain_file_handle*>(object);
    if (plain->owns_handle != 0 && plain->handle != INVALID_HANDLE_VALUE && plain->handle != nullptr) {
        CloseHandle(plain->handle);
    }
    delete plain;
}

// Opens `path` with the given access and sharing for `creation`; logs as openat does. A missing file is
// an expected outcome for the callers (they probe targets), so it is only debug news.
UniqueHandle open_path(const wchar_t* path, DWORD access, DWORD share, DWORD creation, DWORD attributes) {
    UniqueHandle file(CreateFileW(path, access, share, nullptr, creation, attributes, nullptr));
    if (!file.valid()) {
        const DWORD error = GetLastError();
        errno = fl::win32::errno_from(error);
        fl_log(logger(), fl::win32::is_missing(error) ? FL_LOG_DEBUG : FL_LOG_ERROR,
               "windows openat (CreateFile) failed: %d", static_cast<int>(error));
    }
    return file;
}

fl_file_handle* plain_openat(fl_file_handle* /*factory*/, const char* path, int flags, int /*mode*/) {
    std::wstring wide;
    if (!fl::win32::widen(path, wide)) {
        fl_log(logger(), FL_LOG_ERROR, "windows openat (createWstrFromStr) failed.");
        return nullptr;
    }
    const bool writing = (flags & 3) != 0;
    const bool directory = (flags & FL_O_OBTAIN_DIR) != 0;
    const DWORD access = writing && !directory ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
    const DWORD share = writing ? FILE_SHARE_READ | FILE_SHARE_DELETE
                                : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    DWORD creation = OPEN_EXISTING;
    if ((flags & FL_O_CREAT) != 0 && !directory) {
        // Creating empties an existing file; with FL_O_EXCL an existing file is refused instead.
        creation = (flags & FL_O_EXCL) != 0 ? CREATE_NEW : CREATE_ALWAYS;
    }
    // A folder opens only with backup semantics, and only when asked for.
    const DWORD attributes = directory ? FILE_FLAG_BACKUP_SEMANTICS : FILE_ATTRIBUTE_NORMAL;
    UniqueHandle file = open_path(wide.c_str(), access, share, creation, attributes);
    if (!file.valid()) return nullptr;

    // Only a file on a disk is a file here (or the folder the caller asked for): a device name, a pipe or
    // a console is refused before anyone reads from it.
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.get(), &info) ||
        ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != directory) {
        errno = EINVAL;
        fl_log(logger(), FL_LOG_ERROR, "windows openat failed: not a regular file");
        return nullptr;
    }
    if ((flags & FL_O_APPEND) != 0 && !directory) {
        const LARGE_INTEGER zero{};
        if (!SetFilePointerEx(file.get(), zero, nullptr, FILE_END)) {
            LOG_LAST_ERROR(FL_LOG_ERROR, "windows openat (set file pointer) failed: %d");
            return nullptr;
        }
    }
    return wrap_handle(file);
}

fl_file_handle* plain_dup(fl_file_handle* handle) {
    const HANDLE source = handle_of(handle);
    if (source == INVALID_HANDLE_VALUE) {
        log_no_handle("windows dup failed (no handle)");
        return nullptr;
    }
    HANDLE copy = INVALID_HANDLE_VALUE;
    if (!DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        LOG_LAST_ERROR(FL_LOG_ERROR, "windows dup failed: %d");
        return nullptr;
    }
    UniqueHandle file(copy);
    return wrap_handle(file);
}

// Replaces the existing file `to` with `from`; the target must exist.
int plain_renameat(fl_file_handle* /*factory*/, const char* from, const char* to) {
    std::wstring wide_from, wide_to;
    if (!fl::win32::widen(from, wide_from) || !fl::win32::widen(to, wide_to)) {
        fl_log(logger(), FL_LOG_ERROR, "windows renameat (createWstrFromStr) failed.");
        return -1;
    }
    if (!ReplaceFileW(wide_to.c_str(), wide_from.c_str(), nullptr, 0, nullptr, nullptr)) {
        LOG_LAST_ERROR(FL_LOG_ERROR, "windows renameat (ReplaceFile) failed: %d");
        return -1;
    }
    return 0;
}

int plain_unlinkat(fl_file_handle* /*factory*/, const char* path, int /*flags*/) {
    std::wstring wide;
    if (!fl::win32::widen(path, wide)) {
        fl_log(logger(), FL_LOG_ERROR, "windows unlinkat (createWstrFromStr) failed.");
        return -1;
    }
    if (!DeleteFileW(wide.c_str())) {
        LOG_LAST_ERROR(FL_LOG_ERROR, "windows unlinkat (DeleteFile) failed: %d");
        return -1;
    }
    return 0;
}

// The handle's own file position, to be put back after a positional transfer.
bool current_position(HANDLE file, LARGE_INTEGER& position) {
    const LARGE_INTEGER zero{};
    return SetFilePointerEx(file, zero, &position, FILE_CURRENT) != 0;
}

OVERLAPPED overlapped_at(int64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    return at;
}

int64_t plain_read(fl_file_handle* handle, void* buffer, size_t size, int64_t offset) {
    const HANDLE file = handle_of(handle);
    if (file == INVALID_HANDLE_VALUE) {
        log_no_handle("windows read failed (no handle)");
        return -1;
    }
    LARGE_INTEGER saved;
    if (offset < 0 || !current_position(file, saved)) {
        if (offset < 0) SetLastError(ERROR_NEGATIVE_SEEK);
        LOG_LAST_ERROR(FL_LOG_ERROR, "windows read failed (set file pointer): %d");
        return -1;
    }
    auto* bytes = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    bool ok = true;
    while (done < size) {
        // The offset goes with the request: the read starts there whatever another user of the handle
        // did to its position.
        OVERLAPPED at = overlapped_at(offset + static_cast<int64_t>(done));
        const DWORD want = static_cast<DWORD>(size - done < kMaxTransfer ? size - done : kMaxTransfer);
        DWORD got = 0;
        if (!ReadFile(file, bytes + done, want, &got, &at)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;  // at or beyond the end
            LOG_LAST_ERROR(FL_LOG_ERROR, "windows read failed (read file): %d");
            ok = false;
            break;
        }
        if (got == 0) break;  // the end of the file
        done += got;
    }
    if (!SetFilePointerEx(file, saved, nullptr, FILE_BEGIN)) {
        LOG_LAST_ERROR(FL_LOG_ERROR, "windows read failed (reset file pointer): %d");
        return -1;
    }
    return ok ? static_cast<int64_t>(done) : -1;
}

int64_t plain_write(fl_file_handle* handle, const void* buffer, size_t size, int64_t offset) {
    const HANDLE file = handle_of(handle);
    if (file == INVALID_HANDLE_VALUE) {
        log_no_handle("windows write failed (no handle)");
        return -1;
    }
    LARGE_INTEGER saved;
    if (offset < 0 || !current_position(file, saved)) {
        if (offset < 0) SetLastError(ERROR_NEGATIVE_SEEK);
        LOG_LAST_ERROR(FL_LOG_ERROR, "windows write failed (set file pointer): %d");
        return -1;
    }
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    size_t done = 0;
    bool ok = true;
    while (done < size) {
        OVERLAPPED at = overlapped_at(offset + static_cast<int64_t>(done));
        const DWORD want = static_cast<DWORD>(size - done < kMaxTransfer ? size - done : kMaxTransfer);
        DWORD put = 0;
        if (!WriteFile(file, bytes + done, want, &put, &at) || put == 0) {
            if (put == 0 && GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_WRITE_FAULT);  // do not spin
            LOG_LAST_ERROR(FL_LOG_ERROR, "windows write failed (write file): %d");
            ok = false;
            break;
        }
        done += put;
    }
    if (!SetFilePointerEx(file, saved, nullptr, FILE_BEGIN)) {
        LOG_LAST_ERROR(FL_LOG_ERROR, "windows write failed (reset file pointer): %d");
        return -1;
    }
    return ok ? static_cast<int64_t>(done) : -1;
}

// Sets the length without touching the handle's position.
int plain_truncate(fl_file_handle* handle, int64_t new_size) {
    const HANDLE file = handle_of(handle);
    if (file == INVALID_HANDLE_VALUE) {
        log_no_handle("windows truncate failed (no handle)");
        return -1;
    }
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = new_size;
    if (new_size < 0) SetLastError(ERROR_NEGATIVE_SEEK);
    if (new_size < 0 || !SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end)) {
        LOG_LAST_ERROR(FL_LOG_ERROR, "windows truncate failed (set eof): %d");
        return -1;
    }
    return 0;
}

// Serves as both flush and fsync: the data and the metadata go to the disk. A handle that may only read
// has nothing to write out, and Windows refuses it the call: that is no failure.
int plain_flush(fl_file_handle* handle) {
    const HANDLE file = handle_of(handle);
    if (file == INVALID_HANDLE_VALUE) {
        log_no_handle("windows flush failed (no handle)");
        return -1;
    }
    if (!FlushFileBuffers(file)) {
        if (GetLastError() == ERROR_ACCESS_DENIED) return 0;
        LOG_LAST_ERROR(FL_LOG_ERROR, "windows flush failed (flush file buffers): %d");
        return -1;
    }
    return 0;
}

// The file's final path, for its name's extension.
bool final_path(HANDLE file, std::wstring& path) {
    const DWORD needed = GetFinalPathNameByHandleW(file, nullptr, 0, FILE_NAME_NORMALIZED);
    if (needed == 0) {
        LOG_LAST_ERROR(FL_LOG_ERROR, "windows fgetattr failed (get file name): %d");
        return false;
    }
    std::unique_ptr<wchar_t[]> buffer(new (std::nothrow) wchar_t[needed + 1]);
    if (!buffer) {
        errno = ENOMEM;
        fl_log(logger(), FL_LOG_ERROR, "windows fgetattr failed (memory allocation): %d",
               static_cast<int>(ERROR_NOT_ENOUGH_MEMORY));
        return false;
    }
    const DWORD got = GetFinalPathNameByHandleW(file, buffer.get(), needed + 1, FILE_NAME_NORMALIZED);
    if (got == 0 || got > needed) {
        if (got > needed) SetLastError(ERROR_INSUFFICIENT_BUFFER);  // renamed meanwhile into a longer name
        LOG_LAST_ERROR(FL_LOG_ERROR, "windows fgetattr failed (get file name): %d");
        return false;
    }
    path.assign(buffer.get(), got);
    return true;
}

int plain_fgetattr(fl_file_handle* handle, fl_stat* st) {
    const HANDLE file = handle_of(handle);
    if (file == INVALID_HANDLE_VALUE) {
        log_no_handle("windows fgetattr failed (no handle)");
        return 1;
    }
    if (st == nullptr) {
        errno = EINVAL;
        fl_log(logger(), FL_LOG_ERROR, "windows fgetattr failed (no stat record)");
        return 1;
    }
    *st = fl_stat{};
    std::wstring path;
    if (!final_path(file, path)) return 1;
    // The reparse tag tells a symbolic link; a search on the path is what reports it.
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        // The root of a volume has no entry to find: it is a folder and no link.
        if (GetLastError() != ERROR_FILE_NOT_FOUND && GetLastError() != ERROR_INVALID_NAME) {
            LOG_LAST_ERROR(FL_LOG_ERROR, "windows fgetattr failed (get file data): %d");
            return 1;
        }
        found = WIN32_FIND_DATAW{};
    } else {
        FindClose(search);
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info)) {
        LOG_LAST_ERROR(FL_LOG_ERROR, "windows fgetattr failed (get file info): %d");
        return 1;
    }
    const bool is_directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    uint32_t mode = is_directory ? FL_S_IFDIR | 0111 : FL_S_IFREG;
    mode |= (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
    if (!is_directory && ends_with_executable_extension(path)) mode |= 0111;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && found.dwReserved0 == IO_REPARSE_TAG_SYMLINK) {
        mode = (mode & 07777) | FL_S_IFLNK;
    }
    st->st_mode = mode;
    st->st_atime_sec = unix_seconds(info.ftLastAccessTime);
    st->st_mtime_sec = unix_seconds(info.ftLastWriteTime);
    st->st_ctime_sec = unix_seconds(info.ftCreationTime);
    // The whole 64-bit size: files of any size work.
    st->st_size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    st->st_dev = info.dwVolumeSerialNumber;
    st->st_nlink = info.nNumberOfLinks;
    st->st_ino = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return 0;
}

// Follows symbolic links, as opening the path would; a folder answers too.
int plain_getattr(fl_file_handle* /*factory*/, const char* path, fl_stat* st) {
    std::wstring wide;
    if (!fl::win32::widen(path, wide)) {
        fl_log(logger(), FL_LOG_ERROR, "windows openat (createWstrFromStr) failed.");
        return -1;
    }
    // Reading the attributes needs no read access to the contents.
    UniqueHandle file = open_path(wide.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS);
    if (!file.valid()) return -1;
    fl_plain_file_handle probe{{nullptr, 1}, 0, file.get()};
    return plain_fgetattr(&probe.base, st) == 0 ? 0 : -1;
}

int plain_is_readonly(fl_file_handle* handle) {
    const HANDLE file = handle_of(handle);
    if (file == INVALID_HANDLE_VALUE) {
        log_no_handle("windows is_readonly failed (no handle)");
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info)) {
        LOG_LAST_ERROR(FL_LOG_ERROR, "windows is_readonly failed (get file info): %d");
        return 0;
    }
    return (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 1 : 0;
}

const fl_file_handle_ops kPlainOps = {
    plain_destroy,  plain_openat,   plain_dup,      plain_renameat, plain_unlinkat,
    plain_read,     plain_write,    plain_truncate, plain_flush,    plain_flush,
    plain_fgetattr, plain_getattr,  plain_is_readonly,
};

fl_plain_file_handle* new_handle(HANDLE file, int owns_handle) {
    return new (std::nothrow) fl_plain_file_handle{{&kPlainOps, 1}, owns_handle != 0 ? 1 : 0, file};
}

// Hands an open HANDLE to a new owning handle object; on failure the HANDLE is closed.
fl_file_handle* wrap_handle(UniqueHandle& file) {
    fl_plain_file_handle* handle = new_handle(file.get(), 1);
    if (handle == nullptr) {
        errno = ENOMEM;
        fl_log(logger(), FL_LOG_ERROR, "windows openat failed (memory allocation)");
        return nullptr;
    }
    file.release();
    return &handle->base;
}

}  // namespace

extern "C" {

// The caller keeps the HANDLE when this fails.
fl_file_handle* fl_plain_file_handle_create(fl_os_file file, int owns_handle) {
    if (file == FL_INVALID_OS_FILE || file == nullptr) return nullptr;
    fl_plain_file_handle* handle = new_handle(static_cast<HANDLE>(file), owns_handle);
    return handle != nullptr ? &handle->base : nullptr;
}

fl_file_handle* fl_plain_file_factory_create(void) {
    fl_plain_file_handle* handle = new_handle(INVALID_HANDLE_VALUE, 0);
    return handle != nullptr ? &handle->base : nullptr;
}

}  // extern "C"
