// The user secret held for the life of the process: the first read unseals it (a registry read and, on
// Linux, the desktop keyring's answer over the session bus, some milliseconds), every later one copies it
// from memory. The program keys its database at every operation, several times for each file it opens.
// Only a secret that was read or made is held: an empty answer and a failure ask again next time. The
// held bytes are wiped when the object ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/IUserSecret.h"

namespace tarvex::flvx {

class HeldUserSecret : public IUserSecret {
public:
    // `stored` is not owned and must outlive this object.
    explicit HeldUserSecret(IUserSecret* stored);
    ~HeldUserSecret() override;
    HeldUserSecret(const HeldUserSecret&) = delete;
    HeldUserSecret& operator=(const HeldUserSecret&) = delete;

    // Any thread.
    void Read(std::vector<uint8_t>& secret) override;
    void Create(size_t size, std::vector<uint8_t>& secret) override;
    void Forget() override;

private:
    IUserSecret* const stored_;
    std::mutex mutex_;
    std::vector<uint8_t> held_;  // empty until a secret was read or made; guarded by mutex_
};

}  // namespace tarvex::flvx
