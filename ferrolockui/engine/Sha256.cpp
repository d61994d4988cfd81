/*
 * Hashes a buffer in one call, or in pieces through an engine digest that the stream owns from
 * construction to destruction: Update for each piece, then Final.
 */
#include "engine/Sha256.h"

#include <fl/fl_crypto.h>

namespace tarvex::flvx {

struct Sha256Stream::State {
    fl_digest* digest = fl_digest_create(FL_DIGEST_SHA256);
    ~State() { fl_digest_destroy(digest); }
};

bool ComputeSha256(const void* data, std::size_t size, std::uint8_t* out) {
    return fl_digest_compute(FL_DIGEST_SHA256, static_cast<const std::uint8_t*>(data), size, out) == 0;
}

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {}

// Defaulted here, where State is complete, because unique_ptr must see its destructor to delete
// it.
Sha256Stream::~Sha256Stream() = default;

bool Sha256Stream::Update(const void* data, std::size_t size) {
    return state_->digest != nullptr &&
           fl_digest_update(state_->digest, static_cast<const std::uint8_t*>(data), size) == 0;
}

bool Sha256Stream::Final(Sha256Digest& out) {
    return state_->digest != nullptr && fl_digest_final(state_->digest, out.data()) == 0;
}

}  // namespace tarvex::flvx
