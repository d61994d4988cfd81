// The in-memory KEK storage ("MemoryKEKStorage"): a list of KEKs in insertion order behind a
// readers-writer lock, looked up by KEK ID; and the checked add the callers use ("KEKStorage").
// The storage holds one reference to each KEK in its list. Lock order: the storage lock, then a KEK's
// link lock (lock B).
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <type_traits>

#include "fl/fl_keys.h"
#include "kek_internal.h"

struct fl_kek_storage {
    const fl_kek_storage_ops* ops;  // first, with the count after it, as in every shared engine object
    int32_t refcount;
    std::shared_mutex lock;  // exclusive to change the list or a name, shared to read
    fl_kek* head;
    fl_kek* tail;
};
static_assert(std::is_standard_layout_v<fl_kek_storage>, "fl_object_release reads the leading ops and count");

namespace {

fl_module_logger g_memory_log = FL_MODULE_LOGGER_INIT;
fl_module_logger g_checked_log = FL_MODULE_LOGGER_INIT;

fl_logger* memory_logger() {
    return fl_module_logger_get(&g_memory_log, "MemoryKEKStorage");
}
fl_logger* checked_logger() {
    return fl_module_logger_get(&g_checked_log, "KEKStorage");
}

constexpr uint8_t kAes256AlgorithmId = FL_ALGORITHM_AES256;
constexpr size_t kAes256KeyLength = 32;

// The first KEK in list order with this ID, or null. The caller holds the storage lock.
fl_kek* find_locked(const fl_kek_storage* storage, const uint8_t* id, size_t id_length) {
    if (id == nullptr && id_length > 0) return nullptr;
    for (fl_kek* kek = storage->head; kek != nullptr; kek = kek->next) {
        if (kek->kek_id_length == id_length &&
            (id_length == 0 || std::memcmp(kek->kek_id, id, id_length) == 0)) {
            return kek;
        }
    }
    return nullptr;
}

// Appends the KEK, handing the caller's reference to the storage. The caller holds the lock exclusively.
void link_locked(fl_kek_storage* storage, fl_kek* kek) {
    std::lock_guard<std::mutex> link_guard(kek->link_lock);
    kek->previous = storage->tail;
    kek->next = nullptr;
    if (storage->tail != nullptr) {
        storage->tail->next = kek;
    } else {
        storage->head = kek;
    }
    storage->tail = kek;
}

// Takes the KEK out of the list and returns the storage's reference to the caller, who releases it.
// The caller holds the lock exclusively.
fl_kek* unlink_locked(fl_kek_storage* storage, fl_kek* kek) {
    std::lock_guard<std::mutex> link_guard(kek->link_lock);
    if (kek->previous != nullptr) {
        kek->previous->next = kek->next;
    } else {
        storage->head = kek->next;
    }
    if (kek->next != nullptr) {
        kek->next->previous = kek->previous;
    } else {
        storage->tail = kek->previous;
    }
    kek->previous = nullptr;
    kek->next = nullptr;
    return kek;
}

void clear_locked(fl_kek_storage* storage) {
    while (storage->head != nullptr) fl_kek_release(unlink_locked(storage, storage->head));
}

// ---- "MemoryKEKStorage" operations -------------------------------------------------------------

void storage_clear(fl_kek_storage* storage);

void storage_destroy(void* object) {
    auto* storage = static_cast<fl_kek_storage*>(object);
    storage_clear(storage);
    delete storage;
}

int storage_add(fl_kek_storage* storage, const uint8_t* id, size_t id_length, const uint8_t* name,
                size_t name_length, uint16_t qualities, const fl_kek_extension* extension, const uint8_t* key,
                size_t key_length) {
    // The KEK is built outside the lock; only linking it needs the list.
    fl_kek* kek = memory_kek_create(id, id_length, name, name_length, qualities, extension, key, key_length);
    if (kek == nullptr) {
        fl_log(memory_logger(), FL_LOG_ERROR, "memory_kek_create failed");
        return 1;
    }
    std::unique_lock<std::shared_mutex> exclusive(storage->lock);
    link_locked(storage, kek);
    return 0;
}

int storage_remove(fl_kek_storage* storage, const uint8_t* id, size_t id_length) {
    fl_kek* removed = nullptr;
    {
        std::unique_lock<std::shared_mutex> exclusive(storage->lock);
        fl_kek* kek = find_locked(storage, id, id_length);
        if (kek == nullptr) {
            errno = ENOENT;
            return 1;
        }
        removed = unlink_locked(storage, kek);
    }
    fl_kek_release(removed);  // may destroy the KEK; nobody can reach it through the list any more
    return 0;
}

int storage_rename(fl_kek_storage* storage, const uint8_t* id, size_t id_length, const uint8_t* name,
                   size_t name_length) {
    if (name_length > FL_KEK_NAME_MAX || (name == nullptr && name_length > 0)) {
        fl_log(memory_logger(), FL_LOG_ERROR, "invalid parameters (name size %zu)", name_length);
        errno = name_length > FL_KEK_NAME_MAX ? ENAMETOOLONG : EINVAL;
        return 1;
    }
    std::unique_lock<std::shared_mutex> exclusive(storage->lock);
    fl_kek* kek = find_locked(storage, id, id_length);
    if (kek == nullptr) {
        errno = ENOENT;
        return 1;
    }
    std::lock_guard<std::mutex> link_guard(kek->link_lock);
    if (name_length > 0) std::memcpy(kek->kek_name, name, name_length);
    kek->kek_name_length = name_length;
    return 0;
}

fl_kek* storage_get(fl_kek_storage* storage, const uint8_t* id, size_t id_length) {
    std::shared_lock<std::shared_mutex> shared(storage->lock);
    fl_kek* kek = find_locked(storage, id, id_length);
    fl_kek_retain(kek);  // the caller's own reference outlives a later removal
    return kek;
}

void storage_clear(fl_kek_storage* storage) {
    {
        std::unique_lock<std::shared_mutex> exclusive(storage->lock);
        clear_locked(storage);
    }
    fl_log(memory_logger(), FL_LOG_DEBUG, "removed all keys");
}

int storage_contains(fl_kek_storage* storage, const uint8_t* id, size_t id_length) {
    std::shared_lock<std::shared_mutex> shared(storage->lock);
    return find_locked(storage, id, id_length) != nullptr ? 1 : 0;
}

void storage_for_each(fl_kek_storage* storage, fl_kek_storage_visitor visitor, void* context) {
    std::shared_lock<std::shared_mutex> shared(storage->lock);
    for (fl_kek* kek = storage->head; kek != nullptr; kek = kek->next) {
        if (visitor(kek, context) != 0) break;
    }
}

const fl_kek_storage_ops kMemoryStorageOps = {storage_destroy,  storage_add,     storage_remove,
                                              storage_rename,   storage_get,     storage_clear,
                                              storage_contains, storage_for_each};

}  // namespace

