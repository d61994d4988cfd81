// Sets a file's last write time to the nanosecond (as far as the file system keeps it); the standard
// library's setter drops the fraction of the second on some systems.
#pragma once

#include <ctime>
#include <filesystem>

namespace listenertest {

// False when the time could not be set.
bool SetExactWriteTime(const std::filesystem::path& path, std::time_t seconds, long nanoseconds);

}  // namespace listenertest
