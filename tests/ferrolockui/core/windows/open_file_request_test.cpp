// The open-file request between instances over DDE: the service's name, a path travelling from the
// client in a second process (this test program started again, as a second instance starts) to the
// server's observers, many such senders at once, refused topics, and the client against a missing service.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/filename.h>
#include <wx/init.h>
#include <wx/ipc.h>
// After wx, which includes <winsock2.h> before <windows.h> as it must be.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/TextConversion.h"
#include "core/OpenFileClient.h"
#include "core/OpenFileServer.h"
#include "core/windows/OpenFileServiceName.h"
#include "test_support.h"

namespace {

using namespace tarvex::flvx;
using Clock = std::chrono::steady_clock;

struct Heard {
    Subject subject;
    std::vector<std::wstring> args;
};

// The second instance: this program started again with the paths to send in its environment (each as
// "p" and the hex of its UTF-8, which any code page carries, separated by commas). "send" sends each over a
// client of its own, trying again while the service is not there or busy, as a starting instance does;
// "two_at_once" connects two clients and sends over both, the newer connection first.
constexpr char kChildMode[] = "FLVX_OPEN_FILE_CHILD";
constexpr char kChildPaths[] = "FLVX_OPEN_FILE_CHILD_PATHS";

std::vector<std::wstring> ChildPaths() {
    std::vector<std::wstring> paths;
    const char* hex = std::getenv(kChildPaths);
    std::string text = hex != nullptr ? std::string(hex) : std::string();
    for (size_t end; !text.empty(); text.erase(0, end == std::string::npos ? text.size() : end + 1)) {
        end = text.find(',');
        const std::vector<unsigned char> bytes = fltest::FromHex(text.substr(1, end == std::string::npos ? end : end - 1));
        paths.push_back(FromUtf8(std::string(bytes.begin(), bytes.end())));
    }
    return paths;
}

TEST(OpenFileRequestChild, Run) {
    const char* mode = std::getenv(kChildMode);
    if (mode == nullptr) GTEST_SKIP() << "the second instance of the tests below";
    const std::vector<std::wstring> paths = ChildPaths();
    if (std::string(mode) == "send") {
        for (const std::wstring& path : paths) {
            OpenFileClient client;
            const auto giveUp = Clock::now() + std::chrono::seconds(10);
            while (!client.Connect() && Clock::now() < giveUp) Sleep(50);
            EXPECT_TRUE(client.Send(path));
        }
    } else {
        ASSERT_EQ(paths.size(), 2u);
        OpenFileClient first;
        ASSERT_TRUE(first.Connect());
        OpenFileClient second;
        ASSERT_TRUE(second.Connect());
        EXPECT_TRUE(second.Send(paths[1]));
        EXPECT_TRUE(first.Send(paths[0]));
    }
}

// Both ends share this thread: DDE calls the server while the client's transaction waits. An observer
// records what the server raises.
class OpenFileRequestTest : public ::testing::Test, public IObserver<Subject> {
protected:
    void SetUp() override {
        fltest::InstallLogCapture();
        fltest::LogCapture::Instance().Clear();
        activator_ = std::make_unique<wxEventLoopActivator>(&loop_);
    }
    void TearDown() override {
        wxAppConsole::GetInstance()->ProcessPendingEvents();
        activator_.reset();
    }

    void Notify(Subject subject, const std::vector<std::wstring>& args) override {
        heard_.push_back({subject, args});
    }

    // Runs the event loop until `done` holds or `limit` has passed; answers `done`.
    bool PumpUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = Clock::now() + limit;
        while (!done() && Clock::now() < end) {
            loop_.DispatchTimeout(10);
            wxAppConsole::GetInstance()->ProcessPendingEvents();
        }
        return done();
    }

