// The developer's tool flvxtool: every failure says why on stderr and exits non-zero; a damaged header
// is a failure whichever key option is given.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fl/fl_file_header.h>

#include "test_support.h"

namespace {

using fltest::ReadFileBytes;
using fltest::WriteFileBytes;

constexpr const char* kPassword = "tool password";
constexpr const char* kCheapArgon2 = "64,1,1";

struct ToolRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

std::string ReadText(const std::string& path) {
    const auto bytes = ReadFileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

class FlvxtoolTest : public ::testing::Test {
protected:
    // Runs the tool with the arguments; stdout goes to a file, or to stdout_path when given.
    ToolRun Run(const std::vector<std::string>& args, const std::string& stdout_path = {}) {
        const std::string out_file = dir_.File("tool.stdout");
        const std::string err_file = dir_.File("tool.stderr");
        std::vector<char*> argv;
        std::vector<std::string> storage = {FL_TOOL_PATH};
        storage.insert(storage.end(), args.begin(), args.end());
        for (auto& arg : storage) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            const std::string& out_target = stdout_path.empty() ? out_file : stdout_path;
            const int out = open(out_target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
            execv(argv[0], argv.data());
            _exit(127);
        }
        ToolRun run;
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child) return run;
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (stdout_path.empty()) run.out = ReadText(out_file);
        run.err = ReadText(err_file);
        return run;
    }

    // An encrypted file made by the tool itself from a small text.
    std::string MakeEncrypted() {
        const std::string plain = dir_.File("plain.txt");
        WriteFileBytes(plain, {'h', 'e', 'l', 'l', 'o', '\n'});
        const std::string encrypted = dir_.File("plain.txt.ferrox");
        const ToolRun run = Run({"encrypt", "--password", kPassword, "--argon2", kCheapArgon2, plain, encrypted});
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
        const std::string out = dir_.File(std::string("out-") + c.name);
        std::vector<std::string> args = {"decrypt"};
        args.insert(args.end(), c.key_option.begin(), c.key_option.end());
        args.insert(args.end(), {damaged, out});
        const ToolRun run = Run(args);
        EXPECT_EQ(run.exit_code, 3);
        EXPECT_NE(run.err.find("not encrypted"), std::string::npos) << run.err;
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

TEST_F(FlvxtoolTest, EveryFailurePrintsAMessageAndExitsNonZero) {
    const std::string encrypted = MakeEncrypted();
    auto body_damaged = ReadFileBytes(encrypted);
    body_damaged[FL_HEADER_SIZE + 2] ^= 1;
    const std::string damaged_body = dir_.File("damaged-body.ferrox");
    WriteFileBytes(damaged_body, body_damaged);
    const std::string plain = dir_.File("notes.txt");
    WriteFileBytes(plain, {'n', 'o', 't', 'e', 's'});
    const std::string missing = dir_.File("missing.ferrox");
    const std::string out = dir_.File("out");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit_code;
        std::string stdout_path;
    };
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
        {"status into a full disk", {"status", encrypted}, 3, "/dev/full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = Run(c.args, c.stdout_path);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        EXPECT_NE(run.err, "");
        EXPECT_EQ(run.err.rfind("flvxtool", 0) == 0 || run.err.rfind("usage:", 0) == 0, true) << run.err;
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

}  // namespace
