// The Windows road of an output: a new temporary file in the target's folder, written, flushed to the
// disk, closed and moved over the target in one step (MoveFileExW, write-through). A failure deletes the
// temporary file and leaves an existing target as it was. The new file takes the folder's access rights,
// as any new file there does.
#include <cerrno>
#include <cstring>
#include <string>

#include "../file_manager_internal.h"
#include "fl/fl_encrypted_file.h"
#include "win32_file.h"

#include <bcrypt.h>  // after <windows.h>, which it needs

namespace fl::manager {
namespace {

using fl::win32::UniqueHandle;

constexpr int kTemporaryAttempts = 100;

// Takes the last error and sets errno from it; answers errno's text for a log line.
const char* take_error() {
    errno = fl::win32::errno_from(GetLastError());
    return std::strerror(errno);
}

// The target as found before anything was written.
struct Target {
    std::wstring path;
    std::wstring folder;  // with its trailing separator; empty for a bare name
    bool exists = false;
    fl_file_identity identity = {};
};

bool same_identity(const fl_file_identity& a, const fl_stat& b) { return a.dev == b.st_dev && a.ino == b.st_ino; }

// Finds the target: a regular file or nothing. A symbolic link or other reparse point is never written
// through (the new file would replace the link, not what it points to). False with errno after a log line.
bool find_target(const char* path, Target& target) {
    if (!fl::win32::widen(path, target.path)) {
        fl_log(logger(), FL_LOG_ERROR, "the target %s is no usable path: %s", path, std::strerror(errno));
        return false;
    }
    const size_t separator = target.path.find_last_of(L"\\/:");
    target.folder = separator == std::wstring::npos ? std::wstring() : target.path.substr(0, separator + 1);
    if (separator + 1 == target.path.size()) {
        errno = EISDIR;
        fl_log(logger(), FL_LOG_ERROR, "the target %s names no file", path);
        return false;
    }
    const DWORD attributes = GetFileAttributesW(target.path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (fl::win32::is_missing(GetLastError())) return true;
        const char* why = take_error();
        fl_log(logger(), FL_LOG_ERROR, "could not examine the target %s: %s", path, why);
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        errno = EISDIR;
        fl_log(logger(), FL_LOG_ERROR, "the target %s is not a regular file", path);
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        errno = ELOOP;
        fl_log(logger(), FL_LOG_ERROR, "the target %s is a link: an output never goes through one", path);
        return false;
    }
    UniqueHandle file(CreateFileW(target.path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    if (!file.valid() || !GetFileInformationByHandle(file.get(), &info)) {
        const char* why = take_error();
        fl_log(logger(), FL_LOG_ERROR, "could not read file %s: %s", path, why);
        return false;
    }
    target.exists = true;
    target.identity = {info.dwVolumeSerialNumber,
                       (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    return true;
}

// Creates a new file under a fresh temporary name in the target's folder, for reading and writing, that
// nobody else may write while it is made.
UniqueHandle create_temporary(const Target& target, std::wstring& path, std::string& name) {
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
        if (!make_temporary_name(name)) {
            errno = EIO;
            return UniqueHandle();
        }
        path = target.folder + std::wstring(name.begin(), name.end());  // the name is ASCII
        UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file.valid()) return file;
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            errno = fl::win32::errno_from(error);
            return file;
        }
    }
    errno = EEXIST;
    return UniqueHandle();
}

// Removes a temporary file that does not become the output; errno stays.
void discard(UniqueHandle& file, const std::wstring& path) {
    const int saved = errno;
    BY_HANDLE_FILE_INFORMATION info;
    if (file.valid() && GetFileInformationByHandle(file.get(), &info)) {
        fl_encrypted_file_forget({info.dwVolumeSerialNumber,
                                  (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow});
    }
    file.reset();
    DeleteFileW(path.c_str());
    errno = saved;
}

}  // namespace

int copy_file(fl_encrypted_file_manager* manager, const CopyRequest& request) {
    const bool decrypting = request.direction == Direction::kDecrypt;
    Target target;
    if (!find_target(request.target, target)) return 1;
    if (target.exists && !request.overwrite && !same_identity(target.identity, *request.source_stat)) {
        errno = EEXIST;
        fl_log(logger(), FL_LOG_ERROR, "could not create %s: it exists", request.target);
        return 1;
    }
    std::wstring temporary_path;
    std::string temporary_name;
    UniqueHandle temporary = create_temporary(target, temporary_path, temporary_name);
    if (!temporary.valid()) {
        fl_log(logger(), FL_LOG_ERROR, "could not create a temporary file beside %s: %s", request.target,
               std::strerror(errno));
        return 1;
    }
    const std::string temporary_utf8 = fl::win32::narrow(temporary_path);
    fl_log(logger(), FL_LOG_DEBUG,
           decrypting ? "decrypting file %s in temporary file %s" : "encrypting file %s in temporary file %s",
           request.source_path, temporary_utf8.c_str());

    bool ok = false;
    {
        HandlePtr plain(fl_plain_file_handle_create(temporary.get(), 0));
        if (!plain) {
            errno = ENOMEM;
        } else {
            ok = write_output(manager, request, plain.get());
        }
    }
    // The replaced file must never be lost: the new content is on the disk before the move.
    if (ok && !FlushFileBuffers(temporary.get())) {
        const char* why = take_error();
        fl_log(logger(), FL_LOG_ERROR, "flushing the temporary file failed: %s", why);
        ok = false;
    }
    if (!ok) {
        discard(temporary, temporary_path);
        return 1;
    }
    // A file that is open cannot be replaced here, unlike on POSIX: the temporary file is closed, and when
    // the output goes over the source itself, the source is let go too.
    temporary.reset();
    if (target.exists && same_identity(target.identity, *request.source_stat) && request.source_holder != nullptr) {
        request.source_holder->reset();
    }
    if (target.exists) fl_encrypted_file_forget(target.identity);
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (target.exists || request.overwrite != 0 ? MOVEFILE_REPLACE_EXISTING : 0);
    if (!MoveFileExW(temporary_path.c_str(), target.path.c_str(), flags)) {
        const char* why = take_error();
        fl_log(logger(), FL_LOG_ERROR, "en-/decrypting file failed: rename failed: %s", why);
        discard(temporary, temporary_path);
        return 1;
    }
    fl_log(logger(), FL_LOG_DEBUG, "renamed temporary file %s to %s", temporary_utf8.c_str(), request.target);
    return 0;
}

// Windows writes back on its own schedule; the final flush waits for what is left.
void start_writeback(fl_file_handle* /*plain*/, int64_t /*offset*/, int64_t /*length*/) {}

bool system_random(void* bytes, size_t length) {
    return BCryptGenRandom(nullptr, static_cast<PUCHAR>(bytes), static_cast<ULONG>(length),
                           BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0;
}

}  // namespace fl::manager
