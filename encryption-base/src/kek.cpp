// The KEK: its identity and lifetime ("KeyEncryptionKey"), the in-memory KEK with its operations
// ("MemoryKEK": unwrap, wrap and create DEKs, the checksum), and the cached checksums per mode.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "crypto_tables.h"
#include "fl/fl_keys.h"
#include "kek_internal.h"

namespace {

// Creates, uses and destroys key encryption keys. A KEK is allocated zeroed, given its checked
// identity, filled with name and key, and handed out with a reference count of 1. Wrapping,
// unwrapping, DEK creation and checksum calculation then go through its ops table, which points at
// the in-memory operations here. The release that brings the count to 0 calls destroy, which wipes
// the record. Two mutexes divide the state that changes later: checksum_lock guards the cached
// checksums and link_lock the name.
fl_module_logger g_kek_log = FL_MODULE_LOGGER_INIT;
fl_module_logger g_memory_kek_log = FL_MODULE_LOGGER_INIT;

fl_logger* kek_logger() {
    return fl_module_logger_get(&g_kek_log, "KeyEncryptionKey");
}
fl_logger* memory_kek_logger() {
    return fl_module_logger_get(&g_memory_kek_log, "MemoryKEK");
}

constexpr size_t kBlockSize = 16;

// The result points into the constant table, so nobody frees it. Null means the id is not listed.
const fl_algorithm_info* find_algorithm(uint8_t algorithm_id) {
    for (const auto& algorithm : kAlgorithms) {
        if (algorithm.id == algorithm_id) return &algorithm;
    }
    return nullptr;
}

// Raw key bytes on the heap, wiped before they are freed unless handed over with release().
class KeyBytes {
public:
    // The allocation may fail without an exception, so users must test data() for null before
    // writing to it.
    explicit KeyBytes(size_t length) : length_(length), bytes_(static_cast<uint8_t*>(std::malloc(length))) {}
    ~KeyBytes() {
        fl_secure_fill(bytes_, length_, 0, length_);
        std::free(bytes_);
    }
    // A copy would make two objects free the same buffer.
    KeyBytes(const KeyBytes&) = delete;
    KeyBytes& operator=(const KeyBytes&) = delete;
    uint8_t* data() const { return bytes_; }
    // Leaves null behind, so the destructor no longer frees the buffer. The receiver must free it
    // and takes over the duty to wipe the key.
    uint8_t* release() { return std::exchange(bytes_, nullptr); }

private:
    size_t length_;
    uint8_t* bytes_;
};

// A cryptor is destroyed through its own ops table. unique_ptr skips the deleter for null, so a
// failed create is never dereferenced.
struct CryptorDeleter {
    void operator()(fl_symmetric_cryptor* cryptor) const { cryptor->ops->destroy(cryptor); }
};
using CryptorPtr = std::unique_ptr<fl_symmetric_cryptor, CryptorDeleter>;

struct FreeDeleter {
    void operator()(uint8_t* bytes) const { std::free(bytes); }
};

// ---- "MemoryKEK" operations --------------------------------------------------------------------

void memory_kek_destroy(fl_kek* kek) {
    kek_free(kek);
}

// Produces both forms of one DEK: the wrapped bytes for storing and the live fl_dek for use. The
// record is emptied first and filled only after both steps succeed, so a failure leaves it empty.
// The raw key stays with the caller.
int memory_kek_wrap_dek(fl_kek* kek, int mode, const uint8_t* raw, size_t raw_length, fl_dek_record* out) {
    *out = fl_dek_record{};
    const size_t wrapped_length = fl_key_wrap_provider->wrapped_size(raw_length);
    std::unique_ptr<uint8_t, FreeDeleter> wrapped(static_cast<uint8_t*>(std::malloc(wrapped_length)));
    // The null tests come first, so the provider runs only when both buffers exist.
    if (raw == nullptr || wrapped == nullptr ||
        fl_key_wrap_provider->wrap(kek->key, kek->key_length, raw, raw_length, wrapped.get()) != 0) {
        fl_log(memory_kek_logger(), FL_LOG_ERROR, "fl_key_wrapper_wrap failed");
        return 1;
    }
    fl_dek* dek = fl_dek_create(kek->cipher, mode, raw, raw_length);
    if (dek == nullptr) {
        fl_log(memory_kek_logger(), FL_LOG_ERROR, "fl_dek_create failed");
        return 1;
    }
    out->dek = dek;
    // Ownership moves to the record only here, after the last step that can fail. On the earlier
    // returns the unique_ptr frees the buffer.
    out->wrapped = wrapped.release();
    out->wrapped_length = wrapped_length;
    out->raw_length = raw_length;
    out->cipher = kek->cipher;
    return 0;
}

// Recovers a DEK from its wrapped bytes. For example, 40 wrapped bytes hold a 32-byte key under
// RFC 3394. The raw key goes to the caller only if raw_out is given and the DEK was created;
// otherwise KeyBytes wipes it on return.
fl_dek* memory_kek_unwrap_dek(fl_kek* kek, int mode, const uint8_t* wrapped, size_t wrapped_length,
                              uint8_t** raw_out, size_t* raw_length) {
    // RFC 3394 adds an 8-byte check block, so nothing of 8 bytes or less unwraps to a key.
    const size_t length = wrapped_length > 8 ? fl_key_wrap_provider->unwrapped_size(wrapped_length) : 0;
    KeyBytes raw(length);
    // A length of 0 stops here, before the provider is called with nothing to fill.
    if (wrapped == nullptr || length == 0 || raw.data() == nullptr ||
        fl_key_wrap_provider->unwrap(kek->key, kek->key_length, wrapped, wrapped_length, raw.data()) != 0) {
        fl_log(memory_kek_logger(), FL_LOG_ERROR, "fl_key_wrapper_unwrap failed");
        return nullptr;
    }
    fl_dek* dek = fl_dek_create(kek->cipher, mode, raw.data(), length);  // logs its own failure
    if (dek != nullptr && raw_out != nullptr) {
        *raw_out = raw.release();
        if (raw_length != nullptr) *raw_length = length;
    }
    return dek;
}

// Draws a random raw key and passes it to wrap_dek, which fills the record. With a 32-byte KEK the
// raw key is 32 bytes, or 64 for XTS. KeyBytes wipes it on return, whether or not wrapping worked.
int memory_kek_create_dek(fl_kek* kek, int mode, fl_dek_record* out) {
    *out = fl_dek_record{};
    // An XTS key holds two keys of the KEK's size.
    const size_t length = mode == FL_MODE_XTS ? kek->key_length * 2 : kek->key_length;
    KeyBytes raw(length);
    if (raw.data() == nullptr || fl_random_provider->generate_bytes(raw.data(), length) != 0) {
        fl_log(memory_kek_logger(), FL_LOG_ERROR, "fl_random_generator_generate_bytes failed");
        return 1;
    }
    return kek->ops->wrap_dek(kek, mode, raw.data(), length, out);
}

// Encrypts one block of 0x00 (CBC) or 0xFF (XTS) with the KEK itself; the start of the ciphertext
// tells whether a KEK fits a file without revealing the key.
int memory_kek_calculate_checksum(fl_kek* kek, int mode, uint8_t* out, size_t out_size) {
    // With other modes refused here, "not CBC" in the next steps can only mean XTS.
    if (mode != FL_MODE_CBC && mode != FL_MODE_XTS) return 1;
    uint8_t block[kBlockSize];
    std::memset(block, mode == FL_MODE_CBC ? 0x00 : 0xFF, sizeof block);
    // The cryptor runs in CBC for both modes; the requested mode chooses just the fill byte. With
    // a zero IV, CBC over a single block equals the plain block cipher, so the result depends only
    // on the key and the fill.
    CryptorPtr cryptor(fl_cryptor_provider->create(kek->cipher, FL_MODE_CBC, FL_PADDING_NONE,
                                                   FL_DIRECTION_ENCRYPT, kek->key, kek->key_length));
    if (cryptor == nullptr) {
        fl_log(memory_kek_logger(), FL_LOG_ERROR, "fl_symmetric_cryptor_create failed");
        return 1;
    }
    const uint8_t zero_iv[kBlockSize] = {};
    // Encrypts in place: block is input and output. Any return other than 16 counts as failure.
    if (cryptor->ops->crypt(cryptor.get(), block, sizeof block, zero_iv, sizeof zero_iv) !=
        static_cast<int64_t>(sizeof block)) {
        fl_log(memory_kek_logger(), FL_LOG_ERROR, "fl_symmetric_cryptor_crypt failed");
        return 1;
    }
    // The smaller size wins: a short buffer gets the first bytes, and a longer one has only its
    // first 16 written.
    std::memcpy(out, block, std::min(out_size, sizeof block));
    return 0;
}

// Returns a snapshot that the caller frees with free(). The lock is needed because a rename in the
// storage overwrites the name in place under the same lock. No terminator is added, so the length
// must travel with the bytes.
int memory_kek_copy_name(fl_kek* kek, uint8_t** name, size_t* name_length) {
    std::lock_guard<std::mutex> link_guard(kek->link_lock);
    // One byte at least, so that an empty name is a valid buffer rather than a failure.
    auto* copy = static_cast<uint8_t*>(std::malloc(std::max<size_t>(kek->kek_name_length, 1)));
    if (copy == nullptr) return 1;
    if (kek->kek_name_length > 0) std::memcpy(copy, kek->kek_name, kek->kek_name_length);
    *name = copy;
    *name_length = kek->kek_name_length;
    return 0;
}

size_t memory_kek_key_length(fl_kek* kek) {
    return kek->key_length;
}

// The entries are positional and must keep the order of the fields in fl_kek_ops.
const fl_kek_ops kMemoryKekOps = {memory_kek_destroy,    memory_kek_unwrap_dek,         memory_kek_wrap_dek,
                                  memory_kek_create_dek, memory_kek_calculate_checksum, memory_kek_copy_name,
                                  memory_kek_key_length};

}  // namespace

