// Where the open-file service of this user listens: a Unix-domain socket in a folder that only this user
// can enter, so that no other account can send files to our instance or pose as it.
#pragma once

#include <cstddef>
#include <filesystem>

#include "core/OpenFileConnection.h"

namespace tarvex::flvx {

// The longest socket path in bytes: sockaddr_un has 108 bytes for the path and its terminating NUL.
// A longer path would be cut short and bind a different, useless name.
inline constexpr std::size_t kMaxSocketPathBytes = 107;

// The socket path of this user's open-file service; both instances compute the same one.
//
// The folder is $XDG_RUNTIME_DIR when it is set to an absolute path; otherwise "flvx-<uid>" in the
// temporary folder (as wxFileName::GetTempDir reports it), created with mode 0700 when missing.
// Either folder must be a directory owned by this user that neither group nor others can access.
//
// Throws std::runtime_error naming the reason when the folder cannot be created, is not private, or
// the socket path would be longer than kMaxSocketPathBytes.
std::filesystem::path IpcSocketPath();

}  // namespace tarvex::flvx
