// Opening the program's own files (settings, keys, locks) without waiting: a FIFO put in the place of
// one of them would make a plain open(2) for reading wait for good for a writer.
#pragma once

#include <sys/types.h>

namespace tarvex::flvx::platform {

// open(2) with O_NONBLOCK and O_CLOEXEC added to `flags`; once the file is open O_NONBLOCK is cleared
// again, so that reads and writes behave as they always do. -1 with errno set when the open fails. The
// caller looks at what it opened (fstat) and refuses anything but a regular file.
int OpenWithoutWaiting(const char* path, int flags, mode_t mode = 0);

}  // namespace tarvex::flvx::platform
