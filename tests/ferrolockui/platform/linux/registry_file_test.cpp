// The POSIX settings store's files: where they are, the .reg text form, atomic rewrites and concurrent
// writers.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../platform_sandbox.h"
#include "platform/Registry.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace tarvex::flvx::platform;

namespace {

// Exercises the file-backed settings store from both sides: through its reads and writes, and
// through the raw text, mode bits and folder listing of the file underneath. The fixture points
// the store at a scratch folder by environment variables, so the sandbox has to stand before the
// first store call. The parameterised suite plants file content by hand, reads the value V from
// kKey, then writes a second value to show that the file is still usable. The last test forks
// writers that share one file and checks their values once all have ended.
const std::wstring kKey = L"SOFTWARE\\tarvex\\Test";
// This is kKey in the user's hive as the store writes it, compared byte for byte after a first
// write; change it together with kKey.
constexpr char kSection[] = "[HKEY_CURRENT_USER\\SOFTWARE\\tarvex\\Test]\n";

// The mask drops the file-type bits, so files and folders compare directly with 0600 and 0700. If
// stat fails, the test is marked failed and the zeroed struct yields 0.
mode_t ModeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// A missing file gives an empty string, the same as an empty one.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Any earlier content is replaced. The temporary stream closes at the end of its statement, so the
// store sees the whole text on its next read.
void WriteText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class RegistryFileTest : public ::testing::Test {
protected:
    // Must stay above sandbox_ and userFile_: members are initialised in declaration order, and
    // both use this path.
    fltest::ScratchDir scratch_;
    fltest::PlatformSandbox sandbox_{scratch_.path()};
    // Spells out what the sandbox's XDG_CONFIG_HOME should lead to; a change of folder there has
    // to be repeated here.
    fs::path userFile_ = scratch_.path() / "home/.config/tarvex/registry.reg";
};

TEST_F(RegistryFileTest, HiveFilesFollowTheEnvironment) {
    EXPECT_EQ(RegistryFilePath(Hive::CurrentUser), userFile_);
    EXPECT_EQ(RegistryFilePath(Hive::LocalMachine), scratch_.path() / "etc/tarvex/registry.reg");
    // HOME still names the scratch home, so the fallback has to arrive at the same path by the
    // other route.
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(RegistryFilePath(Hive::CurrentUser), userFile_);  // $HOME/.config by default
    // Unlike the step above, this one changes the answer, which shows that the variable is
    // consulted on each call and not remembered from the first.
    unsetenv("FLVX_HKLM_REGISTRY_FILE");
    EXPECT_EQ(RegistryFilePath(Hive::LocalMachine), fs::path("/etc/tarvex/registry.reg"));
}

TEST_F(RegistryFileTest, RewriteKeepsEverythingElseAndThePrivateMode) {
    // Two sections, a comment and a hex(2) value give the rewrite something to lose in every place
    // it does not touch.
    WriteText(userFile_, "; kept comment\n" + std::string(kSection) + "\"A\"=dword:00000001\n\"B\"=\"b\"\n\n" +
                             "[HKEY_CURRENT_USER\\SOFTWARE\\Other]\n\"C\"=hex:01,02\n\"Odd\"=hex(2):41,00\n");
    ::chmod(userFile_.c_str(), 0644);

    ASSERT_EQ(WriteDword(Hive::CurrentUser, kKey, L"A", 2), 0);      // replaced in place
    ASSERT_EQ(WriteString(Hive::CurrentUser, kKey, L"New", L"n"), 0);  // added to the existing key
    ASSERT_EQ(WriteDword(Hive::CurrentUser, L"SOFTWARE\\Third", L"T", 3), 0);  // a new key

    uint32_t dword = 0;
    std::wstring text;
    std::vector<uint8_t> bytes;
    EXPECT_EQ(ReadDword(Hive::CurrentUser, kKey, L"A", dword), 0);
    EXPECT_EQ(dword, 2u);
    EXPECT_EQ(ReadString(Hive::CurrentUser, kKey, L"B", text), 0);
    EXPECT_EQ(text, L"b");
    EXPECT_EQ(ReadString(Hive::CurrentUser, kKey, L"New", text), 0);
    EXPECT_EQ(ReadBinary(Hive::CurrentUser, L"SOFTWARE\\Other", L"C", bytes), 0);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(ReadDword(Hive::CurrentUser, L"SOFTWARE\\Third", L"T", dword), 0);

    const std::string content = ReadText(userFile_);
    EXPECT_NE(content.find("; kept comment"), std::string::npos);
    EXPECT_NE(content.find("\"Odd\"=hex(2):41,00"), std::string::npos);  // a type we do not read stays
    // Reading 2 back is not proof of a replacement: the later of two duplicates wins, so an
    // appended line would read the same. Only the raw text shows that the old line is gone.
    EXPECT_EQ(content.find("\"A\"=dword:00000001"), std::string::npos);
    // The new value went into its key's section, before the next section.
    EXPECT_LT(content.find("\"New\"="), content.find("[HKEY_CURRENT_USER\\SOFTWARE\\Other]"));

    // The file was set to 0644 above, so 0600 can only come from the store's own writes.
    EXPECT_EQ(ModeOf(userFile_), 0600u);
    EXPECT_EQ(ModeOf(userFile_.parent_path()), 0700u);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(userFile_.parent_path())) names.insert(entry.path().filename());
    // The whole set is compared, so any extra file fails the test; the lock file is expected to
    // remain.
    EXPECT_EQ(names, (std::set<std::string>{"registry.reg", "registry.reg.lock"}));  // no temporary file left
}

