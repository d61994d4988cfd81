// Digests: MD5 and SHA-256 objects over Botan hashes, and a one-call digest.
#include <memory>
#include <new>

#include "crypto_tables.h"
#include "fl/fl_frame.h"

namespace {

// Wraps a Botan hash in a heap object that can be fed a message piece by piece, either through its
// ops table or through the exported functions, which share the same static helpers. Create comes
// first, then updates, then final, and destroy releases both the Botan handle and the wrapper. The
// one-call form runs that sequence on a temporary object. Status results are 0 for success and 1
// for failure.
fl_module_logger g_log = FL_MODULE_LOGGER_INIT;

fl_logger* module_logger() { return fl_module_logger_get(&g_log, "Digest"); }

// Index 0 has no algorithm.
const char* digest_algorithm(int index) {
    switch (index) {
        case FL_DIGEST_MD5: return "MD5";
        case FL_DIGEST_SHA256: return "SHA-256";
        default: return nullptr;
    }
}

void digest_destroy(fl_digest* digest) {
    if (digest == nullptr) return;
    botan_hash_destroy(digest->hash);
    delete digest;
}

int digest_clear(fl_digest* digest) { return botan_hash_clear(digest->hash) == 0 ? 0 : 1; }

int digest_update(fl_digest* digest, const uint8_t* data, size_t length) {
    if (length == 0) return 0;  // nothing to add, whatever the pointer
    if (botan_hash_update(digest->hash, data, length) != 0) {
        fl_log(module_logger(), FL_LOG_ERROR, "botan_hash_update failed");
        return 1;
    }
    return 0;
}

// No length is passed, so output must have room for the whole digest: 16 bytes for MD5, 32 for
// SHA-256.
int digest_final(fl_digest* digest, uint8_t* output) {
    if (botan_hash_final(digest->hash, output) != 0) {
        fl_log(module_logger(), FL_LOG_ERROR, "botan_hash_final failed");
        return 1;
    }
    return 0;
}

const fl_digest_ops kDigestOps = {digest_destroy, digest_clear, digest_update, digest_final};

struct DigestDeleter {
    void operator()(fl_digest* digest) const { digest_destroy(digest); }
};

}  // namespace

namespace fl::crypto {
const fl_digest_provider kDigestProvider = {fl_digest_create, fl_digest_compute};
}  // namespace fl::crypto

extern "C" {

fl_digest* fl_digest_create(int index) {
    const char* algorithm = digest_algorithm(index);
    botan_hash_t hash = nullptr;
    // The null test comes first, so an unknown index never reaches Botan and leaves no handle to
    // free.
    if (algorithm == nullptr || botan_hash_init(&hash, algorithm, 0) != 0) {
        fl_log(module_logger(), FL_LOG_ERROR, "botan_hash_init failed");
        return nullptr;
    }
    auto* digest = new (std::nothrow) fl_digest{&kDigestOps, hash};
    if (digest == nullptr) botan_hash_destroy(hash);
    return digest;
}

int fl_digest_compute(int index, const uint8_t* data, size_t length, uint8_t* output) {
    // The deleter frees the object on every return below. With length 0 the update is skipped and
    // the result is the digest of the empty message.
    const std::unique_ptr<fl_digest, DigestDeleter> digest(fl_digest_create(index));
    if (!digest) return 1;
    if (digest_update(digest.get(), data, length) != 0) return 1;
    return digest_final(digest.get(), output);
}

int fl_digest_update(fl_digest* digest, const uint8_t* data, size_t length) {
    return digest_update(digest, data, length);
}

int fl_digest_final(fl_digest* digest, uint8_t* output) { return digest_final(digest, output); }

void fl_digest_destroy(fl_digest* digest) { digest_destroy(digest); }

}  // extern "C"
