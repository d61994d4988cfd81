/*
 * Turns Windows error codes into errno values through a fixed table, and into readable text by
 * asking the system and converting its UTF-16 answer; the two functions share no state.
 */
#include "platform/windows/SystemError.h"

#include <windows.h>

#include <cerrno>
#include <memory>

namespace tarvex::flvx::platform {

int ErrnoFromSystemError(unsigned long code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH: return ENOENT;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return EEXIST;
        // A file held open or locked by another process thus looks like a refused one here,
        // whereas ErrnoOf in PrivateFile.cpp answers EBUSY for those two codes.
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT: return EACCES;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_DIRECTORY: return ENOTDIR;
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_PARAMETER:
        case ERROR_FILENAME_EXCED_RANGE: return EINVAL;
        default: return EIO;
    }
}

std::string SystemErrorText(unsigned long code) {
    wchar_t* raw = nullptr;
    // The system allocates the buffer and stores its address in raw; inserts stay unexpanded
    // because no arguments are passed. On failure length is 0 and raw stays null.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
    // Must outlive text, which only views this buffer.
    const std::unique_ptr<wchar_t, decltype(&LocalFree)> message(raw, LocalFree);
    std::wstring_view text(raw != nullptr ? raw : L"", length);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.remove_suffix(1);
    if (text.empty()) return "error " + std::to_string(code);
    // The explicit length keeps a terminator out of the count, so utf8 gets exactly the message's
    // bytes.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                         nullptr);
    std::string utf8(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size, nullptr, nullptr);
    }
    return utf8.empty() ? "error " + std::to_string(code) : utf8;
}

}  // namespace tarvex::flvx::platform
