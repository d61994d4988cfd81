// The settings store on either system: typed reads, "not found" told apart from a value of another type,
// and texts, names and bytes that come back as they were written.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Registry.h"
#include "platform_sandbox.h"
#include "test_support.h"

using namespace tarvex::flvx::platform;

namespace {

// Writes values through the store's public functions and reads them back, judging by status codes
// and contents and not by the storage underneath. Each test gets its own scratch folder and
// sandbox, so kKey starts out absent and the tests do not depend on their order. Writes go to the
// user's hive only; the machine's hive is read to show that nothing is found there.
const std::wstring kKey = L"SOFTWARE\\tarvex\\Test";

class RegistryTest : public ::testing::Test {
protected:
    // Declared before sandbox_, which is built from its path and is destroyed first.
    fltest::ScratchDir scratch_;
    fltest::PlatformSandbox sandbox_{scratch_.path()};
};

TEST_F(RegistryTest, MissingKeyOrValueIsNotFound) {
    uint32_t dword = 0;
    std::wstring text;
    std::vector<uint8_t> bytes;
    for (Hive hive : {Hive::CurrentUser, Hive::LocalMachine}) {
        EXPECT_EQ(ReadDword(hive, kKey, L"V", dword), kRegistryNotFound);
        EXPECT_EQ(ReadString(hive, kKey, L"V", text), kRegistryNotFound);
        EXPECT_EQ(ReadBinary(hive, kKey, L"V", bytes), kRegistryNotFound);
        EXPECT_EQ(ExistsString(hive, kKey, L"V"), kRegistryNotFound);
    }
    // With one value stored, each read below misses in a single respect: the value's name, a
    // subkey, the parent key, and then the hive.
    ASSERT_EQ(WriteDword(Hive::CurrentUser, kKey, L"Other", 1), 0);
    EXPECT_EQ(ReadDword(Hive::CurrentUser, kKey, L"V", dword), kRegistryNotFound);
    EXPECT_EQ(ReadDword(Hive::CurrentUser, kKey + L"\\Sub", L"Other", dword), kRegistryNotFound);
    EXPECT_EQ(ReadDword(Hive::CurrentUser, L"SOFTWARE\\tarvex", L"Other", dword), kRegistryNotFound);
    // The hives are separate stores.
    EXPECT_EQ(ReadDword(Hive::LocalMachine, kKey, L"Other", dword), kRegistryNotFound);
    // Pins the number itself, so renumbering the constant fails here.
    EXPECT_EQ(kRegistryNotFound, 2);
}

TEST_F(RegistryTest, ReadsAreRestrictedToTheirType) {
    const std::vector<uint8_t> blob{0x00, 0xFF, 0x10};
    // The top bit is set, so a detour through a signed or narrower type would show in the value
    // read back.
    ASSERT_EQ(WriteDword(Hive::CurrentUser, kKey, L"D", 0xDEADBEEF), 0);
    ASSERT_EQ(WriteString(Hive::CurrentUser, kKey, L"S", L"text"), 0);
    ASSERT_EQ(WriteBinary(Hive::CurrentUser, kKey, L"B", blob), 0);

    uint32_t dword = 0;
    std::wstring text;
    std::vector<uint8_t> bytes;
    // The expected status of each read for one stored value; ExistsString must agree with the
    // string column.
    struct Expectation {
        const wchar_t* name;
        int dword, string, binary;
    };
    for (const Expectation& e : {Expectation{L"D", 0, kRegistryWrongType, kRegistryWrongType},
                                 Expectation{L"S", kRegistryWrongType, 0, kRegistryWrongType},
                                 Expectation{L"B", kRegistryWrongType, kRegistryWrongType, 0}}) {
        SCOPED_TRACE(testing::Message() << "value " << static_cast<char>(e.name[0]));
        EXPECT_EQ(ReadDword(Hive::CurrentUser, kKey, e.name, dword), e.dword);
        EXPECT_EQ(ReadString(Hive::CurrentUser, kKey, e.name, text), e.string);
        EXPECT_EQ(ExistsString(Hive::CurrentUser, kKey, e.name), e.string);
        EXPECT_EQ(ReadBinary(Hive::CurrentUser, kKey, e.name, bytes), e.binary);
    }
    // The loop checked statuses only, so the contents are read again here and compared.
    EXPECT_EQ(ReadDword(Hive::CurrentUser, kKey, L"D", dword), 0);
    EXPECT_EQ(dword, 0xDEADBEEFu);
    EXPECT_EQ(ReadString(Hive::CurrentUser, kKey, L"S", text), 0);
    EXPECT_EQ(text, L"text");
    EXPECT_EQ(ReadBinary(Hive::CurrentUser, kKey, L"B", bytes), 0);
    EXPECT_EQ(bytes, blob);
    EXPECT_NE(kRegistryWrongType, kRegistryNotFound);
}

struct TextCase {
    std::wstring key, name, value;
};

// Prints just the name, which differs in each case and is enough to identify it.
void PrintTo(const TextCase& testCase, std::ostream* out) { *out << ::testing::PrintToString(testCase.name); }

class RegistryTextTest : public RegistryTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(RegistryTextTest, RoundTripsThroughTheStore) {
    const TextCase& c = GetParam();
    ASSERT_EQ(WriteString(Hive::CurrentUser, c.key, c.name, c.value), 0);
    // Written second, so the store is updated once more with the text already in it. For the
    // unnamed value the neighbour is called "#".
    ASSERT_EQ(WriteDword(Hive::CurrentUser, c.key, c.name + L"#", 7), 0);  // a neighbour that must survive
    std::wstring text;
    ASSERT_EQ(ReadString(Hive::CurrentUser, c.key, c.name, text), 0);
    EXPECT_EQ(text, c.value);
    uint32_t dword = 0;
    EXPECT_EQ(ReadDword(Hive::CurrentUser, c.key, c.name + L"#", dword), 0);
    EXPECT_EQ(dword, 7u);
}

// Each text could upset a quoted, line-based form: a backslash right before the closing quote,
// quotes inside a name, brackets inside a key. An empty text must be found with status 0, not
// reported as missing. U+1F600 takes two units where wchar_t has 16 bits. The cases are numbered,
// since names with quotes or spaces cannot be test names.
INSTANTIATE_TEST_SUITE_P(
    Texts, RegistryTextTest,
    ::testing::Values(TextCase{kKey, L"Empty", L""},
                      TextCase{kKey, L"WindowsPath", L"C:\\Program Files\\tarvex\\"},
                      TextCase{kKey, L"Quotes", L"say \"hi\" \\\" end\""},
                      TextCase{kKey, L"NonAscii", L"Grüße, 日本, \U0001F600"},
                      TextCase{kKey, L"a \"quoted\\ name", L"x"},
                      TextCase{kKey, L"", L"the unnamed value"},
                      TextCase{L"SOFTWARE\\tarvex\\Schlüssel [1]", L"Wert", L"v"},
                      TextCase{kKey, L"Semicolon", L"; not a comment"}));

TEST_F(RegistryTest, BinaryValuesRoundTrip) {
    std::vector<uint8_t> every_byte(256);
    for (size_t i = 0; i < every_byte.size(); ++i) every_byte[i] = static_cast<uint8_t>(i);
    // Covers no bytes, every byte value once, and a long run, all under one name, so each write
    // also replaces a value of another length.
    for (const auto& value : {std::vector<uint8_t>{}, every_byte, std::vector<uint8_t>(5000, 0xA5)}) {
        ASSERT_EQ(WriteBinary(Hive::CurrentUser, kKey, L"B", value), 0);
        // Starts filled, so a read that appends, or leaves the vector alone for an empty value, is
        // caught.
        std::vector<uint8_t> read{1, 2, 3};
        ASSERT_EQ(ReadBinary(Hive::CurrentUser, kKey, L"B", read), 0);
        EXPECT_EQ(read, value);
    }
}

}  // namespace
