// The engine facade: the keys it answers and takes, passwords, and error codes.
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../cheap_key.h"
#include "../fake_config.h"
#include "common/TextConversion.h"
#include "engine/CryptoEngine.h"
#include "test_support.h"

namespace {

using namespace tarvex::flvx;
using fltest::ReadFileBytes;
using fltest::WriteFileBytes;

using fltest::CheapKey;

// What a failed call threw: its kind and its errno; {Io, 0} when it did not throw.
struct Thrown {
    CryptoError::Kind kind = CryptoError::Kind::Io;
    int code = 0;
    bool operator==(const Thrown&) const = default;
};

Thrown ErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const CryptoError& e) {
        EXPECT_EQ(e.code().category(), std::generic_category());
        return {e.kind(), e.code().value()};
    }
    return {};
}

CryptoError::Kind ErrorKind(const std::function<void()>& call) { return ErrorOf(call).kind; }
int ErrorCode(const std::function<void()>& call) { return ErrorOf(call).code; }

class CryptoEngineTest : public ::testing::Test {
protected:
    void SetUp() override { fltest::InstallLogCapture(); }

    std::filesystem::path Path(const std::string& name) const { return PathFromUtf8(dir_.File(name)); }
    std::string Narrow(const std::filesystem::path& path) const { return PathToUtf8(path); }

    // An encrypted file made with a cheap key; returns its path.
    std::filesystem::path MakeEncrypted(const Key& key, bool useExtension, const std::vector<unsigned char>& content,
                               const std::string& name = "doc.txt.ferrox") {
        WriteFileBytes(dir_.File(name + ".plain"), content);
        engine_.EncryptFile(Path(name + ".plain"), Path(name), key, useExtension, {});
        std::filesystem::remove(dir_.File(name + ".plain"));
        return Path(name);
    }

    fltest::ScratchDir dir_;
    fltest::FakeConfig config_;
    CryptoEngine engine_{fltest::kCheapKdfCost};
};

TEST_F(CryptoEngineTest, StatusOfMissingPlainAndEncryptedFiles) {
    EXPECT_FALSE(engine_.GetFileStatus(Path("missing")).ok);
    WriteFileBytes(dir_.File("notes.txt"), std::vector<unsigned char>(100, 'x'));
    const FileStatus plain = engine_.GetFileStatus(Path("notes.txt"));
    EXPECT_TRUE(plain.ok);
    EXPECT_FALSE(plain.encrypted);
    EXPECT_TRUE(plain.kekId.empty());

    const Key key = CheapKey("pw", "status");
    const FileStatus status = engine_.GetFileStatus(MakeEncrypted(key, true, {1, 2, 3}));
    EXPECT_TRUE(status.ok);
    EXPECT_TRUE(status.encrypted);
    EXPECT_TRUE(status.passwordDerived);
    EXPECT_FALSE(status.kekKnown);  // the storage is empty between operations
    EXPECT_EQ(status.kekId, key.guid);
    EXPECT_EQ(status.kekName, key.name);
}

// A file that begins as an encrypted file but whose header the engine refuses is damaged, not plain: the
// user is told so instead of "not encrypted".
TEST_F(CryptoEngineTest, StatusTellsADamagedHeaderFromAPlainFile) {
    const std::vector<uint8_t> whole = ReadFileBytes(Narrow(MakeEncrypted(CheapKey("pw", "damage"), true, {1, 2})));
    const auto cut = [&](size_t size) { return std::vector<uint8_t>(whole.begin(), whole.begin() + size); };
    std::vector<uint8_t> flipped = whole;
    flipped[0x1DC] ^= 0x01;  // the DEK information's magic
    std::vector<uint8_t> magicOnly = cut(0x24);
    magicOnly.back() ^= 0x01;
    struct Case {
        const char* label;
        std::vector<uint8_t> bytes;
        bool encrypted, damaged;
    };
    const Case cases[] = {
        {"whole", whole, true, false},
        {"header_flipped", flipped, false, true},
        {"cut_inside_the_header", cut(2000), false, true},
        {"the_opening_text_alone", cut(0x24), false, true},
        {"the_opening_text_cut", cut(0x23), false, false},
        {"the_opening_text_changed", magicOnly, false, false},
        {"plain_text", std::vector<uint8_t>(5000, 'p'), false, false},
        {"empty", {}, false, false},
    };
    for (const Case& c : cases) {
        WriteFileBytes(dir_.File("probe"), c.bytes);
        const FileStatus status = engine_.GetFileStatus(Path("probe"));
        EXPECT_TRUE(status.ok) << c.label;
        EXPECT_EQ(status.encrypted, c.encrypted) << c.label;
        EXPECT_EQ(status.damaged, c.damaged) << c.label;
    }
}

