// The program's entry: wx's release settings, then wx's own entry with the one application object.
#include <cstdio>
#include <exception>

#include <wx/app.h>
#include <wx/log.h>

#include "app/EarlyHandOver.h"
#include "app/FerrolockUIApp.h"
#include "app/InfoOptions.h"
#include "app/StartupMarks.h"

wxIMPLEMENT_APP_NO_MAIN(tarvex::flvx::FerrolockUIApp);

int main(int argc, char** argv) {
    tarvex::flvx::MarkStartup("main");
    if (const auto answered = tarvex::flvx::AnswerInfoOptions(argc, argv, stdout, stderr)) return *answered;
    // A second start with a file hands it over before the toolkit and the program's objects are built.
    const tarvex::flvx::EarlyHandOver early = tarvex::flvx::HandOverBeforeToolkit(argc, argv);
    if (early.exitCode) return *early.exitCode;
    if (early.unanswered) tarvex::flvx::FerrolockUIApp::KeepEarlyRequestUnanswered();
    tarvex::flvx::FerrolockUIApp::KeepRawArguments(argc, argv);
    wxSetAssertHandler(nullptr);
    wxLog::SetLogLevel(wxLOG_Info);
    try {
        return wxEntry(argc, argv);
    } catch (const std::exception& failure) {
        // Nothing else can report this: the application object could not be built (its folders cannot be
        // made), so there is neither a log nor a window yet.
        std::fprintf(stderr, "ferrolockui: %s\n", failure.what());
        return 1;
    }
}
