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
    // Lets go of a secret kept in memory, so that the next Read asks the store itself. A database made
    // anew must be keyed with the stored secret, not with one the store may no longer hold.
    virtual void Forget() {}
    virtual ~IUserSecret() = default;
};

}  // namespace tarvex::flvx
