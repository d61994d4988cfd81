// The encrypted file handle: the file-handle operations on plaintext offsets, on top of a plain handle.
// The body is stored from file offset 4096 in 512-byte sectors, each encrypted on its own; a last
// partial sector is stored cut short, with its whole ciphertext kept in the header's tail block.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "encrypted_file_internal.h"
#include "fl/fl_frame.h"

namespace {

fl_module_logger g_log = FL_MODULE_LOGGER_INIT;
fl_logger* logger() { return fl_module_logger_get(&g_log, "EncryptedFile"); }

constexpr uint64_t kSector = FL_SECTOR_SIZE;

struct encrypted_handle {
    fl_file_handle base;
    fl_encrypted_file* state;
    fl_file_handle* plain;
};

encrypted_handle* as_encrypted(fl_file_handle* handle) { return reinterpret_cast<encrypted_handle*>(handle); }

// The sectors a request of `length` bytes at body offset `offset` touches.
struct Span {
    uint64_t aligned_start;
    uint64_t aligned_end;
    uint64_t first_sector;
    uint64_t end_sector;
    uint64_t length;

    Span(uint64_t offset, uint64_t request_length) {
        aligned_start = offset / kSector * kSector;
        aligned_end = (offset + request_length + kSector - 1) / kSector * kSector;
        first_sector = offset / kSector;
        end_sector = aligned_end / kSector;
        length = aligned_end - aligned_start;
    }
};

// Encrypts or decrypts `count` whole sectors in place, the first of them being `first_sector`: XTS
// in a few large calls over the run, CBC one sector per call with its own IV.
bool crypt_sectors(fl_encrypted_file* state, bool encrypt, uint8_t* data, uint64_t first_sector, uint64_t count) {
    if (fl_dek_get_mode(state->dek) == FL_MODE_XTS) {
        const int64_t done = encrypt ? fl_dek_encrypt_sectors(state->dek, data, count, first_sector)
                                     : fl_dek_decrypt_sectors(state->dek, data, count, first_sector);
        return done == static_cast<int64_t>(count * kSector);
    }
    for (uint64_t k = 0; k < count; ++k) {
        state->set_sector_iv(state, first_sector + k);
        uint8_t* sector = data + k * kSector;
        const int64_t done =
            encrypt ? fl_dek_encrypt(state->dek, sector, kSector, state->sector_iv, sizeof state->sector_iv)
                    : fl_dek_decrypt(state->dek, sector, kSector, state->sector_iv, sizeof state->sector_iv);
        if (done != static_cast<int64_t>(kSector)) return false;
    }
    return true;
}

// Reads the stored sectors of a span into `at` (room for the whole span) and decrypts them there.
// Returns the bytes now decrypted (a stored partial last sector counts whole, restored from the tail
// block), 0 at the end of the body, or -1. *raw_count gets the bytes actually stored.
int64_t decrypt_span(fl_encrypted_file* state, fl_file_handle* plain, const Span& span, uint8_t* at,
                     int64_t* raw_count) {
    const int64_t read = fl_file_handle_read(plain, at, span.length, FL_HEADER_SIZE + span.aligned_start);
    if (read < 0) {
        fl_log(logger(), FL_LOG_ERROR, "fl_file_handle_read failed");
        return -1;
    }
    if (raw_count != nullptr) *raw_count = read;
    if (fl_encrypted_file_hash_update(state, at, read, span.aligned_start, FL_HASH_PHASE_READ) != 0) return -1;
    if (read == 0) return 0;

    uint64_t available = static_cast<uint64_t>(read);
    if (available < span.length && available % kSector != 0) {
        // The span ends in the body's last, partial sector: its full ciphertext is in the tail block.
        const uint64_t partial_start = available / kSector * kSector;
        const uint64_t expected_offset = span.aligned_start + partial_start;
        const uint64_t stored_offset = fl_le64(state->header + FL_HDR_PADDING_OFFSET);
        if (stored_offset != expected_offset) {
            fl_log(logger(), FL_LOG_WARNING, "unexpected padding offset in file header. Expected %lld, found %lld",
                   static_cast<long long>(expected_offset), static_cast<long long>(stored_offset));
        }
        const uint64_t expected_size = kSector - available % kSector;
        const uint64_t stored_size = fl_le32(state->header + FL_HDR_PADDING_SIZE);
        if (stored_size != expected_size) {
            fl_log(logger(), FL_LOG_WARNING, "unexpected padding size in file header. Expected %lld, found %lld",
                   static_cast<long long>(expected_size), static_cast<long long>(stored_size));
        }
        std::memcpy(at + partial_start, state->header + FL_HDR_TAIL_BLOCK, kSector);
        available = partial_start + kSector;
    }

    const uint64_t end_sector =
        available == span.length ? span.end_sector : (span.aligned_start + available) / kSector;
    if (!crypt_sectors(state, false, at, span.first_sector, end_sector - span.first_sector)) {
        fl_log(logger(), FL_LOG_ERROR, "fl_dek_decrypt failed");
        errno = EIO;
        return -1;
    }
    return static_cast<int64_t>(available);
}

int64_t read_locked(encrypted_handle* handle, uint8_t* out, uint64_t length, uint64_t offset) {
    fl_encrypted_file* state = handle->state;
    uint64_t total = 0;
    while (total < length) {
        const uint64_t chunk = std::min<uint64_t>(length - total, FL_CHUNK_SIZE);
        const uint64_t at = offset + total;
        const Span span(at, chunk);
        // A chunk of whole sectors is decrypted straight in the caller's buffer, which holds its span
        // (a restored partial last sector included); any other goes through the state's buffer.
        const bool direct = at % kSector == 0 && chunk % kSector == 0;
        if (!direct) std::memset(state->buffer, 0, span.length);
        int64_t raw = 0;
        const int64_t decrypted = decrypt_span(state, handle->plain, span, direct ? out + total : state->buffer, &raw);
        if (decrypted < 0) return -1;
        if (decrypted == 0) break;
        const int64_t available = raw - static_cast<int64_t>(at - span.aligned_start);
        if (available <= 0) break;
        const uint64_t copied = std::min<uint64_t>(chunk, static_cast<uint64_t>(available));
        if (!direct) std::memcpy(out + total, state->buffer + (at - span.aligned_start), copied);
        total += copied;
    }
    if (total == 0 && fl_encrypted_file_hash_verify(state) != 0) return -1;
    return static_cast<int64_t>(total);
}

// Encrypts one chunk of at most FL_CHUNK_SIZE bytes into the body.
int64_t write_chunk(encrypted_handle* handle, const uint8_t* data, uint64_t length, uint64_t offset) {
    fl_encrypted_file* state = handle->state;
    const Span span(offset, length);
    const uint64_t write_end = offset + length;
    // Data that covers its whole span leaves nothing of the buffer to clear.
    if (offset % kSector != 0 || write_end % kSector != 0) std::memset(state->buffer, 0, span.length);
    state->cursor = 0;
    uint64_t known_end = 0;  // where the stored body ends inside the span's last sector, if it does

    if (offset % kSector != 0) {
        // The first sector is only partly overwritten: start from its current plaintext.
        const Span first(span.aligned_start, kSector);
        int64_t raw = 0;
        if (decrypt_span(state, handle->plain, first, state->buffer, &raw) != static_cast<int64_t>(kSector)) return -1;
        known_end = span.aligned_start + raw;
    }
    const uint64_t last_start = span.aligned_start + span.length - kSector;
    if (write_end % kSector != 0) {
        // So is the last one; a sector beyond the body stays zero, which pads a new last sector.
        const Span last(last_start, kSector);
        int64_t raw = 0;
        const int64_t got = decrypt_span(state, handle->plain, last, state->buffer + (span.length - kSector), &raw);
        if (got != 0 && got != static_cast<int64_t>(kSector)) return -1;
        known_end = last_start + raw;
    }

    std::memcpy(state->buffer + (offset - span.aligned_start), data, length);
    if (!crypt_sectors(state, true, state->buffer, span.first_sector, span.end_sector - span.first_sector)) {
        fl_log(logger(), FL_LOG_ERROR, "fl_dek_encrypt failed");
        errno = EIO;
        return -1;
    }
    state->cursor = static_cast<uint32_t>(span.length);

    // The body's new end, when it lies inside the span's last sector. A write that stops short of a
    // partial last sector's end must keep that end: the sector stays partial and its tail block changes.
    const uint64_t new_end = known_end > last_start ? std::max(write_end, known_end) : write_end;
    if (new_end % kSector != 0 && new_end > last_start) {
        std::memcpy(state->header + FL_HDR_TAIL_BLOCK, state->buffer + state->cursor - kSector, kSector);
        const uint32_t padding_size = static_cast<uint32_t>(kSector - new_end % kSector);
        fl_put_le32(state->header + FL_HDR_PADDING_SIZE, padding_size);
        fl_put_le64(state->header + FL_HDR_PADDING_OFFSET, span.aligned_end - kSector);
        ++state->tail_dirty;
        state->cursor -= padding_size;
    }

    if (fl_encrypted_file_hash_update(state, state->buffer, state->cursor, span.aligned_start,
                                      FL_HASH_PHASE_WRITE) != 0) {
        return -1;
    }
    state->unsynced = true;
    if (fl_file_handle_write(handle->plain, state->buffer, state->cursor, FL_HEADER_SIZE + span.aligned_start) !=
        static_cast<int64_t>(state->cursor)) {
        fl_log(logger(), FL_LOG_ERROR, "fl_file_handle_write failed");
        return -1;
    }
    return static_cast<int64_t>(length);
}

int64_t write_locked(encrypted_handle* handle, const uint8_t* data, uint64_t length, uint64_t offset) {
    uint64_t total = 0;
    while (total < length) {
        const uint64_t chunk = std::min<uint64_t>(length - total, FL_CHUNK_SIZE);
        const int64_t written = write_chunk(handle, data + total, chunk, offset + total);
        if (written < 0) return -1;
        if (static_cast<uint64_t>(written) < chunk) {
            errno = EIO;
            return -1;
        }
        total += chunk;
    }
    return static_cast<int64_t>(total);
}

// Writes what the header still owes and syncs the file, unless nothing was written since the last sync:
// closing a handle flushes too, and a second sync of a file just synced costs a journal commit for nothing.
int flush_locked(encrypted_handle* handle) {
    fl_encrypted_file* state = handle->state;
    if (state->tail_dirty != 0) {
        state->unsynced = true;
        if (fl_file_handle_write(handle->plain, state->header + FL_HDR_PADDING_BLOCK, FL_HDR_PADDING_AND_TAIL_SIZE,
                                 FL_HDR_PADDING_BLOCK) != FL_HDR_PADDING_AND_TAIL_SIZE) {
            return -1;
        }
        state->tail_dirty = 0;
    }
    if (state->hash_mode == FL_HASH_COMPUTE) state->unsynced = true;  // the hash block is written now
    if (fl_encrypted_file_hash_finish(state, handle->plain) != 0) return -1;
    if (!state->unsynced) return 0;
    if (fl_file_handle_flush(handle->plain) != 0) return -1;
    state->unsynced = false;
    return 0;
}

// --- the table's operations ---

void handle_destroy(void* object) {
    encrypted_handle* handle = as_encrypted(static_cast<fl_file_handle*>(object));
    if (!fl_file_handle_is_readonly(handle->plain)) {
        std::lock_guard guard(handle->state->lock);
        flush_locked(handle);
    }
    fl_file_handle_release(handle->plain);
    fl_encrypted_file_release(handle->state);
    delete handle;
}

fl_file_handle* handle_openat(fl_file_handle*, const char*, int, int) { return nullptr; }
fl_file_handle* handle_dup(fl_file_handle*) { return nullptr; }
int handle_renameat(fl_file_handle*, const char*, const char*) { return -1; }
int handle_unlinkat(fl_file_handle*, const char*, int) { return -1; }

int64_t handle_read(fl_file_handle* base, void* buffer, size_t size, int64_t offset) {
    encrypted_handle* handle = as_encrypted(base);
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard guard(handle->state->lock);
    return read_locked(handle, static_cast<uint8_t*>(buffer), size, static_cast<uint64_t>(offset));
}

int64_t handle_write(fl_file_handle* base, const void* buffer, size_t size, int64_t offset) {
    encrypted_handle* handle = as_encrypted(base);
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    if (size == 0) return 0;
    std::lock_guard guard(handle->state->lock);
    return write_locked(handle, static_cast<const uint8_t*>(buffer), size, static_cast<uint64_t>(offset));
}

int handle_truncate(fl_file_handle* base, int64_t new_size) {
    encrypted_handle* handle = as_encrypted(base);
    if (new_size < 0) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard guard(handle->state->lock);
    fl_stat st;
    if (fl_file_handle_fgetattr(handle->plain, &st) != 0) {
        fl_log(logger(), FL_LOG_ERROR, "fl_file_handle_fgetattr failed");
        return -1;
    }
    const uint64_t current = static_cast<uint64_t>(std::max<int64_t>(st.st_size - FL_HEADER_SIZE, 0));
    const uint64_t wanted = static_cast<uint64_t>(new_size);
    if (wanted == current) return 0;
    handle->state->unsynced = true;
    if (wanted == 0) return fl_file_handle_truncate(handle->plain, FL_HEADER_SIZE);

    if (wanted > current) {
        // Zeros from the current end: first the rest of a partial sector, then whole chunks.
        static const uint8_t zeros[FL_CHUNK_SIZE] = {};
        uint64_t at = current;
        if (at % kSector != 0) {
            const uint64_t rest = std::min(kSector - at % kSector, wanted - at);
            if (write_locked(handle, zeros, rest, at) < 0) return -1;
            at += rest;
        }
        while (at < wanted) {
            const uint64_t piece = std::min<uint64_t>(wanted - at, FL_CHUNK_SIZE);
            if (write_locked(handle, zeros, piece, at) < 0) return -1;
            at += piece;
        }
        return 0;
    }

    // Cutting: keep the plaintext of the new last partial sector, cut the file at its start and write
    // it back, which rebuilds the tail block.
    const uint64_t keep = wanted % kSector;
    const uint64_t base_offset = wanted - keep;
    uint8_t kept[kSector];
    if (keep > 0 && read_locked(handle, kept, keep, base_offset) != static_cast<int64_t>(keep)) {
        fl_log(logger(), FL_LOG_ERROR, "truncate: short read");
        errno = EIO;
        return 1;
    }
    if (fl_file_handle_truncate(handle->plain, static_cast<int64_t>(FL_HEADER_SIZE + base_offset)) != 0) {
        fl_log(logger(), FL_LOG_ERROR, "fl_file_handle_truncate failed");
        return 1;
    }
    const int64_t rc = keep > 0 ? write_locked(handle, kept, keep, base_offset) : 0;
    fl_secure_fill(kept, sizeof kept, 0, sizeof kept);
    return rc < 0 ? -1 : 0;
}

int handle_flush(fl_file_handle* base) {
    encrypted_handle* handle = as_encrypted(base);
    std::lock_guard guard(handle->state->lock);
    return flush_locked(handle);
}

int handle_fsync(fl_file_handle* base) {
    encrypted_handle* handle = as_encrypted(base);
    std::lock_guard guard(handle->state->lock);
    if (flush_locked(handle) != 0) return -1;
    return fl_file_handle_fsync(handle->plain);
}

int handle_fgetattr(fl_file_handle* base, fl_stat* st) {
    encrypted_handle* handle = as_encrypted(base);
    if (fl_file_handle_fgetattr(handle->plain, st) != 0) {
        fl_log(logger(), FL_LOG_ERROR, "fl_file_handle_fgetattr failed");
        return 1;
    }
    st->st_size -= FL_HEADER_SIZE;
    return 0;
}

int handle_is_readonly(fl_file_handle* base) { return fl_file_handle_is_readonly(as_encrypted(base)->plain); }

const fl_file_handle_ops kEncryptedHandleOps = {
    handle_destroy, handle_openat, handle_dup,   handle_renameat, handle_unlinkat, handle_read,       handle_write,
    handle_truncate, handle_flush, handle_fsync, handle_fgetattr, nullptr,         handle_is_readonly,
};

}  // namespace

extern "C" fl_file_handle* fl_encrypted_file_handle_create(fl_encrypted_file* state, fl_file_handle* plain) {
    auto* handle = new (std::nothrow) encrypted_handle{{&kEncryptedHandleOps, 1}, state, plain};
    if (handle == nullptr) {
        fl_file_handle_release(plain);
        fl_encrypted_file_release(state);
        return nullptr;
    }
    return &handle->base;
}
