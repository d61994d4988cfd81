// Opening the program's own files (settings, keys, locks) without waiting: a FIFO put in the place of
// one of them would make a plain open(2) for reading wait for good for a writer.
#pragma once

#include <filesystem>

namespace tarvex::flvx::platform {

// A C runtime file descriptor for the path, opened with the open(2) flags and, for O_CREAT, the mode.
// On POSIX, O_NONBLOCK and O_CLOEXEC are added to `flags`, and once the file is open O_NONBLOCK is
// cleared again, so that reads and writes behave as they always do; on Windows (no FIFOs in the file
// system) the descriptor is binary and not inherited. -1 with errno set when the open fails. The caller
// looks at what it opened (fstat) and refuses anything but a regular file.
int OpenWithoutWaiting(const std::filesystem::path& path, int flags, int mode = 0);

}  // namespace tarvex::flvx::platform
