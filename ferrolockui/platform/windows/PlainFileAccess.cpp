#include "platform/PlainFileAccess.h"

#include <windows.h>

namespace tarvex::flvx {

namespace {

// FILETIME counts 100 ns from 1601-01-01; the system clock counts from 1970-01-01.
constexpr std::uint64_t kFileTimeOfUnixEpoch = 116444736000000000ULL;

decltype(FileStamp::written) ToSystemTime(const FILETIME& time) {
    const std::uint64_t ticks = (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    const auto sinceEpoch = std::chrono::nanoseconds{
        (static_cast<long long>(ticks) - static_cast<long long>(kFileTimeOfUnixEpoch)) * 100};
    return decltype(FileStamp::written){sinceEpoch};
}

}  // namespace

std::optional<FileStamp> ReadFileStamp(const std::filesystem::path& file) {
    // No access asked for: an editor that keeps the file open without sharing does not stop this.
    const HANDLE handle = CreateFileW(file.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION info{};
        const bool known = GetFileInformationByHandle(handle, &info) != 0;
        CloseHandle(handle);
        if (!known || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::nullopt;
        FileStamp stamp;
        stamp.written = ToSystemTime(info.ftLastWriteTime);
        stamp.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
        stamp.identity = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        return stamp;
    }
    // Opening may fail where reading the folder's entry does not; the identity stays unknown then.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::nullopt;
    }
    FileStamp stamp;
    stamp.written = ToSystemTime(data.ftLastWriteTime);
    stamp.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return stamp;
}

int TruncateWithoutFollowing(const std::filesystem::path& file) {
    const HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
    // A link opened as itself is not emptied: only a regular file is.
    BY_HANDLE_FILE_INFORMATION info{};
    int result = 0;
    if (!GetFileInformationByHandle(handle, &info)) {
        result = static_cast<int>(GetLastError());
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        result = ERROR_CANT_ACCESS_FILE;
    } else if (!SetEndOfFile(handle)) {
        result = static_cast<int>(GetLastError());
    }
    CloseHandle(handle);
    return result;
}

}  // namespace tarvex::flvx
