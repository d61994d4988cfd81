// The Windows road of an output: a new temporary file in the target's folder, written and flushed to the
// disk, then put in place in one step. An existing target is replaced with ReplaceFileW, which gives the
// new file what the old one was (its access list, attributes, creation time, streams); a new target, and
// plaintext over a file whose access rights were not chosen for it, is moved into place (MoveFileExW,
// write-through) and takes the folder's access rights, as any new file there does. A target with several
// hard links, which a replace would split, and one in a folder that takes no new file are written in place
// through the staging folder instead, as on POSIX. A failure leaves an existing target as it was, or,
// where it no longer is, keeps the whole output.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "../file_manager_internal.h"
#include "fl/fl_encrypted_file.h"
#include "fl/fl_file_header.h"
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
    DWORD links = 0;
    DWORD attributes = 0;
    FILETIME created = {};
};

fl_file_identity identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
    return {info.dwVolumeSerialNumber, (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

bool same_identity(const fl_file_identity& a, const fl_file_identity& b) { return a.dev == b.dev && a.ino == b.ino; }

bool same_identity(const fl_file_identity& a, const fl_stat& b) { return a.dev == b.st_dev && a.ino == b.st_ino; }

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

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
    target.identity = identity_of(info);
    target.links = info.nNumberOfLinks;
    target.attributes = info.dwFileAttributes;
    target.created = info.ftCreationTime;
    return true;
}

// Creates a new file under a fresh temporary name in `folder` (with its trailing separator), for reading
// and writing, that nobody else may write while it is made. As long as the handle is open, nobody can
// open it exclusively, which is what tells remove_abandoned_temporaries that its writer lives.
UniqueHandle create_temporary(const std::wstring& folder, std::wstring& path, std::string& name) {
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
        if (!make_temporary_name(name)) {
            errno = EIO;
            return UniqueHandle();
        }
        path = folder + std::wstring(name.begin(), name.end());  // the name is ASCII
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
    if (file.valid() && GetFileInformationByHandle(file.get(), &info)) fl_encrypted_file_forget(identity_of(info));
    file.reset();
    DeleteFileW(path.c_str());
    errno = saved;
}

// Whether the output takes over what the existing target was. An encrypted output always does.
// Plaintext does only over a plain file: not over an encrypted file (the source itself, decrypted in
// place), whose access rights were chosen for ciphertext; it takes its folder's rights then.
bool keeps_target_metadata(const CopyRequest& request, const Target& target) {
    if (request.direction == Direction::kEncrypt) return true;
    if (same_identity(target.identity, *request.source_stat)) return false;
    UniqueHandle file(CreateFileW(target.path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) return false;
    std::unique_ptr<uint8_t, FreeDeleter> header(static_cast<uint8_t*>(std::malloc(FL_HEADER_SIZE)));
    DWORD got = 0;
    if (!header || !ReadFile(file.get(), header.get(), FL_HEADER_SIZE, &got, nullptr)) return false;
    return !(got == FL_HEADER_SIZE && fl_file_header_is_valid(header.get()));
}

// Writes the output into the new, empty file behind `file`, which stays the caller's, and flushes it.
bool write_output_to(fl_encrypted_file_manager* manager, const CopyRequest& request, HANDLE file) {
    bool ok = false;
    {
        HandlePtr plain(fl_plain_file_handle_create(file, 0));
        if (!plain) {
            errno = ENOMEM;
        } else {
            ok = write_output(manager, request, plain.get());
        }
    }
    if (ok && !FlushFileBuffers(file)) {
        const char* why = take_error();
        fl_log(logger(), FL_LOG_ERROR, "flushing the output failed: %s", why);
        ok = false;
    }
    return ok;
}

// The attributes and the creation time of the replaced file, given to the new one before the replace
// (which does the same where the file system keeps them; where it cannot, these still arrive). Read-only
// is not given: the replace could not go over a read-only file anyway.
void carry_basic_information(HANDLE file, const Target& target) {
    constexpr DWORD kCarried =
        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    FILE_BASIC_INFO info = {};
    info.CreationTime.LowPart = target.created.dwLowDateTime;
    info.CreationTime.HighPart = static_cast<LONG>(target.created.dwHighDateTime);
    const DWORD attributes = target.attributes & kCarried;
    info.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(file, FileBasicInfo, &info, sizeof info)) {
        const char* why = take_error();
        fl_log(logger(), FL_LOG_DEBUG, "the new file does not take the attributes of %s: %s",
               fl::win32::narrow(target.path).c_str(), why);
    }
}

// Errors of a file system that cannot replace (ReplaceFileW is for local NTFS-like volumes).
bool replace_unsupported(DWORD error) {
    return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_PARAMETER ||
           error == ERROR_CALL_NOT_IMPLEMENTED;
}

// Replaces the existing target with the finished temporary, which is closed by now: ReplaceFileW wants
// the replacement to itself. 0, or 1 with errno; `kept` tells that the temporary must stay because it
// holds the only whole output.
int replace_target(const Target& target, const std::wstring& temporary_path, const std::string& temporary_utf8,
                   const char* target_utf8, bool* kept) {
    *kept = false;
    if (ReplaceFileW(target.path.c_str(), temporary_path.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                     nullptr)) {
        fl_log(logger(), FL_LOG_DEBUG, "replaced %s with temporary file %s", target_utf8, temporary_utf8.c_str());
        return 0;
    }
    const DWORD error = GetLastError();
    if (exists(target.path) || !exists(temporary_path)) {
        if (!replace_unsupported(error) || !exists(temporary_path)) {
            errno = fl::win32::errno_from(error);
            fl_log(logger(), FL_LOG_ERROR, "en-/decrypting file failed: could not replace %s: %s", target_utf8,
                   std::strerror(errno));
            return 1;
        }
        fl_log(logger(), FL_LOG_DEBUG, "cannot replace %s here (error %lu): moving over it instead", target_utf8,
               static_cast<unsigned long>(error));
        if (MoveFileExW(temporary_path.c_str(), target.path.c_str(), MOVEFILE_WRITE_THROUGH | MOVEFILE_REPLACE_EXISTING)) {
            fl_log(logger(), FL_LOG_DEBUG, "renamed temporary file %s to %s", temporary_utf8.c_str(), target_utf8);
            return 0;
        }
        const char* why = take_error();
        fl_log(logger(), FL_LOG_ERROR, "en-/decrypting file failed: rename failed: %s", why);
        return 1;
    }
    // The replace failed after the old file had gone: the output goes where it was.
    if (MoveFileExW(temporary_path.c_str(), target.path.c_str(), MOVEFILE_WRITE_THROUGH)) {
        fl_log(logger(), FL_LOG_WARNING, "replacing %s failed after it was removed (error %lu); the output took its place",
               target_utf8, static_cast<unsigned long>(error));
        return 0;
    }
    const char* why = take_error();
    fl_log(logger(), FL_LOG_ERROR, "replacing %s failed after it was removed (%s): the whole output stays in %s",
           target_utf8, why, temporary_utf8.c_str());
    *kept = true;
    return 1;
}

// The road of a temporary file beside the target.
int write_beside(fl_encrypted_file_manager* manager, const CopyRequest& request, const Target& target,
                 bool keep_metadata, UniqueHandle& temporary, const std::wstring& temporary_path) {
    const bool decrypting = request.direction == Direction::kDecrypt;
    const std::string temporary_utf8 = fl::win32::narrow(temporary_path);
    fl_log(logger(), FL_LOG_DEBUG,
           decrypting ? "decrypting file %s in temporary file %s" : "encrypting file %s in temporary file %s",
           request.source_path, temporary_utf8.c_str());
    // The replaced file must never be lost: the new content is on the disk before it is put in place.
    if (!write_output_to(manager, request, temporary.get())) {
        discard(temporary, temporary_path);
        return 1;
    }
    // An open file cannot be replaced here, unlike on POSIX: when the output goes over the source itself,
    // the source is let go.
    if (target.exists && same_identity(target.identity, *request.source_stat) && request.source_holder != nullptr) {
        request.source_holder->reset();
    }
    if (target.exists) fl_encrypted_file_forget(target.identity);
    if (target.exists && keep_metadata) {
        carry_basic_information(temporary.get(), target);
        // From here until the replace, a sweep could take the closed temporary for abandoned; the replace
        // then finds no replacement and fails with the target as it was.
        temporary.reset();
        bool kept = false;
        if (replace_target(target, temporary_path, temporary_utf8, request.target, &kept) != 0) {
            if (!kept) discard(temporary, temporary_path);
            return 1;
        }
        return 0;
    }
    // The move works on the open file, which stays ours until it is in place.
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (target.exists || request.overwrite != 0 ? MOVEFILE_REPLACE_EXISTING : 0);
    if (!MoveFileExW(temporary_path.c_str(), target.path.c_str(), flags)) {
        const char* why = take_error();
        fl_log(logger(), FL_LOG_ERROR, "en-/decrypting file failed: rename failed: %s", why);
        discard(temporary, temporary_path);
        return 1;
    }
    temporary.reset();
    fl_log(logger(), FL_LOG_DEBUG, "renamed temporary file %s to %s", temporary_utf8.c_str(), request.target);
    return 0;
}

// Copies all of `from` over `to` from offset 0, cuts `to` to that size and flushes it. *touched tells
// whether any byte of `to` may have changed. False with errno.
bool copy_contents(HANDLE from, HANDLE to, int64_t size, bool* touched) {
    *touched = false;
    std::unique_ptr<uint8_t, FreeDeleter> buffer(static_cast<uint8_t*>(std::malloc(FL_CHUNK_SIZE)));
    if (!buffer) {
        errno = ENOMEM;
        return false;
    }
    bool ok = true;
    int64_t done = 0;
    while (ok && done < size) {
        const DWORD want = static_cast<DWORD>(std::min<int64_t>(size - done, FL_CHUNK_SIZE));
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(done);
        at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(done) >> 32);
        DWORD got = 0;
        if (!ReadFile(from, buffer.get(), want, &got, &at) || got != want) {
            if (got != want) SetLastError(ERROR_HANDLE_EOF);  // the staged file is shorter than it was
            ok = false;
            break;
        }
        DWORD put = 0;
        *touched = true;
        if (!WriteFile(to, buffer.get(), got, &put, &at) || put != got) {
            if (put != got) SetLastError(ERROR_WRITE_FAULT);
            ok = false;
            break;
        }
        done += got;
    }
    fl_secure_fill(buffer.get(), FL_CHUNK_SIZE, 0, FL_CHUNK_SIZE);  // it may have held plaintext
    if (ok) {
        *touched = true;
        FILE_END_OF_FILE_INFO end = {};
        end.EndOfFile.QuadPart = size;
        ok = SetFileInformationByHandle(to, FileEndOfFileInfo, &end, sizeof end) && FlushFileBuffers(to);
    }
    if (!ok) errno = fl::win32::errno_from(GetLastError());
    return ok;
}