// Raw memory and placement new are used so that kek_free can run the destructor, wipe, and only
// then free. Because the record starts zeroed, kek_free also works on one that was never filled.
fl_kek* kek_allocate() {
    void* memory = ::operator new(sizeof(fl_kek), std::nothrow);
    if (memory == nullptr) return nullptr;
    return new (memory) fl_kek{};
}

// The extension goes first, since its pointer lives in the record. Nobody may still hold either
// mutex, because the destructor ends them too.
void kek_free(fl_kek* kek) {
    fl_kek_extension_destroy(kek->extension);
    kek->~fl_kek();
    // The record held the raw key: wipe all of it before the memory goes back.
    fl_secure_fill(static_cast<void*>(kek), sizeof(fl_kek), 0, sizeof(fl_kek));
    ::operator delete(static_cast<void*>(kek));
}

// All checks and the clone come before the first write, so a refusal leaves the record untouched
// and its extension null for kek_free.
int fl_kek_initialize(fl_kek* kek, const uint8_t* id, size_t id_length, uint16_t qualities,
                      const fl_kek_extension* extension, size_t key_length) {
    if (id_length > FL_KEK_ID_MAX) {
        fl_log(kek_logger(), FL_LOG_ERROR, "could not create KEK: guid too long (%zu)", id_length);
        errno = EINVAL;
        return 1;
    }
    // Only the low byte selects the algorithm: qualities 0x0110 looks up id 0x10. The full value
    // is stored below.
    const fl_algorithm_info* algorithm = find_algorithm(static_cast<uint8_t>(qualities & 0xFF));
    if (algorithm == nullptr) {
        fl_log(kek_logger(), FL_LOG_ERROR, "could not create KEK: unknown cipher (%u)", unsigned{qualities});
        errno = EINVAL;
        return 1;
    }
    // The length must match exactly; an AES-256 KEK with a 24-byte key is refused.
    if (key_length != algorithm->key_length) {
        fl_log(kek_logger(), FL_LOG_ERROR, "could not create KEK: incompatible key size (%zu)", key_length);
        errno = EINVAL;
        return 1;
    }
    fl_kek_extension* own_extension = nullptr;
    if (extension != nullptr) {
        // The KEK keeps its own copy, so the caller may destroy its extension at once.
        own_extension = fl_kek_extension_clone(extension);
        if (own_extension == nullptr) {
            fl_log(kek_logger(), FL_LOG_ERROR, "could not create KEK: Cannot allocate KEK extension");
            errno = ENOMEM;
            return 1;
        }
    }
    if (id_length > 0) std::memcpy(kek->kek_id, id, id_length);
    kek->kek_id_length = id_length;
    kek->qualities = qualities;
    kek->cipher = algorithm->cipher;
    kek->extension = own_extension;
    kek->refcount = 1;
    return 0;
}

