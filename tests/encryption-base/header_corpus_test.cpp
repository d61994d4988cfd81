// Replays the seed headers of the fuzz corpus through the fuzz target's checks, so the ordinary test
// run (and its sanitizer build) keeps them honest. A seed's name says whether it must be accepted:
// "valid-…" or "invalid-…".
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fl/fl_file_header.h>

#include "../fuzz/header_fuzz_checks.h"
#include "test_support.h"

namespace {

const std::filesystem::path kCorpus = std::filesystem::path(FL_TEST_SOURCE_DIR) / "fuzz" / "corpus" / "header";

std::vector<std::filesystem::path> SeedFiles() {
    std::vector<std::filesystem::path> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(kCorpus)) {
        if (entry.is_regular_file()) seeds.push_back(entry.path());
    }
    std::sort(seeds.begin(), seeds.end());
    return seeds;
}

TEST(HeaderCorpusTest, EverySeedPassesTheFuzzChecks) {
    const auto seeds = SeedFiles();
    ASSERT_FALSE(seeds.empty()) << "no seeds in " << kCorpus;
    for (const auto& seed : seeds) {
        SCOPED_TRACE(seed.filename().string());
        const auto bytes = fltest::ReadFileBytes(seed.string());
        EXPECT_EQ(bytes.size(), static_cast<size_t>(FL_HEADER_SIZE));
        const auto header = flfuzz::HeaderFromInput(bytes.data(), bytes.size());

        const bool should_be_valid = seed.filename().string().rfind("valid-", 0) == 0;
        EXPECT_EQ(fl_file_header_is_valid(header.data()), should_be_valid ? 1 : 0);
        EXPECT_EQ(flfuzz::CheckHeader(header), "");
    }
}

}  // namespace
