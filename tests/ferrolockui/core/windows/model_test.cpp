// The Model with the paths of Windows: backslashes, drive letters, names outside the Basic Multilingual
// Plane (surrogate pairs in a wide string here), and the temp folder of the user's own profile.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

// After wx, which includes <winsock2.h> before <windows.h> as it must be.
#include <windows.h>

#include "../../cheap_key.h"
#include "../../fake_config.h"
#include "common/TextConversion.h"
#include "common/TextTable.h"
#include "core/Model.h"
#include "engine/CryptoEngine.h"
#include "platform/Folders.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvex::flvx;
using fltest::CheapKey;

// A folder whose name needs a surrogate pair, an engine over a fake database, and a Model whose
// notifications this fixture records.
class WindowsModelTest : public ::testing::Test, public IObserver<Subject> {
protected:
    void SetUp() override {
        fltest::InstallLogCapture();
        LoadTextTable();
        fs::create_directories(folder_);
        model_ = std::make_unique<Model>(&config_, &engine_);
        // The fixture attaches itself by raw pointer, so it must stay alive as long as the Model
        // may notify it. TearDown destroys the Model while the fixture is still whole.
        model_->Attach(this);
    }
    void TearDown() override { model_.reset(); }

    // Keeps the subject only; the arguments are not looked at in these tests.
    void Notify(Subject subject, const std::vector<std::wstring>&) override { heard_.push_back(subject); }

    // Runs the pending wx events first, so that a notification raised through them is counted too.
    // The exchange leaves heard_ empty, so each call answers just what came since the previous
    // one. It needs a wx application object to exist.
    std::vector<Subject> Deliver() {
        wxAppConsole::GetInstance()->ProcessPendingEvents();
        return std::exchange(heard_, {});
    }

    // The path as the shell hands it over: backslashes only.
    std::wstring InFolder(const std::wstring& name) const {
        // make_preferred turns slashes into backslashes but does not resolve "..", which lets a
        // test pass in an unnormalised path on purpose.
        fs::path path = folder_ / PathFromWide(name);
        return PathToWide(path.make_preferred());
    }

    void MakeEncrypted(const std::wstring& name, bool passwordBased = true) {
        const fs::path plain = scratch_.path() / "plain.tmp";
        // The unnamed stream is closed at the end of this statement, so the content is on file
        // before the engine reads it. The plain file lies outside folder_, which then holds only
        // what a test puts there.
        std::ofstream(plain, std::ios::binary) << "secret";
        engine_.EncryptFile(plain, PathFromWide(InFolder(name)), key_, passwordBased, {});
        fs::remove(plain);
    }

    fltest::ScratchDir scratch_;
    // Built from scratch_, so it must be declared after it. U+1F511 takes two wchar_t units here.
    fs::path folder_ = scratch_.path() / PathFromWide(L"Gr\u00fc\u00dfe \U0001F511");
    fltest::FakeConfig config_;
    CryptoEngine engine_{fltest::kCheapKdfCost};
    Key key_ = CheapKey("pw", "windows");
    // Holds pointers to config_ and engine_ and is therefore declared after both.
    std::unique_ptr<Model> model_;
    std::vector<Subject> heard_;
};

TEST_F(WindowsModelTest, EncryptedFileIsClassifiedAndNamedBesideItself) {
    MakeEncrypted(L"report.docx.ferrox");
    model_->SetFile(InFolder(L"report.docx.ferrox"));
    EXPECT_EQ(Deliver(), std::vector<Subject>{Subject::StateChanged});
    EXPECT_EQ(model_->processingMode, ProcessingMode::DecryptWithPassword);
    // The mark :#: stands where a copy number goes: it becomes nothing for report.docx and " (1)"
    // for report (1).docx.
    EXPECT_EQ(model_->targetTemplate, InFolder(L"report:#:.docx"));

    EXPECT_EQ(model_->MakeTargetPath(), InFolder(L"report.docx"));
    // Takes the first name, so that the next call has to move on to a numbered one.
    std::ofstream(PathFromWide(InFolder(L"report.docx"))) << "first copy";
    EXPECT_EQ(model_->MakeTargetPath(), InFolder(L"report (1).docx"));
}

TEST_F(WindowsModelTest, BackgroundCopyGoesIntoTheOriginalsTempSubfolder) {
    MakeEncrypted(L"report.docx (2).ferrox");
    model_->SetFile(InFolder(L"report.docx (2).ferrox"));
    ASSERT_EQ(Deliver(), std::vector<Subject>{Subject::StateChanged});
    // Must be set before MakeTargetPath, which then answers a path in the temp folder instead of
    // one beside the original.
    model_->startMode = StartMode::Background;

    const std::wstring target = model_->MakeTargetPath();
    // Read only after MakeTargetPath, when tempSubfolder is filled and the folder exists. The copy
    // number (2) and the extension .ferrox are both gone from the expected name.
    const fs::path subfolder = GetTempFolderPath() / PathFromWide(model_->tempSubfolder);
    EXPECT_EQ(model_->tempSubfolder.size(), 64u);
    EXPECT_EQ(PathFromWide(target), subfolder / "report.docx");
    EXPECT_TRUE(fs::is_directory(subfolder));
    // This folder is not inside scratch_, so the test removes it itself.
    fs::remove_all(subfolder);
}

