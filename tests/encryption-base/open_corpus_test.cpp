// Replays the files of the open fuzz corpus through the fuzz target's harness, so the ordinary test run
// (and its sanitizer build) keeps them honest. The seeds the generator makes must also come out as
// intended, and the committed bytes must be exactly what the generator makes (open_seeds.h says how to
// write them again).
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fl/fl_frame.h>

#include "../fuzz/open_fuzz_checks.h"
#include "../fuzz/open_seeds.h"
#include "test_support.h"

namespace {

const std::filesystem::path kCorpus = std::filesystem::path(FL_TEST_SOURCE_DIR) / "fuzz" / "corpus" / "open";

std::vector<std::filesystem::path> CorpusFiles() {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(kCorpus)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The generator's description of a corpus file, or null for a file kept from a fuzzing run.
const flfuzz::OpenSeed* GeneratedSeed(const std::string& name) {
    for (const auto& seed : flfuzz::OpenSeeds()) {
        if (name == seed.name) return &seed;
    }
    return nullptr;
}

TEST(OpenCorpusTest, EverySeedPassesTheFuzzChecks) {
    const auto files = CorpusFiles();
    ASSERT_FALSE(files.empty()) << "no seeds in " << kCorpus;
    flfuzz::OpenHarness harness;
    for (const auto& file : files) {
        const std::string name = file.filename().string();
        SCOPED_TRACE(name);
        const auto bytes = fltest::ReadFileBytes(file.string());
        flfuzz::OpenOutcome outcome;
        EXPECT_EQ(harness.Run(bytes.data(), bytes.size(), &outcome), "");

        const flfuzz::OpenSeed* seed = GeneratedSeed(name);
        if (seed == nullptr) continue;  // the harness's checks are all such a file promises
        if (seed->key == flfuzz::SeedKey::kNone) {
            EXPECT_EQ(outcome.status, 0);
            EXPECT_EQ(outcome.key_decrypt, 0);
            continue;
        }
        EXPECT_EQ(outcome.status, 1);
        if (seed->decrypts) {
            // A password-derived file is opened by the password alone; the others by the stored test KEK.
            const int decrypted =
                seed->key == flfuzz::SeedKey::kPassword ? outcome.password_decrypt : outcome.key_decrypt;
            EXPECT_EQ(decrypted, 0);
            EXPECT_EQ(outcome.plaintext, flfuzz::SeedPlaintext(seed->plaintext_size));
        } else {
            // Damage is caught by the integrity hash, and the wrong password of the second run finds no KEK.
            EXPECT_NE(outcome.key_decrypt, 0);
            EXPECT_EQ(outcome.key_errno, EILSEQ);
            EXPECT_NE(outcome.password_decrypt, 0);
            EXPECT_EQ(outcome.password_errno, FL_ENOKEK);
        }
    }
}

TEST(OpenCorpusTest, SeedsAreWhatTheGeneratorMakes) {
    const fltest::ScratchDir scratch;
    for (const auto& seed : flfuzz::OpenSeeds()) {
        SCOPED_TRACE(seed.name);
        const auto file = kCorpus / seed.name;
        ASSERT_TRUE(std::filesystem::exists(file)) << "write the seeds again: see open_seeds.h";
        std::vector<uint8_t> made;
        ASSERT_TRUE(flfuzz::MakeOpenSeed(seed, scratch.path(), made));
        EXPECT_TRUE(fltest::ReadFileBytes(file.string()) == made)
            << "stale seed: write the seeds again (open_seeds.h)";
    }
}

// Writes the generator's seeds into the source tree; run it on purpose only (see open_seeds.h).
TEST(OpenCorpusTest, DISABLED_WriteSeeds) {
    const fltest::ScratchDir scratch;
    std::filesystem::create_directories(kCorpus);
    for (const auto& seed : flfuzz::OpenSeeds()) {
        SCOPED_TRACE(seed.name);
        std::vector<uint8_t> made;
        ASSERT_TRUE(flfuzz::MakeOpenSeed(seed, scratch.path(), made));
        fltest::WriteFileBytes((kCorpus / seed.name).string(), made);
    }
}

}  // namespace
