#include "app/FerrolockUIApp.h"

#include <clocale>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <wx/image.h>

#include <fl/fl_frame.h>

#include "app/AppLogging.h"
#include "app/CrashHandler.h"
#include "app/StartupMarks.h"
#include "app/TerminationRequests.h"
#include "common/TextConversion.h"
#include "common/TextTable.h"
#include "core/Version.h"
#include "platform/Folders.h"

namespace tarvex::flvx {
namespace {

std::vector<std::string>& RawArguments() {
    static std::vector<std::string> arguments;
    return arguments;
}

// Where the system's paths are narrow, file names are bytes, which the program reads as UTF-8 whatever
// the locale says. Where they are wide, wx reads the arguments from the wide command line and the narrow
// ones are of no use (they hold only what the ANSI code page can). An argument that is not UTF-8 keeps
// wx's conversion, and so do all when the toolkit took some of them for itself (the positions no longer
// match).
constexpr bool kFileNamesAreBytes = std::is_same_v<std::filesystem::path::value_type, char>;

wxString ArgumentText(size_t index, size_t count, const wxString& converted) {
    const std::vector<std::string>& raw = RawArguments();
    if (!kFileNamesAreBytes || raw.size() != count) return converted;
    try {
        return wxString(FromUtf8(raw[index]));
    } catch (const std::runtime_error&) {
        return converted;
    }
}

bool g_earlyRequestUnanswered = false;

}  // namespace

void FerrolockUIApp::KeepEarlyRequestUnanswered() { g_earlyRequestUnanswered = true; }

void FerrolockUIApp::KeepRawArguments(int argc, char** argv) {
    RawArguments().assign(argv, argv + argc);
}

FerrolockUIApp::FerrolockUIApp()
    : userSecret(L"SiuaOkjgci"),
      heldSecret(&userSecret),
      config(GetConfigFilePath(), &heldSecret),
      model(&config, &engine),
      listener(&config, &engine),
      controller(this, &model, &config, &engine, &listener, &instanceLock, &ipcFactory) {
    MarkStartup("objects-built");
    if (g_earlyRequestUnanswered) controller.SetEarlyRequestUnanswered();
    InstallCrashHandler();
    // Paths and texts reach the program in the user's encoding; wx converts them with the C locale.
    std::setlocale(LC_ALL, "");
}

FerrolockUIApp::~FerrolockUIApp() = default;

bool FerrolockUIApp::OnInit() {
    MarkStartup("toolkit-started");
    if (!InitLogging()) return false;
    MarkStartup("logging-set-up");
    fl_log(UiLogger(), FL_LOG_WARNING, "Ferrolock Vix UI app %d.%d.%d.%d started", kVersionMajor, kVersionMinor,
           kVersionPatch, kVersionBuild);
    fl_log(UiLogger(), FL_LOG_DEBUG, "Verbose logging is enabled.");

    LoadTextTable();
    MarkStartup("texts-loaded");
    SetAppDisplayName(GetUiText("program_name_reader"));
    wxInitAllImageHandlers();
    if (arguments.empty()) {
        for (int i = 0; i < argc; ++i) arguments.push_back(ArgumentText(static_cast<size_t>(i), static_cast<size_t>(argc), argv[i]));
    }
    WatchTerminationRequests(*this, [this] { controller.Notify(Subject::Exit, {}); });
    return true;
}

int FerrolockUIApp::OnRun() {
    MarkStartup("event-loop-next");
    if (!arguments.empty()) model.ProcessCommandLine(arguments);
    return wxApp::OnRun();
}

int FerrolockUIApp::OnExit() {
    try {
        // Another instance (the one that handed its file over, or a main window beside the background
        // instance) leaves the copies alone: they belong to the instance that watches them, and two
        // processes writing the same copy back at once would race.
        if (controller.WatchesTempFolder()) listener.StopWatching();
    } catch (const std::exception& failure) {
        // The last write-back could not run; the copies stay for the next start's clean-up.
        fl_log(UiLogger(), FL_LOG_ERROR, "Failed to stop watching temp folder: %s", failure.what());
    }
    ReleaseUiLogger();
    return wxApp::OnExit();
}

}  // namespace tarvex::flvx
