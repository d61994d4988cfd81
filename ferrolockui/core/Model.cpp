#include "core/Model.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include <wx/stdpaths.h>

#include <fl/fl_frame.h>

#include "common/IConfig.h"
#include "common/TextConversion.h"
#include "common/TextTable.h"
#include "core/Regex.h"
#include "engine/CryptoEngine.h"
#include "engine/DerivedKeyName.h"
#include "engine/Sha256.h"
#include "platform/FileAccess.h"
#include "platform/Folders.h"
#include "platform/SystemPath.h"

namespace tarvex::flvx {

wxDEFINE_EVENT(FLVX_EVT_MODEL_SUBJECT, wxCommandEvent);

wxBEGIN_EVENT_TABLE(Model, wxEvtHandler)
    EVT_COMMAND(wxID_ANY, FLVX_EVT_MODEL_SUBJECT, Model::OnSubject)
wxEND_EVENT_TABLE()

namespace {

namespace fs = std::filesystem;

fl_module_logger g_log = FL_MODULE_LOGGER_INIT;

fl_logger* Logger() { return fl_module_logger_get(&g_log, "UI Model"); }

// The configuration database's target name for the last key used by this program.
constexpr wchar_t kLastUsedKeyTarget[] = L"flvx";

// Marks where ResolveUniqueName may insert a copy number.
constexpr std::wstring_view kNumberMarker = L":#:";

// Paths travel as wide strings and reach the file system through UTF-8.
fs::path ToPath(const std::wstring& path) { return PathFromWide(path); }
std::wstring FromPath(const fs::path& path) { return PathToWide(path); }

// The characters that end a folder's name: "/" everywhere, and the system's own where it has another.
constexpr wchar_t kSeparators[] = {L'/', static_cast<wchar_t>(fs::path::preferred_separator), L'\0'};

// Where the last path component begins.
size_t FileNameStart(const std::wstring& path) {
    const size_t slash = path.find_last_of(kSeparators);
    return slash == std::wstring::npos ? 0 : slash + 1;
}

bool EqualsIgnoringAsciiCase(const std::wstring& text, std::wstring_view lowerCase) {
    if (text.size() != lowerCase.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i] >= L'A' && text[i] <= L'Z' ? text[i] - L'A' + L'a' : text[i];
        if (c != lowerCase[i]) return false;
    }
    return true;
}

// A file-system query that fails for another reason than absence counts as "no entry": the caller then
// tries that name and finds out, instead of counting on for ever.
bool EntryExists(const std::wstring& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(ToPath(path), error));
}

// The decrypted copy's path with the number marker. An encrypted "report.docx.ferrox" gives
// "report:#:.docx"; a file without our extension keeps its name and gets the plain-file tag.
std::wstring BuildTargetTemplate(const std::wstring& stem, const std::wstring& ext) {
    if (EqualsIgnoringAsciiCase(ext, L"ferrox") || EqualsIgnoringAsciiCase(ext, L"ferrolock")) {
        // The inner extension is looked for in the file name only: a dot in a folder name must not
        // move the copy number into the folder ("my.docs/report (1)", not "my (1).docs/report").
        const size_t dot = stem.rfind(L'.');
        if (dot == std::wstring::npos || dot < FileNameStart(stem)) return stem + std::wstring(kNumberMarker);
        const std::wstring inner = stem.substr(dot + 1);
        return stem.substr(0, dot) + std::wstring(kNumberMarker) + (inner.empty() ? L"" : L"." + inner);
    }
    const std::wstring tag = GetWideText("plain_file_tag");
    if (!ext.empty()) return stem + L"." + ext + tag + std::wstring(kNumberMarker);
    return stem + tag + std::wstring(kNumberMarker);
}

}  // namespace

Model::Model(IConfig* configuration, CryptoEngine* cryptoEngine) : config(configuration), engine(cryptoEngine) {
    if (!config->GetKeys(keys)) fl_log(Logger(), FL_LOG_ERROR, "Failed to read list of keys.");
}

