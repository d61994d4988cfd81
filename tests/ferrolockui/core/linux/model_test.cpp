// The Model where the system shows: a temporary another process holds under flock, symbolic links,
// the hash of a POSIX path, a working folder that is gone, a name past the folder's limit, and the XDG
// downloads folder.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/app.h>

#include "../model_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvex::flvx;

using fltest::CheapKey;
using fltest::ModelTest;
using fltest::Wide;
using fltest::WriteText;

const std::string kLongName = std::string(300, 'n') + ".docx.ferrox";

// A start with a file clears what a decryption killed half way left beside it, and only that: a
// temporary that another process is writing stays, and so does one in a folder below.
TEST_F(ModelTest, AStartRemovesTheAbandonedTemporariesBesideItsFile) {
    MakeEncrypted("docs/report.docx.ferrox", CheapKey("pw", "sweep"), true);
    const fs::path abandoned = Folder() / "docs/.flvx-Abandoned0.tmp";
    const fs::path written = Folder() / "docs/.flvx-BeingWritt.tmp";
    const fs::path below = Folder() / "docs/sub/.flvx-InAFolder0.tmp";
    fs::create_directories(below.parent_path());
    for (const fs::path& file : {abandoned, written, below}) WriteText(file, "plain text");
    const int writer = open(written.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(flock(writer, LOCK_EX), 0);

    wxArrayString arguments;
    arguments.push_back("/usr/bin/ferrolockui");
    arguments.push_back(wxString::FromUTF8((Folder() / "docs/report.docx.ferrox").string()));
    arguments.push_back("--showgui");
    model_->ProcessCommandLine(arguments);
    close(writer);
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_TRUE(fs::exists(written));
    EXPECT_TRUE(fs::exists(below));
    EXPECT_EQ(Deliver(), std::vector<Subject>{Subject::StateChanged});
}

TEST_F(ModelTest, UnanswerableFileQueryIsLogged) {
    fs::create_directories(Folder());
    model_->SetFile(InFolder(kLongName));
    EXPECT_EQ(Deliver(), std::vector<Subject>{Subject::EncryptionStateError});
    EXPECT_TRUE(fltest::LogCapture::Instance().Contains("UI Model", FL_LOG_ERROR, "std::filesystem::status failed"));
}

TEST_F(ModelTest, CanCreateOnlyWhereANewFileCanBeMade) {
    fs::create_directories(Folder());
    EXPECT_TRUE(Model::CanCreate(InFolder("new.docx")));
    EXPECT_TRUE(fs::is_empty(Folder())) << "nothing is made at the target";
    // A dangling link planted at the target is an entry too: the copy must not be written through it.
    fs::create_symlink(Folder() / "elsewhere.docx", Folder() / "planted.docx");
    EXPECT_FALSE(Model::CanCreate(InFolder("planted.docx")));

    EXPECT_FALSE(Model::CanCreate(InFolder("missing/new.docx")));
    WriteText(Folder() / "blocked", "a file where a folder should be");
    EXPECT_FALSE(Model::CanCreate(InFolder("blocked/new.docx")));

    // An existing file is never truncated or removed by the probe.
    WriteText(Folder() / "taken.docx", "keep me");
    EXPECT_FALSE(Model::CanCreate(InFolder("taken.docx")));
    EXPECT_EQ(fltest::ReadFileBytes((Folder() / "taken.docx").string()),
              std::vector<unsigned char>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
}

using fltest::WorkingDirectory;

TEST_F(ModelTest, TempSubfolderIsTheSha256OfTheUtf8AbsolutePath) {
    EXPECT_EQ(Model::TempSubfolderName(L"/d/Bericht ä.docx.ferrox"),
              L"be4f987a48e292629ffccd62ffa72ad4f3240dd911ecd549289532afaf2cf1e7");

    fs::create_directories(Folder() / "sub");
    const std::wstring absolute = Model::TempSubfolderName(InFolder("report.docx.ferrox"));
    EXPECT_EQ(absolute.size(), 64u);
    EXPECT_EQ(Model::TempSubfolderName(InFolder("report.docx.ferrox")), absolute) << "stable";
    EXPECT_NE(Model::TempSubfolderName(InFolder("other.docx.ferrox")), absolute);
    {
        WorkingDirectory here(Folder());
        for (const wchar_t* relative : {L"report.docx.ferrox", L"./report.docx.ferrox", L"sub/../report.docx.ferrox"}) {
            EXPECT_EQ(Model::TempSubfolderName(relative), absolute) << relative;
        }
    }
    EXPECT_TRUE(fltest::LogCapture::Instance().Lines().empty());
}

// "./L/../d/y" with L a link: the system takes ".." from L's target, not from the folder that holds L.
// The program must name the same file the shell means; a link as the last component stays as named.
TEST_F(ModelTest, DotDotAfterALinkIsResolvedAsTheSystemResolvesIt) {
    fs::create_directories(Folder() / "real/inner");
    fs::create_directories(Folder() / "real/d");
    fs::create_directories(Folder() / "d");
    fs::create_directory_symlink(Folder() / "real/inner", Folder() / "L");
    WriteText(Folder() / "real/d/y.txt.ferrox", "the file the shell means");
    WriteText(Folder() / "d/y.txt.ferrox", "another file");
    fs::create_symlink(Folder() / "real/d/y.txt.ferrox", Folder() / "d/link.ferrox");
    const fs::path folder = fs::canonical(Folder());
    WorkingDirectory here(Folder());
    EXPECT_EQ(Model::AbsolutePath(L"./L/../d/y.txt.ferrox"), Wide(folder / "real/d/y.txt.ferrox"));
    EXPECT_EQ(Model::AbsolutePath(L"d/./link.ferrox"), Wide(folder / "d/link.ferrox"));
    EXPECT_EQ(Model::AbsolutePath(L"sub/../d/missing.ferrox"), Wide(folder / "d/missing.ferrox"));
}

TEST_F(ModelTest, TempSubfolderOfARelativePathWithoutAWorkingDirectory) {
    fs::create_directories(Folder() / "gone");
    WorkingDirectory here(Folder() / "gone");
    fs::remove(Folder() / "gone");
    EXPECT_EQ(Model::TempSubfolderName(L"rel.ferrox"),
              L"e0855210d575d688c20c710b3ac9bc1e233e2a20fec2b7a9e345c79f637c4fd8");
    EXPECT_TRUE(fltest::LogCapture::Instance().Contains("UI Model", FL_LOG_WARNING,
                                                        "Could not determine absolute path for source file."));
}

TEST_F(ModelTest, UnwritableFolderSendsTheCopyToDownloads) {
    const fs::path home = scratch_.path() / "home";  // the sandbox's HOME
    WriteText(home / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    WriteText(home / "Downloads/report.docx", "an earlier download");
    WriteText(Folder() / "share", "a file where the folder should be");
    model_->passwordDerived = 1;
    model_->targetTemplate = InFolder("share/report:#:.docx");
    EXPECT_EQ(model_->MakeTargetPath(), Wide(home / "Downloads/report (1).docx"));
}

}  // namespace
