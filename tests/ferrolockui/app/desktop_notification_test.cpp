// Notifications on their real road to the desktop: the Controller's own notification code talks to a
// notification service of the test's own (org.freedesktop.Notifications on a private session bus, so the
// person's desktop never sees a thing), which records each Notify call.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "controller_fixture.h"

// Lets the Controller's real notification code talk to a D-Bus service that lives inside the test
// process. NotificationService starts a bus daemon and waits until it listens, then runs a thread
// that claims the notification name and answers calls until the destructor ends its loop. The
// fixture points the session bus address at that daemon before it builds a Controller whose
// showNotification is the real one. Notify calls travel to the service thread, which records them
// under a mutex for the test to poll, and InvokeAction sends a signal the other way. The service
// must outlive the Controller's use of the bus, so teardown drops it last.
extern char** environ;

namespace {

using namespace fltest;

// GDBus checks incoming calls against this description before OnCall sees them, so the argument
// order here is what the child indexes 3, 4 and 5 in OnCall rely on.
constexpr const char* kServiceInterface = R"(
<node>
  <interface name='org.freedesktop.Notifications'>
    <method name='Notify'>
      <arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>
      <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>
      <arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>
    </method>
    <method name='CloseNotification'><arg type='u' direction='in'/></method>
    <method name='GetCapabilities'><arg type='as' direction='out'/></method>
    <method name='GetServerInformation'>
      <arg type='s' direction='out'/><arg type='s' direction='out'/><arg type='s' direction='out'/>
      <arg type='s' direction='out'/>
    </method>
  </interface>
</node>)";

// Owns copies of its strings, because those inside a D-Bus message go away with the message.
struct Shown {
    std::string title;
    std::string text;
    std::vector<std::string> actions;  // key, label, key, label, ...
};

