// The integrity hash of a type-5 file: HMAC-SHA-256 keyed with a random key that the header stores
// encrypted with the DEK, over the body exactly as stored followed by the header with its hash value
// zeroed. Files are hashed while they are read or written sequentially from body offset 0.
//
// The HMAC runs on a second thread, on the other core: an update copies its bytes into a free slot of a
// small ring and returns, and the worker feeds the slots in the order given while the caller decrypts or
// encrypts the next chunks. Several slots let each thread run on through a moment when the other one is
// not scheduled. Verifying and finishing wait for the worker first.
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "crypto_tables.h"
#include "encrypted_file_internal.h"
#include "fl/fl_frame.h"

namespace {
// Up to 64 spans of at most FL_STATE_BUFFER_SIZE bytes (8 MiB, allocated as they are first used): more
// than a scheduler's time slice of work, so that either thread may be preempted without stopping the
// other.
constexpr size_t kSlots = 64;
}  // namespace

struct fl_hash_feeder {
    explicit fl_hash_feeder(fl_hmac* keyed) : hmac(keyed) {}

    fl_hmac* const hmac;  // owned; the worker's while it runs, the caller's once drained
    std::thread worker;   // started by the first update
    bool synchronous = false;  // no worker could be started: updates feed the HMAC directly

    // The bytes queued, in order from slot `first` on, `queued` of them (the one the worker is feeding
    // included). A slot outside that range is the caller's to fill without the mutex; one inside it is the
    // worker's to read.
    std::array<std::vector<uint8_t>, kSlots> slots;

    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    size_t first = 0;
    size_t queued = 0;
    bool failed = false;  // an update failed; the hash is lost
    bool stopping = false;
};

namespace {

fl_module_logger g_log = FL_MODULE_LOGGER_INIT;
fl_logger* logger() { return fl_module_logger_get(&g_log, "EncryptedFileHash"); }

constexpr size_t kHashKeySize = 32;
constexpr size_t kHashValueSize = 32;
constexpr uint8_t kZeroTweak[16] = {};

void feed_in_order(fl_hash_feeder* feeder) {
    std::unique_lock lock(feeder->mutex);
    for (;;) {
        feeder->changed.wait(lock, [feeder] { return feeder->queued > 0 || feeder->stopping; });
        if (feeder->stopping) return;
        const std::vector<uint8_t>& slot = feeder->slots[feeder->first];
        lock.unlock();
        const bool ok = feeder->hmac->ops->update(feeder->hmac, slot.data(), slot.size()) == 0;
        lock.lock();
        feeder->first = (feeder->first + 1) % kSlots;
        --feeder->queued;
        if (!ok) feeder->failed = true;
        feeder->changed.notify_all();
    }
}

bool start_worker(fl_hash_feeder* feeder) {
    try {
        feeder->worker = std::thread(feed_in_order, feeder);
        return true;
    } catch (const std::bad_alloc&) {
    } catch (const std::system_error&) {
    }
    return false;
}

// Queues bytes for the HMAC behind those already queued. False when this or an earlier update failed.
bool feed(fl_hash_feeder* feeder, const uint8_t* data, size_t length) {
    if (!feeder->synchronous && !feeder->worker.joinable()) feeder->synchronous = !start_worker(feeder);
    if (feeder->synchronous) return feeder->hmac->ops->update(feeder->hmac, data, length) == 0;

    size_t free_slot = 0;
    {
        std::unique_lock lock(feeder->mutex);
        feeder->changed.wait(lock, [feeder] { return feeder->queued < kSlots || feeder->failed; });
        if (feeder->failed) return false;
        free_slot = (feeder->first + feeder->queued) % kSlots;
    }
    // Outside the queued range: the worker does not look at this slot until it is queued below.
    bool copied = true;
    try {
        feeder->slots[free_slot].assign(data, data + length);
    } catch (const std::bad_alloc&) {
        copied = false;
    }
    std::lock_guard guard(feeder->mutex);
    if (!copied) {
        feeder->failed = true;
        return false;
    }
    ++feeder->queued;
    feeder->changed.notify_all();
    return true;
}

// Waits until every queued byte is in the HMAC, which the caller may then use. False when an update failed.
bool drain(fl_hash_feeder* feeder) {
    std::unique_lock lock(feeder->mutex);
    feeder->changed.wait(lock, [feeder] { return feeder->queued == 0; });
    return !feeder->failed;
}

}  // namespace

void fl_hash_feeder_deleter::operator()(fl_hash_feeder* feeder) const {
    if (feeder->worker.joinable()) {
        {
            std::lock_guard guard(feeder->mutex);
            feeder->stopping = true;
        }
        feeder->changed.notify_all();
        feeder->worker.join();
    }
    feeder->hmac->ops->destroy(feeder->hmac);
    delete feeder;
}

