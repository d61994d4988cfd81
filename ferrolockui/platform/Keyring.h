// The desktop's keyring as a place for the master key. The Secret Service binding (libsecret) answers
// without ever prompting: a keyring that would have to ask the user first counts as refusing, and every
// call gives up after a few seconds, so a service that hangs cannot freeze the program.
#pragma once

#include <chrono>
#include <memory>

#include "platform/MasterKey.h"

namespace tarvex::flvx::platform {

enum class KeyringStatus {
    Ok,           // the key was found, or stored
    NotFound,     // the keyring answers but holds no master key of ours
    Unavailable,  // no session bus, no Secret Service on it, or no default keyring to store into
    Refused,      // locked, a prompt would be needed, the service failed or did not answer in time
};

class IKeyring {
public:
    virtual KeyringStatus Lookup(MasterKey& key) = 0;
    // Stores the key, replacing one stored before.
    virtual KeyringStatus Store(const MasterKey& key) = 0;
    virtual ~IKeyring() = default;
};

inline constexpr std::chrono::milliseconds kKeyringTimeout{5000};

// The Secret Service of the current session bus; each call gives up after `timeout`.
std::shared_ptr<IKeyring> MakeSecretServiceKeyring(std::chrono::milliseconds timeout = kKeyringTimeout);

}  // namespace tarvex::flvx::platform