void Model::ProcessCommandLine(const wxArrayString& arguments) {
    if (arguments.size() <= 1) {
        currentFile.clear();
        processingMode = ProcessingMode::None;
        startMode = StartMode::Interactive;
        Raise(Subject::StateChanged);
        return;
    }
    if (arguments.size() == 2 && arguments[1] == kQuitOption) {
        Raise(Subject::EndRunningInstance);
        return;
    }
    const std::wstring path = AbsolutePath(arguments[1].ToStdWstring());
    std::error_code error;
    const fs::file_status entry = fs::symlink_status(ToPath(path), error);
    if (error || !fs::exists(entry)) {
        Raise(Subject::CommandLineError);
        return;
    }
    // A decryption beside the original killed half way (a --showgui run) left its plaintext temporary
    // there; the temp-folder listener looks only beside the originals it has on record.
    const int removed = CryptoEngine::RemoveAbandonedTemporaries(ToPath(path).parent_path());
    if (removed > 0) fl_log(Logger(), FL_LOG_DEBUG, "Removed %d abandoned temporary files beside the file.", removed);
    // Only a regular file (after links) is handed to the engine: reading the header of a named pipe would
    // wait for a writer and hang the program before it shows anything.
    std::error_code typeError;
    const FileStatus status = fs::is_regular_file(ToPath(path), typeError) ? engine->GetFileStatus(ToPath(path)) : FileStatus{};
    if (!status.ok) {
        Raise(Subject::EncryptionStateError);
        return;
    }
    if (status.encrypted && !status.passwordDerived && !config->HasKey(status.kekId)) {
        Raise(Subject::KeyNotAvailable);
        return;
    }
    if ((arguments.size() == 3 && arguments[2] == "--showgui") || !status.encrypted) {
        SetFile(path);
        return;
    }
    if (arguments.size() == 2) {
        currentFile = path;
        processingMode = ProcessingMode::DecryptWithPassword;
        startMode = StartMode::Background;
        Raise(Subject::OpenFile);
        return;
    }
    Raise(Subject::CommandLineError);
}

void Model::SetFile(const std::wstring& given, FileOrigin origin) {
    const std::wstring path = AbsolutePath(given);
    currentFile = path;
    passwordDerived = 1;
    pathVerdict = PathVerdict::None;

    // A file that cannot be opened: nothing may be decrypted (a mode left from the previous file must not
    // act on this one). A chosen file's own subject brings a message; a typed one is only redrawn, the
    // verdict beside the box.
    const auto refuse = [this, origin](PathVerdict verdict, Subject subject) {
        pathVerdict = verdict;
        processingMode = ProcessingMode::None;
        Raise(origin == FileOrigin::Typed ? Subject::StateChanged : subject);
    };
    if (path.empty()) {
        processingMode = ProcessingMode::None;
        Raise(Subject::StateChanged);
        return;
    }

    // Split at the last dot of the whole path.
    const size_t dot = path.rfind(L'.');
    const std::wstring stem = dot == std::wstring::npos ? path : path.substr(0, dot);
    const std::wstring ext = dot == std::wstring::npos ? std::wstring() : path.substr(dot + 1);

    std::error_code error;
    const fs::file_status entry = fs::status(ToPath(path), error);
    if (entry.type() == fs::file_type::not_found) {
        refuse(PathVerdict::Missing, Subject::StateChanged);
        return;
    }
    if (fs::is_directory(entry)) {
        refuse(PathVerdict::Folder, Subject::StateChanged);
        return;
    }
    if (error) {
        // Not a missing file but an unanswerable question (a name too long, a loop of links): the state
        // of the file is unknown, which the user hears about like an unreadable header.
        fl_log(Logger(), FL_LOG_ERROR, "std::filesystem::status failed: %s", error.message().c_str());
        refuse(PathVerdict::Unreadable, Subject::EncryptionStateError);
        return;
    }
    // Only a regular file is handed to the engine: reading the header of a named pipe or a terminal
    // would wait for a writer and hang the UI thread.
    const FileStatus status = fs::is_regular_file(entry) ? engine->GetFileStatus(ToPath(path)) : FileStatus{};
    if (!status.ok) {
        refuse(PathVerdict::Unreadable, Subject::EncryptionStateError);
        return;
    }
    if (!status.encrypted) {
        refuse(status.damaged ? PathVerdict::Damaged : PathVerdict::NotEncrypted, Subject::EncryptNotSupported);
        return;
    }

    if (config->HasKey(status.kekId)) {
        if (!status.passwordDerived && IsClientInstalled()) {
            refuse(PathVerdict::ClientInstalled, Subject::ClientInstalled);
            return;
        }
        processingMode = ProcessingMode::DecryptWithStoredKey;
        kekId = status.kekId;
        if (!status.passwordDerived) {
            // A key that is not derived from a password belongs to the full client's files, which are
            // decrypted in place.
            passwordDerived = 0;
            targetTemplate = currentFile;
            Raise(Subject::StateChanged);
            return;
        }
    } else {
        if (!status.passwordDerived) {
            refuse(PathVerdict::KeyNotAvailable, Subject::KeyNotAvailable);
            return;
        }
        processingMode = ProcessingMode::DecryptWithPassword;
    }
    targetTemplate = BuildTargetTemplate(stem, ext);
    Raise(Subject::StateChanged);
}

