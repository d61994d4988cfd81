// The sweep of abandoned temporaries on Linux: the temporary of a decryption killed half way beside its
// original is removed, while one whose writer lives stays; and of everything else a folder may hold
// under a temporary's name, only a file of ours without a writer goes.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "../engine_fixture.h"
#include "../folder_listing.h"

namespace {

using fltest::Names;
using fltest::Temporaries;

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

class AbandonedTemporariesTest : public fltest::EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        key_ = AddDerivedKey("pw", "abandoned");
    }
    fltest::TestKey key_;
};

// Tells the parent through a pipe that the output is half written, then waits to be killed.
int SignalAndWait(int64_t, int64_t, void* context) {
    const int fd = *static_cast<int*>(context);
    const char byte = 'h';
    if (write(fd, &byte, 1) != 1) _exit(3);
    for (;;) pause();
}

// A child decrypting `source` beside it that stops half way; answers its pid once its temporary exists.
pid_t StartHalfWayDecryption(fl_encrypted_file_manager* manager, const std::string& source,
                             const std::string& target) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fltest::StartChild([&] {
        close(fds[0]);
        int writer = fds[1];
        return fl_encrypted_file_manager_decrypt(manager, source.c_str(), target.c_str(), 1, SignalAndWait, &writer);
    });
    close(fds[1]);
    char byte = 0;
    const bool half_way = pid > 0 && read(fds[0], &byte, 1) == 1;
    close(fds[0]);
    return half_way ? pid : -1;
}

TEST_F(AbandonedTemporariesTest, AKilledDecryptionsTemporaryGoesWhileALivingOnesStays) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer ends a forked child that starts a thread, as the decryption's does; the "
                    "other builds run this";
#endif
    const Bytes plain = Pattern(4 * FL_CHUNK_SIZE + 5, 2);
    const std::string original = MakeEncrypted(plain, key_, FL_MODE_XTS, "report.txt.ferrox");
    const std::string folder = dir_.path().string();
    const std::string target = dir_.File("report.txt");

    const pid_t killed = StartHalfWayDecryption(manager_, original, target);
    ASSERT_GT(killed, 0);
    const std::vector<std::string> first = Temporaries(folder);
    ASSERT_EQ(first.size(), 1u);
    const pid_t living = StartHalfWayDecryption(manager_, original, target);
    ASSERT_GT(living, 0);
    std::vector<std::string> second = Temporaries(folder);
    second.erase(std::remove(second.begin(), second.end(), first[0]), second.end());
    ASSERT_EQ(second.size(), 1u);

    ASSERT_EQ(kill(killed, SIGKILL), 0);
    EXPECT_EQ(fltest::WaitForChild(killed), fltest::kChildKilled);
    EXPECT_EQ(fl_remove_abandoned_temporaries(folder.c_str()), 1);
    EXPECT_EQ(Names(folder), (std::vector<std::string>{second[0], "report.txt.ferrox"}));

    ASSERT_EQ(kill(living, SIGKILL), 0);
    EXPECT_EQ(fltest::WaitForChild(living), fltest::kChildKilled);
    EXPECT_EQ(fl_remove_abandoned_temporaries(folder.c_str()), 1);
    EXPECT_EQ(Names(folder), std::vector<std::string>{"report.txt.ferrox"});
    EXPECT_TRUE(fltest::LogCapture::Instance().Contains("EncryptedFileManager", FL_LOG_DEBUG,
                                                        "removed the abandoned temporary file " + folder + "/" +
                                                            first[0]));

    // The original is untouched and still decrypts.
    ASSERT_EQ(Decrypt(original, target), 0) << std::strerror(errno);
    EXPECT_EQ(fltest::ReadFileBytes(target), plain);
}

