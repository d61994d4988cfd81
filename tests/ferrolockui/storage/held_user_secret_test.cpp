// The user secret held for the process's life: the store is asked until it gives a secret, and then
// never again; a failure or an empty answer is not held, so that a keyring that answers later is used.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

#include "storage/HeldUserSecret.h"

namespace {

using tarvex::flvx::HeldUserSecret;
using tarvex::flvx::IUserSecret;
using Bytes = std::vector<uint8_t>;

// A store that answers from a script: each read takes the next answer (an empty optional: it throws).
class ScriptedStore : public IUserSecret {
public:
    void Read(Bytes& secret) override {
        ++reads;
        if (failNext) {
            failNext = false;
            throw std::system_error(EACCES, std::generic_category(), "keyring locked");
        }
        secret = stored;
    }
    void Create(size_t size, Bytes& secret) override {
        ++creates;
        stored.assign(size, 0x5A);
        secret = stored;
    }

    Bytes stored;
    bool failNext = false;
    int reads = 0;
    int creates = 0;
};

class HeldUserSecretTest : public ::testing::Test {
protected:
    Bytes Read() {
        Bytes secret{0xEE};  // whatever the caller's buffer held before
        held_.Read(secret);
        return secret;
    }

    ScriptedStore store_;
    HeldUserSecret held_{&store_};
};

TEST_F(HeldUserSecretTest, TheStoreIsAskedOnceForASecret) {
    store_.stored = {1, 2, 3};
    EXPECT_EQ(Read(), (Bytes{1, 2, 3}));
    store_.stored = {9};  // another secret in the store now: the held one stays
    EXPECT_EQ(Read(), (Bytes{1, 2, 3}));
    EXPECT_EQ(store_.reads, 1);
}

TEST_F(HeldUserSecretTest, AFailureOrAnEmptyAnswerIsAskedAgain) {
    store_.failNext = true;
    EXPECT_THROW(Read(), std::system_error);
    EXPECT_EQ(Read(), Bytes{}) << "nothing stored yet";
    store_.stored = {4, 5};
    EXPECT_EQ(Read(), (Bytes{4, 5}));
    EXPECT_EQ(Read(), (Bytes{4, 5}));
    EXPECT_EQ(store_.reads, 3);
}

TEST_F(HeldUserSecretTest, AMadeSecretIsHeld) {
    Bytes made;
    held_.Create(32, made);
    EXPECT_EQ(made, Bytes(32, 0x5A));
    EXPECT_EQ(Read(), Bytes(32, 0x5A));
    EXPECT_EQ(store_.reads, 0);
    EXPECT_EQ(store_.creates, 1);
}

}  // namespace