// A wrong password throws, so the caller has no key to remember; the right one answers the key that
// fitted, whole, for the caller to store.
TEST_F(CryptoEngineTest, PasswordDecryptionAnswersTheKeyOnlyWhenThePasswordFits) {
    const Key key = CheapKey("right", "pw");
    const std::vector<unsigned char> content(3000, 'a');
    const std::filesystem::path file = MakeEncrypted(key, true, content);

    EXPECT_EQ(ErrorKind([&] { engine_.DecryptFileWithPassword(file, Path("out"), L"wrong", {}); }),
              CryptoError::Kind::NoUsableKey);
    EXPECT_FALSE(std::filesystem::exists(dir_.File("out")));

    const PasswordDecryption learnt = engine_.DecryptFileWithPassword(file, Path("out"), L"right", {});
    EXPECT_EQ(ReadFileBytes(dir_.File("out")), content);
    EXPECT_TRUE(learnt.keyReadBack);
    ASSERT_TRUE(learnt.key.has_value());
    const Key& fitted = *learnt.key;
    EXPECT_EQ(fitted.guid, key.guid);
    EXPECT_EQ(fitted.name, key.name);
    EXPECT_EQ(fitted.qualities, 0x470F);
    EXPECT_EQ(fitted.extension, key.extension);
    EXPECT_EQ(fitted.value, key.value);
    EXPECT_FALSE(engine_.GetFileStatus(file).kekKnown);  // nothing stays in memory
}

