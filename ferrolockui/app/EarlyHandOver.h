// A second start with one encrypted file, while an instance runs, only has to pass the file's path on.
// It does so here, before the toolkit starts and before the program's objects (the database, the key
// store) are built, over the socket the running instance listens on (DirectOpenFileRequest). Whatever
// it cannot settle it leaves to the usual start, which checks and tells the user as always.
#pragma once

#include <optional>

namespace tarvex::flvx {

// What the early hand-over left for the usual start.
struct EarlyHandOver {
    // The start is done: the running instance has the file. The process ends with this code.
    std::optional<int> exitCode;
    // The path went out but no answer came: the usual start must not send it again (the instance may
    // have it), only wait for the lock of an instance that died.
    bool unanswered = false;
};

// Hands the file over when the command line is one file that the usual start would hand over too (it
// exists, is a regular file and is encrypted with a password-derived key) and an instance's service
// answers. Sets up logging for that. Never throws.
EarlyHandOver HandOverBeforeToolkit(int argc, char** argv);

}  // namespace tarvex::flvx