// A start with a file clears what a decryption killed half way left beside it; a temporary that another
// process holds open stays. The folder's name is outside ASCII, as the engine's sweep must read it.
TEST_F(WindowsModelTest, AStartRemovesTheAbandonedTemporariesBesideItsFile) {
    MakeEncrypted(L"report.docx.ferrox");
    const fs::path abandoned = folder_ / ".flvx-Abandoned0.tmp";
    const fs::path held = folder_ / ".flvx-StillOpen0.tmp";
    std::ofstream(abandoned, std::ios::binary) << "plain text";
    std::ofstream(held, std::ios::binary) << "plain text";
    // Leaving out FILE_SHARE_WRITE makes any other attempt to open the file for writing fail.
    // Deleting is shared, so a plain delete would succeed: the file survives only if the sweep
    // notices the open handle in another way.
    const HANDLE writer = CreateFileW(held.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);

    wxArrayString arguments;
    arguments.push_back("ferrolockui.exe");
    arguments.push_back(wxString(InFolder(L"report.docx.ferrox")));
    // With this switch the Model reports StateChanged for the file; the same kind of command line
    // without it, tested further down, gives OpenFile and a background start.
    arguments.push_back("--showgui");
    model_->ProcessCommandLine(arguments);
    // The handle has to stay open until the command line has been processed, as the sweep happens
    // in there.
    CloseHandle(writer);
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_TRUE(fs::exists(held));
    EXPECT_EQ(Deliver(), std::vector<Subject>{Subject::StateChanged});
}

// One original, one sub-folder, however its path is written.
TEST_F(WindowsModelTest, TempSubfolderIgnoresHowThePathIsWritten) {
    const std::wstring backslashes = InFolder(L"report.docx.ferrox");
    const std::wstring name = Model::TempSubfolderName(backslashes);
    ASSERT_EQ(name.size(), 64u);
    std::wstring slashes = backslashes;
    for (wchar_t& c : slashes) c = c == L'\\' ? L'/' : c;
    EXPECT_EQ(Model::TempSubfolderName(slashes), name);
    // No folder named sub is ever made, so the ".." has to be resolved without it.
    EXPECT_EQ(Model::TempSubfolderName(InFolder(L"sub\\..\\report.docx.ferrox")), name);
    {
        // A relative path counts from the current directory, so folder_ must be the current one
        // for this check; the block keeps that short.
        fltest::WorkingDirectory here(folder_);
        EXPECT_EQ(Model::TempSubfolderName(L".\\report.docx.ferrox"), name);
    }
    // Guards against a function that gives every path the same name.
    EXPECT_NE(Model::TempSubfolderName(InFolder(L"other.docx.ferrox")), name);
}

struct CleanCase {
    const wchar_t* path;
    const wchar_t* cleaned;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter as UTF-8
// text instead of its raw bytes.
void PrintTo(const CleanCase& testCase, std::ostream* out) { *out << ToUtf8(testCase.path); }

class WindowsCleanFileNameTest : public ::testing::TestWithParam<CleanCase> {};

// Only the file name is cleaned, and a backslash ends a folder's name as a slash does.
TEST_P(WindowsCleanFileNameTest, DropsOurExtensionAndTheCopyNumber) {
    EXPECT_EQ(Model::CleanFileName(GetParam().path), GetParam().cleaned);
}

INSTANTIATE_TEST_SUITE_P(
    Names, WindowsCleanFileNameTest,
    ::testing::Values(CleanCase{L"C:\\d\\report.docx.ferrox", L"C:\\d\\report.docx"},
                      CleanCase{L"C:\\d\\report.docx (2).ferrox", L"C:\\d\\report.docx"},
                      CleanCase{L"C:\\user.name\\report.ferrox", L"C:\\user.name\\report"},
                      CleanCase{L"C:\\user.name/report.ferrox", L"C:\\user.name/report"},
                      CleanCase{L"\\\\server\\share.d\\x.ferrox", L"\\\\server\\share.d\\x"},
                      CleanCase{L"C:\\d\\\U0001F511.docx (3).ferrox", L"C:\\d\\\U0001F511.docx"}));

TEST_F(WindowsModelTest, CanCreateOnlyWhereANewFileCanBeMade) {
    EXPECT_TRUE(Model::CanCreate(InFolder(L"new.docx")));
    // Has to come before the files made below, while folder_ should still be empty.
    EXPECT_TRUE(fs::is_empty(folder_)) << "nothing is made at the target";
    EXPECT_FALSE(Model::CanCreate(InFolder(L"missing\\new.docx")));
    std::ofstream(folder_ / "blocked") << "a file where a folder should be";
    EXPECT_FALSE(Model::CanCreate(InFolder(L"blocked\\new.docx")));
    std::ofstream(folder_ / "taken.docx") << "keep me";
    // A name already in use is refused as well, not only a missing or impossible folder.
    EXPECT_FALSE(Model::CanCreate(InFolder(L"taken.docx")));
}

TEST_F(WindowsModelTest, CommandLineWithOneEncryptedFileRunsInTheBackground) {
    MakeEncrypted(L"\u65e5\u672c.docx.ferrox");
    wxArrayString arguments;
    arguments.push_back("C:\\Program Files\\tarvex\\ferrolockui.exe");
    // The first element is the program's own path, so the file is the second.
    arguments.push_back(wxString(InFolder(L"\u65e5\u672c.docx.ferrox")));
    model_->ProcessCommandLine(arguments);
    EXPECT_EQ(Deliver(), std::vector<Subject>{Subject::OpenFile});
    EXPECT_EQ(model_->startMode, StartMode::Background);
    EXPECT_EQ(model_->currentFile, InFolder(L"\u65e5\u672c.docx.ferrox"));

    // The same Model takes a second command line. The earlier Deliver emptied the record, so the
    // error must be the only notification, with no OpenFile for the missing file.
    arguments[1] = wxString(InFolder(L"missing.docx.ferrox"));
    model_->ProcessCommandLine(arguments);
    EXPECT_EQ(Deliver(), std::vector<Subject>{Subject::CommandLineError});
}

}  // namespace
