// The Model on every system: classifying a selected file, the command line, naming the decrypted
// copy, its place in the temp folder, keys, and queued notifications.
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

#include "model_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvex::flvx;

using fltest::CheapKey;
using fltest::ModelTest;
using fltest::Wide;
using fltest::WriteText;

// ---- SetFile ---------------------------------------------------------------------------------------

enum class Kind {
    DerivedKey,        // password-based key, not in the database
    DerivedKeyStored,  // password-based key in the database
    ClientKeyStored,   // a key without Argon2 parameters, in the database
    ClientKeyUnknown,  // such a key, not in the database
    PlainFile,
    DamagedHeader,     // begins as an encrypted file, but a header constant is changed
    Directory,
    Missing,
    ParentIsAFile,     // "notes/x.ferrox" where notes is a file
    LinkLoop,          // a symbolic link to itself
    NamedPipe,         // nobody writes to it: reading would wait for ever
};

// One row of the SetFile table: the first four fields say what to set up, the rest what the model
// must hold afterwards. The subject is the one for a chosen file; for a typed one the test
// replaces it with StateChanged, so a row never spells that out.
struct SetFileCase {
    const char* label;
    std::string name;  // below the fixture's folder
    Kind kind;
    bool clientInstalled;
    Subject subject;
    ProcessingMode mode;
    const char* targetTemplate;  // below the fixture's folder; nullptr: left as it was
    // 0 is expected for one row alone, the stored key of the full client that is decrypted in
    // place. Rows that end without a usable key or file expect 1.
    int passwordDerived;
    PathVerdict verdict;
};

// GoogleTest finds this overload through the namespace of its argument, so it has to stay beside
// the struct. Without it a failing case would be reported as a dump of the struct's bytes.
void PrintTo(const SetFileCase& testCase, std::ostream* out) { *out << testCase.label; }

// Makes a file-system entry of each kind below the fixture's folder.
class FileKindsTest : public ModelTest {
protected:
    // Returns void because ASSERT_EQ and FAIL leave the function with a bare return. They end this
    // helper only, not the test that called it.
    void Prepare(const std::string& name, Kind kind, bool clientInstalled) {
        const fs::path path = Folder() / name;
        // A symbolic link and a named pipe are created without their parent folders, so the folder
        // has to exist before the switch. Deeper names such as "my.docs/README" get their own
        // parents from MakeEncrypted.
        fs::create_directories(Folder());
        switch (kind) {
            case Kind::DerivedKey: MakeEncrypted(name, key_, true); break;
            case Kind::DerivedKeyStored:
                MakeEncrypted(name, key_, true);
                // The same key object goes into the file and into the database, so their
                // identifiers agree. The key is added after SetUp has built the model and no test
                // refreshes the key list here, so the rows with a stored key need SetFile to find
                // it without a call to RefreshKeys.
                config_.AddKey(key_, L"pw");
                break;
            case Kind::ClientKeyStored:
                MakeEncrypted(name, key_, false);
                config_.AddKey(key_, L"");
                break;
            case Kind::ClientKeyUnknown: MakeEncrypted(name, key_, false); break;
            case Kind::PlainFile: WriteText(path, "just text, long enough to be looked at as a file\n"); break;
            case Kind::DamagedHeader: {
                MakeEncrypted(name, key_, true);
                // Both in and out are needed: a stream opened for writing alone would empty the
                // encrypted file instead of changing one byte of it.
                std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
                file.seekg(0x1DC);
                // Flipping the lowest bit always gives a different value, for example 0x40 becomes
                // 0x41, whatever the constant is. Reading moves the position on by one, so the
                // seek that follows returns to the same byte; a file stream also needs a seek
                // between a read and a write.
                const char byte = static_cast<char>(file.get() ^ 0x01);  // the DEK information's magic
                file.seekp(0x1DC);
                file.put(byte);
                break;
            }
            case Kind::Directory: fs::create_directories(path); break;
            // Makes the parent only, so that the entry itself is what cannot be found and not the
            // folder around it.
            case Kind::Missing: fs::create_directories(path.parent_path()); break;
            // The text is written to the parent's own path: for "notes/x.ferrox" the file is
            // "notes", and nothing can exist below it.
            case Kind::ParentIsAFile: WriteText(path.parent_path(), "a file"); break;
            // The target is the link's own path, so following it never reaches a file and the
            // system answers with an error instead of "not found". That difference is why the row
            // expects Unreadable and not Missing.
            case Kind::LinkLoop: fs::create_symlink(path, path); break;
            case Kind::NamedPipe:
#ifdef _WIN32
                FAIL() << "no named pipe in a folder on Windows";
#else
                // Opening a pipe for reading blocks until someone opens it for writing, and no
                // test does. A model that tried to read the header would hang the test run rather
                // than fail it.
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
#endif
                break;
        }
        // The model already exists by now, so the row that expects ClientInstalled also requires
        // the setting to be looked up after construction, not remembered from it.
        if (clientInstalled) InstallFullClient();
    }

    // Used for the file's header and for the database entry alike; SetFileTest later compares its
    // guid with the model's kekId.
    Key key_ = CheapKey("pw", "model");
};