// The road where a replace cannot serve (the target has several hard links, which a replace would split,
// or its folder takes no new file): the output is made whole in the staging folder, checked, and then
// written over the target in place, which stays the same file.
int write_in_place(fl_encrypted_file_manager* manager, const CopyRequest& request, const Target& target,
                   bool keep_metadata, int obstacle) {
    char reason[128];
    if (obstacle == EMLINK) {
        std::snprintf(reason, sizeof reason, "it has %lu hard links, which a replace would split",
                      static_cast<unsigned long>(target.links));
    } else {
        std::snprintf(reason, sizeof reason, "its folder takes no new file: %s", std::strerror(obstacle));
    }
    if (request.direction == Direction::kDecrypt && !keep_metadata) {
        fl_log(logger(), FL_LOG_ERROR,
               "cannot replace %s (%s): plaintext is written in place only over a plain file", request.target, reason);
        errno = obstacle;
        return 1;
    }
    const std::string staging = staging_dir_of(manager);
    std::wstring staging_folder;
    if (staging.empty() || !fl::win32::widen(staging.c_str(), staging_folder)) {
        fl_log(logger(), FL_LOG_ERROR, "cannot replace %s (%s) and no staging folder is set", request.target, reason);
        errno = obstacle;
        return 1;
    }
    if (staging_folder.back() != L'\\' && staging_folder.back() != L'/') staging_folder += L'\\';
    fl_log(logger(), FL_LOG_DEBUG, "writing %s in place through the staging folder %s: %s", request.target,
           staging.c_str(), reason);
    std::wstring staged_path;
    std::string staged_name;
    UniqueHandle staged = create_temporary(staging_folder, staged_path, staged_name);
    if (!staged.valid()) {
        fl_log(logger(), FL_LOG_ERROR, "could not create a file in the staging folder %s: %s", staging.c_str(),
               std::strerror(errno));
        return 1;
    }
    bool ok = write_output_to(manager, request, staged.get());
    if (ok) {
        const HandlePtr staged_handle(fl_plain_file_handle_create(staged.get(), 0));
        ok = staged_handle && check_staged(manager, request, staged_handle.get());
    }
    if (!ok) {
        discard(staged, staged_path);
        return 1;
    }

    // The same file as found, not emptied when opened, and nobody else writing it meanwhile.
    if (same_identity(target.identity, *request.source_stat) && request.source_holder != nullptr) {
        request.source_holder->reset();
    }
    UniqueHandle original(CreateFileW(target.path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    if (!original.valid() || !GetFileInformationByHandle(original.get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
        !same_identity(identity_of(info), target.identity)) {
        if (original.valid()) SetLastError(ERROR_FILE_INVALID);
        const char* why = take_error();
        fl_log(logger(), FL_LOG_ERROR, "could not open %s to write it in place: %s", request.target, why);
        discard(staged, staged_path);
        return 1;
    }
    fl_encrypted_file_forget(target.identity);
    LARGE_INTEGER size = {};
    bool touched = false;
    if (!GetFileSizeEx(staged.get(), &size) || !copy_contents(staged.get(), original.get(), size.QuadPart, &touched)) {
        if (!touched) errno = fl::win32::errno_from(GetLastError());
        if (touched) {
            // The original is no longer what it was: the checked output is all there is. It stays.
            fl_log(logger(), FL_LOG_ERROR, "writing %s in place failed part way (%s): the whole output stays in %s",
                   request.target, std::strerror(errno), fl::win32::narrow(staged_path).c_str());
        } else {
            fl_log(logger(), FL_LOG_ERROR, "writing %s in place failed: %s", request.target, std::strerror(errno));
            discard(staged, staged_path);
        }
        return 1;
    }
    original.reset();
    discard(staged, staged_path);
    fl_log(logger(), FL_LOG_DEBUG, "wrote %s in place", request.target);
    return 0;
}

}  // namespace

int copy_file(fl_encrypted_file_manager* manager, const CopyRequest& request) {
    Target target;
    if (!find_target(request.target, target)) return 1;
    if (target.exists && !request.overwrite && !same_identity(target.identity, *request.source_stat)) {
        errno = EEXIST;
        fl_log(logger(), FL_LOG_ERROR, "could not create %s: it exists", request.target);
        return 1;
    }
    const bool keep_metadata = target.exists && keeps_target_metadata(request, target);
    if (target.exists && target.links > 1) return write_in_place(manager, request, target, keep_metadata, EMLINK);
    std::wstring temporary_path;
    std::string temporary_name;
    UniqueHandle temporary = create_temporary(target.folder, temporary_path, temporary_name);
    if (!temporary.valid()) {
        if (target.exists && errno == EACCES) return write_in_place(manager, request, target, keep_metadata, EACCES);
        fl_log(logger(), FL_LOG_ERROR, "could not create a temporary file beside %s: %s", request.target,
               std::strerror(errno));
        return 1;
    }
    return write_beside(manager, request, target, keep_metadata, temporary, temporary_path);
}

// Windows writes back on its own schedule; the final flush waits for what is left.
void start_writeback(fl_file_handle* /*plain*/, int64_t /*offset*/, int64_t /*length*/) {}

bool system_random(void* bytes, size_t length) {
    return BCryptGenRandom(nullptr, static_cast<PUCHAR>(bytes), static_cast<ULONG>(length),
                           BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0;
}

}  // namespace fl::manager
