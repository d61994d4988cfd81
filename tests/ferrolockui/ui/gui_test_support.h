// The window tests' side of wx: a real GUI application for the whole test program (set up by a global
// test environment in gui_test_support.cpp), and helpers to let it work and to look at the screen.
// The program needs a display: CTest runs it through tests/run-with-display.sh; by hand use
// `xvfb-run -a bin/ui_tests`.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <wx/gdicmn.h>
#include <wx/image.h>

#include "common/TextTable.h"
#include "test_support.h"
#include "core/Observer.h"
#include "core/Subject.h"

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

// Records what an observable raised.
struct Recorder : tarvex::flvx::IObserver<tarvex::flvx::Subject> {
    void Notify(tarvex::flvx::Subject subject, const std::vector<std::wstring>&) override { heard.push_back(subject); }
    std::vector<tarvex::flvx::Subject> Take() { return std::exchange(heard, {}); }
    std::vector<tarvex::flvx::Subject> heard;
};

// Chooses the text table's language for one test and restores the environment afterwards.
class LanguageScope {
public:
    explicit LanguageScope(const char* lang) {
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
        fltest::UnsetEnvironment("LC_ALL");
        fltest::UnsetEnvironment("LC_MESSAGES");
        fltest::SetEnvironment("LANG", lang);
        tarvex::flvx::detail::ResetTextTableForTesting();
        tarvex::flvx::LoadTextTable();
    }
    ~LanguageScope() {
        for (size_t i = 0; i < saved_.size(); ++i) {
            if (saved_[i]) fltest::SetEnvironment(kVariables[i], *saved_[i]);
            else fltest::UnsetEnvironment(kVariables[i]);
        }
        tarvex::flvx::detail::ResetTextTableForTesting();
    }

private:
    static constexpr const char* kVariables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    std::vector<std::optional<std::string>> saved_;
};

}  // namespace fltest
