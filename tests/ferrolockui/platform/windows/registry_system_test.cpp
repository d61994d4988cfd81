// The Windows settings store reads what other programs (an installer, an administrator) wrote with the
// system's own calls, and answers "wrong type" for the types it does not read.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../platform_sandbox.h"
#include "platform/Registry.h"
#include "test_support.h"

using namespace tarvex::flvx::platform;

namespace {

// Writes one raw value with the system's calls, reads it back through each typed reader and
// compares the return codes. Each test holds a PlatformSandbox that redirects both hives, so a key
// written under HKEY_LOCAL_MACHINE lands in a private test key. The last test writes through the
// store instead and reads again once its sandbox is gone.
const std::wstring kKey = L"SOFTWARE\\tarvex\\Test";

void SetRaw(DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    // KEY_WOW64_64KEY picks the 64-bit view of the registry whatever the bitness of the test
    // program.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, L"V", 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
}

struct RawCase {
    const char* label;
    DWORD type;
    std::vector<uint8_t> data;
    // The return code expected from each reader: 0 where the value is read, kWrong where its type
    // is refused.
    int dword, string, binary;
};

void PrintTo(const RawCase& testCase, std::ostream* out) { *out << testCase.label; }

class RegistrySystemTest : public ::testing::TestWithParam<RawCase> {
protected:
    fltest::ScratchDir scratch_;
    // Built from the path of scratch_, so it has to be declared after it; destruction runs in
    // reverse and ends the redirection first.
    fltest::PlatformSandbox sandbox_{scratch_.path()};
};

TEST_P(RegistrySystemTest, ReadsOnlyItsOwnTypes) {
    const RawCase& c = GetParam();
    SetRaw(c.type, c.data.data(), static_cast<DWORD>(c.data.size()));
    uint32_t dword = 0;
    std::wstring text;
    std::vector<uint8_t> bytes;
    EXPECT_EQ(ReadDword(Hive::LocalMachine, kKey, L"V", dword), c.dword);
    EXPECT_EQ(ReadString(Hive::LocalMachine, kKey, L"V", text), c.string);
    // The existence check has to agree with ReadString, for a wrong type too.
    EXPECT_EQ(ExistsString(Hive::LocalMachine, kKey, L"V"), c.string);
    EXPECT_EQ(ReadBinary(Hive::LocalMachine, kKey, L"V", bytes), c.binary);
    if (c.string == 0) {
        EXPECT_EQ(text, L"ab");
    }
}

constexpr int kWrong = kRegistryWrongType;

INSTANTIATE_TEST_SUITE_P(
    Types, RegistrySystemTest,
    ::testing::Values(
        // "ab" with and without its terminator: a writer may leave it out.
        RawCase{"string", REG_SZ, {'a', 0, 'b', 0, 0, 0}, kWrong, 0, kWrong},
        RawCase{"string_without_terminator", REG_SZ, {'a', 0, 'b', 0}, kWrong, 0, kWrong},
        RawCase{"qword", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, kWrong, kWrong, kWrong},
        RawCase{"multi_string", REG_MULTI_SZ, {'a', 0, 0, 0, 0, 0}, kWrong, kWrong, kWrong},
        RawCase{"dword_big_endian", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 1}, kWrong, kWrong, kWrong}),
    [](const ::testing::TestParamInfo<RawCase>& testCase) { return std::string(testCase.param.label); });

TEST(RegistrySandbox, LeavesNoKeyBehind) {
    {
        fltest::ScratchDir scratch;
        fltest::PlatformSandbox sandbox(scratch.path());
        ASSERT_EQ(WriteDword(Hive::CurrentUser, kKey, L"V", 1), 0);
    }
    // The sandbox's destructor has lifted the redirection by now, so this read goes to the real
    // hive.
    uint32_t value = 0;
    EXPECT_EQ(ReadDword(Hive::CurrentUser, kKey, L"V", value), kRegistryNotFound) << "the real hive is untouched";
}

}  // namespace
