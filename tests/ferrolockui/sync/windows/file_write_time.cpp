/*
 * Sets a file's or folder's write time from Unix seconds and nanoseconds, converted to FILETIME
 * ticks.
 */
#include "../file_write_time.h"

#include <windows.h>

#include <cstdint>

namespace listenertest {

bool SetExactWriteTime(const std::filesystem::path& path, std::time_t seconds, long nanoseconds) {
    // FILETIME counts 100 ns from 1601-01-01.
    constexpr std::int64_t kUnixEpoch = 116444736000000000LL;
    // Division drops anything under 100 ns: 1 s and 250 ns adds 10,000,002 ticks.
    const std::int64_t ticks = kUnixEpoch + static_cast<std::int64_t>(seconds) * 10'000'000 + nanoseconds / 100;
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
    time.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory as well.
    const HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    // Null leaves the creation time as it was; last access changes along with last write.
    const bool set = SetFileTime(file, nullptr, &time, &time) != 0;
    CloseHandle(file);
    return set;
}

}  // namespace listenertest