std::wstring Model::MakeTargetPath() {
    if (startMode == StartMode::Background) return MakeBackgroundTargetPath();
    if (passwordDerived == 0) return targetTemplate;

    std::wstring candidate = ResolveUniqueName(targetTemplate);
    if (!CanCreate(candidate)) {
        // The original's folder is not writable (a share, a mail attachment's cache): use Downloads.
        const std::wstring downloads =
            wxStandardPaths::Get().GetUserDir(wxStandardPaths::Dir_Downloads).ToStdWstring();
        candidate = ResolveUniqueName(FromPath(ToPath(downloads) / ToPath(targetTemplate).filename()));
    }
    return candidate;
}

std::wstring Model::MakeBackgroundTargetPath() {
    const std::wstring name = CopyFileName(currentFile, passwordDerived == 1);
    tempSubfolder = TempSubfolderName(currentFile);

    fs::path folder;
    try {
        folder = GetTempFolderPath() / ToPath(tempSubfolder);
    } catch (const std::system_error& error) {
        // Without the temp folder there is no private place for the plain copy; the decryption into an
        // empty path fails and reports its own result.
        fl_log(Logger(), FL_LOG_ERROR, "Failed to create temp folder (%d).", error.code().value());
        return {};
    }
    std::error_code queryError;
    if (!fs::is_directory(folder, queryError)) {
        std::error_code createError;
        fs::create_directories(folder, createError);
        if (createError) fl_log(Logger(), FL_LOG_ERROR, "Failed to create temp folder (%d).", createError.value());
    }
    return FromPath(folder / ToPath(name).filename());
}

std::wstring Model::AbsolutePath(const std::wstring& path) {
    if (path.empty()) return path;
    // No working folder: the path stays as given and fails where it is used.
    return FromPath(platform::ResolveAsTheSystemDoes(ToPath(path)));
}

