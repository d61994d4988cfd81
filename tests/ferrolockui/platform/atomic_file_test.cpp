// Writing a whole file in one step: replacing or creating the target, keeping an existing one when only
// a new file may be created, and no temporary left behind on any road.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/AtomicFile.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using tarvex::flvx::platform::AtomicPlacement;
using tarvex::flvx::platform::WriteFileAtomically;

// Drives WriteFileAtomically through a table of starting states and placements, where each row
// names the expected return value and the expected content of the target. The test lays out the
// starting state in the fixture's scratch folder, calls the writer once, then reads the target
// back and counts what the folder holds. A missing file is carried as a value of its own, a null
// pointer in the row and nullopt from the reader, so no target and an empty target stay distinct.
std::optional<std::string> Content(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct AtomicCase {
    const char* label;
    AtomicPlacement placement;
    const char* before;  // the target's content beforehand; nullptr: no target
    bool folderMissing;
    int error;
    const char* after;  // the target's content afterwards; nullptr: no target
};

void PrintTo(const AtomicCase& testCase, std::ostream* out) { *out << testCase.label; }

class AtomicFileTest : public ::testing::TestWithParam<AtomicCase> {
protected:
    fltest::ScratchDir scratch_;
};

TEST_P(AtomicFileTest, PutsTheWholeFileInPlaceOrLeavesTheTargetAlone) {
    const AtomicCase& c = GetParam();
    const fs::path folder = scratch_.path() / "folder";
    if (!c.folderMissing) fs::create_directories(folder);
    const fs::path target = folder / "target";
    // The temporary stream closes at the end of this statement, so the old content is on disk
    // before the writer runs.
    if (c.before != nullptr) std::ofstream(target, std::ios::binary) << c.before;

    EXPECT_EQ(WriteFileAtomically(target, "new\ncontent\n", fs::perms::owner_read | fs::perms::owner_write,
                                  c.placement),
              c.error);

    EXPECT_EQ(Content(target), c.after != nullptr ? std::optional<std::string>(c.after) : std::nullopt);
    // directory_iterator throws on a folder that does not exist, so the count runs only where the
    // folder was made. For create_over_existing the count is still 1: the old target, with nothing
    // beside it.
    if (!c.folderMissing) {
        size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
        EXPECT_EQ(entries, c.after != nullptr ? 1u : 0u) << "nothing but the target is left";
    }
}

INSTANTIATE_TEST_SUITE_P(
    AtomicFile, AtomicFileTest,
    ::testing::Values(AtomicCase{"replace_existing", AtomicPlacement::Replace, "old", false, 0, "new\ncontent\n"},
                      AtomicCase{"replace_absent", AtomicPlacement::Replace, nullptr, false, 0, "new\ncontent\n"},
                      AtomicCase{"create_absent", AtomicPlacement::CreateNew, nullptr, false, 0, "new\ncontent\n"},
                      AtomicCase{"create_over_existing", AtomicPlacement::CreateNew, "old", false, EEXIST, "old"},
                      AtomicCase{"folder_missing", AtomicPlacement::Replace, nullptr, true, ENOENT, nullptr}),
    [](const ::testing::TestParamInfo<AtomicCase>& testCase) { return std::string(testCase.param.label); });

}  // namespace
