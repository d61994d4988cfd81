/*
 * Stamps a path's access and write times alike through utimensat.
 */
#include "../file_write_time.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace listenertest {

bool SetExactWriteTime(const std::filesystem::path& path, std::time_t seconds, long nanoseconds) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    // With flags 0, a symbolic link's target is stamped.
    return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

}  // namespace listenertest
