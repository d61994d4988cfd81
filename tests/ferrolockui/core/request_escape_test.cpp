// The escaped form a Windows client gives a path so that the system's text guessing cannot cut it: every
// path survives the trip, and a broken escape or bytes that are no UTF-8 give an empty path, never a
// wrong one.
#include <gtest/gtest.h>

#include <string>

#include "core/OpenFileConnection.h"

namespace {

using namespace tarvex::flvx;

TEST(RequestEscapeTest, EveryPathComesBackUnchanged) {
    const char* const paths[] = {
        "",
        "C:\\Users\\user\\report.docx.ferrox",
        "C:\\Users\\user\\Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC\\report.docx.ferrox",
        "Z:\\home\\\xF0\x9D\x84\x9E notes \xE6\x97\xA5\xE6\x9C\xAC\\a b.ferrox",
        "C:\\100% sure\\%41.ferrox",
        "\\\\server\\share\\a.ferrox",
        "|u8|C:\\looks escaped.ferrox",
        // Not a path: the request to end the running instance, which starts with the prefix's own sign.
        kEndRequest,
    };
    for (const char* path : paths) {
        const std::string escaped = EscapeRequest(path);
        for (const char c : escaped) {
            EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "escaped form of '" << path << "' holds byte " << int(c);
        }
        EXPECT_EQ(UnescapeRequest(wxString::FromUTF8(escaped)).utf8_string(), path);
    }
}

// An instance that reads only the plain message gets every path it can read: printable ASCII goes as it
// is, and only a path that needs it is escaped.
TEST(RequestEscapeTest, OnlyWhatNeedsItIsEscaped) {
    struct Case {
        const char* path;
        bool escaped;
    };
    const Case cases[] = {
        {"", false},
        {"C:\\Users\\user\\report.docx.ferrox", false},
        {"C:\\100% sure\\%41.ferrox", false},
        {"C:\\Gr\\xC3\\xBC.ferrox", false},  // backslashes and letters only
        {"C:\\Gr\xC3\xBC\xC3\x9F" "e.ferrox", true},
        {"C:\\tab\there.ferrox", true},
        {"|u8|C:\\looks escaped.ferrox", true},  // would be decoded otherwise
    };
    for (const Case& c : cases) {
        const std::string sent = EscapeRequest(c.path);
        EXPECT_EQ(sent != c.path, c.escaped) << c.path;
        EXPECT_EQ(UnescapeRequest(wxString::FromUTF8(sent)).utf8_string(), c.path);
    }
}

TEST(RequestEscapeTest, TextWithoutThePrefixIsTakenAsItIs) {
    EXPECT_EQ(UnescapeRequest(wxString::FromUTF8("/home/user/%41.ferrox")).utf8_string(), "/home/user/%41.ferrox");
}

TEST(RequestEscapeTest, BrokenEscapesGiveNoPath) {
    const char* const broken[] = {"|u8|C:%", "|u8|C:%4", "|u8|C:%G1", "|u8|%FF%FE", "|u8|%C3"};
    for (const char* text : broken) {
        EXPECT_TRUE(UnescapeRequest(wxString::FromUTF8(text)).empty()) << text;
    }
}

}  // namespace