    // Starts the second instance in `mode` with `paths`; its process, or null.
    static HANDLE StartSecondInstance(const char* mode, const std::vector<std::wstring>& paths) {
        std::string hex;
        for (const std::wstring& path : paths) {
            const std::string utf8 = ToUtf8(path);
            hex += (hex.empty() ? "p" : ",p") +
                   fltest::ToHex(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size());
        }
        fltest::SetEnvironment(kChildMode, mode);
        fltest::SetEnvironment(kChildPaths, hex);
        wchar_t program[MAX_PATH] = {};
        GetModuleFileNameW(nullptr, program, MAX_PATH);
        std::wstring command = L"\"" + std::wstring(program) + L"\" --gtest_filter=OpenFileRequestChild.Run";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        const bool started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                            &startup, &process) != 0;
        fltest::UnsetEnvironment(kChildMode);
        fltest::UnsetEnvironment(kChildPaths);
        if (!started) return nullptr;
        CloseHandle(process.hThread);
        return process.hProcess;
    }

    // Serves while the processes run; answers how many of them ended with success.
    int ServeUntilEnded(const std::vector<HANDLE>& processes) {
        const auto ended = [&] {
            for (const HANDLE process : processes) {
                if (WaitForSingleObject(process, 0) != WAIT_OBJECT_0) return false;
            }
            return true;
        };
        PumpUntil(ended, std::chrono::seconds(120));
        int succeeded = 0;
        for (const HANDLE process : processes) {
            DWORD code = 1;
            const bool done = GetExitCodeProcess(process, &code) != 0 && code != STILL_ACTIVE;
            if (!done) TerminateProcess(process, 1);
            if (done && code == 0) ++succeeded;
            CloseHandle(process);
        }
        return succeeded;
    }

    // Runs the second instance in `mode` with `paths` while this thread serves; answers whether it
    // ended with success.
    bool RunSecondInstance(const char* mode, const std::vector<std::wstring>& paths) {
        const HANDLE process = StartSecondInstance(mode, paths);
        return process != nullptr && ServeUntilEnded({process}) == 1;
    }

    static bool Logged(const std::string& text) {
        return fltest::LogCapture::Instance().Contains("OpenFileIpc", FL_LOG_ERROR, text);
    }
    // No running instance is the usual case at a start: said at the debug level, never as an error.
    static bool LoggedQuietly(const std::string& text) {
        return fltest::LogCapture::Instance().Contains("OpenFileIpc", FL_LOG_DEBUG, text) && !Logged(text);
    }

    wxEventLoop loop_;
    std::unique_ptr<wxEventLoopActivator> activator_;
    std::vector<Heard> heard_;
};

// ---- The service's name ----------------------------------------------------------------------------

// The name is the path of the service's file in the user's temporary folder: another user, with another
// temporary folder, has another service.
TEST_F(OpenFileRequestTest, ServiceNameFollowsTheTemporaryFolder) {
    const std::optional<std::string> savedTmp =
        std::getenv("TMP") != nullptr ? std::optional<std::string>(std::getenv("TMP")) : std::nullopt;
    fltest::ScratchDir scratch;
    const wxString mine = OpenFileServiceName();
    EXPECT_EQ(mine, wxFileName::GetTempDir() + "\\Flvx_OpenFile_Service");

    fltest::SetEnvironment("TMP", PathToUtf8(scratch.path()));
    const wxString other = OpenFileServiceName();
    if (savedTmp) {
        fltest::SetEnvironment("TMP", *savedTmp);
    } else {
        fltest::UnsetEnvironment("TMP");
    }
    EXPECT_NE(other, mine);
    EXPECT_TRUE(other.EndsWith("\\Flvx_OpenFile_Service")) << other;
    EXPECT_EQ(OpenFileServiceName(), mine);
}

// ---- A request from a second instance ----------------------------------------------------------------

class PathTest : public OpenFileRequestTest, public ::testing::WithParamInterface<const wchar_t*> {};

TEST_P(PathTest, ArrivesUnchangedAsTheOnlyArgument) {
    OpenFileServer server;
    ASSERT_TRUE(server.Start());
    server.Attach(this);
    const std::wstring path = GetParam();

    EXPECT_TRUE(RunSecondInstance("send", {path}));
    PumpUntil([] { return false; }, std::chrono::milliseconds(100));  // nothing else follows

    ASSERT_EQ(heard_.size(), 1u);
    EXPECT_EQ(heard_[0].subject, Subject::OpenFileRequest);
    EXPECT_EQ(heard_[0].args, std::vector<std::wstring>{path});
}

INSTANTIATE_TEST_SUITE_P(Paths, PathTest,
                         ::testing::Values(L"C:\\Users\\user\\report.docx.ferrox",
                                           L"C:\\Users\\user\\Gr\u00fc\u00dfe \u20ac\\report.docx.ferrox",
                                           L"Z:\\home\\\U0001D11E notes \u65e5\u672c\\a b.ferrox",  // outside the BMP
                                           L"\\\\server\\share\\a.ferrox", L""));

