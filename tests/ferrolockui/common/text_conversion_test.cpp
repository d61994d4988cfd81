// The wide/UTF-8/UTF-16LE conversions and their documented failures.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/TextConversion.h"

namespace {

using namespace tarvex::flvx;

TEST(TextConversionTest, RoundTripsAndCountsUtf16Units) {
    const std::wstring text = L"Grüße € \U0001F600";
    const std::string utf8 = ToUtf8(text);
    EXPECT_EQ(utf8, "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80");
    EXPECT_EQ(FromUtf8(utf8), text);
    EXPECT_EQ(Utf16Length(text), 10u);  // the emoji needs two units
    const auto utf16 = ToUtf16Le(text);
    ASSERT_EQ(utf16.size(), 20u);
    EXPECT_EQ(utf16[16], 0x3D);
    EXPECT_EQ(utf16[17], 0xD8);
    EXPECT_EQ(FromUtf16Le(utf16.data(), utf16.size()), text);
}

struct BadWide {
    std::wstring text;
    const char* message;
};

TEST(TextConversionTest, UnpairedSurrogatesInWideTextThrow) {
    const BadWide cases[] = {
        {std::wstring(L"a") + wchar_t(0xD800) + L"b", "The low utf16 surrogate char is expected"},
        {std::wstring(L"a") + wchar_t(0xDC00), "The high utf16 surrogate char is expected"},
        {std::wstring(L"a") + wchar_t(0xD800), "Not enough input"},
    };
    for (const auto& c : cases) {
        try {
            ToUtf8(c.text);
            ADD_FAILURE() << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

struct BadUtf8 {
    std::string text;
    const char* message;
};

TEST(TextConversionTest, BrokenUtf8Throws) {
    const BadUtf8 cases[] = {
        {"a\x80", "The utf8 first char in sequence is incorrect"},
        {"\xF8\x88\x80\x80\x80", "The utf8 first char in sequence is incorrect"},
        {"\xC3\x28", "The utf8 slave char in sequence is incorrect"},
        {"ab\xE2\x82", "Not enough input"},
        {"\xF4\x90\x80\x80", "Too large the utf16 code point"},
        {"\xED\xA0\x80", "The utf16 code point can not be in surrogate range"},
    };
    for (const auto& c : cases) {
        try {
            FromUtf8(c.text);
            ADD_FAILURE() << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

}  // namespace
