// The open-file request sent straight into the service's socket, before a start has built the toolkit:
// the running instance's wx service must hear exactly what OpenFileClient would have sent, and the
// sender must tell a request that surely did not go out (the usual start may try again) from one that
// went out without an answer (it must not be sent twice).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/evtloop.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/TextConversion.h"
#include "core/DirectOpenFileRequest.h"
#include "core/OpenFileConnection.h"
#include "core/OpenFileServer.h"
#include "scripted_open_file_service.h"
#include "test_support.h"

namespace {

using fltest::Failure;
using fltest::ScriptedService;

namespace fs = std::filesystem;
using namespace tarvex::flvx;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The user's runtime folder in a scratch folder, and an active event loop for the service's wx.
class DirectRequestTest : public ::testing::Test, public IObserver<Subject> {
protected:
    void SetUp() override {
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) savedRuntime_ = old;
        fltest::SetEnvironment("XDG_RUNTIME_DIR", runtime_.string());
        activator_ = std::make_unique<wxEventLoopActivator>(&loop_);
    }
    void TearDown() override {
        wxAppConsole::GetInstance()->ProcessPendingEvents();
        activator_.reset();
        if (savedRuntime_.empty()) {
            fltest::UnsetEnvironment("XDG_RUNTIME_DIR");
        } else {
            fltest::SetEnvironment("XDG_RUNTIME_DIR", savedRuntime_);
        }
    }
    void Notify(Subject subject, const std::vector<std::wstring>& args) override {
        if (subject == Subject::OpenFileRequest) heard_.push_back(args);
    }

    // Sends on another thread, as the second process would, while this thread runs the service's loop.
    DirectRequest SendWhilePumping(const std::string& path, milliseconds bound = milliseconds(5000)) {
        auto sent = std::async(std::launch::async,
                               [path, bound] { return SendOpenFileRequestDirectly(path, bound); });
        while (sent.wait_for(milliseconds(0)) != std::future_status::ready) Pump();
        return sent.get();
    }
    // One turn of the loop, and the socket events wx queued meanwhile, as the GUI loop delivers them.
    void Pump() {
        loop_.DispatchTimeout(10);
        wxAppConsole::GetInstance()->ProcessPendingEvents();
    }

    fltest::ScratchDir scratch_;
    fs::path runtime_ = scratch_.path() / "run";
    fs::path socket_ = runtime_ / kOpenFileServiceName;
    std::string savedRuntime_;
    wxConsoleEventLoop loop_;
    std::unique_ptr<wxEventLoopActivator> activator_;
    std::vector<std::vector<std::wstring>> heard_;
};

class DirectPathTest : public DirectRequestTest, public ::testing::WithParamInterface<const wchar_t*> {};

TEST_P(DirectPathTest, TheRunningServiceHearsItOnceAndUnchanged) {
    OpenFileServer server;
    ASSERT_TRUE(server.Start());
    server.Attach(this);
    const std::wstring path = GetParam();

    EXPECT_EQ(SendWhilePumping(ToUtf8(path)), DirectRequest::Delivered);
    const auto settle = Clock::now() + milliseconds(200);  // nothing else follows, and the goodbye lands
    while (Clock::now() < settle) Pump();

    ASSERT_EQ(heard_.size(), 1u);
    EXPECT_EQ(heard_[0], std::vector<std::wstring>{path});
    EXPECT_EQ(server.ConnectionCount(), 0u) << "the sender said goodbye";
}

INSTANTIATE_TEST_SUITE_P(Paths, DirectPathTest,
                         ::testing::Values(L"/home/user/report.docx.ferrox",
                                           L"/home/user/Grüße €/report.docx.ferrox",
                                           L"/home/user/\U0001D11E notes 日本/a b.ferrox"));

struct FailureCase {
    const char* name;
    Failure failure;
    DirectRequest outcome;
    bool reachedTheService;
};

void PrintTo(const FailureCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class DirectFailureTest : public DirectRequestTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DirectFailureTest, OnlyWhatSurelyDidNotGoOutMayBeSentAgain) {
    ScriptedService service(socket_, GetParam().failure);
    EXPECT_EQ(SendOpenFileRequestDirectly("/scripted/a.ferrox", milliseconds(300)), GetParam().outcome);
    EXPECT_EQ(service.Received(),
              GetParam().reachedTheService ? std::string("/scripted/a.ferrox") + '\0' : "");
}

INSTANTIATE_TEST_SUITE_P(
    Failures, DirectFailureTest,
    ::testing::Values(
        FailureCase{"RefusesTheTopic", Failure::RefusesTheTopic, DirectRequest::NotReached, false},
        FailureCase{"NeverAnswers", Failure::NeverAnswers, DirectRequest::NotReached, false},
        FailureCase{"DiesAfterTheRequest", Failure::DiesAfterTheRequest, DirectRequest::Unanswered, true},
        FailureCase{"SilentAfterTheRequest", Failure::SilentAfterTheRequest, DirectRequest::Unanswered, true},
        FailureCase{"AnswersTheQuestionWithAFailure", Failure::AnswersTheQuestionWithAFailure,
                    DirectRequest::Delivered, true}),
    [](const ::testing::TestParamInfo<FailureCase>& tested) { return std::string(tested.param.name); });

// No instance runs: no socket, or the one a crashed instance left with nobody listening.
TEST_F(DirectRequestTest, WithoutAListeningServiceNothingIsSent) {
    EXPECT_EQ(SendOpenFileRequestDirectly("/a.ferrox", milliseconds(60000)), DirectRequest::NotReached);
    {
        const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_.c_str());
        ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(stale);
    }
    EXPECT_EQ(SendOpenFileRequestDirectly("/a.ferrox", milliseconds(60000)), DirectRequest::NotReached);
}

}  // namespace