// Joins the file kinds with a table row as parameter. TEST_P needs both bases: the fixture and the
// parameter interface.
class SetFileTest : public FileKindsTest, public ::testing::WithParamInterface<SetFileCase> {
protected:
    // This overload hides the one with three parameters, hence the qualified call; without the
    // qualification the name would resolve to this function, which does not take three arguments.
    void Prepare(const SetFileCase& c) { FileKindsTest::Prepare(c.name, c.kind, c.clientInstalled); }
};

// Each row runs twice on one model, first as a chosen file and then as a typed one. Everything but
// the subject must come out the same: "plain_file" raises EncryptNotSupported when chosen and
// StateChanged when typed, with the verdict NotEncrypted both times.
TEST_P(SetFileTest, ClassifiesAndRaisesOneSubject) {
    const SetFileCase& c = GetParam();
    Prepare(c);
    const std::wstring path = InFolder(c.name);

    // A chosen file raises the subject of what it is; a typed one is only redrawn, with the same verdict.
    for (const FileOrigin origin : {FileOrigin::Chosen, FileOrigin::Typed}) {
        SCOPED_TRACE(origin == FileOrigin::Chosen ? "chosen" : "typed");
        // Left from an earlier file: every outcome sets its own mode.
        model_->processingMode = ProcessingMode::DecryptWithStoredKey;
        // Emptied before each pass so that the typed pass cannot succeed on values left by the
        // chosen one. It also gives a nullptr template its meaning below: left as it was is then
        // the empty string.
        model_->targetTemplate.clear();
        model_->kekId.clear();

        // SetFile only queues its notification. The recorder must still be empty right after the
        // call, and Deliver then runs the event loop's queue and hands back what arrived.
        model_->SetFile(path, origin);
        EXPECT_TRUE(heard_.empty()) << "raised synchronously";
        // Comparing the whole vector also catches a second subject or none, which a search for the
        // expected one would let through.
        EXPECT_EQ(Deliver(), std::vector<Subject>{origin == FileOrigin::Chosen ? c.subject : Subject::StateChanged});
        EXPECT_EQ(model_->processingMode, c.mode);
        EXPECT_EQ(model_->pathVerdict, c.verdict);
        EXPECT_EQ(model_->currentFile, path) << "the path box keeps the path, whatever it is";
        EXPECT_EQ(model_->passwordDerived, c.passwordDerived);
        EXPECT_EQ(model_->targetTemplate, c.targetTemplate ? InFolder(c.targetTemplate) : L"");
        // The key's identifier belongs to the stored-key mode alone. A file with a password-based
        // key that is not in the database leaves it empty, although its header names a key.
        EXPECT_EQ(model_->kekId, c.mode == ProcessingMode::DecryptWithStoredKey ? key_.guid : L"");
    }
}

#ifndef _WIN32
// 300 letters and the 12 characters of ".docx.ferrox" make 312, more than the 255 bytes that
// common file systems allow for one name. It has to be defined before the table that copies it,
// since objects in one source file are initialized from top to bottom.
const std::string kLongName = std::string(300, 'n') + ".docx.ferrox";
#endif