TEST_F(CryptoEngineTest, FailuresMapToTheirCodes) {
    const Key key = CheapKey("pw", "codes");
    // Without the extension the file cannot be opened with the password.
    const std::filesystem::path typeTwo = MakeEncrypted(key, false, {1, 2, 3}, "two.ferrox");
    EXPECT_EQ(ErrorKind([&] { engine_.DecryptFileWithPassword(typeTwo, Path("out"), L"pw", {}); }),
              CryptoError::Kind::NoUsableKey);
    engine_.DecryptFileWithKey(typeTwo, Path("out"), key, {});  // the stored key opens it

    // A plain file: nothing happens and no key is answered.
    WriteFileBytes(dir_.File("plain.txt"), {'p'});
    const PasswordDecryption ofPlain = engine_.DecryptFileWithPassword(Path("plain.txt"), Path("plain.out"), L"pw", {});
    EXPECT_FALSE(ofPlain.key.has_value());
    EXPECT_TRUE(ofPlain.keyReadBack);
    EXPECT_FALSE(std::filesystem::exists(dir_.File("plain.out")));

    // Cancelled by the progress callback.
    const std::filesystem::path big = MakeEncrypted(key, true, std::vector<unsigned char>(400000, 'b'), "big.ferrox");
    std::vector<float> fractions;
    EXPECT_EQ(ErrorKind([&] {
                  engine_.DecryptFileWithKey(big, Path("big.out"), key, [&](float f) {
                      fractions.push_back(f);
                      return true;
                  });
              }),
              CryptoError::Kind::Cancelled);
    EXPECT_EQ(fractions.size(), 1u);
    EXPECT_GT(fractions[0], 0.0f);
    EXPECT_LT(fractions[0], 1.0f);
    EXPECT_FALSE(std::filesystem::exists(dir_.File("big.out")));

    // A damaged type-5 file.
    auto bytes = ReadFileBytes(Narrow(big));
    bytes[5000] ^= 1;
    WriteFileBytes(Narrow(big), bytes);
    EXPECT_EQ(ErrorKind([&] { engine_.DecryptFileWithKey(big, Path("big.out"), key, {}); }),
              CryptoError::Kind::Integrity);
    EXPECT_FALSE(std::filesystem::exists(dir_.File("big.out")));

    // A key whose extension blob is unreadable.
    Key broken = key;
    broken.extension.resize(10);
    EXPECT_EQ(ErrorCode([&] { engine_.DecryptFileWithKey(typeTwo, Path("out"), broken, {}); }), ENOMEM);

    // A cancel that arrives after the last chunk: no copy, and no key answered for the caller to store.
    const std::filesystem::path typeFive = MakeEncrypted(key, true, {4, 5}, "five.ferrox");
    int calls = 0;
    std::optional<PasswordDecryption> answered;
    EXPECT_EQ(ErrorKind([&] {
                  answered = engine_.DecryptFileWithPassword(typeFive, Path("late.out"), L"pw", [&](float f) {
                      ++calls;
                      return f >= 1.0f;
                  });
              }),
              CryptoError::Kind::Cancelled);
    EXPECT_GT(calls, 0);
    EXPECT_FALSE(std::filesystem::exists(dir_.File("late.out")));
    EXPECT_FALSE(answered.has_value());
}

