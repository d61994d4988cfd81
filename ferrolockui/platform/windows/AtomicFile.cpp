/*
 * Writes a file so that the target's name is only ever given to complete content. The bytes go to
 * a randomly named sibling, which is flushed, closed, marked read-only if asked, and then moved
 * onto the target. The first system error stops the remaining steps, removes the sibling and comes
 * back as an errno value; 0 means the move succeeded.
 */
#include "platform/AtomicFile.h"

#include <windows.h>

#include <cerrno>
#include <random>
#include <string>

#include "platform/windows/SystemError.h"

namespace tarvex::flvx::platform {
namespace {

constexpr int kNameAttempts = 100;
constexpr DWORD kLargestWrite = 1u << 30;

class FileHandle {
public:
    explicit FileHandle(HANDLE handle) : handle_(handle) {}
    ~FileHandle() { Close(); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    // Closes now; false when closing failed (a late write error).
    bool Close() {
        // Invalidating the handle makes a second call a no-op that answers true, so the destructor
        // may follow an explicit Close.
        const bool closed = !valid() || CloseHandle(handle_) != 0;
        handle_ = INVALID_HANDLE_VALUE;
        return closed;
    }

private:
    HANDLE handle_;
};

// A new file beside the target under a random name, shared with no one while it is written.
HANDLE CreateTemporary(const std::filesystem::path& path, std::wstring& name, DWORD& error) {
    std::random_device random;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        wchar_t suffix[16];
        swprintf(suffix, 16, L".%08x", static_cast<unsigned>(random()));
        name = path.native() + suffix;
        // CREATE_NEW refuses a name already in use, so a collision leads to another random name
        // instead of overwriting a file. Any other error ends the loop, as a new name would not
        // cure it.
        const HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) return file;
        error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
    }
    return INVALID_HANDLE_VALUE;
}

DWORD WriteAll(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        // WriteFile counts in a DWORD, so larger content goes in pieces: 2.5 GiB takes writes of
        // 1, 1 and 0.5 GiB when each is written whole.
        const DWORD chunk = bytes.size() > kLargestWrite ? kLargestWrite : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) return GetLastError();
        bytes.remove_prefix(written);
    }
    return ERROR_SUCCESS;
}

}  // namespace

int WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes, std::filesystem::perms mode,
                        AtomicPlacement placement) {
    std::wstring temp_name;
    DWORD error = ERROR_SUCCESS;
    FileHandle file(CreateTemporary(path, temp_name, error));
    if (!file.valid()) return ErrnoFromSystemError(error);
    error = WriteAll(file.get(), bytes);
    if (error == ERROR_SUCCESS && !FlushFileBuffers(file.get())) error = GetLastError();
    // Closing must come before the move: the handle shares nothing, so the rename would meet a
    // sharing violation. An earlier error is kept over a closing one.
    if (!file.Close() && error == ERROR_SUCCESS) error = GetLastError();
    // Only the owner's write bit counts: 0444 makes the file read-only, 0600 does not.
    if (error == ERROR_SUCCESS && (mode & std::filesystem::perms::owner_write) == std::filesystem::perms::none &&
        !SetFileAttributesW(temp_name.c_str(), FILE_ATTRIBUTE_READONLY)) {
        error = GetLastError();
    }
    if (error == ERROR_SUCCESS) {
        // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists, which stays as it was.
        const DWORD flags = MOVEFILE_WRITE_THROUGH |
                            (placement == AtomicPlacement::Replace ? MOVEFILE_REPLACE_EXISTING : 0);
        if (!MoveFileExW(temp_name.c_str(), path.c_str(), flags)) error = GetLastError();
    }
    if (error != ERROR_SUCCESS) {
        // DeleteFileW refuses a read-only file, so the attribute set above is cleared first.
        SetFileAttributesW(temp_name.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(temp_name.c_str());
        return ErrnoFromSystemError(error);
    }
    return 0;
}

}  // namespace tarvex::flvx::platform
