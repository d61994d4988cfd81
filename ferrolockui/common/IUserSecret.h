// The per-user secret that keys the configuration database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvex::flvx {

class IUserSecret {
public:
    // The stored secret, or an empty vector when none is stored yet. Throws std::system_error otherwise.
    virtual void Read(std::vector<uint8_t>& secret) = 0;
    // Makes, protects and stores a new secret of `size` random bytes and leaves it in `secret`.
    // Throws std::system_error.
    virtual void Create(size_t size, std::vector<uint8_t>& secret) = 0;
    virtual ~IUserSecret() = default;
};

}  // namespace tarvex::flvx
