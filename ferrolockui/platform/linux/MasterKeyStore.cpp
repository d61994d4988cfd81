#include "platform/MasterKeyStore.h"

#include <fcntl.h>
#include <sys/file.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <fl/fl_frame.h>

#include "platform/DataProtection.h"
#include "platform/MasterKeyFile.h"
#include "platform/UniqueFd.h"

namespace tarvex::flvx::platform {
namespace {

fl_module_logger g_log = FL_MODULE_LOGGER_INIT;

fl_logger* Logger() { return fl_module_logger_get(&g_log, "DataProtection"); }

struct KeyringChoice {
    std::mutex mutex;
    bool chosen = false;
    std::shared_ptr<IKeyring> keyring;
    // The last "no keyring" reason logged, so the log says it once and not at every database operation.
    bool unavailable_logged = false;
};

KeyringChoice& Choice() {
    static KeyringChoice choice;
    return choice;
}

std::atomic<bool> g_refused{false};

std::shared_ptr<IKeyring> CurrentKeyring() {
    KeyringChoice& choice = Choice();
    std::lock_guard lock(choice.mutex);
    if (!choice.chosen) {
        choice.keyring = MakeSecretServiceKeyring();
        choice.chosen = true;
    }
    return choice.keyring;
}

void NoteUnavailable(const std::filesystem::path& path) {
    KeyringChoice& choice = Choice();
    std::lock_guard lock(choice.mutex);
    if (choice.unavailable_logged) return;
    choice.unavailable_logged = true;
    fl_log(Logger(), FL_LOG_WARNING, "no desktop keyring answers: the master key is kept in %s", path.c_str());
}

void NoteRefused(const char* what) {
    fl_log(Logger(), FL_LOG_ERROR, "the desktop keyring refused %s: the master key stays in the file", what);
    g_refused = true;
}

// Holds an exclusive lock on the product folder, so that of several processes only one at a time moves
// or makes the key (the keyring replaces a stored key, and two new keys must never both be handed out).
class FolderLock {
public:
    explicit FolderLock(const std::filesystem::path& folder)
        : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_.get() < 0) {
            status_ = errno;
            return;
        }
        while (::flock(fd_.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                status_ = errno;
                return;
            }
        }
    }
    int status() const { return status_; }  // the lock is released when the descriptor closes

private:
    UniqueFd fd_;
    int status_ = 0;
};

enum class StoreResult { Verified, OtherKeyStored, Failed };

// Stores the key and reads it back. OtherKeyStored leaves the keyring's key in `stored`.
StoreResult StoreAndVerify(IKeyring& keyring, const MasterKey& key, MasterKey& stored) {
    switch (keyring.Store(key)) {
        case KeyringStatus::Ok: break;
        case KeyringStatus::Refused: NoteRefused("to store the master key"); return StoreResult::Failed;
        case KeyringStatus::NotFound:
        case KeyringStatus::Unavailable: return StoreResult::Failed;
    }
    const KeyringStatus status = keyring.Lookup(stored);
    if (status != KeyringStatus::Ok) {
        NoteRefused("to give back the master key just stored");
        return StoreResult::Failed;
    }
    return stored == key ? StoreResult::Verified : StoreResult::OtherKeyStored;
}

// The keyring holds the key; a key file beside it is a leftover or a key of its own (see the header).
void CheckLeftoverFile(const std::filesystem::path& path, MasterKeys& keys) {
    auto file_key = std::make_unique<MasterKey>();
    const int status = ReadMasterKeyFile(path, *file_key);
    if (status == ENOENT) return;
    if (status != 0) return;  // logged by the reader; a file we cannot trust is neither used nor removed
    if (*file_key == keys.current) {
        if (WipeMasterKeyFile(path) == 0) {
            fl_log(Logger(), FL_LOG_INFO, "removed %s, a copy of the key in the desktop keyring", path.c_str());
        }
        return;
    }
    fl_log(Logger(), FL_LOG_WARNING, "%s holds another key than the desktop keyring; it is kept and tried too",
           path.c_str());
    keys.earlier = std::move(file_key);
}

// The keyring answers but holds no key: move the file's key into it, or make a new one there.
int MoveOrMakeKey(const std::filesystem::path& path, IKeyring& keyring, MasterKeys& keys, bool create_when_missing) {
    if (const int status = PrepareProductFolder(path.parent_path()); status != 0) return status;
    FolderLock lock(path.parent_path());
    if (lock.status() != 0) return lock.status();
    // Another process may have moved or made the key while this one waited for the lock.
    if (keyring.Lookup(keys.current) == KeyringStatus::Ok) {
        CheckLeftoverFile(path, keys);
        return 0;
    }

    MasterKey stored;
    const int file_status = ReadMasterKeyFile(path, keys.current);
    if (file_status == 0) {
        if (StoreAndVerify(keyring, keys.current, stored) == StoreResult::Verified) {
            if (WipeMasterKeyFile(path) == 0) {
                fl_log(Logger(), FL_LOG_INFO, "moved the master key from %s into the desktop keyring", path.c_str());
            }
        } else {
            fl_log(Logger(), FL_LOG_WARNING, "the master key could not be moved into the desktop keyring; %s stays",
                   path.c_str());
        }
        return 0;
    }
    if (file_status != ENOENT || !create_when_missing) return file_status;

    if (FillRandom(keys.current) != 0) return EIO;
    switch (StoreAndVerify(keyring, keys.current, stored)) {
        case StoreResult::Verified: return 0;
        case StoreResult::OtherKeyStored:
            keys.current.bytes = stored.bytes;  // nothing is sealed under ours yet: take the one kept
            return 0;
        case StoreResult::Failed: break;
    }
    fl_log(Logger(), FL_LOG_WARNING, "the new master key is kept in %s", path.c_str());
    return CreateMasterKeyFile(path, keys.current);
}

int LoadFromFile(const std::filesystem::path& path, MasterKey& key, bool create_when_missing) {
    const int status = ReadMasterKeyFile(path, key);
    if (status == ENOENT && create_when_missing) return CreateMasterKeyFile(path, key);
    return status;
}

}  // namespace

int LoadMasterKeys(MasterKeys& keys, bool create_when_missing) {
    const std::filesystem::path path = MasterKeyFilePath();
    if (path.empty()) return ENOENT;
    const std::shared_ptr<IKeyring> keyring = CurrentKeyring();
    if (!keyring) return LoadFromFile(path, keys.current, create_when_missing);

    switch (keyring->Lookup(keys.current)) {
        case KeyringStatus::Ok: CheckLeftoverFile(path, keys); return 0;
        case KeyringStatus::NotFound: return MoveOrMakeKey(path, *keyring, keys, create_when_missing);
        case KeyringStatus::Unavailable: NoteUnavailable(path); break;
        case KeyringStatus::Refused: NoteRefused("to give the master key"); break;
    }
    return LoadFromFile(path, keys.current, create_when_missing);
}

void UseKeyring(std::shared_ptr<IKeyring> keyring) {
    KeyringChoice& choice = Choice();
    std::lock_guard lock(choice.mutex);
    choice.keyring = std::move(keyring);
    choice.chosen = true;
    choice.unavailable_logged = false;
}

bool TakeKeyringRefusal() { return g_refused.exchange(false); }

}  // namespace tarvex::flvx::platform
