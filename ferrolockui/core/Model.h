// The state that the main window, the dialogs and the Controller share: the selected file and what will
// be done with it, the dialogs' entries, the stored keys and the result of the last operation. The
// Model classifies a selected file, works out where its decrypted copy goes, and raises its subjects
// through a queued event, so that observers hear them on the UI thread even when a worker raised them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <wx/arrstr.h>
#include <wx/event.h>

#include "common/KeyItem.h"
#include "core/Observer.h"
#include "core/Subject.h"

namespace tarvex::flvx {

class CryptoEngine;
class IConfig;

enum class StartMode : std::int32_t {
    SingleFile = 0,   // started with a file that is handled in the main window (or an argument error)
    Interactive = 1,  // started without a file
    Background = 2,   // started with one encrypted file: decrypted into the temp folder and watched
};

enum class ProcessingMode : std::int32_t {
    DecryptWithPassword = 1,   // the key is derived from `password`
    DecryptWithStoredKey = 2,  // the key `kekId` is in the configuration database
    None = 3,
};

enum class OperationResult : std::int32_t {
    NoResult = 0,           // unknown processing mode
    WeakPassword = 2,       // key creation
    DecryptFailed = 3,      // decryption failed for another reason
    WrongPassword = 4,      // or no usable key for the file
    IntegrityFailed = 5,    // the encrypted file's integrity hash does not match
    EmptyKeyName = 6,       // key creation, rename
    KeyNotStored = 7,       // the file's key is not in the configuration database
    UnexpectedFailure = 8,  // key creation, rename, delete
    Decrypted = 10,
    KeyCreated = 11,
    KeyDeleted = 12,
    KeyRenamed = 13,
    KeyNameExists = 14,
    Cancelled = 15,         // the user or the end of the program stopped a decryption; nothing was kept
    KdfRefused = 16,        // the file asks for key-derivation parameters far above any honest file's
};

// What the line beside the path box says of the selected path.
enum class PathVerdict : std::int32_t {
    None,             // nothing to say: no path, or a file that can be opened
    Missing,          // nothing is at the path
    Folder,           // a folder, not a file
    NotEncrypted,     // a plain file
    Damaged,          // begins as an encrypted file, but its header is not valid
    Unreadable,       // its encryption state could not be determined
    KeyNotAvailable,  // encrypted with a key that is neither stored nor derived from a password
    ClientInstalled,  // a stored key of the full client, which is installed
};

// Where a selected path came from. A chosen one (Browse, a drop, the command line) is judged at once, and
// a file that cannot be opened raises a subject of its own (the Controller shows a message). A typed one
// raises only StateChanged: the main window says beside its box what is wrong, without a message box
// taking the keystrokes.
enum class FileOrigin { Chosen, Typed };
// The option that asks this user's running instance to end as it does at the end of the session (the
// setup program starts the program with it before it replaces or removes the program's files).
inline constexpr char kQuitOption[] = "--quit";

// The event that carries a subject from Raise to the observers; its integer is the subject.
wxDECLARE_EVENT(FLVX_EVT_MODEL_SUBJECT, wxCommandEvent);

class Model : public wxEvtHandler, public Observable<Subject> {
public:
    // Neither pointer is owned. Reads the key list.
    Model(IConfig* configuration, CryptoEngine* cryptoEngine);
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // Interprets the program's arguments (the program path first) and decides how the program runs: the
    // main window without a file, the main window with one, the background start for one encrypted
    // file, or only the request to end the running instance (kQuitOption); raises one subject. UI thread.
    void ProcessCommandLine(const wxArrayString& arguments);

    // Selects and classifies a file, sets `pathVerdict` and prepares `targetTemplate`; raises one subject.
    // The path stays `currentFile` whatever it is found to be, so that the path box keeps it. UI thread.
    void SetFile(const std::wstring& path, FileOrigin origin = FileOrigin::Chosen);

    // The path the next decryption writes to; creates the temp sub-folder in the background start.
    // UI thread, when a decryption starts. Empty when the temp folder itself cannot be made.
    std::wstring MakeTargetPath();

