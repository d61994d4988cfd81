// The per-user secret that keys the configuration database: random bytes, protected for the current
// user and kept as a binary registry value of the user's hive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/IUserSecret.h"

namespace tarvex::flvx {

class UserSecret : public IUserSecret {
public:
    // `valueName` names the registry value and is also the description sealed into the protected blob.
    explicit UserSecret(std::wstring valueName);

    // Every failure throws std::system_error in the generic category.
    void Read(std::vector<uint8_t>& secret) override;
    void Create(size_t size, std::vector<uint8_t>& secret) override;

private:
    std::wstring valueName_;
};

}  // namespace tarvex::flvx