int fl_encrypted_file_hash_setup(fl_encrypted_file* state, int hash_mode) {
    if (fl_file_header_get_type(state->header) != FL_HEADER_TYPE_DERIVED_KEK) hash_mode = FL_HASH_NONE;
    state->hash_mode = hash_mode;
    state->hashed = 0;
    if (hash_mode == FL_HASH_NONE) return 0;

    state->hmac = fl_mac_provider->create(FL_HMAC_SHA256);
    if (state->hmac == nullptr) {
        fl_log(logger(), FL_LOG_ERROR, "could not create integrity hash algorithm for read");
        return -1;
    }
    uint8_t key[kHashKeySize];
    uint8_t* stored_key = state->header + FL_HDR_HASH_KEY;
    if (hash_mode == FL_HASH_VERIFY) {
        std::memcpy(key, stored_key, kHashKeySize);
        if (fl_dek_decrypt(state->dek, key, kHashKeySize, kZeroTweak, sizeof kZeroTweak) !=
            static_cast<int64_t>(kHashKeySize)) {
            fl_secure_fill(key, sizeof key, 0, sizeof key);
            fl_log(logger(), FL_LOG_ERROR, "could not decrypt hash key");
            return -1;
        }
    } else {
        fl_put_le32(state->header + FL_HDR_HASH_BLOCK, FL_HDR_TAG_HASH);
        if (fl_random_provider->generate_bytes(key, kHashKeySize) != 0) {
            fl_log(logger(), FL_LOG_ERROR, "could not create random hash key");
            return -1;
        }
        std::memcpy(stored_key, key, kHashKeySize);
        if (fl_dek_encrypt(state->dek, stored_key, kHashKeySize, kZeroTweak, sizeof kZeroTweak) !=
            static_cast<int64_t>(kHashKeySize)) {
            fl_secure_fill(key, sizeof key, 0, sizeof key);
            fl_log(logger(), FL_LOG_ERROR, "could not encrypt hash key");
            return -1;
        }
    }
    const int rc = state->hmac->ops->set_key(state->hmac, key, kHashKeySize);
    fl_secure_fill(key, sizeof key, 0, sizeof key);
    if (rc != 0) {
        fl_log(logger(), FL_LOG_ERROR, "could not set integrity hash key for read");
        return -1;
    }
    state->hash_feeder.reset(new (std::nothrow) fl_hash_feeder(state->hmac));
    if (!state->hash_feeder) {
        fl_log(logger(), FL_LOG_ERROR, "could not create integrity hash algorithm for read");
        return -1;
    }
    state->hmac = nullptr;  // the feeder's now
    return 0;
}

int fl_encrypted_file_hash_update(fl_encrypted_file* state, const uint8_t* data, uint64_t length,
                                  uint64_t body_offset, int phase) {
    if (phase != state->hash_mode || length == 0) return 0;
    if (body_offset + length <= state->hashed) return 0;  // already fed
    if (body_offset > state->hashed) {
        fl_log(logger(), FL_LOG_ERROR, "could not update integrity hash");
        errno = EIO;
        return -1;
    }
    // Feed only what the hash has not seen yet, so a span that overlaps the hashed part (a re-read of
    // the last sector) cannot count bytes twice.
    const uint64_t skip = state->hashed - body_offset;
    if (!feed(state->hash_feeder.get(), data + skip, length - skip)) {
        fl_log(logger(), FL_LOG_ERROR, "could not update integrity hash");
        errno = EIO;
        return -1;
    }
    state->hashed += length - skip;
    return 0;
}

int fl_encrypted_file_hash_verify(fl_encrypted_file* state) {
    if (state->hash_mode != FL_HASH_VERIFY) return 0;
    if (!drain(state->hash_feeder.get())) {
        fl_log(logger(), FL_LOG_ERROR, "could not update integrity hash");
        errno = EIO;
        return -1;
    }
    fl_hmac* hmac = state->hash_feeder->hmac;
    uint8_t* value = state->header + FL_HDR_HASH_VALUE;
    uint8_t saved[kHashValueSize];
    std::memcpy(saved, value, kHashValueSize);
    std::memset(value, 0, kHashValueSize);
    int failed = 0;
    if (hmac->ops->update(hmac, state->header, FL_HEADER_SIZE) != 0) {
        fl_log(logger(), FL_LOG_ERROR, "could not update hash with header");
        errno = EIO;
        failed = 1;
    }
    std::memcpy(value, saved, kHashValueSize);
    uint8_t computed[kHashValueSize];
    if (!failed && hmac->ops->final(hmac, computed) != 0) {
        fl_log(logger(), FL_LOG_ERROR, "could not compute integrity hash");
        errno = EIO;
        failed = 1;
    }
    if (failed) return -1;
    if (std::memcmp(computed, saved, kHashValueSize) != 0) {
        fl_log(logger(), FL_LOG_WARNING, "integrity hash is corrupt");
        errno = EILSEQ;
        return -1;
    }
    state->hash_mode = FL_HASH_NONE;
    state->hash_feeder.reset();  // done: the worker ends
    return 0;
}

int fl_encrypted_file_hash_finish(fl_encrypted_file* state, fl_file_handle* plain) {
    if (state->hash_mode != FL_HASH_COMPUTE) return 0;
    if (!drain(state->hash_feeder.get())) {
        fl_log(logger(), FL_LOG_ERROR, "could not update integrity hash");
        errno = EIO;
        return -1;
    }
    fl_hmac* hmac = state->hash_feeder->hmac;
    uint8_t* value = state->header + FL_HDR_HASH_VALUE;
    std::memset(value, 0, kHashValueSize);
    if (hmac->ops->update(hmac, state->header, FL_HEADER_SIZE) != 0) {
        fl_log(logger(), FL_LOG_ERROR, "could not update hash with header");
        errno = EIO;
        return -1;
    }
    if (hmac->ops->final(hmac, value) != 0) {
        fl_log(logger(), FL_LOG_ERROR, "could not compute integrity hash");
        errno = EIO;
        return -1;
    }
    if (fl_file_handle_write(plain, state->header + FL_HDR_HASH_BLOCK, FL_HDR_HASH_BLOCK_SIZE, FL_HDR_HASH_BLOCK) !=
        FL_HDR_HASH_BLOCK_SIZE) {
        fl_log(logger(), FL_LOG_ERROR, "could not write integrity hash");
        return -1;
    }
    state->hash_mode = FL_HASH_NONE;
    state->hash_feeder.reset();  // done: the worker ends
    return 0;
}
