// The display name of stored keys.
#include <string>

#include <gtest/gtest.h>

#include "common/KeyItem.h"

namespace {

using namespace tarvex::flvx;

// Gives stored key names to GetKeyDisplayName and compares the shown name. If a delimiter is
// missing, the last at sign comes before the first underscore, or nothing lies between them, the
// stored name must come back whole.
struct DisplayNameCase {
    std::wstring stored;
    std::wstring shown;
};

// The cases carry no label, so the stored name itself identifies a failing one.
void PrintTo(const DisplayNameCase& testCase, std::ostream* out) { *out << ::testing::PrintToString(testCase.stored); }

class KeyDisplayNameTest : public ::testing::TestWithParam<DisplayNameCase> {};

TEST_P(KeyDisplayNameTest, TakesTheTextBetweenFirstUnderscoreAndLastAt) {
    EXPECT_EQ(GetKeyDisplayName(GetParam().stored), GetParam().shown);
}

// In Derived_my_key@home@2024-05-06T07:08:09Z the cut falls after Derived_ and before @2024, so
// the name keeps its own underscore and at sign.
INSTANTIATE_TEST_SUITE_P(
    Names, KeyDisplayNameTest,
    ::testing::Values(DisplayNameCase{L"", L""}, DisplayNameCase{L"plain", L"plain"},
                      DisplayNameCase{L"no_at_sign", L"no_at_sign"}, DisplayNameCase{L"no@underscore", L"no@underscore"},
                      DisplayNameCase{L"Derived_@2024-05-06T07:08:09Z", L"Derived_@2024-05-06T07:08:09Z"},
                      DisplayNameCase{L"a@b_c", L"a@b_c"}, DisplayNameCase{L"_@", L"_@"},
                      DisplayNameCase{L"_x@", L"x"},
                      DisplayNameCase{L"Derived_Alice@2024-05-06T07:08:09Z", L"Alice"},
                      DisplayNameCase{L"Derived_my_key@home@2024-05-06T07:08:09Z", L"my_key@home"},
                      DisplayNameCase{L"Derived_Grüße \U0001F511@2024-05-06T07:08:09Z", L"Grüße \U0001F511"}));

}  // namespace