// The marker ":#:" shows where a copy number may go. Our own extension is cut first and the marker
// is put before the last extension that remains: "archive.tar.gz.FerroLock" becomes
// "archive.tar.gz" and then "archive.tar:#:.gz". A name without our extension gets the tag at its
// end, so "report.docx" gives "report.docx.decrypted:#:". The stored key of the full client has no
// marker, because its file is its own target. An installed client changes the outcome for that key
// but not for a stored password-based one.
const std::vector<SetFileCase> kSetFileCases = {
        SetFileCase{"ferrox_with_inner_extension", "report.docx.ferrox", Kind::DerivedKey, false,
                    Subject::StateChanged, ProcessingMode::DecryptWithPassword, "report:#:.docx", 1, PathVerdict::None},
        SetFileCase{"ferrox_alone", "report.ferrox", Kind::DerivedKey, false, Subject::StateChanged,
                    ProcessingMode::DecryptWithPassword, "report:#:", 1, PathVerdict::None},
        SetFileCase{"upper_case_extension", "x.FERROX", Kind::DerivedKey, false, Subject::StateChanged,
                    ProcessingMode::DecryptWithPassword, "x:#:", 1, PathVerdict::None},
        SetFileCase{"ferrolock_extension", "archive.tar.gz.FerroLock", Kind::DerivedKey, false,
                    Subject::StateChanged, ProcessingMode::DecryptWithPassword, "archive.tar:#:.gz", 1, PathVerdict::None},
        SetFileCase{"ferrox_lookalike", "report.ferroxx", Kind::DerivedKey, false, Subject::StateChanged,
                    ProcessingMode::DecryptWithPassword, "report.ferroxx.decrypted:#:", 1, PathVerdict::None},
        SetFileCase{"encrypted_docx", "report.docx", Kind::DerivedKey, false, Subject::StateChanged,
                    ProcessingMode::DecryptWithPassword, "report.docx.decrypted:#:", 1, PathVerdict::None},
        SetFileCase{"encrypted_without_extension", "README", Kind::DerivedKey, false, Subject::StateChanged,
                    ProcessingMode::DecryptWithPassword, "README.decrypted:#:", 1, PathVerdict::None},
        // A dot in a folder name stays out of the copy's name.
        SetFileCase{"dotted_folder", "my.docs/report.ferrox", Kind::DerivedKey, false, Subject::StateChanged,
                    ProcessingMode::DecryptWithPassword, "my.docs/report:#:", 1, PathVerdict::None},
        SetFileCase{"dotted_folder_no_extension", "my.docs/README", Kind::DerivedKey, false,
                    Subject::StateChanged, ProcessingMode::DecryptWithPassword, "my.docs/README.decrypted:#:", 1,
                    PathVerdict::None},
        SetFileCase{"stored_password_key", "stored.docx.ferrox", Kind::DerivedKeyStored, false,
                    Subject::StateChanged, ProcessingMode::DecryptWithStoredKey, "stored:#:.docx", 1, PathVerdict::None},
        SetFileCase{"stored_password_key_with_client", "stored.docx.ferrox", Kind::DerivedKeyStored, true,
                    Subject::StateChanged, ProcessingMode::DecryptWithStoredKey, "stored:#:.docx", 1, PathVerdict::None},
        SetFileCase{"stored_client_key_in_place", "contract.docx", Kind::ClientKeyStored, false,
                    Subject::StateChanged, ProcessingMode::DecryptWithStoredKey, "contract.docx", 0, PathVerdict::None},
        SetFileCase{"stored_client_key_with_client", "contract.docx", Kind::ClientKeyStored, true,
                    Subject::ClientInstalled, ProcessingMode::None, nullptr, 1, PathVerdict::ClientInstalled},
        SetFileCase{"unknown_client_key", "contract.docx", Kind::ClientKeyUnknown, false, Subject::KeyNotAvailable,
                    ProcessingMode::None, nullptr, 1, PathVerdict::KeyNotAvailable},
        SetFileCase{"plain_file", "notes.txt", Kind::PlainFile, false, Subject::EncryptNotSupported,
                    ProcessingMode::None, nullptr, 1, PathVerdict::NotEncrypted},
        SetFileCase{"damaged_header", "report.docx.ferrox", Kind::DamagedHeader, false, Subject::EncryptNotSupported,
                    ProcessingMode::None, nullptr, 1, PathVerdict::Damaged},
        SetFileCase{"missing", "missing.docx.ferrox", Kind::Missing, false, Subject::StateChanged,
                    ProcessingMode::None, nullptr, 1, PathVerdict::Missing},
        SetFileCase{"directory", "folder.ferrox", Kind::Directory, false, Subject::StateChanged,
                    ProcessingMode::None, nullptr, 1, PathVerdict::Folder},
        SetFileCase{"parent_is_a_file", "notes/x.ferrox", Kind::ParentIsAFile, false, Subject::StateChanged,
                    ProcessingMode::None, nullptr, 1, PathVerdict::Missing},
#ifndef _WIN32
        // Questions the file system cannot answer: the state is unknown, and the program goes on. Under
        // Wine a name past the folder's limit is answered as missing; a symbolic link needs a privilege on
        // Windows, and a named pipe there is no entry of a folder.
        SetFileCase{"name_too_long", kLongName, Kind::Missing, false, Subject::EncryptionStateError,
                    ProcessingMode::None, nullptr, 1, PathVerdict::Unreadable},
        SetFileCase{"link_loop", "loop.ferrox", Kind::LinkLoop, false, Subject::EncryptionStateError,
                    ProcessingMode::None, nullptr, 1, PathVerdict::Unreadable},
        SetFileCase{"named_pipe", "pipe.ferrox", Kind::NamedPipe, false, Subject::EncryptionStateError,
                    ProcessingMode::None, nullptr, 1, PathVerdict::Unreadable},
#endif
};

// The label becomes the last part of the test's name, so labels must be unique within the table
// and consist of letters, digits and underscores; GoogleTest rejects others.
INSTANTIATE_TEST_SUITE_P(Files, SetFileTest, ::testing::ValuesIn(kSetFileCases),
                         [](const ::testing::TestParamInfo<SetFileCase>& param) { return std::string(param.param.label); });

// ---- The command line ----------------------------------------------------------------------------------

struct CommandLineCase {
    const char* label;
    Kind kind;                         // of the first argument, "file.docx.ferrox" below the folder
    std::vector<std::string> options;  // the arguments after the file; absent file: no arguments at all
    // If false, the first option takes the file's place as the first argument, which is how
    // "--quit" comes to stand alone.
    bool withFile;
    Subject subject;
    StartMode startMode;
    // The test presets DecryptWithStoredKey, so a row that expects this value says that the
    // outcome leaves the mode untouched. No row expects the command line to choose it: even a file
    // whose key is stored starts with DecryptWithPassword.
    ProcessingMode mode;
};

void PrintTo(const CommandLineCase& testCase, std::ostream* out) { *out << testCase.label; }

