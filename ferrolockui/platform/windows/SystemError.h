// Small helpers of the Windows bindings: the errno value that stands for a system error code where an
// interface answers errno values, and the system's own text for a code.
#pragma once

#include <string>

namespace tarvex::flvx::platform {

// ENOENT, EEXIST, EACCES, ENOMEM, ENOSPC, ENOTDIR or EINVAL for the codes that mean those, else EIO.
int ErrnoFromSystemError(unsigned long code);

// The system's message for the code as UTF-8, without the line break it ends with; "error <code>"
// when the system has none.
std::string SystemErrorText(unsigned long code);

}  // namespace tarvex::flvx::platform
