// Data protection on either system: data and description come back whole, and a blob opens only with
// its own entropy and undamaged.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/DataProtection.h"
#include "platform/MasterKeyStore.h"
#include "platform_sandbox.h"
#include "test_support.h"

using namespace tarvex::flvx::platform;

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kEntropy(32, 0x5A);

class DataProtectionTest : public ::testing::Test {
protected:
    void SetUp() override { UseKeyring(nullptr); }  // on POSIX the master key in its file only

    Bytes ProtectOrFail(const Bytes& data, const std::wstring& description, const Bytes& entropy = kEntropy) {
        Bytes blob;
        EXPECT_EQ(Protect(data, description, entropy, blob), 0);
        return blob;
    }

    fltest::ScratchDir scratch_;
    fltest::PlatformSandbox sandbox_{scratch_.path()};
};

struct RoundTripCase {
    size_t size;
    std::wstring description;
};

void PrintTo(const RoundTripCase& testCase, std::ostream* out) {
    *out << testCase.size << " bytes under " << ::testing::PrintToString(testCase.description);
}

class DataProtectionRoundTrip : public DataProtectionTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(DataProtectionRoundTrip, GivesBackDataAndDescription) {
    Bytes data(GetParam().size);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    const Bytes blob = ProtectOrFail(data, GetParam().description);

    Bytes opened{9, 9};
    std::wstring description = L"stale";
    ASSERT_EQ(Unprotect(blob, kEntropy, opened, description), 0);
    EXPECT_EQ(opened, data);
    EXPECT_EQ(description, GetParam().description);
    if (data.size() >= 8) {
        // The plain bytes must not show in the blob.
        EXPECT_EQ(std::search(blob.begin(), blob.end(), data.begin(), data.begin() + 8), blob.end());
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, DataProtectionRoundTrip,
                         ::testing::Values(RoundTripCase{1, L""},
                                           RoundTripCase{32, L"SiuaOkjgci"},
                                           RoundTripCase{1000, L"Schlüssel \U0001F511"}));

TEST_F(DataProtectionTest, SameInputGivesDifferentBlobs) {
    const Bytes data(32, 1);
    EXPECT_NE(ProtectOrFail(data, L"d"), ProtectOrFail(data, L"d"));  // a fresh nonce every time
}

TEST_F(DataProtectionTest, OtherEntropyFails) {
    const Bytes blob = ProtectOrFail(Bytes(32, 3), L"d");
    Bytes other_entropy = kEntropy;
    other_entropy[31] ^= 0x01;
    Bytes data;
    std::wstring description;
    for (const Bytes& entropy : {other_entropy, Bytes{}, Bytes(kEntropy.begin(), kEntropy.end() - 1)}) {
        EXPECT_NE(Unprotect(blob, entropy, data, description), 0);
    }
    EXPECT_TRUE(data.empty());
}

// Damage to the sealed data or its seal (the blob's last bytes on either system), or a blob cut short.
TEST_F(DataProtectionTest, DamagedOrCutBlobFails) {
    const Bytes blob = ProtectOrFail(Bytes(40, 4), L"description");
    ASSERT_GE(blob.size(), 64u);
    Bytes data;
    std::wstring description;
    for (size_t i = blob.size() - 64; i < blob.size(); ++i) {
        Bytes damaged = blob;
        damaged[i] ^= 0x80;
        EXPECT_NE(Unprotect(damaged, kEntropy, data, description), 0) << "byte " << i;
    }
    for (size_t length : {size_t{0}, size_t{1}, size_t{32}, blob.size() - 1}) {
        EXPECT_NE(Unprotect(Bytes(blob.begin(), blob.begin() + static_cast<long>(length)), kEntropy, data, description),
                  0)
            << "cut to " << length;
    }
    EXPECT_TRUE(data.empty());
}

}  // namespace