// Takes its files from the same kinds as the SetFile tests, so both tables describe the same
// entries and differ only in how the model is asked.
class CommandLineTest : public FileKindsTest, public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLineTest, DecidesHowTheProgramRuns) {
    const CommandLineCase& c = GetParam();
    const std::string name = "file.docx.ferrox";
    Prepare(name, c.kind, false);
    wxArrayString arguments;
    // The first element is the program itself, as in argv; the model has to look for the file
    // behind it.
    arguments.push_back("/usr/bin/ferrolockui");
    if (c.withFile) arguments.push_back(wxString(InFolder(name)));
    for (const std::string& option : c.options) arguments.push_back(wxString::FromUTF8(option));
    // Neither this path nor the mode below is a fresh model's state. The row without arguments
    // must clear the path, and the error rows must keep the mode.
    model_->currentFile = L"left from before";
    model_->processingMode = ProcessingMode::DecryptWithStoredKey;

    model_->ProcessCommandLine(arguments);
    EXPECT_EQ(Deliver(), std::vector<Subject>{c.subject});
    EXPECT_EQ(model_->startMode, c.startMode);
    EXPECT_EQ(model_->processingMode, c.mode);
    // The path is checked only where the file is to be opened; for the other subjects the table
    // makes no promise about it.
    if (c.subject == Subject::OpenFile) {
        EXPECT_EQ(model_->currentFile, InFolder(name));
    }
    if (!c.withFile && c.options.empty()) {
        EXPECT_EQ(model_->currentFile, L"");
    }
}

// The state of the file is judged before the number of arguments: a plain file followed by "a" and
// "b" is still EncryptNotSupported, while an encrypted file followed by "more" is a
// CommandLineError. Only a lone encrypted file runs in the background; "--showgui" in exactly this
// spelling turns that into SingleFile. Some answers differ from those of SetFile on purpose of the
// table: a file that does not exist is an error here but only a redraw there, and a folder is an
// EncryptionStateError.
const std::vector<CommandLineCase> kCommandLineCases = {
        CommandLineCase{"nothing", Kind::Missing, {}, false, Subject::StateChanged, StartMode::Interactive,
                        ProcessingMode::None},
        CommandLineCase{"encrypted_file", Kind::DerivedKey, {}, true, Subject::OpenFile, StartMode::Background,
                        ProcessingMode::DecryptWithPassword},
        CommandLineCase{"file_with_stored_key", Kind::DerivedKeyStored, {}, true, Subject::OpenFile,
                        StartMode::Background, ProcessingMode::DecryptWithPassword},
        CommandLineCase{"client_key_stored", Kind::ClientKeyStored, {}, true, Subject::OpenFile,
                        StartMode::Background, ProcessingMode::DecryptWithPassword},
        CommandLineCase{"show_window", Kind::DerivedKey, {"--showgui"}, true, Subject::StateChanged,
                        StartMode::SingleFile, ProcessingMode::DecryptWithPassword},
        CommandLineCase{"show_window_other_case", Kind::DerivedKey, {"--SHOWGUI"}, true, Subject::CommandLineError,
                        StartMode::SingleFile, ProcessingMode::DecryptWithStoredKey},
        CommandLineCase{"extra_argument", Kind::DerivedKey, {"more"}, true, Subject::CommandLineError,
                        StartMode::SingleFile, ProcessingMode::DecryptWithStoredKey},
        CommandLineCase{"show_window_and_more", Kind::DerivedKey, {"--showgui", "more"}, true,
                        Subject::CommandLineError, StartMode::SingleFile, ProcessingMode::DecryptWithStoredKey},
        CommandLineCase{"plain_file", Kind::PlainFile, {}, true, Subject::EncryptNotSupported, StartMode::SingleFile,
                        ProcessingMode::None},
        CommandLineCase{"plain_file_and_more", Kind::PlainFile, {"a", "b"}, true, Subject::EncryptNotSupported,
                        StartMode::SingleFile, ProcessingMode::None},
        CommandLineCase{"missing_file", Kind::Missing, {}, true, Subject::CommandLineError, StartMode::SingleFile,
                        ProcessingMode::DecryptWithStoredKey},
        CommandLineCase{"unknown_client_key", Kind::ClientKeyUnknown, {}, true, Subject::KeyNotAvailable,
                        StartMode::SingleFile, ProcessingMode::DecryptWithStoredKey},
        CommandLineCase{"directory", Kind::Directory, {}, true, Subject::EncryptionStateError, StartMode::SingleFile,
                        ProcessingMode::DecryptWithStoredKey},
#ifndef _WIN32
        // Exists as a link whose target is missing: there is an entry, but no state to read.
        CommandLineCase{"link_loop", Kind::LinkLoop, {}, true, Subject::EncryptionStateError, StartMode::SingleFile,
                        ProcessingMode::DecryptWithStoredKey},
        // Reading its header would wait for a writer: refused before the engine is asked.
        CommandLineCase{"named_pipe", Kind::NamedPipe, {}, true, Subject::EncryptionStateError,
                        StartMode::SingleFile, ProcessingMode::DecryptWithStoredKey},
#endif
        // The request to end the running instance stands alone; after a file or before more it is none.
        CommandLineCase{"quit", Kind::Missing, {"--quit"}, false, Subject::EndRunningInstance, StartMode::SingleFile,
                        ProcessingMode::DecryptWithStoredKey},
        CommandLineCase{"file_then_quit", Kind::DerivedKey, {"--quit"}, true, Subject::CommandLineError,
                        StartMode::SingleFile, ProcessingMode::DecryptWithStoredKey},
        CommandLineCase{"quit_and_more", Kind::Missing, {"--quit", "more"}, false, Subject::CommandLineError,
                        StartMode::SingleFile, ProcessingMode::DecryptWithStoredKey},
};