TEST_F(RegistryFileTest, FirstWriteCreatesAPrivateFileAndFolder) {
    ASSERT_EQ(WriteBinary(Hive::CurrentUser, kKey, L"B", std::vector<uint8_t>{1}), 0);
    EXPECT_EQ(ModeOf(userFile_), 0600u);
    EXPECT_EQ(ModeOf(userFile_.parent_path()), 0700u);
    // Compares the complete file: a new one holds just the section header and the value line, with
    // no preamble and no blank line at the end.
    EXPECT_EQ(ReadText(userFile_), std::string(kSection) + "\"B\"=hex:01\n");
}

TEST_F(RegistryFileTest, TextThatCannotBeStoredIsRefusedAndChangesNothing) {
    // A valid value goes in first, so that the final comparison has real content to protect.
    ASSERT_EQ(WriteString(Hive::CurrentUser, kKey, L"S", L"before"), 0);
    const std::string before = ReadText(userFile_);
    EXPECT_EQ(WriteString(Hive::CurrentUser, kKey, L"S", L"two\nlines"), EINVAL);
    // The explicit length of 10 counts the embedded zero (3 + 1 + 6); without it the text would
    // end at "nul" and be an ordinary value.
    EXPECT_EQ(WriteString(Hive::CurrentUser, kKey, L"S", std::wstring(L"nul\0inside", 10)), EINVAL);
    EXPECT_EQ(WriteDword(Hive::CurrentUser, kKey, L"line\rbreak", 1), EINVAL);
    EXPECT_EQ(WriteDword(Hive::CurrentUser, L"", L"S", 1), EINVAL);
    // A lone surrogate has no UTF-8 form, so it cannot be written to the file.
    EXPECT_EQ(WriteString(Hive::CurrentUser, kKey, L"S", std::wstring(1, static_cast<wchar_t>(0xD800))), EINVAL);
    EXPECT_EQ(ReadText(userFile_), before);
}

TEST_F(RegistryFileTest, UnusableHiveFileIsAnErrorNotAbsence) {
    // Opening or reading a folder as a file fails for a reason other than absence. The exact code
    // is left open; it just must not be kRegistryNotFound, which a caller could take for a setting
    // never made.
    fs::create_directories(userFile_);  // a folder where the file should be
    uint32_t dword = 0;
    const int status = ReadDword(Hive::CurrentUser, kKey, L"V", dword);
    EXPECT_NE(status, 0);
    EXPECT_NE(status, kRegistryNotFound);
    EXPECT_NE(WriteDword(Hive::CurrentUser, kKey, L"V", 1), 0);
}

// ---- Parsing a hand-edited or damaged file --------------------------------------------------------

enum class Kind { Dword, String, Binary };

struct ParseCase {
    // Becomes the end of the test's name, so it must be unique in the table and use only letters,
    // digits and underscores.
    const char* label;
    std::string content;
    // Selects the read call and, with it, which one of dword, text and bytes is compared; the
    // other two keep their defaults.
    Kind kind;
    int status;
    uint32_t dword;
    std::wstring text;
    std::vector<uint8_t> bytes;
};

