// The desktop's answer to "is an application set for this file's type", asked of GIO for real: in a
// desktop of the test's own (its own XDG folders with a type database, an application and a list of
// defaults), so that what the machine has installed does not change the answer.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/TextConversion.h"
#include "platform/Applications.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace tarvex::flvx;

namespace {

void WriteText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

struct ApplicationCase {
    const char* label;
    const char* file;
    bool hasApplication;
};

void PrintTo(const ApplicationCase& testCase, std::ostream* out) { *out << testCase.label; }

class ApplicationsTest : public ::testing::TestWithParam<ApplicationCase> {
protected:
    void SetUp() override {
        const fs::path data = scratch_.path() / "data";
        const fs::path config = scratch_.path() / "config";
        // Two types of the test's own: one with an application set as its default, one with none.
        WriteText(data / "mime/packages/fltest.xml",
                  R"(<?xml version="1.0" encoding="UTF-8"?>
<mime-info xmlns="http://www.freedesktop.org/standards/shared-mime-info">
  <mime-type type="application/x-fltest-notes"><comment>Notes</comment><glob pattern="*.fltestnotes"/></mime-type>
  <mime-type type="application/x-fltest-bare"><comment>Bare</comment><glob pattern="*.fltestbare"/></mime-type>
</mime-info>
)");
        ASSERT_EQ(std::system(("update-mime-database '" + (data / "mime").string() + "'").c_str()), 0);
        // GIO lists an application only when its program exists.
        WriteText(data / "applications/fltest-notes-viewer.desktop",
                  "[Desktop Entry]\nType=Application\nName=Notes viewer\nExec=true %f\n"
                  "MimeType=application/x-fltest-notes;\n");
        WriteText(config / "mimeapps.list",
                  "[Default Applications]\napplication/x-fltest-notes=fltest-notes-viewer.desktop\n");
        fltest::SetEnvironment("XDG_DATA_HOME", data.string());
        fltest::SetEnvironment("XDG_CONFIG_HOME", config.string());
        // No system folder: its applications (an editor for plain text, say) would answer for them.
        fltest::SetEnvironment("XDG_DATA_DIRS", (scratch_.path() / "none").string());
    }

    fltest::ScratchDir scratch_;
};

TEST_P(ApplicationsTest, AnswersWhatTheDesktopHasSet) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's deadlock detector stops at GLib's first lock in a forked child; the "
                    "builds without it run this test";
#endif
    const ApplicationCase& c = GetParam();
    const fs::path file = scratch_.path() / "files" / c.file;
    WriteText(file, "my notes\n");
    // In a child: GIO reads the XDG folders once per process.
    const int answer = fltest::RunInChild([&] { return HasAssociatedApplication(FromUtf8(file.string())) ? 1 : 0; });
    EXPECT_EQ(answer, c.hasApplication ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Types, ApplicationsTest,
    ::testing::Values(ApplicationCase{"default_set", "notes.fltestnotes", true},
                      ApplicationCase{"type_without_application", "notes.fltestbare", false},
                      // Unknown by its name, plain text by its content: nothing is set for that here.
                      ApplicationCase{"unknown_type", "notes.xyz", false}),
    [](const ::testing::TestParamInfo<ApplicationCase>& param) { return std::string(param.param.label); });

}  // namespace
