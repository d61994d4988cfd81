// The per-user master key under which data protection seals its blobs: 32 random bytes that are
// overwritten with zeros when the object ends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include <fl/fl_frame.h>

namespace tarvex::flvx::platform {

inline constexpr size_t kMasterKeySize = 32;

struct MasterKey {
    std::array<uint8_t, kMasterKeySize> bytes{};
    MasterKey() = default;
    MasterKey(const MasterKey&) = delete;
    MasterKey& operator=(const MasterKey&) = delete;
    ~MasterKey() { fl_secure_fill(bytes.data(), bytes.size(), 0, bytes.size()); }
    bool operator==(const MasterKey& other) const { return bytes == other.bytes; }
};

// Fills the key from the system's random generator; 0 or EIO.
int FillRandom(MasterKey& key);

}  // namespace tarvex::flvx::platform
