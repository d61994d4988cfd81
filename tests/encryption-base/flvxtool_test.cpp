// The developer's tool flvxtool: every failure says why on stderr and exits non-zero; a damaged header
// is a failure whichever key option is given.
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fl/fl_file_header.h>

#include "test_support.h"

namespace {

using fltest::ReadFileBytes;
using fltest::WriteFileBytes;

// Runs the built tool as a separate process and judges it by its exit code, its output and the
// files it leaves. Tests call Run, which picks the output files, has the platform's Spawn start
// the tool and wait for it, and reads the results into a ToolRun. Runs within a test reuse the
// same two output names, so the text is read back before Run returns. MakeEncrypted goes through
// the tool as well, so the decrypt tests also depend on its encrypt command.
constexpr const char* kPassword = "tool password";
// Given to encrypt only: decrypt runs without this option and still derives the same key.
constexpr const char* kCheapArgon2 = "64,1,1";

// exit_code stays -1 when the tool could not be started or waited for, which no test expects, so
// such a run cannot pass for a result.
struct ToolRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

std::string ReadText(const std::string& path) {
    const auto bytes = ReadFileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// A UTF-8 path as the file system's own (a narrow path is in the ANSI code page on Windows).
std::filesystem::path Utf8Path(const std::string& utf8) {
    // A char8_t string makes the path constructor read the bytes as UTF-8 on every system.
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// A file that cannot be opened gives an empty string, because the iterators of a failed stream
// start at the end. NonAsciiArgumentsArriveIntact uses this for the refused password.
std::string ReadUtf8Named(const std::string& path) {
    std::ifstream in(Utf8Path(path), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FlvxtoolTest : public ::testing::Test {
protected:
    // Runs the tool with the arguments; stdout goes to a file, or to stdout_path when given.
    ToolRun Run(const std::vector<std::string>& args, const std::string& stdout_path = {}) {
        const std::string out_file = dir_.File("tool.stdout");
        const std::string err_file = dir_.File("tool.stderr");
        ToolRun run;
        if (!Spawn(args, stdout_path.empty() ? out_file : stdout_path, err_file, run.exit_code)) return run;
        // With a stdout_path of the caller's, out stays empty: the target may be a device such as
        // /dev/full.
        if (stdout_path.empty()) run.out = ReadText(out_file);
        run.err = ReadText(err_file);
        return run;
    }

#ifdef _WIN32
    static std::wstring Wide(const std::string& utf8) {
        // With length -1 the count includes the closing zero, so "abc" gives 4 units; the resize
        // below cuts it off. If the conversion fails, the count is 0, the string has one unit, and
        // the result is empty.
        const int units = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
        std::wstring wide(static_cast<size_t>(units > 0 ? units : 1), L'\0');
        MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide.data(), units);
        wide.resize(wide.size() - 1);
        return wide;
    }

    // One argument as the C runtime's command-line parser reads it back: quoted, with the backslashes
    // before a quote doubled.
    static std::wstring Quoted(const std::wstring& arg) {
        // The quotes are added even when not needed, so an empty argument or one with spaces stays
        // a single argument.
        std::wstring out = L"\"";
        size_t backslashes = 0;
        for (wchar_t c : arg) {
            if (c == L'\\') {
                ++backslashes;
                continue;
            }
            // Before a quote, n backslashes become 2n + 1: one backslash and a quote are written
            // as three backslashes and a quote. Before any other character they stay as they are,
            // so ordinary paths do not change.
            out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
            backslashes = 0;
            out.push_back(c);
        }
        // Trailing backslashes stand before the closing quote and must be doubled, or the last one
        // would escape it and join the next argument to this one.
        out.append(backslashes * 2, L'\\');
        out.push_back(L'"');
        return out;
    }

    // Starts the tool with its output in files and waits for it (at most two minutes).
    static bool Spawn(const std::vector<std::string>& args, const std::string& out_path, const std::string& err_path,
                      int& exit_code) {
        // The tool's path comes first because CreateProcessW gets no application name and takes
        // the program from the command line. It may also write to that buffer, so the string
        // cannot be const.
        std::wstring command = Quoted(Wide(FL_TOOL_PATH));
        for (const auto& arg : args) command += L" " + Quoted(Wide(arg));
        // The TRUE makes both file handles inheritable; without it the child could not use them as
        // its stdout and stderr.
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE out = CreateFileW(Wide(out_path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        HANDLE err = CreateFileW(Wide(err_path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = out;
        startup.hStdError = err;
        PROCESS_INFORMATION process{};
        const bool started = out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
                             CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                            &startup, &process);
        // The child has its own inherited handles by now. The parent's are closed before the early
        // return, so a failed start does not leak them.
        if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
        if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
        if (!started) return false;
        if (WaitForSingleObject(process.hProcess, 120000) != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 124);
        // TerminateProcess only begins the end of the process, so this wait is needed before the
        // exit code is read; a run that was stopped reports 124.
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        exit_code = static_cast<int>(code);
        return true;
    }
#else
    static bool Spawn(const std::vector<std::string>& args, const std::string& out_path, const std::string& err_path,
                      int& exit_code) {
        std::vector<char*> argv;
        // Filled completely before pointers into it are taken, since a growing vector moves its
        // strings. It must also live until execv has used them.
        std::vector<std::string> storage = {FL_TOOL_PATH};
        storage.insert(storage.end(), args.begin(), args.end());
        for (auto& arg : storage) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            // O_CLOEXEC closes these descriptors when the tool starts; the copies that dup2 makes
            // as 1 and 2 do not inherit the flag and stay open.
            const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
            execv(argv[0], argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and the buffered output
            // that the child copied from the test process. No test expects 126 or 127, so a failed
            // start shows up as a wrong exit code.
            _exit(127);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child) return false;
        // A tool ended by a signal gets 128 plus its number, for example 139 for signal 11, and so
        // never looks like a normal failure code from 1 to 3.
        exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }
#endif

    // An encrypted file made by the tool itself from a small text.
    std::string MakeEncrypted() {
        const std::string plain = dir_.File("plain.txt");
        WriteFileBytes(plain, {'h', 'e', 'l', 'l', 'o', '\n'});
        const std::string encrypted = dir_.File("plain.txt.ferrox");
        const ToolRun run = Run({"encrypt", "--password", kPassword, "--argon2", kCheapArgon2, plain, encrypted});
        // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
        // function that returns a string.
        EXPECT_EQ(run.exit_code, 0) << run.err;
        return encrypted;
    }

    fltest::ScratchDir dir_;
};

TEST_F(FlvxtoolTest, EncryptAndDecryptSucceedQuietly) {
    const std::string encrypted = MakeEncrypted();
    const std::string out = dir_.File("out.txt");
    const ToolRun run = Run({"decrypt", "--password", kPassword, encrypted, out});
    EXPECT_EQ(run.exit_code, 0);
    // Success must leave stderr empty, since the failure tests take text there as the sign of an
    // error.
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadText(out), "hello\n");
    const ToolRun status = Run({"status", encrypted});
    EXPECT_EQ(status.exit_code, 0);
    EXPECT_NE(status.out.find("encrypted=1"), std::string::npos);
}

// A header that is no longer valid: the file reads as "not encrypted", which for decrypt is a failure.
TEST_F(FlvxtoolTest, ADamagedHeaderIsAFailureWithEveryKeyOption) {
    const std::string encrypted = MakeEncrypted();
    auto bytes = ReadFileBytes(encrypted);
    // Only this one header field changes; the length and the body stay as the tool wrote them.
    fl_put_le32(bytes.data() + FL_HDR_CONST_A, 17);
    const std::string damaged = dir_.File("damaged.ferrox");
    WriteFileBytes(damaged, bytes);
    struct Case {
        const char* name;
        std::vector<std::string> key_option;
    };
    const std::vector<Case> cases = {
        {"password", {"--password", kPassword}},
        {"kek-hex", {"--kek-hex", std::string(64, '0')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own output name, so a file left by one cannot be blamed on another.
        const std::string out = dir_.File(std::string("out-") + c.name);
        std::vector<std::string> args = {"decrypt"};
        args.insert(args.end(), c.key_option.begin(), c.key_option.end());
        args.insert(args.end(), {damaged, out});
        const ToolRun run = Run(args);
        // The engine's own Decrypt returns 0 for a file that is not encrypted and writes nothing;
        // the tool has to turn that into exit code 3.
        EXPECT_EQ(run.exit_code, 3);
        EXPECT_NE(run.err.find("not encrypted"), std::string::npos) << run.err;
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

TEST_F(FlvxtoolTest, EveryFailurePrintsAMessageAndExitsNonZero) {
    const std::string encrypted = MakeEncrypted();
    auto body_damaged = ReadFileBytes(encrypted);
    // The third byte of the body. The header stays valid and the password fits, so the failure
    // comes from the content and gives 2, not the 1 of a wrong password.
    body_damaged[FL_HEADER_SIZE + 2] ^= 1;
    const std::string damaged_body = dir_.File("damaged-body.ferrox");
    WriteFileBytes(damaged_body, body_damaged);
    const std::string plain = dir_.File("notes.txt");
    WriteFileBytes(plain, {'n', 'o', 't', 'e', 's'});
    const std::string missing = dir_.File("missing.ferrox");
    // Shared by the cases, which works because none of them may create it.
    const std::string out = dir_.File("out");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit_code;
        std::string stdout_path;
    };
    // The expected codes are 1 for a password that does not fit, 2 for a damaged body, and 3 for
    // bad arguments and for files that cannot be used.
    const std::vector<Case> cases = {
        {"no command", {}, 3, {}},
        {"unknown command", {"frobnicate"}, 3, {}},
        {"unknown option", {"status", "--loud", encrypted}, 3, {}},
        {"decrypt missing file", {"decrypt", "--password", kPassword, missing, out}, 3, {}},
        {"decrypt plain file", {"decrypt", "--password", kPassword, plain, out}, 3, {}},
        {"decrypt wrong password", {"decrypt", "--password", "wrong", encrypted, out}, 1, {}},
        {"decrypt damaged body", {"decrypt", "--password", kPassword, damaged_body, out}, 2, {}},
        {"decrypt bad kek-hex", {"decrypt", "--kek-hex", "zz", encrypted, out}, 3, {}},
        {"decrypt two key options", {"decrypt", "--password", kPassword, "--kek-hex", "00", encrypted, out}, 3, {}},
        {"decrypt into a missing folder", {"decrypt", "--password", kPassword, encrypted, dir_.File("no/out")}, 3, {}},
        {"status missing file", {"status", missing}, 3, {}},
        {"encrypt missing input", {"encrypt", "--password", kPassword, "--argon2", kCheapArgon2, missing, out}, 3, {}},
        {"encrypt beyond the Argon2 bounds",
         {"encrypt", "--password", kPassword, "--argon2", "2000000,1,1", plain, out}, 3, {}},
#ifndef _WIN32
        {"status into a full disk", {"status", encrypted}, 3, "/dev/full"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = Run(c.args, c.stdout_path);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        EXPECT_NE(run.err, "");
        // rfind with position 0 can match only at the start, so this asks whether the message
        // begins with the tool's name or with "usage:".
        EXPECT_EQ(run.err.rfind("flvxtool", 0) == 0 || run.err.rfind("usage:", 0) == 0, true) << run.err;
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

// Passwords, key names and file names outside ASCII reach the tool intact (on Windows through the wide
// command line): a file encrypted with them decrypts with the same password, the status shows the name,
// and a password that differs in one non-ASCII character is refused.
TEST_F(FlvxtoolTest, NonAsciiArgumentsArriveIntact) {
    // The literal is split after \x9F because a hex escape takes all hex digits that follow: the
    // 'e' would otherwise become part of it.
    const std::string password = "Gr\xC3\xBC\xC3\x9F" "e-\xE2\x82\xAC-\xD0\x9F\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C";
    const std::string name = "B\xC3\xBCro-Schl\xC3\xBCssel";
    const std::string plain = dir_.File("\xC3\x9C" "berweisung \xE2\x82\xAC.txt");
    // The unnamed stream is destroyed at the end of the statement, so the text is on disk before
    // the tool opens the file.
    std::ofstream(Utf8Path(plain), std::ios::binary) << "secret";
    const std::string encrypted = plain + ".ferrox";
    const ToolRun made =
        Run({"encrypt", "--password", password, "--name", name, "--argon2", kCheapArgon2, plain, encrypted});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const ToolRun status = Run({"status", encrypted});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_NE(status.out.find(name), std::string::npos) << status.out;

    struct Case {
        const char* what;
        std::string password;
        int exit_code;
    };
    // The second password differs only in the euro sign. If the command line lost or replaced such
    // characters, a wrong password could still fit or the right one fail.
    const std::vector<Case> cases = {
        {"the same password", password, 0},
        {"the euro sign as 'E'", "Gr\xC3\xBC\xC3\x9F" "e-E-\xD0\x9F\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = dir_.File("\xD0\xBE\xD1\x82\xD0\xB2\xD0\xB5\xD1\x82.txt");
        // Both cases write to the same name; without this the refused password would find the
        // "secret" left by the first case.
        std::filesystem::remove(Utf8Path(out));
        const ToolRun run = Run({"decrypt", "--password", c.password, encrypted, out});
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        EXPECT_EQ(ReadUtf8Named(out), c.exit_code == 0 ? "secret" : "");
    }
}

}  // namespace
