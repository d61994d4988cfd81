// A sweep for abandoned temporaries that runs while the engine writes must leave the writer's temporary
// alone, wherever it is: beside the target, or in the staging folder of a write in place. The sweep of
// writers that are gone, and what else a folder may hold, is each system's own (linux/, windows/).
#include <filesystem>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// Starts a sweep from the progress callback of a running encryption or decryption, then checks
// that the writer's temporary survived and the output is right. The test hands a Sweeper to the
// engine as the callback's context; the callback sweeps the listed folders and records what it
// removed and what is still there. The counts are read once the write has returned. This helper
// lists a folder's temporaries by the engine's own name check, both during the write and after it.
// A separate test covers the sweep's return values.
std::vector<std::string> TemporariesIn(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (fl_is_temporary_name(name.c_str()) == 1) found.push_back(name);
    }
    return found;
}

struct LiveWriteCase {
    const char* name;
    bool encrypt;
    bool hard_linked;  // the target has a second name: the output is staged and written in place
};

void PrintTo(const LiveWriteCase& c, std::ostream* os) { *os << c.name; }

class LiveWriteSweepTest : public fltest::EngineFixture, public ::testing::WithParamInterface<LiveWriteCase> {
protected:
    // This override replaces the fixture's SetUp, so that one is called by hand, before a key is
    // added.
    void SetUp() override {
        EngineFixture::SetUp();
        key_ = AddDerivedKey("pw", "sweep");
    }
    fltest::TestKey key_;
};

// Totals over all the folders, except calls, which counts each callback even when it does not
// sweep.
struct Sweeper {
    std::vector<std::string> folders;
    int calls = 0;
    int removed = 0;
    size_t temporaries_seen = 0;
};

int SweepAtFirstCall(int64_t, int64_t, void* context) {
    auto* sweeper = static_cast<Sweeper*>(context);
    // One sweep is enough, and a second would count the same temporary again, making
    // temporaries_seen 2.
    if (sweeper->calls++ != 0) return 0;
    for (const std::string& folder : sweeper->folders) {
        const int removed = fl_remove_abandoned_temporaries(folder.c_str());
        // A failed sweep returns -1, which must not cancel a removal counted in another folder.
        if (removed > 0) sweeper->removed += removed;
        // Counted after the sweep, so a temporary found here has outlived it.
        sweeper->temporaries_seen += TemporariesIn(folder).size();
    }
    return 0;
}

TEST_P(LiveWriteSweepTest, TheTemporaryOfAWriteInProgressStays) {
    const auto& c = GetParam();
    const Bytes plain = Pattern(3 * FL_CHUNK_SIZE + 10, 4);
    const fs::path out = dir_.path() / "out";
    const fs::path staging = dir_.path() / "staging";
    fs::create_directories(out);
    fs::create_directories(staging);
    fl_encrypted_file_manager_set_staging_dir(manager_, staging.string().c_str());

    std::string source, target;
    if (c.encrypt) {
        source = dir_.File("saved.txt");
        fltest::WriteFileBytes(source, plain);
        target = (out / "report.ferrox").string();
        // The target starts as a valid encrypted file with other content, so the write replaces an
        // existing file.
        const std::string old_plain = dir_.File("old.txt");
        fltest::WriteFileBytes(old_plain, Pattern(500, 1));
        ASSERT_EQ(Encrypt(old_plain, target, key_), 0) << std::strerror(errno);
    } else {
        // Decrypted beside the original, as a start that decrypts next to it does.
        source = MakeEncrypted(plain, key_, FL_MODE_XTS, "out/report.txt.ferrox");
        target = (out / "report.txt").string();
        // Without a hard link the target does not exist yet and the decryption creates it.
        if (c.hard_linked) fltest::WriteFileBytes(target, Pattern(500, 1));
    }
    // The target must exist by now, as a link cannot be made to a missing file. The second name
    // lies outside both swept folders.
    if (c.hard_linked) fs::create_hard_link(target, dir_.File("second-name"));

    Sweeper sweeper{{out.string(), staging.string()}};
    const int rc = c.encrypt ? Encrypt(source, target, key_, FL_MODE_XTS, SweepAtFirstCall, &sweeper)
                             : Decrypt(source, target, SweepAtFirstCall, &sweeper);
    ASSERT_EQ(rc, 0) << std::strerror(errno);
    // Without this check, a write that never called back would also show nothing removed.
    EXPECT_GT(sweeper.calls, 0);
    EXPECT_EQ(sweeper.removed, 0);
    // The sum over both folders is 1 whichever of them holds the temporary.
    EXPECT_EQ(sweeper.temporaries_seen, 1u);
    if (c.encrypt) {
        const std::string check = dir_.File("check.txt");
        ASSERT_EQ(Decrypt(target, check), 0) << std::strerror(errno);
        EXPECT_EQ(fltest::ReadFileBytes(check), plain);
    } else {
        EXPECT_EQ(fltest::ReadFileBytes(target), plain);
    }
    // Once the write is over, its temporary must be gone from both places.
    EXPECT_TRUE(TemporariesIn(out.string()).empty());
    EXPECT_TRUE(TemporariesIn(staging.string()).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, LiveWriteSweepTest,
                         ::testing::Values(LiveWriteCase{"DecryptBesideTheOriginal", false, false},
                                           LiveWriteCase{"WriteBack", true, false},
                                           LiveWriteCase{"DecryptOverAHardLinkedPlainFile", false, true},
                                           LiveWriteCase{"WriteBackOverAHardLinkedOriginal", true, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A count of 0 means the folder was read and had nothing to remove, so failure needs its own
// value, -1. A missing folder also sets errno to ENOENT.
TEST(SweepFolderTest, AFolderThatCannotBeReadIsAnError) {
    errno = 0;
    EXPECT_EQ(fl_remove_abandoned_temporaries(nullptr), -1);
    EXPECT_EQ(fl_remove_abandoned_temporaries(""), -1);
    fltest::ScratchDir dir;
    EXPECT_EQ(fl_remove_abandoned_temporaries(dir.File("missing").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(fl_remove_abandoned_temporaries(dir.path().string().c_str()), 0);
}

}  // namespace