INSTANTIATE_TEST_SUITE_P(Arguments, CommandLineTest, ::testing::ValuesIn(kCommandLineCases),
                         [](const ::testing::TestParamInfo<CommandLineCase>& param) {
                             return std::string(param.param.label);
                         });

// ---- Names of the decrypted copy ---------------------------------------------------------------------

struct UniqueNameCase {
    const char* label;
    // A trailing "@" makes a symbolic link with the rest of the name, whose target is never
    // created.
    std::vector<std::string> existing;  // files below the folder; a trailing "/" makes a folder
    const char* pathTemplate;
    const char* resolved;
};

void PrintTo(const UniqueNameCase& testCase, std::ostream* out) { *out << testCase.label; }

class ResolveUniqueNameTest : public ModelTest, public ::testing::WithParamInterface<UniqueNameCase> {};

// Builds the listed entries and asks for the name once. Template and expected name both go through
// InFolder, so they carry the same folder and separators.
TEST_P(ResolveUniqueNameTest, FirstFreeNumber) {
    const UniqueNameCase& c = GetParam();
    fs::create_directories(Folder());
    for (const std::string& entry : c.existing) {
        if (entry.ends_with('/')) {
            fs::create_directories(Folder() / entry);
        } else if (entry.ends_with("@")) {  // a link to nowhere
            // The "@" is cut off, so "report.docx@" becomes a link called "report.docx". An
            // existence check that follows links would call this name free, yet the row expects it
            // to count as taken.
            fs::create_symlink(Folder() / "nowhere", Folder() / entry.substr(0, entry.size() - 1));
        } else {
            WriteText(Folder() / entry, "x");
        }
    }
    EXPECT_EQ(Model::ResolveUniqueName(InFolder(c.pathTemplate)), InFolder(c.resolved));
}

// The marker is first replaced by nothing and then by " (1)", " (2)" and so on until the name is
// free. With "report.docx" and "report (2).docx" present the answer is "report (1).docx": the
// first gap, not one past the highest number. A template without a marker comes back unchanged
// even if the file exists. In "a:#:b:#:" only the first marker counts: "ab:#:" is taken, so "a
// (1)b:#:" follows.
const std::vector<UniqueNameCase> kUniqueNameCases = {
        UniqueNameCase{"free", {}, "report:#:.docx", "report.docx"},
        UniqueNameCase{"taken_once", {"report.docx"}, "report:#:.docx", "report (1).docx"},
        UniqueNameCase{"taken_twice", {"report.docx", "report (1).docx"}, "report:#:.docx", "report (2).docx"},
        UniqueNameCase{"gap", {"report.docx", "report (2).docx"}, "report:#:.docx", "report (1).docx"},
        UniqueNameCase{"folder_counts", {"report.docx/"}, "report:#:.docx", "report (1).docx"},
#ifndef _WIN32
        // A symbolic link needs a privilege on Windows.
        UniqueNameCase{"dangling_link_counts", {"report.docx@"}, "report:#:.docx", "report (1).docx"},
#endif
        UniqueNameCase{"tag", {"README.decrypted"}, "README.decrypted:#:", "README.decrypted (1)"},
        UniqueNameCase{"no_marker", {"plain.txt"}, "plain.txt", "plain.txt"},
#ifndef _WIN32
        // On Windows "a:" is a drive, and a colon in a file name names a stream.
        UniqueNameCase{"first_marker_only", {"ab:#:"}, "a:#:b:#:", "a (1)b:#:"},
#endif
};

INSTANTIATE_TEST_SUITE_P(Folders, ResolveUniqueNameTest, ::testing::ValuesIn(kUniqueNameCases),
                         [](const ::testing::TestParamInfo<UniqueNameCase>& param) {
                             return std::string(param.param.label);
                         });

struct CleanCase {
    const char* path;
    const char* cleaned;
};

// These rows have no label, so the path itself identifies a failing case.
void PrintTo(const CleanCase& testCase, std::ostream* out) { *out << testCase.path; }

// Needs no model and no folder: the function is static and the paths in the table are never
// created.
class CleanFileNameTest : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanFileNameTest, DropsOurExtensionAndTheCopyNumber) {
    EXPECT_EQ(Model::CleanFileName(FromUtf8(GetParam().path)), FromUtf8(GetParam().cleaned));
}

