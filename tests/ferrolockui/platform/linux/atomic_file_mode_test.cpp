// The POSIX side of writing a whole file: the file gets the asked-for mode, and the temporary name it was
// written under is gone (one link), for both ways of putting it in place.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/AtomicFile.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using tarvex::flvx::platform::AtomicPlacement;
using tarvex::flvx::platform::WriteFileAtomically;

struct ModeCase {
    const char* label;
    AtomicPlacement placement;
    mode_t mode;
};

void PrintTo(const ModeCase& testCase, std::ostream* out) { *out << testCase.label; }

class AtomicFileModeTest : public ::testing::TestWithParam<ModeCase> {
protected:
    fltest::ScratchDir scratch_;
};

TEST_P(AtomicFileModeTest, FileHasTheModeAndOneName) {
    const fs::path target = scratch_.path() / "target";
    ASSERT_EQ(WriteFileAtomically(target, "bytes", static_cast<fs::perms>(GetParam().mode), GetParam().placement), 0);
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, GetParam().mode);
    EXPECT_EQ(info.st_nlink, 1u) << "the temporary name is gone";
}

INSTANTIATE_TEST_SUITE_P(
    AtomicFile, AtomicFileModeTest,
    ::testing::Values(ModeCase{"replace_0640", AtomicPlacement::Replace, 0640},
                      ModeCase{"replace_0600", AtomicPlacement::Replace, 0600},
                      ModeCase{"create_0644", AtomicPlacement::CreateNew, 0644}),
    [](const ::testing::TestParamInfo<ModeCase>& testCase) { return std::string(testCase.param.label); });

}  // namespace
