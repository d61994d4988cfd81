// The window tests' side of wx: a real GUI application for the whole test program (set up by a global
// test environment in gui_test_support.cpp), and helpers to let it work and to look at the screen.
// The program needs a display: CTest runs it through tests/run-with-display.sh; by hand use
// `xvfb-run -a bin/ui_tests`.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include <wx/gdicmn.h>
#include <wx/image.h>

namespace fltest {

// Lets wx handle what is queued: posted events, X events, painting and idle-time deletions.
void ProcessGuiEvents();

// Handles events until `done` answers true or about `limitMs` milliseconds have passed; answers done().
bool ProcessGuiEventsUntil(const std::function<bool()>& done, int limitMs = 5000);

// The screen's pixels inside `area` (screen coordinates), read with ImageMagick's `import`; an invalid
// image when that fails.
wxImage CaptureScreen(const wxRect& area);

// The same, also kept as a PNG file at `file`.
wxImage CaptureScreen(const wxRect& area, const std::filesystem::path& file);

}  // namespace fltest
