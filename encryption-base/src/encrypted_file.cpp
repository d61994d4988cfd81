// The state of an open encrypted file and the process-wide registry of open states.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "encrypted_file_internal.h"
#include "fl/fl_frame.h"

namespace {

// Lets several opens of one file share a single state, found by device and inode in a doubly
// linked list under g_registry_lock. A state is created outside the list and then offered to
// fl_encrypted_file_register, which returns either it or the one already listed. Register (when it
// finds one) and find add a reference; release drops one, and the last release unlinks and
// destroys the state.
fl_module_logger g_log = FL_MODULE_LOGGER_INIT;
fl_logger* logger() { return fl_module_logger_get(&g_log, "EncryptedFile"); }

// CBC: the header's base IV with its first eight bytes, read as a little-endian number, advanced by the
// sector index.
void set_cbc_sector_iv(fl_encrypted_file* state, uint64_t sector) {
    // Starts from the header's IV on every call, so the result depends on the sector alone and not
    // on earlier calls.
    std::memcpy(state->sector_iv, state->header + FL_HDR_IV, sizeof state->sector_iv);
    // The sum wraps at 64 bits with no carry into the later bytes. First bytes ff 00 plus sector 1
    // become 00 01.
    fl_put_le64(state->sector_iv, fl_le64(state->sector_iv) + sector);
}

// XTS: the sector index as a little-endian number is the tweak.
void set_xts_sector_iv(fl_encrypted_file* state, uint64_t sector) {
    std::memset(state->sector_iv, 0, sizeof state->sector_iv);
    fl_put_le64(state->sector_iv, sector);
}

// The registry of open states, keyed by file identity.
std::mutex g_registry_lock;
fl_encrypted_file* g_registry_head = nullptr;
fl_encrypted_file* g_registry_tail = nullptr;

// Inode numbers are unique only within one device, so both parts must match.
bool same_identity(const fl_file_identity& a, const fl_file_identity& b) { return a.dev == b.dev && a.ino == b.ino; }

// The caller must hold g_registry_lock. The returned pointer carries no reference of its own.
fl_encrypted_file* find_locked(const fl_file_identity& identity) {
    for (fl_encrypted_file* state = g_registry_head; state != nullptr; state = state->next) {
        if (same_identity(state->identity, identity)) return state;
    }
    return nullptr;
}

void unlink_locked(fl_encrypted_file* state) {
    // A state outside the list has no neighbours, so unlinking it would overwrite both head and
    // tail and lose the other entries.
    if (!state->registered) return;
    (state->prev != nullptr ? state->prev->next : g_registry_head) = state->next;
    (state->next != nullptr ? state->next->prev : g_registry_tail) = state->prev;
    state->prev = state->next = nullptr;
    state->registered = false;
}

void destroy_state(fl_encrypted_file* state) {
    if (state->hmac != nullptr) state->hmac->ops->destroy(state->hmac);
    fl_dek_destroy(state->dek);
    if (state->header != nullptr) {
        fl_secure_fill(state->header, FL_HEADER_SIZE, 0, FL_HEADER_SIZE);
        std::free(state->header);
    }
    if (state->buffer != nullptr) {
        // The buffer held plaintext.
        fl_secure_fill(state->buffer, FL_STATE_BUFFER_SIZE, 0, FL_STATE_BUFFER_SIZE);
        std::free(state->buffer);
    }
    delete state;
}

}  // namespace

extern "C" {

// On success the state takes over header and dek, and destroying it wipes and frees the header. On
// failure both stay with the caller.
fl_encrypted_file* fl_encrypted_file_create(uint8_t* header, fl_dek* dek, fl_file_identity identity, int hash_mode) {
    if (header == nullptr || dek == nullptr) return nullptr;
    const int mode = fl_file_header_get_mode(header);
    if (mode != FL_MODE_CBC && mode != FL_MODE_XTS) {
        fl_log(logger(), FL_LOG_ERROR, "invalid mode: %d", mode);
        return nullptr;
    }
    auto* state = new (std::nothrow) fl_encrypted_file;
    if (state == nullptr) return nullptr;
    state->buffer = static_cast<uint8_t*>(std::calloc(1, FL_STATE_BUFFER_SIZE));
    if (state->buffer == nullptr) {
        delete state;
        return nullptr;
    }
    state->set_sector_iv = mode == FL_MODE_CBC ? set_cbc_sector_iv : set_xts_sector_iv;
    state->header = header;
    state->dek = dek;
    state->identity = identity;
    if (fl_encrypted_file_hash_setup(state, hash_mode) != 0) {
        // Header and DEK go back to the caller.
        state->header = nullptr;
        state->dek = nullptr;
        destroy_state(state);
        return nullptr;
    }
    return state;
}

// Lookup and insertion share one lock, so two opens of a file cannot both insert. If another state
// is returned, the one passed in is left as it was and still belongs to the caller.
fl_encrypted_file* fl_encrypted_file_register(fl_encrypted_file* state) {
    std::lock_guard guard(g_registry_lock);
    if (fl_encrypted_file* existing = find_locked(state->identity)) {
        fl_refcount_increment(&existing->refcount);
        return existing;
    }
    state->prev = g_registry_tail;
    state->next = nullptr;
    (g_registry_tail != nullptr ? g_registry_tail->next : g_registry_head) = state;
    g_registry_tail = state;
    state->registered = true;
    return state;
}

fl_encrypted_file* fl_encrypted_file_find(fl_file_identity identity) {
    std::lock_guard guard(g_registry_lock);
    fl_encrypted_file* state = find_locked(identity);
    // Counted under the lock that release also takes, so the state cannot be destroyed between
    // lookup and increment.
    if (state != nullptr) fl_refcount_increment(&state->refcount);
    return state;
}

// Leaves the reference count alone: current holders keep using the state, while a later open of
// the same identity no longer finds it.
void fl_encrypted_file_forget(fl_file_identity identity) {
    std::lock_guard guard(g_registry_lock);
    if (fl_encrypted_file* state = find_locked(identity)) unlink_locked(state);
}

void fl_encrypted_file_release(fl_encrypted_file* state) {
    if (state == nullptr) return;
    {
        std::lock_guard guard(g_registry_lock);
        // The count drops under the lock, so no lookup can return a state whose last reference is
        // gone. Once unlinked it is out of reach, and destroying it needs no lock.
        if (fl_refcount_decrement(&state->refcount) != 0) return;
        unlink_locked(state);
    }
    destroy_state(state);
}

// The pointer is borrowed and valid only while the caller holds a reference.
const uint8_t* fl_encrypted_file_header(const fl_encrypted_file* state) { return state->header; }

}  // extern "C"