extern "C" {

// Copies ID, name and key into the record, so the caller keeps its buffers. The caller owns the
// one reference and gives it back with fl_kek_release.
fl_kek* memory_kek_create(const uint8_t* id, size_t id_length, const uint8_t* name, size_t name_length,
                          uint16_t qualities, const fl_kek_extension* extension, const uint8_t* key,
                          size_t key_length) {
    // A null pointer is accepted only with length 0. An empty key passes here but fails in
    // fl_kek_initialize, as no algorithm has a key length of 0.
    if (key_length > FL_KEK_KEY_MAX || name_length > FL_KEK_NAME_MAX || (key == nullptr && key_length > 0) ||
        (name == nullptr && name_length > 0) || (id == nullptr && id_length > 0)) {
        fl_log(memory_kek_logger(), FL_LOG_ERROR, "invalid parameters (data size %zu -- name size %zu)",
               key_length, name_length);
        errno = name_length > FL_KEK_NAME_MAX ? ENAMETOOLONG : EINVAL;
        return nullptr;
    }
    fl_kek* kek = kek_allocate();
    if (kek == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    if (fl_kek_initialize(kek, id, id_length, qualities, extension, key_length) != 0) {
        fl_log(memory_kek_logger(), FL_LOG_ERROR, "fl_kek_initialize failed");
        // fl_kek_release would not work here, because ops is still null.
        kek_free(kek);
        return nullptr;
    }
    // Only AES has checksum slots, so fl_kek_get_checksum refuses KEKs of other ciphers. A
    // computed value of 0 means the checksum is worked out on first request.
    kek->checksums[0] = fl_kek_checksum_entry{FL_CIPHER_AES, FL_MODE_CBC, 0, {}};
    kek->checksums[1] = fl_kek_checksum_entry{FL_CIPHER_AES, FL_MODE_XTS, 0, {}};
    if (name_length > 0) std::memcpy(kek->kek_name, name, name_length);
    kek->kek_name_length = name_length;
    std::memcpy(kek->key, key, key_length);
    kek->key_length = key_length;
    kek->ops = &kMemoryKekOps;
    return kek;
}

// Null is accepted so that a storage lookup can pass on its result without checking it.
void fl_kek_retain(fl_kek* kek) {
    if (kek != nullptr) fl_refcount_increment(&kek->refcount);
}

// The caller must not touch the KEK afterwards, as this may have been the last reference.
void fl_kek_release(fl_kek* kek) {
    if (kek != nullptr && fl_refcount_decrement(&kek->refcount) == 0) kek->ops->destroy(kek);
}

// The ID never changes after creation, so it is read without a lock.
void fl_kek_get_id(const fl_kek* kek, const uint8_t** id, size_t* id_length) {
    *id = kek->kek_id;
    *id_length = kek->kek_id_length;
}

int fl_kek_copy_name(fl_kek* kek, uint8_t** name, size_t* name_length) {
    return kek->ops->copy_name(kek, name, name_length);
}

// Hands out the raw key in a malloc buffer that the caller has to free.
int fl_kek_copy_key(const fl_kek* kek, uint8_t** key, size_t* key_length) {
    if (kek == nullptr || key == nullptr || key_length == nullptr) return 1;
    auto* copy = static_cast<uint8_t*>(std::malloc(kek->key_length));
    if (copy == nullptr) return 1;
    std::memcpy(copy, kek->key, kek->key_length);
    *key = copy;
    *key_length = kek->key_length;
    return 0;
}

// The pointer is borrowed: it stays valid only as long as the KEK does.
const fl_kek_extension* fl_kek_get_extension(const fl_kek* kek) {
    return kek->extension;
}

int fl_kek_is_password_derived(const fl_kek* kek) {
    return kek->extension != nullptr && kek->extension->type == FL_KEK_EXTENSION_ARGON2 ? 1 : 0;
}

uint16_t fl_kek_get_qualities(const fl_kek* kek) {
    return kek->qualities;
}

int fl_kek_get_cipher(const fl_kek* kek) {
    return kek->cipher;
}

// Computes the checksum on first request and serves it from the cache afterwards. The lock is held
// throughout, so concurrent callers wait instead of computing it twice.
int fl_kek_get_checksum(fl_kek* kek, int mode, uint8_t checksum[FL_KEK_CHECKSUM_SIZE]) {
    std::lock_guard<std::mutex> checksum_guard(kek->checksum_lock);
    fl_kek_checksum_entry* entry = nullptr;
    for (auto& candidate : kek->checksums) {
        if (static_cast<int>(candidate.cipher) == kek->cipher && static_cast<int>(candidate.mode) == mode) {
            entry = &candidate;
            break;
        }
    }
    if (entry == nullptr) {
        fl_log(kek_logger(), FL_LOG_ERROR, "unsupported algorithm or mode (%d -- %d)", kek->cipher, mode);
        return 1;
    }
    if (entry->computed == 0) {
        // Working in a local buffer keeps a failed calculation out of the cache. The entry stays
        // uncomputed and the next call tries again.
        uint8_t computed[FL_KEK_CHECKSUM_SIZE];
        if (kek->ops->calculate_checksum(kek, mode, computed, sizeof computed) != 0) {
            fl_log(kek_logger(), FL_LOG_ERROR, "calculate_checksum failed");
            return 1;
        }
        std::memcpy(entry->checksum, computed, sizeof computed);
        entry->computed = 1;
    }
    std::memcpy(checksum, entry->checksum, FL_KEK_CHECKSUM_SIZE);
    return 0;
}

// Passing null for raw_out means the raw key is wiped before this returns.
fl_dek* fl_kek_unwrap_dek(fl_kek* kek, int mode, const uint8_t* wrapped, size_t wrapped_length) {
    return kek->ops->unwrap_dek(kek, mode, wrapped, wrapped_length, nullptr, nullptr);
}

int fl_kek_create_dek(fl_kek* kek, int mode, fl_dek_record* out) {
    return kek->ops->create_dek(kek, mode, out);
}

}  // extern "C"