// A session bus of its own (dbus-daemon) and, on a thread with its own main context, the owner of
// org.freedesktop.Notifications. The program's side is blocked in its call while the service answers,
// so the service must not need the UI thread.
class NotificationService {
public:
    // Each early return leaves the state at Starting, so Owned() answers false and the fixture's
    // assertion reports it. By the time it returns normally the name is claimed, the attempt has
    // failed, or the wait has run out.
    explicit NotificationService(const fs::path& folder) {
        address_ = "unix:path=" + (folder / "bus").string();
        int ready[2];
        if (::pipe(ready) != 0) return;
        // posix_spawn rather than fork: a forked child of a sanitizer build can hang before it execs.
        const std::string printAddress = "--print-address=" + std::to_string(ready[1]);
        const std::string listen = "--address=" + address_;
        const char* const argv[] = {"dbus-daemon", "--session", "--nofork", listen.c_str(), printAddress.c_str(),
                                    nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child inherits the write end under the same descriptor number, which is why that
        // number can be passed on the command line; it has no use for the read end.
        posix_spawn_file_actions_addclose(&actions, ready[0]);
        if (posix_spawnp(&daemon_, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ) != 0) {
            daemon_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        // The daemon prints its address once it listens.
        std::array<char, 512> line{};
        // The parent's write end is already closed here, so a daemon that exits without printing
        // gives end of file (0) instead of a read that never returns. After a failed spawn nothing
        // is read at all.
        const ssize_t got = daemon_ > 0 ? ::read(ready[0], line.data(), line.size() - 1) : -1;
        ::close(ready[0]);
        if (got <= 0) return;
        thread_ = std::thread([this] { Serve(); });
        std::unique_lock lock(mutex_);
        // The predicate covers a service thread that finishes its start before this wait begins.
        // The 20 seconds leave room for the 10 seconds that RequestName may take in Serve.
        changed_.wait_for(lock, std::chrono::seconds(20), [this] { return state_ != State::Starting; });
    }

    // The thread is joined before the daemon is stopped, because Serve still closes its connection
    // to that daemon on the way out. waitpid then reaps the child.
    ~NotificationService() {
        {
            std::lock_guard lock(mutex_);
            if (loop_ != nullptr) g_main_loop_quit(loop_);
        }
        if (thread_.joinable()) thread_.join();
        if (daemon_ > 0) {
            ::kill(daemon_, SIGTERM);
            ::waitpid(daemon_, nullptr, 0);
        }
    }

    bool Owned() {
        std::lock_guard lock(mutex_);
        return state_ == State::Owned;
    }
    const std::string& Address() const { return address_; }

    // Returns a copy taken under the lock, so the test can look through it while the service
    // thread records further calls.
    std::vector<Shown> Calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // The user picks the command `key` of the notification `id`, as the desktop reports it.
    void InvokeAction(guint32 id, const std::string& key) {
        // Runs on the test's thread, and the lock keeps Serve from dropping the connection
        // meanwhile. The signal names no destination, so it goes to whoever subscribed on the bus,
        // and the flush sends it out before returning.
        std::lock_guard lock(mutex_);
        if (bus_ == nullptr) return;
        g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                      "ActionInvoked", g_variant_new("(us)", id, key.c_str()), nullptr);
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }

private:
    enum class State { Starting, Owned, Failed };

    // Runs on the service thread. Each branch has to answer the invocation, or the caller would
    // stay blocked until its call times out.
    static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<NotificationService*>(data);
        const std::string name = method;
        if (name == "Notify") {
            const gchar* title = nullptr;
            const gchar* text = nullptr;
            // The "&s" format borrows pointers into the message instead of copying. They are
            // copied into calls_ before the reply is sent, since replying gives up the invocation
            // that keeps the message alive.
            g_variant_get_child(parameters, 3, "&s", &title);
            g_variant_get_child(parameters, 4, "&s", &text);
            std::vector<std::string> actions;
            GVariant* list = g_variant_get_child_value(parameters, 5);
            for (gsize i = 0; i < g_variant_n_children(list); ++i) {
                const gchar* item = nullptr;
                g_variant_get_child(list, i, "&s", &item);
                actions.emplace_back(item);
            }
            g_variant_unref(list);
            guint32 id = 0;
            {
                std::lock_guard lock(self->mutex_);
                self->calls_.push_back({title, text, actions});
                // The id is the call's position counted from one: the first Notify gets 1, the
                // number the test later hands to InvokeAction. Zero is not a valid notification
                // id.
                id = static_cast<guint32>(self->calls_.size());
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
        } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fltest", "tarvex", "1", "1.2"));
        } else if (name == "GetCapabilities") {
            // Announcing "actions" tells a client that asks first that it may send commands along
            // with the text.
            const gchar* capabilities[] = {"body", "actions", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
        } else {
            // CloseNotification declares no result, and a null value stands for an empty reply.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    void Serve() {
        GMainContext* context = g_main_context_new();
        // GDBus delivers calls to the context that is the thread's default when the object is
        // registered. Without this push they would go to the main context, whose thread may be the
        // one waiting for the answer.
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        // Opens a connection separate from the shared one that g_bus_get_sync hands out, so the
        // service and the program are two different peers on the bus.
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        GDBusNodeInfo* node = bus != nullptr ? g_dbus_node_info_new_for_xml(kServiceInterface, &error) : nullptr;
        static const GDBusInterfaceVTable vtable = {OnCall, nullptr, nullptr, {}};
        guint registration = 0;
        if (node != nullptr) {
            // The object is registered before the name is requested, so that a call sent as soon
            // as the name has an owner already finds it.
            registration = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                                             node->interfaces[0], &vtable, this, nullptr, &error);
        }
        // Stays 0 when an earlier step failed, which ends in State::Failed. With flag 4, a name
        // that already has an owner gives 3, which is Failed too.
        guint32 answer = 0;
        if (registration != 0) {
            // 4: do not queue behind another owner.
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
            if (reply != nullptr) {
                g_variant_get(reply, "(u)", &answer);
                g_variant_unref(reply);
            }
        }
        // One error variable is enough for the whole chain: each step runs only if the one before
        // it succeeded, so at most one of them can set it.
        if (error != nullptr) {
            ADD_FAILURE() << "notification service: " << error->message;
            g_error_free(error);
        }
        GMainLoop* loop = g_main_loop_new(context, FALSE);
        {
            std::lock_guard lock(mutex_);
            state_ = answer == 1 ? State::Owned : State::Failed;  // 1: the primary owner
            loop_ = loop;
            bus_ = bus;
        }
        changed_.notify_all();
        if (answer == 1) g_main_loop_run(loop);
        {
            // Cleared under the lock before the objects are released, so neither the destructor
            // nor InvokeAction can pick up a pointer to something already freed.
            std::lock_guard lock(mutex_);
            loop_ = nullptr;
            bus_ = nullptr;
        }
        g_main_loop_unref(loop);
        if (registration != 0) g_dbus_connection_unregister_object(bus, registration);
        if (node != nullptr) g_dbus_node_info_unref(node);
        if (bus != nullptr) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::string address_;
    pid_t daemon_ = -1;
    std::thread thread_;
    // Guards state_, loop_, bus_ and calls_. address_ needs no lock, as it is set before the
    // thread starts and not changed afterwards.
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::Starting;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    std::vector<Shown> calls_;
};

class DesktopNotificationTest : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        service_ = std::make_unique<NotificationService>(scratch_.path());
        ASSERT_TRUE(service_->Owned()) << "no notification service on a private bus (is dbus-daemon installed?)";
        // Only this process, and only from now on, reaches the private bus.
        SetEnvironment("DBUS_SESSION_BUS_ADDRESS", service_->Address());
        // Only showNotification is replaced by the real one; the other desktop actions still go to
        // the recording desktop_, which is where the test sees the folder being opened.
        Controller::Desktop desktop = desktop_.Desktop();
        desktop.showNotification = Controller::Desktop::Real().showNotification;
        controller_ = std::make_unique<Controller>(wxTheApp, model_.get(), &config_, &engine_, listener_.get(),
                                                   &instanceLock_, &ipcFactory_, std::move(desktop));
    }
    void TearDown() override {
        ControllerTest::TearDown();
        // GLib ends the process (SIGTERM) when the shared session bus closes under it, unless told not to.
        if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(bus, FALSE);
            g_object_unref(bus);
        }
        // Stops the daemon and so closes the shared connection, which is why exit-on-close has to
        // be off by now.
        service_.reset();
    }

    std::unique_ptr<NotificationService> service_;
};