std::optional<std::wstring> Model::PathOfFileUri(const std::wstring& text) {
    // A pasted URI may bring the line break of the list it was copied from.
    const size_t first = text.find_first_not_of(L" \t\r\n");
    if (first == std::wstring::npos) return std::nullopt;
    const std::wstring uri = text.substr(first, text.find_last_not_of(L" \t\r\n") - first + 1);
    constexpr std::wstring_view kScheme = L"file://";
    if (uri.size() < kScheme.size() || !EqualsIgnoringAsciiCase(uri.substr(0, 4), L"file") ||
        uri.compare(4, kScheme.size() - 4, kScheme.substr(4)) != 0) {
        return std::nullopt;
    }
    const size_t pathStart = uri.find(L'/', kScheme.size());
    if (pathStart == std::wstring::npos) return std::nullopt;
    const std::wstring host = uri.substr(kScheme.size(), pathStart - kScheme.size());
    if (!host.empty() && !EqualsIgnoringAsciiCase(host, L"localhost")) return std::nullopt;

    std::string encoded;
    try {
        encoded = ToUtf8(uri.substr(pathStart));
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
    const auto hexValue = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string decoded;
    for (size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
            decoded.push_back(encoded[i]);
            continue;
        }
        const int high = i + 2 < encoded.size() ? hexValue(encoded[i + 1]) : -1;
        const int low = high >= 0 ? hexValue(encoded[i + 2]) : -1;
        if (low < 0) return std::nullopt;
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    std::wstring path;
    try {
        path = FromUtf8(decoded);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
    if (path.find(L'\0') != std::wstring::npos) return std::nullopt;
#ifdef _WIN32
    // "file:///C:/Users/..." names C:/Users/...
    const bool driveLetter = path.size() >= 3 && path[0] == L'/' && path[2] == L':' &&
                             ((path[1] >= L'A' && path[1] <= L'Z') || (path[1] >= L'a' && path[1] <= L'z'));
    if (driveLetter) path.erase(0, 1);
#endif
    return path;
}

std::wstring Model::ResolveUniqueName(const std::wstring& pathTemplate) {
    const size_t marker = pathTemplate.find(kNumberMarker);
    if (marker == std::wstring::npos) return pathTemplate;
    const auto withNumber = [&](const std::wstring& number) {
        std::wstring path = pathTemplate;
        path.replace(marker, kNumberMarker.size(), number);
        return path;
    };
    std::wstring candidate = withNumber(L"");
    for (unsigned long long n = 1; EntryExists(candidate); ++n) candidate = withNumber(L" (" + std::to_wstring(n) + L")");
    return candidate;
}

bool Model::CanCreate(const std::wstring& path) {
    // Nothing is made at the target itself: a probe file created and removed there left a moment in
    // which another account could plant a link for the real write to follow. The folder is asked
    // instead; the engine creates the copy exclusively under a temporary name and renames it into place.
    const fs::path native = ToPath(path);
    std::error_code error;
    if (fs::exists(fs::symlink_status(native, error))) return false;
    const fs::path folder = native.has_parent_path() ? native.parent_path() : fs::path(".");
    if (!fs::is_directory(folder, error)) return false;
    return platform::MayCreateFilesIn(folder);
}

std::wstring Model::CopyFileName(const std::wstring& path, bool passwordDerived) {
    if (passwordDerived) return CleanFileName(path);
    static const std::wregex kEncryptedSuffix(L"(.*)\\.(ferrox|ferrolock)$", std::regex::icase);
    const size_t nameStart = FileNameStart(path);
    return path.substr(0, nameStart) + std::regex_replace(path.substr(nameStart), kEncryptedSuffix, L"$1");
}

std::wstring Model::CleanFileName(const std::wstring& path) {
    // Only the file name is cleaned: a folder such as "user.name" would otherwise match the second
    // expression and cut the file name off. Every spelling of both encrypted extensions goes: a copy that
    // kept one would be handed back to this program instead of to the application of its type.
    static const std::wregex kFerroxSuffix(L"(.*)\\.(ferrox|ferrolock)$", std::regex::icase);
    static const std::wregex kAfterLastExtension(L"^(.*\\.\\w+)($|[^\\w]+.*$)");
    const size_t nameStart = FileNameStart(path);
    std::wstring name = path.substr(nameStart);
    name = std::regex_replace(name, kFerroxSuffix, L"$1");
    name = std::regex_replace(name, kAfterLastExtension, L"$1");
    return path.substr(0, nameStart) + name;
}

std::wstring Model::TempSubfolderName(const std::wstring& path) {
    const fs::path given = ToPath(path);
    std::error_code error;
    fs::path absolute = fs::absolute(given, error);
    if (error) {
        fl_log(Logger(), FL_LOG_WARNING, "Could not determine absolute path for source file.");
        absolute = given;
    } else {
        // Like the full-path service of other systems: "." and ".." are resolved, links are not.
        absolute = absolute.lexically_normal();
    }

    const std::string utf8 = PathToUtf8(absolute);
    uint8_t digest[kSha256Size];
    if (!ComputeSha256(utf8.data(), utf8.size(), digest)) return {};
    static constexpr wchar_t kHexDigits[] = L"0123456789abcdef";
    std::wstring name;
    name.reserve(2 * sizeof digest);
    for (const uint8_t byte : digest) {
        name.push_back(kHexDigits[byte >> 4]);
        name.push_back(kHexDigits[byte & 0x0F]);
    }
    return name;
}

void Model::RefreshKeys() {
    if (!config->GetKeys(keys)) fl_log(Logger(), FL_LOG_ERROR, "Failed to refresh list of keys.");
    Raise(Subject::KeysChanged);
}

std::optional<size_t> Model::DerivedKeyNameUnits(const std::string& nameUtf8) {
    return tarvex::flvx::DerivedKeyNameUnits(nameUtf8);
}

void Model::SetResult(OperationResult code, const std::optional<std::wstring>& path) {
    // Both are written before the event is queued; the queue's lock publishes them to the UI thread.
    result = code;
    if (path) outputPath = *path;
    Raise(Subject::OperationFinished);
}

std::wstring Model::LastUsedKey() { return config->GetLastUsedKey(kLastUsedKeyTarget); }

std::wstring Model::ProductName() const { return GetWideText("program_name_reader"); }

void Model::Raise(Subject subject) {
    auto* event = new wxCommandEvent(FLVX_EVT_MODEL_SUBJECT, wxID_ANY);
    event->SetInt(static_cast<int>(subject));
    wxQueueEvent(this, event);  // takes ownership
}

void Model::OnSubject(wxCommandEvent& event) { Notify(static_cast<Subject>(event.GetInt())); }

}  // namespace tarvex::flvx
