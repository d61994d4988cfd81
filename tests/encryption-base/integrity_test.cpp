// The integrity hash of a password-derived file (header type 5) cannot be switched off by editing the
// header's type, and each kind of failure of a decrypt answers with its own errno and leaves nothing.
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace {

using fltest::ReadFileBytes;
using fltest::WriteFileBytes;

using fltest::PasswordContext;
using fltest::ProvidePassword;

struct TypeCase {
    const char* name;
    uint32_t type;     // written over the type-5 header's type
    bool flip_body;    // and one bit of the body flipped
    bool by_password;  // opened with the password (else with the stored KEK)
};

void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }

class HeaderTypeTest : public fltest::EngineFixture, public ::testing::WithParamInterface<TypeCase> {};

// No file the engine writes has Argon2 parameters under another type than 5: such a header is refused
// like a damaged file, whether its body was changed or not.
TEST_P(HeaderTypeTest, APasswordDerivedHeaderOfAnotherTypeIsRefusedAsDamaged) {
    const auto& c = GetParam();
    const auto key = AddDerivedKey("right password", "typed");
    const std::string path = MakeEncrypted(Pattern(5000), key);
    auto bytes = ReadFileBytes(path);
    ASSERT_EQ(fl_le32(bytes.data() + FL_HDR_HEADER_TYPE), static_cast<uint32_t>(FL_HEADER_TYPE_DERIVED_KEK));
    fl_put_le32(bytes.data() + FL_HDR_HEADER_TYPE, c.type);
    if (c.flip_body) bytes[FL_HEADER_SIZE + 1000] ^= 0x04;
    WriteFileBytes(path, bytes);
    ASSERT_EQ(fl_file_header_is_valid(bytes.data()), 1);  // it still reads as an encrypted file

    PasswordContext context{"right password"};
    if (c.by_password) {
        fl_kek_storage_clear(storage_);
        fl_encrypted_file_manager_set_password_provider(manager_, ProvidePassword, &context);
    }
    errno = 0;
    EXPECT_EQ(Decrypt(path, dir_.File("out")), 1);
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_EQ(*fl_last_error(), FL_ERROR_HEADER_TYPE);
    EXPECT_EQ(context.calls, 0);  // refused before any password is asked for
    EXPECT_EQ(FolderNames(), std::vector<std::string>{"doc.ferrox"});
}

INSTANTIATE_TEST_SUITE_P(Cases, HeaderTypeTest,
                         ::testing::Values(TypeCase{"Type1FlippedBodyStoredKey", FL_HEADER_TYPE_OLD, true, false},
                                           TypeCase{"Type2FlippedBodyStoredKey", FL_HEADER_TYPE_PLAIN_KEK, true, false},
                                           TypeCase{"Type2FlippedBodyPassword", FL_HEADER_TYPE_PLAIN_KEK, true, true},
                                           TypeCase{"Type1FlippedBodyPassword", FL_HEADER_TYPE_OLD, true, true},
                                           TypeCase{"Type2UntouchedBody", FL_HEADER_TYPE_PLAIN_KEK, false, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

class IntegrityTest : public fltest::EngineFixture {};

// A type-2 file (a KEK without Argon2 parameters) has no hash and still opens.
TEST_F(IntegrityTest, TypeTwoFilesWithoutExtensionStillOpen) {
    const auto key = AddDerivedKey("pw", "plain-kek", false);
    const auto plain = Pattern(3000);
    const std::string path = MakeEncrypted(plain, key);
    ASSERT_EQ(fl_le32(ReadFileBytes(path).data() + FL_HDR_HEADER_TYPE), static_cast<uint32_t>(FL_HEADER_TYPE_PLAIN_KEK));
    ASSERT_EQ(Decrypt(path, dir_.File("out")), 0) << std::strerror(errno);
    EXPECT_EQ(ReadFileBytes(dir_.File("out")), plain);
}

// ---- What each failure answers ------------------------------------------------------------------

int CancelAtFirstCall(int64_t, int64_t, void*) { return 1; }

struct FailureCase {
    const char* name;
    enum Kind { kIntegrityMismatch, kDamagedTail, kCancel, kMissingKey, kWrongKey, kWrongPassword } kind;
    int error;
    int32_t last_error;  // FL_ERROR_NONE: not checked
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class DecryptFailureTest : public fltest::EngineFixture, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DecryptFailureTest, EachFailureHasItsErrnoAndLeavesNothing) {
    const auto& c = GetParam();
    const auto key = AddDerivedKey("pw", "failures");
    const std::string path = MakeEncrypted(Pattern(3 * FL_CHUNK_SIZE + 100), key);
    auto bytes = ReadFileBytes(path);
    PasswordContext context{"wrong"};
    fl_progress_callback progress = nullptr;
    switch (c.kind) {
        case FailureCase::kIntegrityMismatch: bytes[bytes.size() - 3] ^= 1; break;
        case FailureCase::kDamagedTail: bytes[FL_HDR_TAIL_BLOCK + 5] ^= 1; break;
        case FailureCase::kCancel: progress = CancelAtFirstCall; break;
        case FailureCase::kMissingKey: fl_kek_storage_clear(storage_); break;
        case FailureCase::kWrongKey: {
            fl_kek_storage_clear(storage_);
            const std::vector<uint8_t> other(32, 0x5A);
            ASSERT_EQ(fl_kek_storage_add_checked(storage_, key.id.data(), key.id.size(), key.name.data(),
                                                 key.name.size(), FL_QUALITIES_AES256, nullptr, other.data(),
                                                 other.size()),
                      0);
            break;
        }
        case FailureCase::kWrongPassword:
            fl_kek_storage_clear(storage_);
            fl_encrypted_file_manager_set_password_provider(manager_, ProvidePassword, &context);
            break;
    }
    WriteFileBytes(path, bytes);
    errno = 0;
    EXPECT_EQ(Decrypt(path, dir_.File("out"), progress, nullptr), 1);
    EXPECT_EQ(errno, c.error) << std::strerror(errno);
    if (c.last_error != FL_ERROR_NONE) {
        EXPECT_EQ(*fl_last_error(), c.last_error);
    }
    EXPECT_EQ(FolderNames(), std::vector<std::string>{"doc.ferrox"});  // neither target nor temporary
    EXPECT_EQ(ReadFileBytes(path), bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecryptFailureTest,
    ::testing::Values(FailureCase{"IntegrityMismatch", FailureCase::kIntegrityMismatch, EILSEQ, FL_ERROR_NONE},
                      FailureCase{"DamagedTailBlock", FailureCase::kDamagedTail, EILSEQ, FL_ERROR_NONE},
                      FailureCase{"Cancel", FailureCase::kCancel, ECANCELED, FL_ERROR_NONE},
                      FailureCase{"MissingKey", FailureCase::kMissingKey, FL_ENOKEK, FL_ERROR_KEK_NOT_FOUND},
                      FailureCase{"WrongKey", FailureCase::kWrongKey, FL_ENOKEK, FL_ERROR_KEK_CHECKSUM},
                      FailureCase{"WrongPassword", FailureCase::kWrongPassword, FL_ENOKEK, FL_ERROR_KEK_NOT_DERIVED}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