TEST_F(CryptoEngineTest, KeyOperationsFromSeveralThreadsDoNotDisturbEachOther) {
    const Key first = CheapKey("one", "first");
    const Key second = CheapKey("two", "second");
    const std::vector<unsigned char> content(200000, 'c');
    const std::filesystem::path a = MakeEncrypted(first, true, content, "a.ferrox");
    const std::filesystem::path b = MakeEncrypted(second, true, content, "b.ferrox");
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                const std::filesystem::path out = Path("out-" + std::to_string(t) + "-" + std::to_string(i));
                try {
                    // A password decryption that finds the file open in another thread uses that one's key
                    // and derives none: it answers no key, which is no failure here. A key it answers is
                    // the file's.
                    if (t % 2 == 0) {
                        engine_.DecryptFileWithKey(a, out, first, {});
                    } else {
                        const PasswordDecryption learnt = engine_.DecryptFileWithPassword(b, out, L"two", {});
                        if (!learnt.keyReadBack || (learnt.key && learnt.key->value != second.value)) ++failures;
                    }
                    if (ReadFileBytes(Narrow(out)) != content) ++failures;
                } catch (const std::system_error&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

// A long decryption (a large file) must not hold up a write-back or a status on other threads: the
// decryption is held in its progress report until they are done.
TEST_F(CryptoEngineTest, AHeldDecryptionDoesNotStopAWriteBackOrAStatus) {
    const Key key = CheapKey("pw", "held");
    const std::vector<unsigned char> content(300000, 'h');
    const std::filesystem::path file = MakeEncrypted(key, true, content);
    WriteFileBytes(dir_.File("saved.txt"), std::vector<unsigned char>(5000, 's'));

    std::promise<void> reported, release;
    std::shared_future<void> released = release.get_future().share();
    std::once_flag first;
    auto decryption = std::async(std::launch::async, [&] {
        engine_.DecryptFileWithPassword(file, Path("big.txt"), L"pw", [&](float) {
            std::call_once(first, [&] { reported.set_value(); });
            released.wait();
            return false;
        });
    });
    reported.get_future().wait();
    auto others = std::async(std::launch::async, [&] {
        engine_.EncryptFile(Path("saved.txt"), Path("saved.txt.ferrox"), key, true, {});
        return engine_.GetFileStatus(Path("saved.txt.ferrox"));
    });
    // A generous bound only so that a failure ends the test instead of hanging it.
    const bool othersFinished = others.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    release.set_value();
    decryption.get();
    ASSERT_TRUE(othersFinished) << "the write-back waited for the decryption";
    const FileStatus written = others.get();
    EXPECT_TRUE(written.encrypted);
    EXPECT_EQ(written.kekId, key.guid);
    EXPECT_EQ(ReadFileBytes(dir_.File("big.txt")), content);
}

TEST_F(CryptoEngineTest, ProductDerivesNewKeysWithTheFullCost) {
    // Every test facade derives cheaply; the product's own facade uses the default cost.
    const KdfCost product;
    EXPECT_EQ(product.memoryKib, 262144u);
    EXPECT_EQ(product.passes, 5u);
    EXPECT_EQ(product.lanes, 1u);
}

TEST_F(CryptoEngineTest, CreatedKeyOpensItsFiles) {
    const Key created = engine_.CreateKey(L"Grüße", L"Secret#Pass1");
    EXPECT_EQ(created.name.rfind(L"Derived_Grüße@", 0), 0u);
    EXPECT_EQ(created.qualities, 0x470F);
    ASSERT_EQ(created.extension.size(), 32u);
    // Key length 32, Argon2id version 19, then the facade's cost: 64 KiB, one pass, one lane.
    const std::vector<uint8_t> head(created.extension.begin(), created.extension.begin() + 16);
    EXPECT_EQ(head, (std::vector<uint8_t>{0, 0, 0, 0, 32, 0, 2, 19, 64, 0, 0, 0, 1, 0, 1, 0}));
    EXPECT_EQ(created.value.size(), 32u);

    WriteFileBytes(dir_.File("new.txt"), {'n', 'e', 'w'});
    engine_.EncryptFile(Path("new.txt"), Path("new.txt.ferrox"), created, true, {});
    engine_.DecryptFileWithKey(Path("new.txt.ferrox"), Path("by-key.txt"), created, {});
    EXPECT_EQ(ReadFileBytes(dir_.File("by-key.txt")), (std::vector<unsigned char>{'n', 'e', 'w'}));
    // The password opens the file too, and it is the created key that fits.
    const PasswordDecryption learnt =
        engine_.DecryptFileWithPassword(Path("new.txt.ferrox"), Path("back.txt"), L"Secret#Pass1", {});
    EXPECT_EQ(ReadFileBytes(dir_.File("back.txt")), (std::vector<unsigned char>{'n', 'e', 'w'}));
    ASSERT_TRUE(learnt.key.has_value());
    EXPECT_EQ(learnt.key->guid, created.guid);
    EXPECT_EQ(learnt.key->value, created.value);
}

TEST_F(CryptoEngineTest, CreatingTheSameNameTwiceInOneSecondCannotBeStored) {
    // The GUID follows from the name and the second: with the clock held, the second key is the first,
    // and the configuration that stores the first refuses the second.
    const std::time_t now = 1767225600;  // 2026-01-01T00:00:00Z
    CryptoEngine engine(fltest::kCheapKdfCost, [now] { return now; });
    const Key first = engine.CreateKey(L"twin", L"Some#Pass1");
    EXPECT_EQ(first.name, L"Derived_twin@2026-01-01T00:00:00Z");
    ASSERT_TRUE(config_.AddKey(first, L"Some#Pass1"));
    const Key second = engine.CreateKey(L"twin", L"Another#Pass1");
    EXPECT_EQ(second.guid, first.guid);
    EXPECT_FALSE(config_.AddKey(second, L"Another#Pass1"));
    EXPECT_EQ(config_.Stored(first.guid).password, L"Some#Pass1");
}

}  // namespace