// One layer of our extension goes, in any mix of cases, and then what was added after the file's
// own extension: "report.docx (2).ferrox" becomes "report.docx (2)" and then "report.docx".
// "twice.ferrox.ferrox" therefore keeps one extension, and the dot in the folder "user.name" is
// left alone. No name generator is given, so the cases are numbered; the paths contain characters
// a test name may not have.
INSTANTIATE_TEST_SUITE_P(Names, CleanFileNameTest,
                         ::testing::Values(CleanCase{"/d/report.docx.ferrox", "/d/report.docx"},
                                           CleanCase{"/d/report.docx (2).ferrox", "/d/report.docx"},
                                           CleanCase{"/d/report.ferrox", "/d/report"},
                                           CleanCase{"/d/x.FERROX", "/d/x"},
                                           CleanCase{"/d/x.txt.ferrolock", "/d/x.txt"},
                                           CleanCase{"/d/X.TXT.FeRroLock", "/d/X.TXT"},
                                           CleanCase{"/d/report.docx - Kopie", "/d/report.docx"},
                                           CleanCase{"/d/Größe.docx (3).ferrox", "/d/Größe.docx"},
                                           CleanCase{"/d/archive.tar.gz.ferrox", "/d/archive.tar.gz"},
                                           CleanCase{"/d/twice.ferrox.ferrox", "/d/twice.ferrox"},
                                           CleanCase{"/home/user.name/report.ferrox", "/home/user.name/report"},
                                           CleanCase{"report.docx (2).ferrox", "report.docx"}));

// ---- Pasted URIs ----------------------------------------------------------------------------------

struct FileUriCase {
    const char* label;
    const char* text;
    const char* path;  // nullptr: not taken as a URI
};

void PrintTo(const FileUriCase& testCase, std::ostream* out) { *out << testCase.label; }

class FileUriTest : public ::testing::TestWithParam<FileUriCase> {};

TEST_P(FileUriTest, NamesALocalPath) {
    // The optional keeps "not a file URI" apart from a path, so the caller can go on treating
    // refused text as typed.
    const std::optional<std::wstring> path = Model::PathOfFileUri(FromUtf8(GetParam().text));
    if (GetParam().path == nullptr) {
        EXPECT_EQ(path, std::nullopt);
    } else {
        EXPECT_EQ(path, std::optional<std::wstring>(FromUtf8(GetParam().path)));
    }
}

// Escapes are decoded as bytes and then read as UTF-8: "%C3%B6" is one letter, ö, and "100%25"
// becomes "100%". A lone "%FF" is never valid UTF-8, and "%2" lacks its second digit, so both
// refuse the whole text instead of giving a partial path. The host may be empty or localhost in
// any case; another host names no local file.
INSTANTIATE_TEST_SUITE_P(
    Uris, FileUriTest,
    ::testing::Values(FileUriCase{"plain", "file:///home/u/notes.txt.ferrox", "/home/u/notes.txt.ferrox"},
                      FileUriCase{"escapes_as_utf8", "file:///d/Gr%C3%B6%C3%9Fe%20100%25.ferrox", "/d/Größe 100%.ferrox"},
                      FileUriCase{"localhost", "file://LocalHost/d/x.ferrox", "/d/x.ferrox"},
                      FileUriCase{"scheme_in_capitals", "FILE:///d/x.ferrox", "/d/x.ferrox"},
                      FileUriCase{"line_break_of_a_list", "file:///d/x.ferrox\r\n", "/d/x.ferrox"},
                      FileUriCase{"other_host", "file://server/d/x.ferrox", nullptr},
                      FileUriCase{"no_path", "file://localhost", nullptr},
                      FileUriCase{"broken_escape", "file:///d/x%2", nullptr},
                      FileUriCase{"escape_not_utf8", "file:///d/%FF.ferrox", nullptr},
                      FileUriCase{"escaped_nul", "file:///d/%00x", nullptr},
                      FileUriCase{"a_path", "/d/file:/x.ferrox", nullptr},
                      FileUriCase{"another_scheme", "https://example.com/x.ferrox", nullptr}),
    [](const ::testing::TestParamInfo<FileUriCase>& param) { return std::string(param.param.label); });

// ---- MakeTargetPath ----------------------------------------------------------------------------------

TEST_F(ModelTest, SecondDecryptionIntoTheSameFolderGetsANumber) {
    const Key key = CheapKey("pw", "twice");
    MakeEncrypted("report.docx.ferrox", key, true);
    // Leaves the template "report:#:.docx" in the model, which each call of MakeTargetPath
    // resolves anew against what the folder holds at that moment.
    model_->SetFile(InFolder("report.docx.ferrox"));
    Deliver();

    EXPECT_EQ(model_->MakeTargetPath(), InFolder("report.docx"));
    EXPECT_FALSE(fs::exists(Folder() / "report.docx")) << "nothing is made before the decryption";
    // Stands in for the first decryption's output. The template has not changed, so the number in
    // the next answer comes from this file alone.
    WriteText(Folder() / "report.docx", "first copy");
    EXPECT_EQ(model_->MakeTargetPath(), InFolder("report (1).docx"));
}

TEST_F(ModelTest, KeyOfTheFullClientDecryptsInPlace) {
    // Even where nothing new could be created: the file itself is the target.
    model_->passwordDerived = 0;
    // The folder "missing" is never created, so the path can only come back if the template is
    // returned as it is, without a search for a free name.
    model_->targetTemplate = InFolder("missing/contract.docx");
    EXPECT_EQ(model_->MakeTargetPath(), InFolder("missing/contract.docx"));
}

