/*
 * Settles from the arguments and the environment alone whether the start goes on: a number is the
 * exit code to end with, an empty result means carry on. The information options are looked at
 * before the display, so `--help` also answers in a session that has none.
 */
#include "app/InfoOptions.h"

#include <cstdlib>
#include <string_view>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "core/Version.h"

namespace tarvex::flvx {
namespace {

constexpr char kUsage[] =
    "Usage: ferrolockui [FILE [--showgui]]\n"
    "Opens a file encrypted with a password-based key (*.ferrox, *.ferrolock): the decrypted copy opens in\n"
    "the application the desktop associates with it, and every save is encrypted back into the file.\n"
    "\n"
    "  FILE            open FILE; a running instance takes it over\n"
    "  FILE --showgui  show the main window with FILE, to decrypt it beside the original\n"
    "  (no FILE)       show the main window\n"
    "  --quit          ask the running instance to end (it writes back and wipes its copies)\n"
    "  --help          show this text and end\n"
    "  --version       show the version and end\n";

#if !defined(_WIN32)
// An empty value counts as not set, since it names no display.
bool Set(const char* value) { return value != nullptr && *value != '\0'; }
#endif

// A Windows program of the window subsystem has no console: the answer goes to the one it was started
// from, when there is one.
void UseParentConsole(std::FILE* out) {
#if defined(_WIN32)
    // Only the real stdout is redirected; another stream passed by the caller stays as it is.
    // Attaching fails when the parent has no console, and stdout is then left alone.
    if (out == stdout && AttachConsole(ATTACH_PARENT_PROCESS)) std::freopen("CONOUT$", "w", stdout);
#else
    (void)out;
#endif
}

}  // namespace

std::optional<int> AnswerInfoOptions(int argc, char** argv, std::FILE* out, std::FILE* err,
                                     const char* (*environment)(const char*)) {
    // The lambda adapts getenv, whose result is `char*`, to the pointer type of the parameter.
    if (environment == nullptr) environment = [](const char* name) -> const char* { return std::getenv(name); };
    // The option must be the sole argument: `--help x` gives argc 3 and goes on to the display
    // check.
    if (argc == 2) {
        const std::string_view option = argv[1];
        if (option == "--help" || option == "-h") {
            UseParentConsole(out);
            std::fputs(kUsage, out);
            return 0;
        }
        if (option == "--version") {
            UseParentConsole(out);
            std::fprintf(out, "ferrolockui (Vix Reader) %d.%d.%d.%d\n", kVersionMajor, kVersionMinor, kVersionPatch,
                         kVersionBuild);
            return 0;
        }
    }
#if !defined(_WIN32)
    // GTK would print its own lines and end; one sentence says what is missing.
    if (!Set(environment("DISPLAY")) && !Set(environment("WAYLAND_DISPLAY"))) {
        // One of the two variables is enough, so this is reached only when both are unset or
        // empty.
        std::fputs("ferrolockui: no graphical display (neither DISPLAY nor WAYLAND_DISPLAY is set); "
                   "Vix Reader runs in a desktop session.\n",
                   err);
        return 1;
    }
#else
    (void)err;
    (void)environment;
#endif
    return std::nullopt;
}

}  // namespace tarvex::flvx