    // Reads the key list again and raises KeysChanged.
    void RefreshKeys();
    // How many UTF-16 units the stored name of a key created under `nameUtf8` has (the engine adds a
    // prefix and the time of creation); empty when the engine cannot say.
    static std::optional<size_t> DerivedKeyNameUnits(const std::string& nameUtf8);

    // Stores the result (and the output path, when given), then raises OperationFinished. Any thread.
    void SetResult(OperationResult code, const std::optional<std::wstring>& path = std::nullopt);

    // The GUID last used for the target "flvx", empty when none.
    std::wstring LastUsedKey();

    // The program name shown in titles and captions.
    std::wstring ProductName() const;

    // Queues the subject to this handler; the observers hear it when the UI thread's event loop delivers
    // it, in the order of raising. Any thread.
    void Raise(Subject subject);

    // The path made absolute against the working folder, with "." and ".." resolved as the system resolves
    // them (on Linux through the links of the folder part; the last component may stay a link): every
    // path that enters the program is kept in this form, so that it names the same file whatever folder a
    // later instance runs in. An empty path stays empty.
    static std::wstring AbsolutePath(const std::wstring& path);
    // The path that a "file://" URI names (pasted from a file manager): the URI's path, percent-decoded as
    // UTF-8, when its host is empty or "localhost" (a drive letter on Windows loses its leading slash).
    // Nothing for other text, another host, or escapes that are not UTF-8.
    static std::optional<std::wstring> PathOfFileUri(const std::wstring& text);
    // The first ":#:" removed, or replaced by " (1)", " (2)", ... until no file-system entry exists there.
    static std::wstring ResolveUniqueName(const std::wstring& pathTemplate);
    // True when a new file can be created at the path: nothing is there and its folder is writable.
    // Touches nothing.
    static bool CanCreate(const std::wstring& path);
    // The file name without a trailing ".ferrox" or ".ferrolock" (in any case) and without what follows its
    // last extension after a non-word character (the copy number in "report.docx (2)").
    static std::wstring CleanFileName(const std::wstring& path);
    // The path with the plain copy's name of an encrypted original: CleanFileName for a password-derived
    // key; otherwise only an encrypted extension (in any case) is removed.
    static std::wstring CopyFileName(const std::wstring& path, bool passwordDerived);
    // The temp sub-folder of an encrypted original: the SHA-256 of its absolute UTF-8 path, 64 lower-case
    // hex digits; empty when the digest fails.
    static std::wstring TempSubfolderName(const std::wstring& path);

    // Written by the views and the Controller directly, on the UI thread only: a worker gets a copy of
    // what it needs when it starts (the password is wiped here then) and hands its result back on the UI
    // thread.
    std::wstring password;
    std::wstring currentFile;
    std::wstring tempSubfolder;  // 64 hex digits, set by MakeTargetPath in the background start
    std::wstring outputPath;     // the file written by the last file operation
    std::wstring kekId;
    std::int32_t passwordDerived = 0;  // 1 when the current file's key is password-derived
    std::wstring newKeyName;
    std::wstring newKeyPassword;
    std::wstring deleteKeyGuid;
    std::wstring renameKeyGuid;
    std::wstring renameNewName;
    std::wstring passwordKeyGuid;
    std::wstring passwordKeyName;
    OperationResult result = OperationResult::NoResult;
    std::vector<KeyItem> keys;  // ordered by name, as the database returns them
    ProcessingMode processingMode = ProcessingMode::None;
    PathVerdict pathVerdict = PathVerdict::None;  // what SetFile found `currentFile` to be
    StartMode startMode = StartMode::SingleFile;
    std::wstring targetTemplate;  // the decrypted file's path; ":#:" marks where a number may go
    IConfig* config;
    CryptoEngine* engine;

private:
    void OnSubject(wxCommandEvent& event);
    std::wstring MakeBackgroundTargetPath();

    wxDECLARE_EVENT_TABLE();
};

}  // namespace tarvex::flvx
