// The open-file request between instances over DDE: the service's name, a path travelling from the
// client to the server's observers, refused topics, and the client against a missing or vanished service.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/filename.h>
#include <wx/init.h>
#include <wx/ipc.h>

#include <chrono>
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

// wx's DDE needs an application object; a console one needs no display.
class WxEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (wxAppConsole::GetInstance() == nullptr) initializer_ = std::make_unique<wxInitializer>();
        ASSERT_NE(wxAppConsole::GetInstance(), nullptr);
    }
    void TearDown() override { initializer_.reset(); }

private:
    std::unique_ptr<wxInitializer> initializer_;
};

[[maybe_unused]] ::testing::Environment* const g_wxEnvironment =
    ::testing::AddGlobalTestEnvironment(new WxEnvironment);

struct Heard {
    Subject subject;
    std::vector<std::wstring> args;
};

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

    // Connects, sends and hangs up, as a second instance does; answers whether both steps succeeded.
    static bool Request(const std::wstring& path) {
        OpenFileClient client;
        return client.Connect() && client.Send(path);
    }

    static bool Logged(const std::string& text) {
        return fltest::LogCapture::Instance().Contains("OpenFileIpc", FL_LOG_ERROR, text);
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

    EXPECT_TRUE(Request(path));
    ASSERT_TRUE(PumpUntil([&] { return !heard_.empty(); }));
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
    for (const wchar_t* path : {L"C:\\one.ferrox", L"C:\\two.ferrox", L"C:\\three.ferrox"}) EXPECT_TRUE(Request(path));
    ASSERT_TRUE(PumpUntil([&] { return heard_.size() == 3; }));
    EXPECT_EQ(heard_[0].args, std::vector<std::wstring>{L"C:\\one.ferrox"});
    EXPECT_EQ(heard_[2].args, std::vector<std::wstring>{L"C:\\three.ferrox"});
}

// The server keeps only its newest connection: the one before is closed, and its client learns that
// its message did not get through.
TEST_F(OpenFileRequestTest, ASecondConnectionReplacesTheFirst) {
    OpenFileServer server;
    ASSERT_TRUE(server.Start());
    server.Attach(this);
    OpenFileClient first;
    ASSERT_TRUE(first.Connect());
    OpenFileClient second;
    ASSERT_TRUE(second.Connect());

    EXPECT_FALSE(first.Send(L"C:\\first.ferrox"));
    EXPECT_TRUE(second.Send(L"C:\\second.ferrox"));
    ASSERT_TRUE(PumpUntil([&] { return !heard_.empty(); }));
    PumpUntil([] { return false; }, std::chrono::milliseconds(100));
    ASSERT_EQ(heard_.size(), 1u);
    EXPECT_EQ(heard_[0].args, std::vector<std::wstring>{L"C:\\second.ferrox"});
}

TEST_F(OpenFileRequestTest, OtherTopicsAreRefused) {
    OpenFileServer server;
    ASSERT_TRUE(server.Start());
    server.Attach(this);
    for (const char* topic : {"openfile", "OpenFile2", "Other"}) {
        SCOPED_TRACE(topic);
        wxClient client;
        std::unique_ptr<wxConnectionBase> connection(
            client.MakeConnection("localhost", OpenFileServiceName(), topic));
        EXPECT_EQ(connection, nullptr);
    }
    PumpUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_TRUE(heard_.empty());
}

// Text in the forms wx's DDE sends: every one arrives as the same path.
TEST_F(OpenFileRequestTest, EveryTextFormArrives) {
    OpenFileServer server;
    ASSERT_TRUE(server.Start());
    server.Attach(this);
    const std::wstring path = L"C:\\w\u00e9.ferrox";
    const std::string utf8 = ToUtf8(path);
    wxClient client;
    std::unique_ptr<wxConnectionBase> connection(
        client.MakeConnection("localhost", OpenFileServiceName(), kOpenFileTopic));
    ASSERT_NE(connection, nullptr);
    EXPECT_TRUE(connection->Execute(utf8.c_str(), utf8.size() + 1, wxIPC_UTF8TEXT));
    EXPECT_TRUE(connection->Execute(path.c_str(), (path.size() + 1) * sizeof(wchar_t), wxIPC_UNICODETEXT));
    connection.reset();
    ASSERT_TRUE(PumpUntil([&] { return heard_.size() == 2; }));
    EXPECT_EQ(heard_[0].args, std::vector<std::wstring>{path});
    EXPECT_EQ(heard_[1].args, std::vector<std::wstring>{path});
}

TEST_F(OpenFileRequestTest, ServerGoneBeforeSendIsAFailure) {
    auto server = std::make_unique<OpenFileServer>();
    ASSERT_TRUE(server->Start());
    OpenFileClient client;
    ASSERT_TRUE(client.Connect());
    server.reset();
    EXPECT_FALSE(client.Send(L"C:\\a.ferrox"));
    EXPECT_TRUE(Logged("wxConnection::Execute failed"));
}

TEST_F(OpenFileRequestTest, SendWithoutConnectionFails) {
    OpenFileClient client;
    EXPECT_FALSE(client.Send(L"C:\\a.ferrox"));
}

TEST_F(OpenFileRequestTest, NoServiceFails) {
    OpenFileClient client;
    EXPECT_FALSE(client.Connect());
    EXPECT_TRUE(Logged("wxDDEClient::MakeConnection failed"));
}

}  // namespace