struct BackgroundCase {
    const char* label;
    const char* name;
    bool passwordBased;  // else a stored key of the full client
    const char* copyName;
};

void PrintTo(const BackgroundCase& testCase, std::ostream* out) { *out << testCase.label; }

class BackgroundTargetTest : public ModelTest, public ::testing::WithParamInterface<BackgroundCase> {};

// In the background the copy goes to the temp folder instead of next to the original. The
// subfolder's name is derived from the original's full path, so the test can compute the expected
// place by itself.
TEST_P(BackgroundTargetTest, CopyGoesIntoTheOriginalsTempSubfolder) {
    const BackgroundCase& c = GetParam();
    const Key key = CheapKey("pw", "background");
    MakeEncrypted(c.name, key, c.passwordBased);
    // Without the database entry SetFile would raise KeyNotAvailable, and the assertion on
    // StateChanged below would end the test.
    if (!c.passwordBased) config_.AddKey(key, L"");
    model_->SetFile(InFolder(c.name));
    ASSERT_EQ(Deliver(), std::vector<Subject>{Subject::StateChanged});
    // Set after SetFile, because it is MakeTargetPath that has to take the start mode into
    // account.
    model_->startMode = StartMode::Background;

    const std::wstring target = model_->MakeTargetPath();
    const std::wstring subfolder = Model::TempSubfolderName(InFolder(c.name));
    EXPECT_EQ(model_->tempSubfolder, subfolder);
    EXPECT_EQ(target, Wide(TempFolder() / ToUtf8(subfolder) / c.copyName));
    // The call has made the subfolder already, so the decryption can write there at once.
    EXPECT_TRUE(fs::is_directory(TempFolder() / ToUtf8(subfolder)));
    EXPECT_EQ(model_->MakeTargetPath(), target) << "the same original, the same place";
}

// A password-based copy loses our extension and the copy number, "report.docx (2).ferrox" giving
// "report.docx". With a key of the full client the number is kept as part of the name:
// "contract.docx (2).Ferrolock" gives "contract.docx (2)".
INSTANTIATE_TEST_SUITE_P(
    Originals, BackgroundTargetTest,
    ::testing::Values(BackgroundCase{"ferrox", "report.docx.ferrox", true, "report.docx"},
                      BackgroundCase{"copy_number", "report.docx (2).ferrox", true, "report.docx"},
                      BackgroundCase{"upper_case_extension_goes", "x.txt.FERROX", true, "x.txt"},
                      BackgroundCase{"ferrolock_extension_goes", "notes.txt.ferrolock", true, "notes.txt"},
                      BackgroundCase{"client_key_loses_only_the_extension", "contract.docx (2).Ferrolock", false,
                                     "contract.docx (2)"}),
    [](const ::testing::TestParamInfo<BackgroundCase>& param) { return std::string(param.param.label); });

TEST_F(ModelTest, BackgroundSubfolderThatCannotBeMadeIsLogged) {
    const std::wstring original = InFolder("report.docx.ferrox");
    // The fields are set by hand, as SetFile would need a real encrypted file and the target
    // depends only on these three.
    model_->currentFile = original;
    model_->passwordDerived = 1;
    model_->startMode = StartMode::Background;
    const fs::path subfolder = TempFolder() / ToUtf8(Model::TempSubfolderName(original));
    // A file under the subfolder's name makes creating the folder fail on every system, without
    // any change of permissions. WriteText makes the parents, so only the last step can fail.
    WriteText(subfolder, "a file in the folder's place");

    // The path is returned all the same; here the failure shows only in the log, unlike in the
    // next test, where the folders above cannot be made either.
    EXPECT_EQ(model_->MakeTargetPath(), Wide(subfolder / "report.docx"));
    EXPECT_TRUE(fltest::LogCapture::Instance().Contains("UI Model", FL_LOG_ERROR, "Failed to create temp folder ("));
}

TEST_F(ModelTest, BackgroundWithoutATempFolderGivesNoTarget) {
    // Blocks the path two levels further up than the previous test: nothing can be made below
    // "tarvex", so no temp folder exists to build a path from and the answer is empty.
    WriteText(sandbox_.LocalAppData() / "tarvex", "a file where the product folder should be");
    model_->currentFile = InFolder("report.docx.ferrox");
    model_->passwordDerived = 1;
    model_->startMode = StartMode::Background;
    EXPECT_EQ(model_->MakeTargetPath(), L"");
    EXPECT_TRUE(fltest::LogCapture::Instance().Contains("UI Model", FL_LOG_ERROR, "Failed to create temp folder ("));
}

// ---- Keys, results and notifications -----------------------------------------------------------------

