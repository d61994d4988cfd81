// The application object: it owns the program's long-lived objects, sets up logging, the text table and
// the engine at start, lets the Model interpret the command line, runs the event loop and stops the
// temp-folder watcher at the end.
#pragma once

#include <wx/app.h>
#include <wx/arrstr.h>

#include "app/Controller.h"
#include "core/InstanceLock.h"
#include "core/Model.h"
#include "core/OpenFileIpcFactory.h"
#include "engine/CryptoEngine.h"
#include "sync/TempDirListener.h"
#include "storage/Config.h"
#include "storage/HeldUserSecret.h"
#include "storage/UserSecret.h"

namespace tarvex::flvx {

class FerrolockUIApp : public wxApp {
public:
    // Builds the members in the order below (later ones point to earlier ones), then installs the crash
    // handler and takes the user's locale. Throws when the database path cannot be made.
    FerrolockUIApp();
    ~FerrolockUIApp() override;

    bool OnInit() override;
    int OnRun() override;
    int OnExit() override;

    // The program's arguments as the system gave them, before wx converts them with the C library's
    // locale (which loses a file name such as "Grüße €" under LANG=C). Called by main before wx starts.
    static void KeepRawArguments(int argc, char** argv);
    // The start sent its file before wx started and got no answer (see EarlyHandOver): the Controller
    // is told so. Called by main before wx starts.
    static void KeepEarlyRequestUnanswered();

private:
    UserSecret userSecret;
    HeldUserSecret heldSecret;  // the database's key, unsealed once for the process's life
    Config config;
    CryptoEngine engine;
    Model model;
    TempDirListener listener;
    InstanceLock instanceLock;  // taken by the background instance, released when the process ends
    OpenFileIpcFactory ipcFactory;
    Controller controller;
    wxArrayString arguments;
};

}  // namespace tarvex::flvx
