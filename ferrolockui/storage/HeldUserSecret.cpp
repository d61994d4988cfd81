/*
 * Puts one in-memory copy in front of another secret store. Reading fills the copy on first use,
 * making a secret replaces it, and forgetting wipes it. One mutex is held through the store's own
 * work too, so a second reader waits and then copies.
 */
#include "storage/HeldUserSecret.h"

#include <fl/fl_frame.h>

namespace tarvex::flvx {
namespace {

void Wipe(std::vector<uint8_t>& bytes) {
    fl_secure_fill(bytes.data(), bytes.size(), 0, bytes.size());
    bytes.clear();
}

// Copies without leaving an unwiped old buffer behind in `to`.
void CopyInto(const std::vector<uint8_t>& from, std::vector<uint8_t>& to) {
    Wipe(to);
    to.assign(from.begin(), from.end());
}

}  // namespace

HeldUserSecret::HeldUserSecret(IUserSecret* stored) : stored_(stored) {}

HeldUserSecret::~HeldUserSecret() {
    Wipe(held_);
}

void HeldUserSecret::Read(std::vector<uint8_t>& secret) {
    const std::lock_guard lock(mutex_);
    if (held_.empty()) {
        // Throws past us, holding nothing.
        stored_->Read(secret);
        if (!secret.empty()) CopyInto(secret, held_);
        return;
    }
    CopyInto(held_, secret);
}

void HeldUserSecret::Create(size_t size, std::vector<uint8_t>& secret) {
    const std::lock_guard lock(mutex_);
    // Wiped before the store is asked, so that a throw there leaves nothing held and the next Read
    // goes to the store.
    Wipe(held_);
    stored_->Create(size, secret);
    CopyInto(secret, held_);
}

void HeldUserSecret::Forget() {
    const std::lock_guard lock(mutex_);
    Wipe(held_);
}

}  // namespace tarvex::flvx
