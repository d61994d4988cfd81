// Where the per-user master key of data protection is kept on POSIX: in the desktop's keyring when one
// answers, else in the private file protection.key of the product folder. On Windows the system's data
// protection needs no key of ours: there is no keyring, LoadMasterKeys answers ENOSYS, UseKeyring does
// nothing and TakeKeyringRefusal is always false.
//
// With a keyring that answers:
//  - a key in the keyring is the master key;
//  - no key there but a key file: the file's key is stored in the keyring, read back and compared, and
//    only then is the file wiped (overwritten, then removed). When any step fails the file stays and is
//    used, so the stored passwords are never lost;
//  - neither: a new key is made in the keyring (in a file when the keyring refuses);
//  - a key in the keyring AND a key file (restored from a backup, or a move cut short): a file holding
//    the same key is a leftover and is wiped; a file holding another key is left alone and tried only for
//    blobs that the keyring's key does not open, so nothing sealed under either key is lost. New blobs
//    are always sealed under the keyring's key.
// A keyring that refuses (locked, a prompt needed, no answer in time) changes nothing on disk; the user
// is told through TakeKeyringRefusal. Without a keyring the file is used as before, and a log line says so.
#pragma once

#include <memory>

#include "platform/Keyring.h"
#include "platform/MasterKey.h"

namespace tarvex::flvx::platform {

struct MasterKeys {
    MasterKey current;                   // seals new blobs
    std::unique_ptr<MasterKey> earlier;  // a differing key file's key, tried when `current` fails to open
};

// 0 or an errno value; ENOENT when the user has no key and `create_when_missing` is false.
int LoadMasterKeys(MasterKeys& keys, bool create_when_missing);

// Chooses where this process keeps the key from now on: the given keyring, or only the file when null.
// Until it is called, the Secret Service of the session bus.
void UseKeyring(std::shared_ptr<IKeyring> keyring);

// True once after the keyring has refused to give or take the master key (the key then stayed in the
// file): the program tells the user, who can unlock the keyring, and the move is tried again next time.
bool TakeKeyringRefusal();

}  // namespace tarvex::flvx::platform
