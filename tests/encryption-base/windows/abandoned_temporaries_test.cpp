// The sweep of abandoned temporaries on Windows: a temporary whose writer was killed goes, one that any
// process holds open stays; of everything else a folder may hold under a temporary's name, only a file
// that nobody holds goes.
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fl/fl_file_manager.h>

#include "test_support.h"
#include "../folder_listing.h"

namespace {

using fltest::Temporaries;

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// The file names passed here are ASCII, so the encoding that fs::path assumes for narrow strings
// makes no difference to them.
std::wstring Wide(const std::string& path) { return fs::path(path).wstring(); }

class WindowsSweepTest : public ::testing::Test {
protected:
    void SetUp() override { fltest::InstallLogCapture(); }
    std::string File(const std::string& name) const { return dir_.File(name); }
    fltest::ScratchDir dir_;
};

// A child process holding the file open (an inherited handle) until it is killed.
struct Child {
    PROCESS_INFORMATION process = {};
    bool started = false;
};

// Passes the handle on as the child's standard input; ping does not need to read it, since holding
// it open is enough. When `started` is true the caller has to end the process and close both of
// its handles. With 300 echoes about a second apart, a child left behind by an aborted test ends
// by itself after some five minutes.
Child StartHolder(HANDLE inheritable) {
    Child child;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inheritable;
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    // CreateProcessW may write into its command line, so it needs a mutable buffer and not a
    // literal.
    std::wstring command = L"ping.exe -n 300 127.0.0.1";
    child.started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                   nullptr, &startup, &child.process) != 0;
    return child;
}

TEST_F(WindowsSweepTest, AKilledWritersTemporaryGoesWhileAHeldOneStays) {
    const std::string folder = dir_.path().string();
    const std::string killed = File(".flvx-KilledChld.tmp");
    const std::string held = File(".flvx-HeldByTest.tmp");
    const std::string leftover = File(".flvx-Leftover00.tmp");
    const std::string linked = File(".flvx-SecondName.tmp");
    const std::string output = File("output.txt");
    const std::string folder_entry = File(".flvx-AFolder000.tmp");
    const Bytes content(4000, 0x5A);
    for (const std::string& file : {killed, held, leftover, output}) fltest::WriteFileBytes(file, content);
    ASSERT_TRUE(CreateHardLinkW(Wide(linked).c_str(), Wide(output).c_str(), nullptr));
    fs::create_directory(folder_entry);

    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    // Sharing includes FILE_SHARE_DELETE, so a bare DeleteFile would go through: the file survives
    // only if the sweep itself notices that it is held. The TRUE in `inherit` is what lets the
    // child receive the handle.
    const HANDLE for_child = CreateFileW(Wide(killed).c_str(), GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_DELETE, &inherit, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(for_child, INVALID_HANDLE_VALUE);
    Child child = StartHolder(for_child);
    CloseHandle(for_child);  // the child's copy is the only one now
    ASSERT_TRUE(child.started) << "error " << GetLastError();
    const HANDLE own = CreateFileW(Wide(held).c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(own, INVALID_HANDLE_VALUE);

    EXPECT_EQ(fl_remove_abandoned_temporaries(folder.c_str()), 2);  // the leftover and the second name
    EXPECT_TRUE(fs::exists(killed));
    EXPECT_TRUE(fs::exists(held));
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_FALSE(fs::exists(linked));
    EXPECT_TRUE(fs::is_directory(folder_entry));
    // Removing the second name took away one link; the file itself lives on under output.txt.
    EXPECT_EQ(fltest::ReadFileBytes(output), content);

    TerminateProcess(child.process.hProcess, 9);
    // TerminateProcess returns before the process is gone. Without the wait the child's handle
    // could still be open during the next sweep, which would then count 0 instead of 1.
    WaitForSingleObject(child.process.hProcess, INFINITE);
    CloseHandle(child.process.hThread);
    CloseHandle(child.process.hProcess);
    EXPECT_EQ(fl_remove_abandoned_temporaries(folder.c_str()), 1);
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_TRUE(fs::exists(held));
    CloseHandle(own);
    // With the test's own handle closed the last held file is abandoned too, which leaves the
    // folder as the sole entry under a temporary's name.
    EXPECT_EQ(fl_remove_abandoned_temporaries(folder.c_str()), 1);
    EXPECT_EQ(Temporaries(folder), std::vector<std::string>{".flvx-AFolder000.tmp"});
}

}  // namespace
