// Argon2 parameters come from an untrusted header: the engine refuses those far above what any honest
// file needs, and those Argon2 forbids, before it derives anything or asks for a password.
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace {

using fltest::ReadFileBytes;
using fltest::WriteFileBytes;

// Lets a unique_ptr destroy the extension, also when a failed assertion leaves the test early.
struct ExtensionDeleter {
    void operator()(fl_kek_extension* extension) const { fl_kek_extension_destroy(extension); }
};
using ExtensionPtr = std::unique_ptr<fl_kek_extension, ExtensionDeleter>;

// One set of Argon2 parameters and the expected verdict. The same table drives the direct check
// and, for its refused rows, the crafted files.
struct LimitCase {
    const char* name;
    uint32_t memory_kib;
    uint16_t passes;
    uint16_t lanes;
    size_t salt_length;
    bool allowed;
    bool cheap;  // deriving with it would take well under a second, so the test may try
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

// Built at the first call, so it doesn't depend on the order in which globals are initialized. The
// work bound is memory times passes: 1048576 x 5 and 163840 x 32 both give 5242880 and are
// allowed, while 164864 x 32 = 5275648 and 524288 x 11 = 5767168 are refused. SeventeenLanes has
// exactly 8 KiB per lane, so only its lane count can be the reason.
const std::vector<LimitCase>& LimitCases() {
    static const std::vector<LimitCase> cases = {
        {"TheProducts", FL_ARGON2_MEMORY_KIB, FL_ARGON2_PASSES, FL_ARGON2_LANES, 16, true, false},
        {"TheTests", fltest::kTestMemoryKib, fltest::kTestPasses, 1, 16, true, true},
        {"OneGibibyteFivePasses", 1048576, 5, 1, 16, true, false},
        {"ThirtyTwoPassesWith160Mib", 163840, 32, 1, 16, true, false},
        {"SixteenLanes", 128, 1, 16, 16, true, true},
        {"ShortestSalt", 64, 1, 1, 8, true, true},
        {"MemoryAboveOneGibibyte", 1048577, 1, 1, 16, false, false},
        {"MemoryOf4Tib", 0xFFFFFFFFu, 1, 1, 16, false, false},
        {"ThirtyThreePasses", 64, 33, 1, 16, false, true},
        {"AllPasses", 64, 65535, 1, 16, false, false},
        {"WorkAboveFourTimesOurs", 524288, 11, 1, 16, false, false},
        {"ThirtyTwoPassesWith161Mib", 164864, 32, 1, 16, false, false},
        {"SeventeenLanes", 17 * 8, 1, 17, 16, false, true},
        {"NoPass", 64, 0, 1, 16, false, true},
        {"NoLane", 64, 1, 0, 16, false, true},
        {"LessThanEightKibPerLane", 15, 1, 2, 16, false, true},
        {"NoMemory", 0, 1, 1, 16, false, true},
        {"SaltOfSevenBytes", 64, 1, 1, 7, false, true},
        {"NoSalt", 64, 1, 1, 0, false, true},
    };
    return cases;
}

class KdfLimitTest : public ::testing::TestWithParam<LimitCase> {
protected:
    void SetUp() override {
        fltest::InstallLogCapture();
        // Drops earlier messages, so that the Argon2 line found below belongs to this case.
        fltest::LogCapture::Instance().Clear();
    }
};

TEST_P(KdfLimitTest, ParametersBeyondTheBoundsAreRefusedBeforeAnyDerivation) {
    const auto& c = GetParam();
    const std::vector<uint8_t> salt(c.salt_length, 0x5A);
    ExtensionPtr extension(fl_kek_extension_create(32, FL_ARGON2ID, FL_ARGON2_VERSION, c.memory_kib, c.passes, c.lanes,
                                                   salt.data(), salt.size()));
    // Creating an extension succeeds even with forbidden parameters; the bounds are a separate
    // check.
    ASSERT_NE(extension, nullptr);
    errno = 0;
    EXPECT_EQ(fl_kek_extension_check_limits(extension.get()), c.allowed ? 0 : 1);
    if (!c.allowed) {
        EXPECT_EQ(errno, FL_EKDFLIMIT);
        EXPECT_TRUE(fltest::LogCapture::Instance().Contains("KeyEncryptionKey", FL_LOG_ERROR, "Argon2"));
    }
    if (!c.cheap) return;  // the costly ones are only checked, never derived

    // fl_kek_derive refuses the same ones itself, with nothing derived.
    const std::vector<uint8_t> id = {'{', 0, 'I', 0, 'D', 0, '}', 0};
    // Zeroed first, so that the null key after a refusal can be tested and the destroy at the end
    // is valid on both paths.
    fl_derived_key derived = {};
    errno = 0;
    *fl_last_error() = FL_ERROR_NONE;
    const int rc =
        fl_kek_derive("pw", id.data(), id.size(), id.data(), id.size(), FL_FAMILY_AES, extension.get(), &derived);
    EXPECT_EQ(rc, c.allowed ? 0 : 1);
    // A refusal must be told apart from other failures: errno and the last error both name the
    // limit.
    if (!c.allowed) {
        EXPECT_EQ(errno, FL_EKDFLIMIT);
        EXPECT_EQ(*fl_last_error(), FL_ERROR_KDF_LIMIT);
        EXPECT_EQ(derived.key, nullptr);
    }
    fl_derived_key_destroy(&derived);
}

INSTANTIATE_TEST_SUITE_P(Cases, KdfLimitTest, ::testing::ValuesIn(LimitCases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- Through a crafted file ---------------------------------------------------------------------

struct PasswordContext {
    int calls = 0;
};

int ProvidePassword(const uint8_t*, size_t, const uint8_t*, size_t, char** password, void* context) {
    // Counts the call before anything else, which is how the test can tell that the engine asked.
    ++static_cast<PasswordContext*>(context)->calls;
    *password = strdup("pw");
    return 0;
}

// The ARGO entry after its head, as the header stores it.
constexpr size_t kArgoMemory = FL_HDR_ARGO_ENTRY + 10;
// Memory takes four bytes from offset 10, so the passes start at 14; passes and lanes take two
// each, which puts the salt length at 18.
constexpr size_t kArgoPasses = FL_HDR_ARGO_ENTRY + 14;
constexpr size_t kArgoLanes = FL_HDR_ARGO_ENTRY + 16;
constexpr size_t kArgoSaltLength = FL_HDR_ARGO_ENTRY + 18;

class CraftedHeaderTest : public fltest::EngineFixture, public ::testing::WithParamInterface<LimitCase> {};

// Opening the file with a password refuses the header before the password is even asked for.
TEST_P(CraftedHeaderTest, DecryptingWithAPasswordRefusesTheHeaderAtOnce) {
    const auto& c = GetParam();
    const auto key = AddDerivedKey("pw", "crafted");
    const std::string path = MakeEncrypted(Pattern(2000), key);
    // With the stored KEK gone, the password is the only way left to open the file.
    fl_kek_storage_clear(storage_);
    auto bytes = ReadFileBytes(path);
    // Only the numbers are overwritten. The salt bytes stay as they were, and for a shorter salt
    // just its stated length changes.
    fl_put_le32(bytes.data() + kArgoMemory, c.memory_kib);
    fl_put_le16(bytes.data() + kArgoPasses, c.passes);
    fl_put_le16(bytes.data() + kArgoLanes, c.lanes);
    fl_put_le16(bytes.data() + kArgoSaltLength, static_cast<uint16_t>(c.salt_length));
    WriteFileBytes(path, bytes);

    // Must outlive the decrypt, because the manager is given only its address.
    PasswordContext context;
    fl_encrypted_file_manager_set_password_provider(manager_, ProvidePassword, &context);
    const std::string out = dir_.File("out");
    const auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(Decrypt(path, out), 1);
    EXPECT_EQ(errno, FL_EKDFLIMIT);
    EXPECT_EQ(*fl_last_error(), FL_ERROR_KDF_LIMIT);
    EXPECT_EQ(context.calls, 0);
    // A second sign that nothing was derived: the table goes up to about 4 TiB of memory and 65535
    // passes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // Neither an output file nor a temporary may remain beside the source.
    EXPECT_EQ(FolderNames(), std::vector<std::string>{"doc.ferrox"});
}

// Allowed rows are left out because they would pass the limit check, and the test expects a
// refusal and no request for a password.
std::vector<LimitCase> RefusedCases() {
    std::vector<LimitCase> refused;
    for (const auto& c : LimitCases()) {
        if (!c.allowed) refused.push_back(c);
    }
    return refused;
}

INSTANTIATE_TEST_SUITE_P(Refused, CraftedHeaderTest, ::testing::ValuesIn(RefusedCases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
