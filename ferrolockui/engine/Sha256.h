// SHA-256 through the engine, for the layers above it: a copy's folder name, a copy's content, the
// database's page key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tarvex::flvx {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

// The digest of `size` bytes into `out` (kSha256Size bytes); false when the engine could not make it.
bool ComputeSha256(const void* data, std::size_t size, std::uint8_t* out);

// A digest fed piece by piece, for a file read in chunks. When the engine cannot make one, every
// Update and the Final answer false.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    bool Update(const void* data, std::size_t size);
    bool Final(Sha256Digest& out);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tarvex::flvx