extern "C" {

fl_kek_storage* fl_kek_storage_create(void) {
    auto* storage = new (std::nothrow) fl_kek_storage{};
    if (storage == nullptr) return nullptr;
    storage->ops = &kMemoryStorageOps;
    storage->refcount = 1;
    return storage;
}

int fl_kek_storage_add_checked(fl_kek_storage* storage, const uint8_t* id, size_t id_length,
                               const uint8_t* name, size_t name_length, uint16_t qualities,
                               const fl_kek_extension* extension, const uint8_t* key, size_t key_length) {
    if (storage == nullptr) {
        errno = EINVAL;
        return 1;
    }
    // Keys stored by older versions may carry more bytes than AES-256 uses; only the first 32 count.
    if ((qualities & 0xFF) == kAes256AlgorithmId && key_length > kAes256KeyLength) {
        fl_log(checked_logger(), FL_LOG_ERROR, "key has invalid length, truncating");
        key_length = kAes256KeyLength;
    }
    if (name_length > FL_KEK_NAME_MAX) {
        fl_log(checked_logger(), FL_LOG_ERROR, "invalid parameters (name size %zu)", name_length);
        errno = ENAMETOOLONG;
        return 1;
    }
    return storage->ops->add(storage, id, id_length, name, name_length, qualities, extension, key,
                             key_length);
}

int fl_kek_storage_remove(fl_kek_storage* storage, const uint8_t* id, size_t id_length) {
    return storage != nullptr ? storage->ops->remove(storage, id, id_length) : 1;
}

int fl_kek_storage_rename(fl_kek_storage* storage, const uint8_t* id, size_t id_length, const uint8_t* name,
                          size_t name_length) {
    return storage != nullptr ? storage->ops->rename(storage, id, id_length, name, name_length) : 1;
}

fl_kek* fl_kek_storage_get(fl_kek_storage* storage, const uint8_t* id, size_t id_length) {
    return storage != nullptr ? storage->ops->get(storage, id, id_length) : nullptr;
}

void fl_kek_storage_clear(fl_kek_storage* storage) {
    if (storage != nullptr) storage->ops->clear(storage);
}

int fl_kek_storage_contains(fl_kek_storage* storage, const uint8_t* id, size_t id_length) {
    return storage != nullptr ? storage->ops->contains(storage, id, id_length) : 0;
}

void fl_kek_storage_for_each(fl_kek_storage* storage, fl_kek_storage_visitor visitor, void* context) {
    if (storage != nullptr && visitor != nullptr) storage->ops->for_each(storage, visitor, context);
}

}  // extern "C"
