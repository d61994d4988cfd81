/*
 * Starts wx once for the whole test program and lets the tests drive it without a main loop. A
 * global gtest environment, registered during static initialization, brings up the application and
 * an active event loop before the first test and takes them down after the last. The event helpers
 * depend on that state because they go through wxTheApp. Screen capture instead runs an external
 * program and loads the PNG it wrote.
 */
#include "gui_test_support.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/imagpng.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/toplevel.h>
#include <wx/utils.h>

#include "test_support.h"

extern char** environ;

namespace fltest {
namespace {

class GuiTestApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

// A failed wx check would open a message box that nobody closes; report it as a test failure instead.
void FailOnWxAssert(const wxString& file, int line, const wxString& function, const wxString& condition,
                    const wxString& message) {
    ADD_FAILURE_AT(file.utf8_str().data(), line)
        << "wx assertion failed in " << function.utf8_str().data() << ": " << condition.utf8_str().data() << " "
        << message.utf8_str().data();
}

class GuiEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        InstallLogCapture();
        wxSetAssertHandler(FailOnWxAssert);
        // Set before wxEntryStart, which then uses this instance instead of creating one;
        // wxEntryCleanup deletes it.
        wxApp::SetInstance(new GuiTestApp);
        ASSERT_TRUE(wxEntryStart(argc_, argv_))
            << "wx could not start: the window tests need a display (xvfb-run -a ui_tests)";
        ASSERT_TRUE(wxTheApp->CallOnInit());
        // wx's own error lines go to stderr, not into message boxes.
        delete wxLog::SetActiveTarget(new wxLogStderr);
        // Yield and idle handling need an active event loop; the tests never run the main loop.
        loop_ = std::make_unique<wxGUIEventLoop>();
        wxEventLoopBase::SetActive(loop_.get());
        // Set last, because a failed ASSERT above returns early and TearDown must then leave wx
        // alone.
        started_ = true;
    }

    void TearDown() override {
        if (!started_) return;
        // Destroy queues a top-level window for deletion at idle time, so the event rounds below
        // must run while the loop is still active.
        for (wxWindow* window : wxTopLevelWindows) window->Destroy();
        ProcessGuiEvents();
        wxEventLoopBase::SetActive(nullptr);
        loop_.reset();
        wxTheApp->OnExit();
        wxEntryCleanup();
    }

private:
    // wxEntryStart takes the count by reference and the arguments as writable char pointers, hence
    // members and not literals.
    int argc_ = 1;
    char programName_[9] = "ui_tests";
    char* argv_[2] = {programName_, nullptr};
    std::unique_ptr<wxGUIEventLoop> loop_;
    bool started_ = false;
};

[[maybe_unused]] ::testing::Environment* const g_guiEnvironment =
    ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

}  // namespace

void ProcessGuiEvents() {
    // Handling one event can queue another, which a later round picks up; the fixed count ends the
    // call even if idle handlers keep asking for more.
    for (int round = 0; round < 5; ++round) {
        wxTheApp->ProcessPendingEvents();
        // With true, a call made from inside another yield returns quietly instead of asserting.
        wxTheApp->Yield(true);
        wxTheApp->ProcessIdle();
    }
}

bool ProcessGuiEventsUntil(const std::function<bool()>& done, int limitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
        // Asks once more at the deadline, since the condition may have come true since the last
        // check; a limit of 0 therefore handles no events.
        if (std::chrono::steady_clock::now() >= end) return done();
        ProcessGuiEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

wxImage CaptureScreen(const wxRect& area, const std::filesystem::path& file) {
    // ImageMagick geometry: a 300 by 60 area at (10, 20) becomes "300x60+10+20".
    const std::string crop = std::to_string(area.width) + "x" + std::to_string(area.height) + "+" +
                             std::to_string(area.x) + "+" + std::to_string(area.y);
    const std::string target = "png:" + file.string();
    const char* const argv[] = {"import", "-silent", "-window", "root", "-crop", crop.c_str(), "+repage",
                                target.c_str(), nullptr};
    // posix_spawn rather than wxExecute's fork: a forked child of a ThreadSanitizer process can hang on
    // the runtime's locks before it execs.
    pid_t child = 0;
    if (posix_spawnp(&child, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return {};
    int status = 0;
    // A signal can interrupt the wait, so it is repeated until the child has been collected.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);
    // An unreadable file should only give the caller an invalid image, without wx log output.
    wxLogNull quiet;
    return wxImage(file.string(), wxBITMAP_TYPE_PNG);
}

wxImage CaptureScreen(const wxRect& area) {
    ScratchDir scratch;
    return CaptureScreen(area, scratch.path() / "screen.png");
}

}  // namespace fltest