TEST_F(OpenFileRequestTest, RequestsOneAfterAnotherAllArrive) {
    OpenFileServer server;
    ASSERT_TRUE(server.Start());
    server.Attach(this);
    EXPECT_TRUE(RunSecondInstance("send", {L"C:\\one.ferrox", L"C:\\two.ferrox", L"C:\\three.ferrox"}));
    ASSERT_EQ(heard_.size(), 3u);
    EXPECT_EQ(heard_[0].args, std::vector<std::wstring>{L"C:\\one.ferrox"});
    EXPECT_EQ(heard_[2].args, std::vector<std::wstring>{L"C:\\three.ferrox"});
}

// Wine marks itself with an export of its ntdll that Windows lacks.
bool RunningUnderWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Two conversations open at once are both served: a server that kept only its newest one would drop the
// request of the other.
TEST_F(OpenFileRequestTest, ConnectionsOpenAtOnceAreAllServed) {
    // Wine's DDE refuses a process's second conversation with the same service.
    if (RunningUnderWine()) GTEST_SKIP() << "Wine refuses a second DDE conversation from one process";
    OpenFileServer server;
    ASSERT_TRUE(server.Start());
    server.Attach(this);
    EXPECT_TRUE(RunSecondInstance("two_at_once", {L"C:\\first.ferrox", L"C:\\second.ferrox"}));
    PumpUntil([] { return false; }, std::chrono::milliseconds(100));
    ASSERT_EQ(heard_.size(), 2u);
    EXPECT_EQ(heard_[0].args, std::vector<std::wstring>{L"C:\\second.ferrox"});
    EXPECT_EQ(heard_[1].args, std::vector<std::wstring>{L"C:\\first.ferrox"});
}

// N senders started at the same moment, each a process of its own: every one succeeds, and every path is
// raised exactly once.
class ManySendersTest : public OpenFileRequestTest, public ::testing::WithParamInterface<int> {};

TEST_P(ManySendersTest, EveryPathArrivesExactlyOnce) {
    OpenFileServer server;
    ASSERT_TRUE(server.Start());
    server.Attach(this);
    std::vector<std::wstring> sent;
    std::vector<HANDLE> senders;
    for (int i = 0; i < GetParam(); ++i) {
        sent.push_back(L"C:\\files\\Gr\u00fc\u00dfe " + std::to_wstring(i) + L".ferrox");
        if (const HANDLE process = StartSecondInstance("send", {sent.back()})) senders.push_back(process);
    }
    const int succeeded = ServeUntilEnded(senders);
    PumpUntil([&] { return heard_.size() >= sent.size(); }, std::chrono::seconds(2));

    std::vector<std::wstring> arrived;
    for (const Heard& heard : heard_) arrived.insert(arrived.end(), heard.args.begin(), heard.args.end());
    std::sort(sent.begin(), sent.end());
    std::sort(arrived.begin(), arrived.end());
    std::printf("[          ] %d senders at once: %zu of %zu paths arrived\n", GetParam(), arrived.size(), sent.size());
    EXPECT_EQ(succeeded, GetParam());
    EXPECT_EQ(arrived, sent);
    EXPECT_TRUE(PumpUntil([&] { return server.ConnectionCount() == 0; })) << "each conversation goes with its sender";
}

INSTANTIATE_TEST_SUITE_P(AtOnce, ManySendersTest, ::testing::Values(2, 8, 20));

TEST_F(OpenFileRequestTest, OtherTopicsAreRefused) {
    OpenFileServer server;
    ASSERT_TRUE(server.Start());
    server.Attach(this);
    // DDE names topics by atoms, which ignore case: "openfile" reaches the server as "OpenFile" and
    // cannot be told apart from it there.
    for (const char* topic : {"OpenFile2", "Other", "Open"}) {
        SCOPED_TRACE(topic);
        wxClient client;
        std::unique_ptr<wxConnectionBase> connection(
            client.MakeConnection("localhost", OpenFileServiceName(), topic));
        EXPECT_EQ(connection, nullptr);
    }
    PumpUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_TRUE(heard_.empty());
}

TEST_F(OpenFileRequestTest, SendWithoutConnectionFails) {
    OpenFileClient client;
    EXPECT_FALSE(client.Send(L"C:\\a.ferrox"));
}

TEST_F(OpenFileRequestTest, NoServiceFails) {
    OpenFileClient client;
    EXPECT_FALSE(client.Connect());
    EXPECT_TRUE(LoggedQuietly("wxDDEClient::MakeConnection failed"));
}

}  // namespace
