// The command line's questions the program answers without starting, and a start without a display.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/InfoOptions.h"

namespace {

using namespace tarvex::flvx;

// Runs AnswerInfoOptions over a table of command lines, each with a stub in place of the
// environment lookup, and checks the exit code and both output streams. An exit code means the
// question was answered and the program is done; an empty optional means it should go on to start.
// Output goes into temporary files, which ReadAll reads back from the start.
std::string ReadAll(std::FILE* file) {
    std::rewind(file);
    std::string text;
    char buffer[256];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, file)) text.append(buffer, n);
    return text;
}

// Each stub knows one variable and answers null for others, so the results don't depend on the
// display of the machine running the tests.
const char* WithDisplay(const char* name) { return std::string(name) == "DISPLAY" ? ":7" : nullptr; }
const char* WithWayland(const char* name) { return std::string(name) == "WAYLAND_DISPLAY" ? "wayland-0" : nullptr; }
const char* WithoutDisplay(const char*) { return nullptr; }

TEST(InfoOptionsTest, AnswersHelpAndVersionAndAMissingDisplay) {
    struct Case {
        const char* label;
        std::vector<std::string> arguments;
        const char* (*environment)(const char*);
        std::optional<int> exitCode;
        const char* out;  // a piece of what standard output says; null: nothing
        const char* err;
    };
    const Case cases[] = {
        {"help", {"--help"}, WithDisplay, 0, "Usage: ferrolockui", nullptr},
        {"help_without_display", {"--help"}, WithoutDisplay, 0, "--version", nullptr},
        {"version", {"--version"}, WithoutDisplay, 0, "ferrolockui (Vix Reader) 4.", nullptr},
        {"a_file", {"/tmp/a.ferrox"}, WithDisplay, std::nullopt, nullptr, nullptr},
        {"no_arguments_on_wayland", {}, WithWayland, std::nullopt, nullptr, nullptr},
        // A file named like an option, with more after it, is the program's to judge.
        {"help_with_more", {"--help", "x"}, WithDisplay, std::nullopt, nullptr, nullptr},
        {"file_without_display", {"/tmp/a.ferrox"}, WithoutDisplay, 1, nullptr, "no graphical display"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> text{"ferrolockui"};
        text.insert(text.end(), c.arguments.begin(), c.arguments.end());
        std::vector<char*> argv;
        // The pointers lead into the strings of text, which must not grow or change from here on.
        for (std::string& argument : text) argv.push_back(argument.data());
        // New files for each case keep one case's output out of the next one's checks.
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        ASSERT_TRUE(out && err);
        EXPECT_EQ(AnswerInfoOptions(static_cast<int>(argv.size()), argv.data(), out, err, c.environment), c.exitCode)
            << c.label;
        const std::string said = ReadAll(out), complained = ReadAll(err);
        if (c.out) {
            EXPECT_NE(said.find(c.out), std::string::npos) << c.label << ": " << said;
        } else {
            EXPECT_EQ(said, "") << c.label;
        }
        if (c.err) {
            EXPECT_NE(complained.find(c.err), std::string::npos) << c.label << ": " << complained;
            // The first newline must also be the last character: "a\n" passes with 1 == 1, while
            // "a\nb\n" fails with 1 against 3.
            EXPECT_EQ(complained.find('\n'), complained.size() - 1) << "one line";
        } else {
            EXPECT_EQ(complained, "") << c.label;
        }
        std::fclose(out);
        std::fclose(err);
    }
}

}  // namespace
