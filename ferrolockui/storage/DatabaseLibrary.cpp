#include "storage/DatabaseLibrary.h"

#include <mutex>

#include <sqlite3.h>

#include "storage/PageCipher.h"

namespace tarvex::flvx {
namespace {

// Shared by open connections, exclusive for registering and shutting down.
std::shared_mutex g_libraryMutex;
// Cleared by the shutdown: the library then no longer knows the scheme.
bool g_cipherRegistered = false;

// The scheme has no parameters of its own: the table is only the empty-named sentinel.
const CipherParams kNoCipherParams[] = {{"", 0, 0, 0, 0}};

bool RegisterLocked() {
    if (!g_cipherRegistered) {
        g_cipherRegistered =
            sqlite3mc_register_cipher(&PageCipherDescriptor(), kNoCipherParams, /*makeDefault=*/1) == SQLITE_OK;
    }
    return g_cipherRegistered;
}

}  // namespace

bool SetUpDatabaseLibrary() {
    const std::unique_lock lock(g_libraryMutex);
    return RegisterLocked();
}

DatabaseLibraryLease::DatabaseLibraryLease() : lock_(g_libraryMutex) {
    // Registering needs the exclusive lock; a shutdown may slip in before the shared lock is back.
    while (!g_cipherRegistered) {
        lock_.unlock();
        bool registered = false;
        {
            const std::unique_lock exclusive(g_libraryMutex);
            registered = RegisterLocked();
        }
        lock_.lock();
        if (!registered) return;
    }
    ready_ = true;
}

void ShutdownDatabaseLibrary() {
    const std::unique_lock lock(g_libraryMutex);
    sqlite3_shutdown();
    g_cipherRegistered = false;
}

}  // namespace tarvex::flvx