// GoogleTest finds this by its signature and prints the label in place of the raw content, which
// may be unprintable.
void PrintTo(const ParseCase& testCase, std::ostream* out) { *out << testCase.label; }

// One case: the file's content, the type asked for, and the answer (status and, for 0, the value).
ParseCase Dword(const char* label, std::string content, int status, uint32_t value = 0) {
    return {label, std::move(content), Kind::Dword, status, value, {}, {}};
}
ParseCase String(const char* label, std::string content, int status, std::wstring value = {}) {
    return {label, std::move(content), Kind::String, status, 0, std::move(value), {}};
}
ParseCase Binary(const char* label, std::string content, int status, std::vector<uint8_t> value = {}) {
    return {label, std::move(content), Kind::Binary, status, 0, {}, std::move(value)};
}

// Takes the parameter through WithParamInterface because RegistryFileTest already derives from
// Test; TestWithParam would add a second Test base.
class RegistryFileParseTest : public RegistryFileTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(RegistryFileParseTest, ReadsWhatIsWellFormedAndSkipsTheRest) {
    const ParseCase& c = GetParam();
    WriteText(userFile_, c.content);
    uint32_t dword = 0;
    std::wstring text;
    std::vector<uint8_t> bytes;
    switch (c.kind) {
        case Kind::Dword:
            ASSERT_EQ(ReadDword(Hive::CurrentUser, kKey, L"V", dword), c.status);
            if (c.status == 0) {
                EXPECT_EQ(dword, c.dword);
            }
            break;
        case Kind::String:
            ASSERT_EQ(ReadString(Hive::CurrentUser, kKey, L"V", text), c.status);
            if (c.status == 0) {
                EXPECT_EQ(text, c.text);
            }
            break;
        case Kind::Binary:
            ASSERT_EQ(ReadBinary(Hive::CurrentUser, kKey, L"V", bytes), c.status);
            if (c.status == 0) {
                EXPECT_EQ(bytes, c.bytes);
            }
            break;
    }
    // A value written later lands in the same file without disturbing the one read above.
    ASSERT_EQ(WriteDword(Hive::CurrentUser, kKey, L"Later", 5), 0);
    // After the rewrite, a V that was found must still be found, and one that was not must stay
    // so. In malformed_section_ends_key, for example, adding Later to kKey must not pull in the V
    // below the broken header.
    if (c.kind == Kind::Dword) {
        EXPECT_EQ(ReadDword(Hive::CurrentUser, kKey, L"V", dword), c.status);
    }
}

// A std::string, since + cannot join the array kSection to a literal.
const std::string S = kSection;
// Holds zero bytes, the first one at the very start, so its length has to come from sizeof; as a
// plain C string it would be empty.
constexpr char kGarbage[] = "\x00\x01[\"\\\xff=\n\n]\"=hex:\x00\"V\"=hex:zz";
constexpr int kNotFound = kRegistryNotFound;

