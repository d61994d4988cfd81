// The database library's process-wide state: whether the page cipher is registered, and shutting the
// library down. The library forgets run-time ciphers when it shuts down, so the scheme is registered
// again by the next user after a shutdown.
#pragma once

#include <shared_mutex>

namespace tarvex::flvx {

// Start-up, before other threads open databases: stores the engine's cryptographic providers (the page
// cipher hashes and encrypts through them) and registers the page cipher unless the library already
// knows it. True when the scheme is registered.
bool SetUpDatabaseLibrary();

// Holds the library up while it lives: hold one for as long as a connection is open. It registers the
// page cipher first if a shutdown made the library forget it.
class DatabaseLibraryLease {
public:
    DatabaseLibraryLease();
    DatabaseLibraryLease(const DatabaseLibraryLease&) = delete;
    DatabaseLibraryLease& operator=(const DatabaseLibraryLease&) = delete;

    // False when the page cipher could not be registered: no connection can select it.
    bool ready() const { return ready_; }

private:
    std::shared_lock<std::shared_mutex> lock_;
    bool ready_ = false;
};

// Shuts the library down for the whole process once no lease is held, and notes that the page cipher
// is gone. Must not be called by a thread that holds a lease.
void ShutdownDatabaseLibrary();

}  // namespace tarvex::flvx