// What a folder may hold under a temporary's name, and whether a sweep removes it.
struct EntryCase {
    const char* name;  // a temporary's name unless the kind says otherwise
    enum Kind {
        kLeftover,          // a file of ours that nobody holds
        kLocked,            // a file of ours whose writer holds its lock
        kOtherName,         // a file of ours under another name
        kLink,              // a symbolic link to a file of ours
        kFolder,            // a folder
        kSecondName,        // a second name of a file that also has a name of its own
        kAnotherAccounts,   // a leftover of another account (needs root)
    } kind;
    bool removed;
};

TEST_F(AbandonedTemporariesTest, OnlyOurOwnFilesWithoutAWriterAreRemoved) {
    const std::vector<EntryCase> cases = {
        {".flvx-Leftover00.tmp", EntryCase::kLeftover, true},
        {".flvx-Locked0000.tmp", EntryCase::kLocked, false},
        {".flvx-Leftover00.tmp~", EntryCase::kOtherName, false},
        {".flvx-LinkToFile.tmp", EntryCase::kLink, false},
        {".flvx-AFolder000.tmp", EntryCase::kFolder, false},
        {".flvx-SecondName.tmp", EntryCase::kSecondName, true},
        {".flvx-OtherUser0.tmp", EntryCase::kAnotherAccounts, false},
    };
    const std::string folder = dir_.File("folder");
    const std::string elsewhere = dir_.File("elsewhere");
    fs::create_directories(folder);
    fs::create_directories(elsewhere);
    const Bytes content = Pattern(3000, 5);
    const std::string pointed = elsewhere + "/pointed";
    const std::string output = folder + "/output.txt";
    fltest::WriteFileBytes(pointed, content);
    fltest::WriteFileBytes(output, content);
    std::vector<int> held;
    size_t expected_removed = 0;
    for (const auto& c : cases) {
        const std::string path = folder + "/" + c.name;
        switch (c.kind) {
            case EntryCase::kLeftover:
            case EntryCase::kOtherName: fltest::WriteFileBytes(path, content); break;
            case EntryCase::kLocked: {
                fltest::WriteFileBytes(path, content);
                const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(flock(fd, LOCK_EX), 0);
                held.push_back(fd);
                break;
            }
            case EntryCase::kLink: ASSERT_EQ(symlink(pointed.c_str(), path.c_str()), 0); break;
            case EntryCase::kFolder: fs::create_directory(path); break;
            case EntryCase::kSecondName: ASSERT_EQ(link(output.c_str(), path.c_str()), 0); break;
            case EntryCase::kAnotherAccounts:
                if (geteuid() != 0) continue;
                fltest::WriteFileBytes(path, content);
                ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
                break;
        }
        if (c.removed) ++expected_removed;
    }

    EXPECT_EQ(fl_remove_abandoned_temporaries(folder.c_str()), static_cast<int>(expected_removed));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder + "/" + c.name;
        struct stat st;
        const bool present = lstat(path.c_str(), &st) == 0;
        if (c.kind == EntryCase::kAnotherAccounts && geteuid() != 0) continue;
        EXPECT_EQ(present, !c.removed);
        if (present && S_ISREG(st.st_mode)) {
            EXPECT_EQ(fltest::ReadFileBytes(path), content);
        }
    }
    // What a link pointed to and the other name of a file keep their content.
    EXPECT_EQ(fltest::ReadFileBytes(pointed), content);
    EXPECT_EQ(fltest::ReadFileBytes(output), content);
    for (const int fd : held) close(fd);
    // Once its writer has let go, the locked one is a leftover too.
    EXPECT_EQ(fl_remove_abandoned_temporaries(folder.c_str()), 1);
}

// A leftover's content is gone for whoever still has it open (a reader that is no writer).
TEST_F(AbandonedTemporariesTest, ALeftoversContentGoesWithIt) {
    const std::string path = dir_.File(".flvx-OpenReader.tmp");
    fltest::WriteFileBytes(path, Pattern(5000, 6));
    const int reader = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(fl_remove_abandoned_temporaries(dir_.path().string().c_str()), 1);
    struct stat st;
    ASSERT_EQ(fstat(reader, &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_nlink, 0u);
    close(reader);
}

}  // namespace
