// The wide/UTF-8/UTF-16LE conversions and their documented failures.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/TextConversion.h"

namespace {

using namespace tarvex::flvx;

// Pins the conversions between wide text, UTF-8 and UTF-16LE: valid texts must survive the way
// there and back, and broken ones must throw with a fixed message. The later tests run tables of
// cases through the same functions. In the sample here eight one-unit characters precede the
// emoji, so the text has 8 + 2 = 10 units or 20 bytes, and bytes 16 and 17 hold the emoji's first
// unit, 0xD83D, low byte first.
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

// Characters outside the Basic Multilingual Plane are one wchar_t where it holds code points and a
// surrogate pair where it is a UTF-16 unit; the conversions must give the same bytes either way.
struct NonBmpCase {
    const char* label;
    std::wstring text;
    std::string utf8;
    // One unit for a character up to U+FFFF and two beyond it: a, U+1D11E and b make 1 + 2 + 1 =
    // 4. The byte count of ToUtf16Le must be twice this.
    size_t utf16Units;
};

TEST(TextConversionTest, CharactersOutsideTheBmpConvertBothWays) {
    const NonBmpCase cases[] = {
        {"last_bmp", L"\uFFFF", "\xEF\xBF\xBF", 1},
        {"first_beyond", L"\U00010000", "\xF0\x90\x80\x80", 2},
        {"last_code_point", L"\U0010FFFF", "\xF4\x8F\xBF\xBF", 2},
        {"between_ascii", L"a\U0001D11Eb", "a\xF0\x9D\x84\x9E" "b", 4},
        {"two_in_a_row", L"\U0001F511\U0001F600", "\xF0\x9F\x94\x91\xF0\x9F\x98\x80", 4},
        {"after_cjk", L"\u65E5\u672C\U0001F511", "\xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x94\x91", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ToUtf8(c.text), c.utf8);
        EXPECT_EQ(FromUtf8(c.utf8), c.text);
        EXPECT_EQ(Utf16Length(c.text), c.utf16Units);
        const auto utf16 = ToUtf16Le(c.text);
        EXPECT_EQ(utf16.size(), 2 * c.utf16Units);
        EXPECT_EQ(FromUtf16Le(utf16.data(), utf16.size()), c.text);
    }
}

// A surrogate pair put into wide text by a caller is one character on every system.
TEST(TextConversionTest, SurrogatePairInWideTextIsOneCharacter) {
    const std::wstring pair{static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)};
    EXPECT_EQ(ToUtf8(pair), "\xF0\x9F\x98\x80");
    EXPECT_EQ(Utf16Length(pair), 2u);
    // The pair stands for 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; in UTF-16LE its units stay in
    // order, each with the low byte first.
    EXPECT_EQ(ToUtf16Le(pair), (std::vector<uint8_t>{0x3D, 0xD8, 0x00, 0xDE}));
}

struct BadWide {
    std::wstring text;
    const char* message;
};

TEST(TextConversionTest, UnpairedSurrogatesInWideTextThrow) {
    // The message depends on where the pair breaks: a high unit before a letter, a low unit with
    // no high one before it, or a high unit at the end of the text.
    const BadWide cases[] = {
        {std::wstring(L"a") + wchar_t(0xD800) + L"b", "The low utf16 surrogate char is expected"},
        {std::wstring(L"a") + wchar_t(0xDC00), "The high utf16 surrogate char is expected"},
        {std::wstring(L"a") + wchar_t(0xD800), "Not enough input"},
    };
    for (const auto& c : cases) {
        try {
            ToUtf8(c.text);
            // Reached only when nothing was thrown. ADD_FAILURE does not leave the test, so the
            // remaining cases still run.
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
    // The last two are well formed as bytes but not allowed as values: F4 90 80 80 decodes to
    // 0x110000, one past the last code point, and ED A0 80 to the surrogate 0xD800.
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