// The interactive decryption ends with a notification that names the new copy and offers to open its
// folder; picked on the desktop, that command opens the folder in the file manager.
TEST_F(DesktopNotificationTest, DecryptionReachesTheNotificationService) {
    const std::wstring path = Make(FileKind::PasswordKey, "report.docx.ferrox");
    model_->startMode = StartMode::Interactive;
    model_->SetFile(path);
    Deliver();
    ASSERT_NE(controller_->MainViewForTesting(), nullptr);
    model_->password = L"pw";
    controller_->Notify(Subject::ProcessFile, {});
    ASSERT_TRUE(DeliverUntil([&] { return desktop_.recent.size() == 1; }));

    // A separate wait, because the call is recorded on the service's thread and nothing ties that
    // moment to the recent entry.
    ASSERT_TRUE(DeliverUntil([&] { return !service_->Calls().empty(); })) << "no Notify call reached the service";
    const std::vector<Shown> calls = service_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(wxString::FromUTF8(calls.front().title), GetUiText("notification_decrypt"));
    EXPECT_EQ(wxString::FromUTF8(calls.front().text), wxString(FromUtf8((Folder() / "report.docx").string())));
    // Actions arrive as one flat list of pairs, so a single command makes two entries: its key at
    // 0 and its label at 1.
    ASSERT_EQ(calls.front().actions.size(), 2u);
    EXPECT_EQ(wxString::FromUTF8(calls.front().actions[1]), GetUiText("notification_open_folder"));

    service_->InvokeAction(1, calls.front().actions[0]);
    ASSERT_TRUE(DeliverUntil([&] { return !desktop_.launched.empty(); })) << "the command did not come back";
    EXPECT_EQ(desktop_.launched, std::vector<std::wstring>{FromUtf8(Folder().string())});
}

}  // namespace
