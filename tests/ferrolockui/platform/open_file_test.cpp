// Opening the program's own files: a missing file without O_CREAT is ENOENT, O_CREAT makes it, a name
// outside ASCII reaches the file system intact, and a file opened for writing takes what is written.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "platform/OpenFile.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using tarvex::flvx::platform::OpenWithoutWaiting;

// Through the path itself: on Windows a narrow name would lose what the code page cannot hold.
std::string Content(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct OpenCase {
    const char* label;
    const char* name;  // UTF-8
    int flags;
    bool exists;  // the file is there beforehand
    int error;    // 0 when the open succeeds
};

void PrintTo(const OpenCase& testCase, std::ostream* out) { *out << testCase.label; }

class OpenFileTest : public ::testing::TestWithParam<OpenCase> {
protected:
    fltest::ScratchDir scratch_;
};

TEST_P(OpenFileTest, OpensOrSaysWhyNot) {
    const OpenCase& c = GetParam();
    const fs::path path = scratch_.path() / fs::u8path(c.name);
    if (c.exists) std::ofstream(path, std::ios::binary) << "old";
    errno = 0;
    const int fd = OpenWithoutWaiting(path, c.flags, 0600);
    if (c.error != 0) {
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(fs::exists(path), c.exists);
        return;
    }
    ASSERT_GE(fd, 0) << errno;
    if ((c.flags & (O_WRONLY | O_RDWR)) != 0) {
        EXPECT_EQ(::write(fd, "new", 3), 3);
    }
    EXPECT_EQ(::close(fd), 0);
    ASSERT_TRUE(fs::exists(path));
    const bool writes = (c.flags & (O_WRONLY | O_RDWR)) != 0;
    EXPECT_EQ(Content(path), writes ? "new" : c.exists ? "old" : "");
}

INSTANTIATE_TEST_SUITE_P(
    OpenFile, OpenFileTest,
    ::testing::Values(OpenCase{"missing", "absent", O_RDONLY, false, ENOENT},
                      OpenCase{"existing_for_reading", "present", O_RDONLY, true, 0},
                      OpenCase{"created", "new", O_RDONLY | O_CREAT, false, 0},
                      OpenCase{"created_exclusively_over_existing", "present", O_RDWR | O_CREAT | O_EXCL, true, EEXIST},
                      OpenCase{"written", "written", O_RDWR | O_CREAT | O_TRUNC, true, 0},
                      OpenCase{"name_outside_ascii", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac", O_RDWR | O_CREAT, false, 0}),
    [](const ::testing::TestParamInfo<OpenCase>& testCase) { return std::string(testCase.param.label); });

}  // namespace