TEST_F(ModelTest, KeysAreReadAtConstructionAndOnRefresh) {
    // SetUp has built the model before this key is added, so its list stays empty until
    // RefreshKeys reads the database again.
    config_.AddKey(CheapKey("pw", "first"), L"pw");
    EXPECT_TRUE(model_->keys.empty());
    model_->RefreshKeys();
    EXPECT_EQ(model_->keys.size(), 1u);
    EXPECT_EQ(Deliver(), std::vector<Subject>{Subject::KeysChanged});

    Model another(&config_, &engine_);
    EXPECT_EQ(another.keys.size(), 1u);
    // SetUp cleared the log, so this shows that neither successful read writes a line.
    EXPECT_TRUE(fltest::LogCapture::Instance().Lines().empty());
}

TEST_F(ModelTest, UnreadableKeyListIsLoggedAndStillAnnounced) {
    config_.AddKey(CheapKey("pw", "first"), L"pw");
    // Set before the second model is built, so the constructor and RefreshKeys both meet the
    // refusal. Each logs a text of its own, which tells the two apart.
    config_.refuseGetKeys = true;
    Model another(&config_, &engine_);
    EXPECT_TRUE(another.keys.empty());
    EXPECT_TRUE(fltest::LogCapture::Instance().Contains("UI Model", FL_LOG_ERROR, "Failed to read list of keys."));

    model_->RefreshKeys();
    EXPECT_TRUE(model_->keys.empty());
    // Observers are told even when the read fails, so that a list on screen follows the model's
    // now empty one.
    EXPECT_EQ(Deliver(), std::vector<Subject>{Subject::KeysChanged});
    EXPECT_TRUE(fltest::LogCapture::Instance().Contains("UI Model", FL_LOG_ERROR, "Failed to refresh list of keys."));
}

TEST_F(ModelTest, LastUsedKeyAndProductName) {
    EXPECT_EQ(model_->LastUsedKey(), L"");
    // An entry under another name, there to show that the model asks for "flvx" and does not
    // simply take any last used key.
    config_.SetLastUsedKey(L"other", L"{00000000-0000-0000-0000-000000000001}");
    config_.SetLastUsedKey(L"flvx", L"{00000000-0000-0000-0000-000000000002}");
    EXPECT_EQ(model_->LastUsedKey(), L"{00000000-0000-0000-0000-000000000002}");
    EXPECT_EQ(model_->ProductName(), L"tarvex Ferrolock Vix Reader");
}

TEST_F(ModelTest, SubjectsArriveLaterInTheOrderRaised) {
    model_->SetResult(OperationResult::Decrypted, L"/out/report.docx");
    model_->Raise(Subject::KeysChanged);
    model_->SetResult(OperationResult::WrongPassword);
    model_->Raise(Subject::KeysChanged);
    EXPECT_TRUE(heard_.empty());
    // Nothing is merged or reordered: KeysChanged was raised twice and arrives twice, each time
    // after the result it followed.
    EXPECT_EQ(Deliver(), (std::vector<Subject>{Subject::OperationFinished, Subject::KeysChanged,
                                               Subject::OperationFinished, Subject::KeysChanged}));
    EXPECT_EQ(model_->result, OperationResult::WrongPassword);
    EXPECT_EQ(model_->outputPath, L"/out/report.docx") << "a result without a path keeps the last one";
    EXPECT_TRUE(Deliver().empty());
}

TEST_F(ModelTest, SubjectsRaisedOnAWorkerReachTheObserversOnTheUiThread) {
    constexpr int kRounds = 200;
    // Written by the worker and read by the loop below at the same time, so a plain bool would be
    // a data race.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (int i = 0; i < kRounds; ++i) {
            model_->SetResult(OperationResult::Decrypted, L"/out/" + std::to_wstring(i));
            model_->Raise(Subject::KeysChanged);
        }
        done = true;
    });
    // Deliver while the worker is still raising, then what is left.
    while (!done) {
        // Runs the queue directly instead of through Deliver, which would empty the recorder and
        // throw away what has arrived so far. The subjects collect in heard_ until the one Deliver
        // after the join.
        wxAppConsole::GetInstance()->ProcessPendingEvents();
        std::this_thread::yield();
    }
    // Once the worker has ended nothing more can be queued, so the next Deliver is certain to pick
    // up the rest.
    worker.join();
    const std::vector<Subject> heard = Deliver();

    std::vector<Subject> expected;
    for (int i = 0; i < kRounds; ++i) {
        expected.push_back(Subject::OperationFinished);
        expected.push_back(Subject::KeysChanged);
    }
    // 200 rounds give 400 subjects in strict alternation, so a lost, doubled or swapped one shows.
    EXPECT_EQ(heard, expected);
    // The recorder notes the thread of each call. All must be the test's own thread, which runs
    // the event queue here, and none the worker's.
    for (const auto& id : heardOnThread_) EXPECT_EQ(id, std::this_thread::get_id());
    // Counting starts at 0, so the last path is "/out/199".
    EXPECT_EQ(model_->outputPath, L"/out/" + std::to_wstring(kRounds - 1));
}

TEST_F(ModelTest, PendingSubjectsDieWithTheModel) {
    model_->Raise(Subject::StateChanged);
    // Destroyed with its event still in the queue. Running the queue afterwards must neither call
    // the fixture, which is still alive, nor touch the model; TearDown then resets a pointer that
    // is already empty, which does nothing.
    model_.reset();
    EXPECT_TRUE(Deliver().empty());
}

}  // namespace