// A malformed line counts as absent, while a well-formed value of another type gives
// kRegistryWrongType. A dword takes one to eight hex digits in either case: 2A is 2 * 16 + 10 =
// 42, but nine digits are refused even though they spell 1. A bad duplicate leaves the earlier
// good value standing. A backslash at the line's end continues hex data, so 0a, 1B and 2c form one
// value, but it does not continue a comment.
INSTANTIATE_TEST_SUITE_P(
    Lines, RegistryFileParseTest,
    ::testing::Values(
        Dword("dword", S + "\"V\"=dword:0000002a\n", 0, 42),
        Dword("dword_few_digits", S + "\"V\"=dword:2A\n", 0, 42),
        Dword("dword_nine_digits", S + "\"V\"=dword:000000001\n", kNotFound),
        Dword("dword_not_hex", S + "\"V\"=dword:00zz0000\n", kNotFound),
        Dword("dword_empty", S + "\"V\"=dword:\n", kNotFound),
        String("string_escapes", S + "\"V\"=\"a\\\\b\\\"c\"\n", 0, L"a\\b\"c"),
        String("string_unknown_escape", S + "\"V\"=\"a\\nb\"\n", kNotFound),
        String("string_unterminated", S + "\"V\"=\"abc\n", kNotFound),
        String("string_trailing_junk", S + "\"V\"=\"abc\" x\n", kNotFound),
        Dword("name_unterminated", S + "\"V=dword:00000001\n", kNotFound),
        Dword("spaces_around_equals", S + "  \"V\" = dword:00000003  \n", 0, 3),
        Binary("hex_continued", S + "\"V\"=hex:0a, 1B,\\\n  2c\n", 0, {0x0a, 0x1b, 0x2c}),
        Binary("hex_empty", S + "\"V\"=hex:\n", 0, {}),
        Binary("hex_bad_digit", S + "\"V\"=hex:0a,1g\n", kNotFound),
        Binary("hex_three_digits", S + "\"V\"=hex:abc\n", kNotFound),
        Binary("hex_trailing_comma", S + "\"V\"=hex:0a,\n", kNotFound),
        String("other_type_is_not_a_string", S + "\"V\"=hex(2):41,00,00,00\n", kRegistryWrongType),
        Dword("deletion_marker", S + "\"V\"=-\n", kNotFound),
        Dword("value_before_any_section", "\"V\"=dword:00000001\n" + S, kNotFound),
        Dword("other_hive_section", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\tarvex\\Test]\n\"V\"=dword:00000001\n", kNotFound),
        Dword("malformed_section_ends_key", S + "[HKEY_CURRENT_USER\\broken\n\"V\"=dword:00000001\n", kNotFound),
        Dword("key_repeated_later", S + "\"V\"=dword:00000001\n[HKEY_CURRENT_USER\\X]\n" + S + "\"W\"=dword:1\n", 0, 1),
        Dword("later_duplicate_wins", S + "\"V\"=dword:00000001\n\"V\"=dword:00000002\n", 0, 2),
        Dword("malformed_duplicate_ignored", S + "\"V\"=dword:00000001\n\"V\"=dword:xyz\n", 0, 1),
        Dword("case_of_hive_key_and_name", "[hkey_current_user\\software\\TARVEX\\test]\n\"v\"=dword:00000009\n", 0, 9),
        Dword("crlf_and_bom", "\xEF\xBB\xBF" + S.substr(0, S.size() - 1) + "\r\n\"V\"=dword:00000004\r\n", 0, 4),
        Dword("invalid_utf8_line_skipped", S + "\"\xFF\xFE\"=dword:00000001\n\"V\"=\"\xC3\"\n\"V\"=dword:7\n", 0, 7),
        Dword("comment_ending_in_backslash", S + "; C:\\\n\"V\"=dword:00000003\n", 0, 3),
        Dword("no_final_line_break", S + "\"V\"=dword:00000006", 0, 6),
        Binary("binary_garbage", std::string(kGarbage, sizeof kGarbage - 1), kNotFound)),
    [](const ::testing::TestParamInfo<ParseCase>& param) { return std::string(param.param.label); });

// ---- Several processes writing at once ------------------------------------------------------------

TEST_F(RegistryFileTest, ConcurrentWritersLoseNoValues) {
    constexpr int kWriters = 4;
    constexpr int kValuesEach = 25;
    std::vector<pid_t> children;
    for (int writer = 0; writer < kWriters; ++writer) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child inherits the environment and so writes to the same file. It reports through
        // its exit status, because a failed assertion would be recorded only in its own copy of
        // the test, and _exit keeps it from running the parent's cleanup.
        if (pid == 0) {
            int failures = 0;
            for (int i = 0; i < kValuesEach; ++i) {
                const std::wstring name = L"W" + std::to_wstring(writer) + L"_" + std::to_wstring(i);
                // Values differ between writers, 3 and 24 giving 3024, so a mixed-up value shows
                // as well as a lost one.
                failures += WriteDword(Hive::CurrentUser, kKey, name, static_cast<uint32_t>(writer * 1000 + i)) != 0;
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    // All children must end before the reads below, or a value not yet written would look lost.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int writer = 0; writer < kWriters; ++writer) {
        for (int i = 0; i < kValuesEach; ++i) {
            uint32_t value = 0;
            const std::wstring name = L"W" + std::to_wstring(writer) + L"_" + std::to_wstring(i);
            ASSERT_EQ(ReadDword(Hive::CurrentUser, kKey, name, value), 0) << writer << "/" << i;
            EXPECT_EQ(value, static_cast<uint32_t>(writer * 1000 + i));
        }
    }
}

}  // namespace
