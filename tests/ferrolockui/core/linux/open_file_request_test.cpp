// The open-file request between instances: the socket's private folder, a path travelling from the
// client to the server's observers, many senders at once (this test program started again as each of
// them), and the client's behaviour against a dead, a dying or a hung service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/ipc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/TextConversion.h"
#include "core/linux/IpcSocketPath.h"
#include "core/OpenFileClient.h"
#include "core/OpenFileServer.h"
#include "scripted_open_file_service.h"
#include "test_support.h"

extern char** environ;

namespace {

using fltest::Failure;
using fltest::ScriptedService;

namespace fs = std::filesystem;
using namespace tarvex::flvx;
using Clock = std::chrono::steady_clock;

// A sender in a process of its own: this program started again with the path to send, as the hex of its
// UTF-8, in its environment. Like a starting instance it tries again while the service refuses or is
// busy, and succeeds only when the service has answered that the path is queued.
constexpr char kChildPath[] = "FLVX_OPEN_FILE_CHILD_PATH";

TEST(OpenFileRequestChild, Run) {
    const char* hex = std::getenv(kChildPath);
    if (hex == nullptr) GTEST_SKIP() << "a sender of the tests below";
    const std::vector<unsigned char> bytes = fltest::FromHex(hex);
    const std::wstring path = FromUtf8(std::string(bytes.begin(), bytes.end()));
    const auto giveUp = Clock::now() + std::chrono::seconds(10);
    OpenFileClient client;
    while (!client.Connect() && Clock::now() < giveUp) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(client.Send(path));
}

// The instances normally live in two processes; here both ends share this thread. While the client
// waits for an answer, wx runs the active event loop, and this loop then also delivers the server's
// queued socket events, as the GUI loop of a separate server process would.
class SharedThreadLoop : public wxConsoleEventLoop {
public:
    int DispatchTimeout(unsigned long timeout) override {
        const int result = wxConsoleEventLoop::DispatchTimeout(timeout);
        wxAppConsole::GetInstance()->ProcessPendingEvents();
        return result;
    }
};

// Sets an environment variable for the life of the object, or removes it (nullopt).
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value) {
            fltest::SetEnvironment(name, *value);
        } else {
            fltest::UnsetEnvironment(name);
        }
    }
    ~ScopedEnv() {
        if (saved_) {
            fltest::SetEnvironment(name_, *saved_);
        } else {
            fltest::UnsetEnvironment(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

// A Unix socket bound at `path` by this test, closed with the object.
class RawSocket {
public:
    // With `listen` the socket takes connections into its queue but nobody ever accepts or answers
    // them: a hung instance. Without, it is closed at once: the socket file a crashed instance leaves.
    RawSocket(const fs::path& path, bool listen) {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            (listen && ::listen(fd_, 5) != 0)) {
            throw std::runtime_error("cannot set up the test socket at " + path.string());
        }
        if (!listen) Close();
    }
    ~RawSocket() { Close(); }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

private:
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

struct Heard {
    Subject subject;
    std::vector<std::wstring> args;
};

// The user's runtime and temporary folders in a scratch folder, an active event loop, and an observer
// that records what a server raises.
class OpenFileRequestTest : public ::testing::Test, public IObserver<Subject> {
protected:
    void SetUp() override {
        fltest::InstallLogCapture();
        fltest::LogCapture::Instance().Clear();
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(temp_);
        activator_ = std::make_unique<wxEventLoopActivator>(&loop_);
    }
    void TearDown() override {
        // Sockets that wx destroyed are deleted on the next round of pending events.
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
        while (!done() && Clock::now() < end) loop_.DispatchTimeout(10);
        return done();
    }

    // Connects, sends and hangs up, as a second instance does; answers whether both steps succeeded.
    static bool Request(const std::wstring& path,
                        std::chrono::milliseconds bound = OpenFileClient::kDefaultBound) {
        OpenFileClient client(bound);
        return client.Connect() && client.Send(path);
    }

    static bool Logged(const std::string& text) {
        return fltest::LogCapture::Instance().Contains("OpenFileIpc", FL_LOG_ERROR, text);
    }
    // No running instance is the usual case at a start: said at the debug level, never as an error.
    static bool LoggedQuietly(const std::string& text) {
        return fltest::LogCapture::Instance().Contains("OpenFileIpc", FL_LOG_DEBUG, text) && !Logged(text);
    }

    fltest::ScratchDir scratch_;
    fs::path runtime_ = scratch_.path() / "run";
    fs::path temp_ = scratch_.path() / "tmp";
    fs::path socket_ = runtime_ / kOpenFileServiceName;
    ScopedEnv runtimeEnv_{"XDG_RUNTIME_DIR", runtime_.string()};
    ScopedEnv tempEnv_{"TMPDIR", temp_.string()};
    SharedThreadLoop loop_;
    std::unique_ptr<wxEventLoopActivator> activator_;
    std::vector<Heard> heard_;
};

// ---- The socket's folder -----------------------------------------------------------------------------

TEST_F(OpenFileRequestTest, UsesTheRuntimeFolder) {
    EXPECT_EQ(IpcSocketPath(), socket_);
}

TEST_F(OpenFileRequestTest, WithoutRuntimeFolderCreatesAPrivateFolderInTemp) {
    // A relative runtime folder is to be ignored like a missing one.
    for (const std::optional<std::string>& runtime :
         {std::optional<std::string>(), std::optional<std::string>("run")}) {
        SCOPED_TRACE(runtime.value_or("(unset)"));
        ScopedEnv noRuntime("XDG_RUNTIME_DIR", runtime);
        const fs::path folder = temp_ / ("flvx-" + std::to_string(geteuid()));
        fs::remove_all(folder);
        // A umask that leaves the owner without write access must not make the folder useless.
        const mode_t oldMask = umask(0277);
        const fs::path path = IpcSocketPath();
        umask(oldMask);

        EXPECT_EQ(path, folder / kOpenFileServiceName);
        struct stat status = {};
        ASSERT_EQ(lstat(folder.c_str(), &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0700u);
        EXPECT_EQ(status.st_uid, geteuid());
        EXPECT_EQ(IpcSocketPath(), path) << "the second call finds the folder it made";
    }
}

struct RefusedFolder {
    const char* name;
    bool runtime;  // the case is set up in the runtime folder; otherwise in the temp fallback
    std::function<void(const fs::path& folder)> prepare;
    const char* reason;  // part of the error text
};

void PrintTo(const RefusedFolder& testCase, std::ostream* out) { *out << testCase.name; }

class RefusedFolderTest : public OpenFileRequestTest, public ::testing::WithParamInterface<RefusedFolder> {};

TEST_P(RefusedFolderTest, IsRefused) {
    const RefusedFolder& param = GetParam();
    const fs::path folder = param.runtime ? runtime_ : temp_ / ("flvx-" + std::to_string(geteuid()));
    std::optional<ScopedEnv> noRuntime;
    if (!param.runtime) noRuntime.emplace("XDG_RUNTIME_DIR", std::nullopt);
    param.prepare(folder);

    try {
        IpcSocketPath();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find(param.reason), std::string::npos) << error.what();
    }
    // Neither end uses such a folder: both report failure and log why.
    OpenFileServer server;
    EXPECT_FALSE(server.Start());
    EXPECT_FALSE(Request(L"/a.ferrox"));
    EXPECT_TRUE(Logged(param.reason));
    EXPECT_FALSE(fs::exists(folder / kOpenFileServiceName));
}

void MakeFolder(const fs::path& folder, fs::perms perms) {
    fs::create_directories(folder);
    fs::permissions(folder, perms, fs::perm_options::replace);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, RefusedFolderTest,
    ::testing::Values(
        RefusedFolder{"TempFolderOpenToAll", false, [](const fs::path& f) { MakeFolder(f, fs::perms::all); },
                      "can be accessed by other users (mode 0777)"},
        RefusedFolder{"TempFolderReadableByGroup", false,
                      [](const fs::path& f) { MakeFolder(f, fs::perms::owner_all | fs::perms::group_read); },
                      "can be accessed by other users (mode 0740)"},
        RefusedFolder{"TempFolderIsALink", false,
                      [](const fs::path& f) {
                          MakeFolder(f.parent_path() / "elsewhere", fs::perms::owner_all);
                          fs::create_directory_symlink(f.parent_path() / "elsewhere", f);
                      },
                      "cannot be opened as a folder"},
        RefusedFolder{"TempFolderIsAFile", false, [](const fs::path& f) { std::ofstream(f) << "x"; },
                      "cannot be opened as a folder"},
        RefusedFolder{"RuntimeFolderOpenToOthers", true,
                      [](const fs::path& f) { MakeFolder(f, fs::perms::owner_all | fs::perms::others_exec); },
                      "can be accessed by other users (mode 0701)"},
        RefusedFolder{"RuntimeFolderMissing", true, [](const fs::path& f) { fs::remove_all(f); },
                      "cannot be opened as a folder"}),
    [](const ::testing::TestParamInfo<RefusedFolder>& tested) { return std::string(tested.param.name); });

TEST_F(OpenFileRequestTest, RefusesAFolderOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a folder away";
    ScopedEnv noRuntime("XDG_RUNTIME_DIR", std::nullopt);
    const fs::path folder = temp_ / ("flvx-" + std::to_string(geteuid()));
    MakeFolder(folder, fs::perms::owner_all);
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_THROW(IpcSocketPath(), std::runtime_error);
    OpenFileServer server;
    EXPECT_FALSE(server.Start());
    EXPECT_TRUE(Logged("belongs to user 65534"));
}

// sockaddr_un holds 107 bytes of path and a NUL: the longest path works end to end, one more is refused.
TEST_F(OpenFileRequestTest, SocketPathLengthLimit) {
    for (const size_t length : {kMaxSocketPathBytes, kMaxSocketPathBytes + 1}) {
        SCOPED_TRACE(length);
        const size_t fixed =
            scratch_.path().native().size() + 1 + 1 + std::string(kOpenFileServiceName).size();
        ASSERT_LT(fixed, length);
        const fs::path folder = scratch_.path() / std::string(length - fixed, 'r');
        MakeFolder(folder, fs::perms::owner_all);
        ScopedEnv runtime("XDG_RUNTIME_DIR", folder.string());

        if (length > kMaxSocketPathBytes) {
            EXPECT_THROW(IpcSocketPath(), std::runtime_error);
            OpenFileServer server;
            EXPECT_FALSE(server.Start());
            EXPECT_TRUE(Logged("at most 107 fit"));
            continue;
        }
        ASSERT_EQ(IpcSocketPath().native().size(), length);
        OpenFileServer server;
        ASSERT_TRUE(server.Start());
        server.Attach(this);
        EXPECT_TRUE(Request(L"/x.ferrox"));
        EXPECT_TRUE(PumpUntil([&] { return !heard_.empty(); }));
    }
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
                         ::testing::Values(L"/home/user/report.docx.ferrox",
                                           L"/home/user/Grüße €/report.docx.ferrox",
                                           L"/home/user/\U0001D11E notes 日本/a b.ferrox",  // 4-byte UTF-8
                                           L""));

TEST_F(OpenFileRequestTest, RequestsOneAfterAnotherAllArrive) {
    OpenFileServer server;
    ASSERT_TRUE(server.Start());
    server.Attach(this);
    for (const wchar_t* path : {L"/one.ferrox", L"/two.ferrox", L"/three.ferrox"}) EXPECT_TRUE(Request(path));
    ASSERT_TRUE(PumpUntil([&] { return heard_.size() == 3; }));
    EXPECT_EQ(heard_[0].args, std::vector<std::wstring>{L"/one.ferrox"});
    EXPECT_EQ(heard_[2].args, std::vector<std::wstring>{L"/three.ferrox"});
}

// Two connections open at once are both served: a server that kept only its newest one would drop the
// request of the other.
TEST_F(OpenFileRequestTest, ConnectionsOpenAtOnceAreAllServed) {
    OpenFileServer server;
    ASSERT_TRUE(server.Start());
    server.Attach(this);
    OpenFileClient first;
    ASSERT_TRUE(first.Connect());
    OpenFileClient second;
    ASSERT_TRUE(second.Connect());

    EXPECT_TRUE(second.Send(L"/second.ferrox"));
    EXPECT_TRUE(first.Send(L"/first.ferrox"));
    ASSERT_TRUE(PumpUntil([&] { return heard_.size() == 2; }));
    EXPECT_EQ(heard_[0].args, std::vector<std::wstring>{L"/second.ferrox"});
    EXPECT_EQ(heard_[1].args, std::vector<std::wstring>{L"/first.ferrox"});
}

// N senders started at the same moment, each in a process of its own: every one is told that its path is
// queued, and every path is raised exactly once.
class ManySendersTest : public OpenFileRequestTest, public ::testing::WithParamInterface<int> {};

TEST_P(ManySendersTest, EveryPathArrivesExactlyOnce) {
    OpenFileServer server;
    ASSERT_TRUE(server.Start());
    server.Attach(this);

    std::vector<std::wstring> sent;
    std::vector<pid_t> senders;
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    for (int i = 0; i < GetParam(); ++i) {
        sent.push_back(L"/files/Gr\u00fc\u00dfe " + std::to_wstring(i) + L".ferrox");
        const std::string utf8 = ToUtf8(sent.back());
        fltest::SetEnvironment(kChildPath,
                               fltest::ToHex(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size()));
        std::string program = "/proc/self/exe";
        std::string filter = "--gtest_filter=OpenFileRequestChild.Run";
        char* argv[] = {program.data(), filter.data(), nullptr};
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, program.c_str(), &quiet, nullptr, argv, environ), 0);
        if (pid > 0) senders.push_back(pid);
    }
    posix_spawn_file_actions_destroy(&quiet);
    fltest::UnsetEnvironment(kChildPath);

    std::vector<int> exitCodes;
    PumpUntil(
        [&] {
            for (auto pid = senders.begin(); pid != senders.end();) {
                int status = 0;
                if (waitpid(*pid, &status, WNOHANG) != *pid) {
                    ++pid;
                    continue;
                }
                exitCodes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
                pid = senders.erase(pid);
            }
            return senders.empty();
        },
        std::chrono::seconds(60));
    for (const pid_t pid : senders) kill(pid, SIGKILL);
    PumpUntil([&] { return heard_.size() >= sent.size(); }, std::chrono::seconds(2));

    EXPECT_EQ(exitCodes, std::vector<int>(static_cast<size_t>(GetParam()), 0)) << "every sender was answered";
    std::vector<std::wstring> arrived;
    for (const Heard& heard : heard_) {
        EXPECT_EQ(heard.subject, Subject::OpenFileRequest);
        arrived.insert(arrived.end(), heard.args.begin(), heard.args.end());
    }
    std::sort(sent.begin(), sent.end());
    std::sort(arrived.begin(), arrived.end());
    EXPECT_EQ(arrived, sent);
    std::printf("[          ] %d senders at once: %zu of %zu paths arrived\n", GetParam(), arrived.size(), sent.size());
    EXPECT_TRUE(PumpUntil([&] { return server.ConnectionCount() == 0; })) << "each connection goes with its sender";
}

INSTANTIATE_TEST_SUITE_P(AtOnce, ManySendersTest, ::testing::Values(2, 8, 20));

// Messages our client never sends, from some other client of the same user. Data that is not text of a
// form wx can convert is refused without reaching wx's conversion, which would assert.
struct Message {
    const char* name;
    wxIPCFormat format;
    std::vector<unsigned char> bytes;
    std::optional<std::wstring> raised;  // the one argument raised, or nullopt for nothing raised
};

void PrintTo(const Message& testCase, std::ostream* out) { *out << testCase.name; }

std::vector<unsigned char> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

std::vector<unsigned char> WideBytes(const std::wstring& text) {
    const auto* first = reinterpret_cast<const unsigned char*>(text.c_str());
    return {first, first + (text.size() + 1) * sizeof(wchar_t)};
}

wxString g_assertMessage;  // the last wx assertion, if any

void RecordAssert(const wxString&, int, const wxString&, const wxString& condition, const wxString& message) {
    g_assertMessage = condition + ": " + message;
}

class MessageTest : public OpenFileRequestTest, public ::testing::WithParamInterface<Message> {};

TEST_P(MessageTest, IsHandledByItsFormat) {
    const Message& message = GetParam();
    OpenFileServer server;
    ASSERT_TRUE(server.Start());
    server.Attach(this);
    g_assertMessage.clear();
    const wxAssertHandler_t previousHandler = wxSetAssertHandler(RecordAssert);

    wxClient client;
    std::unique_ptr<wxConnectionBase> connection(
        client.MakeConnection("localhost", wxString::FromUTF8(socket_.native()), kOpenFileTopic));
    ASSERT_NE(connection, nullptr);
    EXPECT_TRUE(connection->Execute(message.bytes.data(), message.bytes.size(), message.format));
    connection.reset();
    PumpUntil([&] { return !heard_.empty(); }, std::chrono::milliseconds(300));
    wxSetAssertHandler(previousHandler);

    EXPECT_TRUE(g_assertMessage.empty()) << g_assertMessage;
    if (message.raised) {
        ASSERT_EQ(heard_.size(), 1u);
        EXPECT_EQ(heard_[0].args, std::vector<std::wstring>{*message.raised});
    } else {
        EXPECT_TRUE(heard_.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, MessageTest,
    ::testing::Values(
        Message{"Utf8Text", wxIPC_UTF8TEXT, Bytes(std::string("/\xC3\xBC.ferrox") + '\0'), L"/\u00FC.ferrox"},
        Message{"PlainText", wxIPC_TEXT, Bytes(std::string("/p.ferrox") + '\0'), L"/p.ferrox"},
        Message{"WideText", wxIPC_UNICODETEXT, WideBytes(L"/w\u00E9.ferrox"), L"/w\u00E9.ferrox"},
        // Not UTF-8: wx makes an empty text of it, which the Controller then fails to open.
        Message{"BrokenUtf8", wxIPC_UTF8TEXT, Bytes(std::string("/\xFF\xFE.ferrox") + '\0'), L""},
        Message{"WideTextCutShort", wxIPC_UNICODETEXT, {'/', 0, 0, 0, 'a'}, std::nullopt},
        Message{"Utf16Text", wxIPC_UTF16TEXT, {'/', 0, 'a', 0, 0, 0}, std::nullopt},
        Message{"Binary", wxIPC_PRIVATE, {1, 2, 3}, std::nullopt}),
    [](const ::testing::TestParamInfo<Message>& tested) { return std::string(tested.param.name); });

TEST_F(OpenFileRequestTest, OtherTopicsAreRefused) {
    OpenFileServer server;
    ASSERT_TRUE(server.Start());
    server.Attach(this);
    for (const char* topic : {"openfile", "OpenFile2", "Other", ""}) {
        SCOPED_TRACE(topic);
        wxClient client;
        std::unique_ptr<wxConnectionBase> connection(
            client.MakeConnection("localhost", wxString::FromUTF8(socket_.native()), topic));
        EXPECT_EQ(connection, nullptr);
    }
    PumpUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_TRUE(heard_.empty());
}

// wx's Execute answers true while it believes the connection up, whatever the write did. The instance
// ending between Connect and Send must still be reported as a failure.
TEST_F(OpenFileRequestTest, ServerGoneBeforeSendIsAFailure) {
    auto server = std::make_unique<OpenFileServer>();
    ASSERT_TRUE(server->Start());
    OpenFileClient client;
    ASSERT_TRUE(client.Connect());
    server.reset();
    EXPECT_FALSE(client.Send(L"/a.ferrox"));
    EXPECT_TRUE(Logged("wxConnection::Execute failed"));
}

struct DyingCase {
    const char* name;
    Failure ending;
    bool sent;  // what the client reports
};

void PrintTo(const DyingCase& testCase, std::ostream* out) { *out << testCase.name; }

class EndingServiceTest : public OpenFileRequestTest, public ::testing::WithParamInterface<DyingCase> {};

// The request reached the service either way. Only an answer, any answer, shows that it was handled: a
// connection's messages are handled in order. A service that ends before answering leaves the sender
// without one, and the sender must say so instead of reporting success.
TEST_P(EndingServiceTest, OnlyAnAnsweredRequestCountsAsSent) {
    ScriptedService service(socket_, GetParam().ending);
    {
        OpenFileClient client;
        ASSERT_TRUE(client.Connect());
        EXPECT_EQ(client.Send(L"/dying/a.ferrox"), GetParam().sent);
    }
    EXPECT_EQ(service.Received(), std::string("/dying/a.ferrox") + '\0');
    EXPECT_EQ(Logged("wxConnection::Execute failed"), !GetParam().sent);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, EndingServiceTest,
    ::testing::Values(DyingCase{"DiesAfterTheRequest", Failure::DiesAfterTheRequest, false},
                      DyingCase{"AnswersTheQuestionWithAFailure", Failure::AnswersTheQuestionWithAFailure, true}),
    [](const ::testing::TestParamInfo<DyingCase>& tested) { return std::string(tested.param.name); });

TEST_F(OpenFileRequestTest, SendWithoutConnectionFails) {
    OpenFileClient client;
    EXPECT_FALSE(client.Send(L"/a.ferrox"));
}

// ---- No instance, or one that does not answer --------------------------------------------------------

TEST_F(OpenFileRequestTest, NoServiceFailsAtOnce) {
    OpenFileClient client(std::chrono::minutes(1));
    EXPECT_FALSE(client.Connect());
    EXPECT_TRUE(LoggedQuietly("wxClient::MakeConnection failed"));
}

// What a crashed instance leaves at the path: nothing listens there. The client is refused at once (not
// by its time limit), and a new server takes the place over.
class StaleSocketTest : public OpenFileRequestTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StaleSocketTest, ClientFailsAtOnceAndServerStartsAnyway) {
    const bool socketFile = GetParam();
    std::optional<RawSocket> stale;
    if (socketFile) {
        stale.emplace(socket_, /*listen=*/false);
    } else {
        std::ofstream(socket_) << "not a socket";
    }
    ASSERT_TRUE(fs::exists(fs::symlink_status(socket_)));

    const auto start = Clock::now();
    OpenFileClient client(std::chrono::minutes(1));
    EXPECT_FALSE(client.Connect());
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::printf("[          ] refused after %lld ms\n", static_cast<long long>(elapsed.count()));
    EXPECT_TRUE(LoggedQuietly("wxClient::MakeConnection failed"));
    EXPECT_FALSE(Logged("gave up"));

    OpenFileServer server;
    ASSERT_TRUE(server.Start());
    server.Attach(this);
    EXPECT_TRUE(Request(L"/after-crash.ferrox"));
    ASSERT_TRUE(PumpUntil([&] { return !heard_.empty(); }));
    EXPECT_EQ(heard_[0].args, std::vector<std::wstring>{L"/after-crash.ferrox"});
}

INSTANTIATE_TEST_SUITE_P(Leftovers, StaleSocketTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& tested) {
                             return std::string(tested.param ? "SocketFile" : "PlainFile");
                         });

// A hung instance: its socket takes the connection but nobody answers. wx alone would wait 600 s: with an
// active event loop (the program's case) it runs the loop meanwhile; without one it waits in select().
class HungServerTest : public OpenFileRequestTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HungServerTest, ClientGivesUpAfterItsBound) {
    if (!GetParam()) activator_.reset();
    RawSocket hung(socket_, /*listen=*/true);
    const auto bound = std::chrono::milliseconds(1000);

    const auto start = Clock::now();
    OpenFileClient client(bound);
    EXPECT_FALSE(client.Connect());
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::printf("[          ] gave up after %lld ms (bound %lld ms)\n",
                static_cast<long long>(elapsed.count()), static_cast<long long>(bound.count()));
    EXPECT_TRUE(Logged("gave up"));
    EXPECT_FALSE(client.Send(L"/a.ferrox"));
}

INSTANTIATE_TEST_SUITE_P(Loops, HungServerTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& tested) {
                             return std::string(tested.param ? "ActiveEventLoop" : "NoEventLoop");
                         });

}  // namespace
