// POSIX binding of the settings store: one .reg text file per hive (format in Registry.h).
//
// A file is read whole and looked at line by line. Lines that are not a section or a well-formed value
// are skipped, so a damaged or hand-edited file never stops the program; when a value occurs twice the
// later one counts, as when the file is imported on Windows. A write rewrites the file with only the
// affected line changed or added, into a temporary file that is synced and renamed over the old one,
// while holding an exclusive lock on "<file>.lock".
#include "platform/Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <fl/fl_frame.h>

#include "common/TextConversion.h"
#include "platform/AtomicFile.h"
#include "platform/OpenFile.h"
#include "platform/UniqueFd.h"
#include "platform/UserFolders.h"

namespace tarvex::flvx::platform {
namespace {

fl_module_logger g_log = FL_MODULE_LOGGER_INIT;

fl_logger* Logger() { return fl_module_logger_get(&g_log, "Registry"); }

constexpr mode_t kUserFileMode = 0600;
constexpr mode_t kUserFolderMode = 0700;
constexpr mode_t kMachineFileMode = 0644;  // machine settings are read by every user's program
constexpr off_t kMaxFileSize = 16 * 1024 * 1024;

enum class ValueType { Dword, String, Binary, Other };

struct Value {
    ValueType type = ValueType::Other;
    uint32_t dword = 0;
    std::wstring text;
    std::vector<uint8_t> bytes;
};

// ---- Small helpers --------------------------------------------------------------------------------

std::string_view Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

wchar_t AsciiLower(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

bool EqualsIgnoringAsciiCase(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    }
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::wstring_view HiveName(Hive hive) {
    return hive == Hive::CurrentUser ? L"HKEY_CURRENT_USER" : L"HKEY_LOCAL_MACHINE";
}

// Line breaks and NUL characters cannot be written inside one line of the file.
bool FitsOnOneLine(std::wstring_view text) { return text.find_first_of(std::wstring_view(L"\r\n\0", 3)) == text.npos; }

// ---- Reading the text form ------------------------------------------------------------------------

// Splits the file into lines; a line ending in a backslash continues on the next one (long hex values).
std::vector<std::string> SplitLines(std::string_view content) {
    if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
    std::vector<std::string> lines;
    std::string pending;
    while (!content.empty()) {
        const auto end = content.find('\n');
        std::string_view line = Trim(content.substr(0, end));
        content = end == std::string_view::npos ? std::string_view{} : content.substr(end + 1);
        // Only a hex value continues; a comment or text ending in a backslash stays one line.
        const bool hex_value = (pending.empty() ? line : std::string_view(pending)).find("=hex") != line.npos;
        if (line.ends_with('\\') && hex_value) {
            line.remove_suffix(1);
            pending += line;
            continue;
        }
        pending += line;
        lines.push_back(std::move(pending));
        pending.clear();
    }
    if (!pending.empty()) lines.push_back(std::move(pending));
    return lines;
}

// The key of a section line "[HKEY_...\key]" of this hive; nothing for any other line.
std::optional<std::wstring> ParseSectionKey(std::string_view line, Hive hive) {
    if (!line.starts_with('[')) return std::nullopt;
    const auto close = line.rfind(']');
    if (close == std::string_view::npos || !Trim(line.substr(close + 1)).empty()) return std::nullopt;
    std::wstring path = FromUtf8(line.substr(1, close - 1));
    const std::wstring_view hive_name = HiveName(hive);
    if (path.size() <= hive_name.size() + 1 || path[hive_name.size()] != L'\\' ||
        !EqualsIgnoringAsciiCase(std::wstring_view(path).substr(0, hive_name.size()), hive_name)) {
        return std::nullopt;
    }
    return path.substr(hive_name.size() + 1);
}

// Reads a quoted text that starts at text[0] == '"'; on success `rest` holds what follows the closing
// quote. Only \\ and \" are escapes.
std::optional<std::string> ParseQuoted(std::string_view text, std::string_view& rest) {
    if (!text.starts_with('"')) return std::nullopt;
    std::string out;
    for (size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            rest = text.substr(i + 1);
            return out;
        }
        if (c == '\\') {
            if (i + 1 >= text.size() || (text[i + 1] != '\\' && text[i + 1] != '"')) return std::nullopt;
            out += text[++i];
        } else {
            out += c;
        }
    }
    return std::nullopt;  // no closing quote
}

std::optional<std::vector<uint8_t>> ParseHexList(std::string_view text) {
    std::vector<uint8_t> bytes;
    text = Trim(text);
    if (text.empty()) return bytes;
    while (true) {
        const auto comma = text.find(',');
        const std::string_view token = Trim(text.substr(0, comma));
        if (token.empty() || token.size() > 2) return std::nullopt;
        int byte = 0;
        for (char c : token) {
            const int digit = HexDigit(c);
            if (digit < 0) return std::nullopt;
            byte = byte * 16 + digit;
        }
        bytes.push_back(static_cast<uint8_t>(byte));
        if (comma == std::string_view::npos) return bytes;
        text = text.substr(comma + 1);
    }
}

// The part after '=': "text", dword:0000000a, hex:0a,1b or hex(N):... (a type we only recognise).
std::optional<Value> ParseData(std::string_view data) {
    Value value;
    if (data.starts_with('"')) {
        std::string_view rest;
        auto text = ParseQuoted(data, rest);
        if (!text || !Trim(rest).empty()) return std::nullopt;
        value.type = ValueType::String;
        value.text = FromUtf8(*text);
        return value;
    }
    if (data.starts_with("dword:")) {
        const std::string_view digits = data.substr(6);
        if (digits.empty() || digits.size() > 8) return std::nullopt;
        for (char c : digits) {
            const int digit = HexDigit(c);
            if (digit < 0) return std::nullopt;
            value.dword = value.dword * 16 + static_cast<uint32_t>(digit);
        }
        value.type = ValueType::Dword;
        return value;
    }
    if (data.starts_with("hex:")) {
        auto bytes = ParseHexList(data.substr(4));
        if (!bytes) return std::nullopt;
        value.type = ValueType::Binary;
        value.bytes = std::move(*bytes);
        return value;
    }
    if (data.starts_with("hex(")) {
        const auto close = data.find("):");
        if (close == std::string_view::npos || !ParseHexList(data.substr(close + 2))) return std::nullopt;
        value.type = ValueType::Other;
        return value;
    }
    return std::nullopt;
}

struct ValueLine {
    std::wstring name;
    Value value;
};

// A line "name"=data or @=data (the unnamed value).
std::optional<ValueLine> ParseValueLine(std::string_view line) {
    ValueLine parsed;
    std::string_view rest;
    if (line.starts_with('@')) {
        rest = line.substr(1);
    } else {
        auto name = ParseQuoted(line, rest);
        if (!name) return std::nullopt;
        parsed.name = FromUtf8(*name);
    }
    rest = Trim(rest);
    if (!rest.starts_with('=')) return std::nullopt;
    auto value = ParseData(Trim(rest.substr(1)));
    if (!value) return std::nullopt;
    parsed.value = std::move(*value);
    return parsed;
}

// What the file says about one value of one key.
struct Lookup {
    std::optional<size_t> value_line;   // the line that sets the value last
    Value value;
    std::optional<size_t> section_end;  // where a new value of the key goes: after the key's last line
};

Lookup Find(const std::vector<std::string>& lines, Hive hive, std::wstring_view key, std::wstring_view name) {
    Lookup lookup;
    bool in_key = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (line.empty() || line.starts_with(';')) continue;
        try {
            if (line.starts_with('[')) {
                // Any other section line, even a malformed one, ends the key.
                auto section = ParseSectionKey(line, hive);
                in_key = section && EqualsIgnoringAsciiCase(*section, key);
                if (in_key) lookup.section_end = i + 1;
                continue;
            }
            if (!in_key) continue;
            lookup.section_end = i + 1;
            auto value_line = ParseValueLine(line);
            if (value_line && EqualsIgnoringAsciiCase(value_line->name, name)) {
                lookup.value_line = i;
                lookup.value = std::move(value_line->value);
            }
        } catch (const std::runtime_error&) {
            // Text that is not UTF-8: the line is skipped like any other malformed line.
        }
    }
    return lookup;
}

// ---- Writing the text form ------------------------------------------------------------------------

std::string EscapeQuoted(std::wstring_view text) {
    std::string out = "\"";
    for (char c : ToUtf8(text)) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string FormatValueLine(std::wstring_view name, std::string_view data) {
    std::string line = name.empty() ? std::string("@") : EscapeQuoted(name);
    line += '=';
    line += data;
    return line;
}

std::string FormatSectionLine(Hive hive, std::wstring_view key) {
    std::wstring path(HiveName(hive));
    path += L'\\';
    path += key;
    return "[" + ToUtf8(path) + "]";
}

std::string FormatDword(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "dword:%08x", value);
    return text;
}

std::string FormatBinary(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text = "hex:";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) text += ',';
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

// ---- Files ----------------------------------------------------------------------------------------

int LoadLines(const std::filesystem::path& path, std::vector<std::string>& lines) {
    lines.clear();
    UniqueFd fd(OpenWithoutWaiting(path.c_str(), O_RDONLY));
    if (fd.get() < 0) {
        const int error = errno;
        if (error != ENOENT) fl_log(Logger(), FL_LOG_ERROR, "open of %s failed: %s", path.c_str(), std::strerror(error));
        return error;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return errno;
    if (!S_ISREG(info.st_mode)) {
        fl_log(Logger(), FL_LOG_ERROR, "%s is not a regular file", path.c_str());
        return EINVAL;
    }
    if (info.st_size > kMaxFileSize) {
        fl_log(Logger(), FL_LOG_ERROR, "%s is too large", path.c_str());
        return EFBIG;
    }
    std::string content;
    char buffer[8192];
    while (true) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            fl_log(Logger(), FL_LOG_ERROR, "read of %s failed: %s", path.c_str(), std::strerror(error));
            return error;
        }
        content.append(buffer, static_cast<size_t>(got));
        if (content.size() > static_cast<size_t>(kMaxFileSize)) return EFBIG;
    }
    lines = SplitLines(content);
    return 0;
}

// Writes the lines to a new file beside `path` and renames it over `path`, so a reader sees either the
// old file or the whole new one, also after a crash.
int ReplaceFile(const std::filesystem::path& path, const std::vector<std::string>& lines, mode_t mode) {
    std::string content;
    for (const auto& line : lines) {
        content += line;
        content += '\n';
    }
    return WriteFileAtomically(path, content, static_cast<std::filesystem::perms>(mode), AtomicPlacement::Replace);
}

// Holds an exclusive flock on "<file>.lock" for its lifetime. The file itself cannot carry the lock:
// every write replaces it with a new inode.
class WriteLock {
public:
    int Acquire(const std::filesystem::path& file) {
        const std::string lock_path = file.string() + ".lock";
        fd_ = OpenWithoutWaiting(lock_path.c_str(), O_RDONLY | O_CREAT, kUserFileMode);
        if (fd_ < 0) return errno;
        struct stat info {};
        if (::fstat(fd_, &info) != 0) return errno;
        if (!S_ISREG(info.st_mode)) {
            fl_log(Logger(), FL_LOG_ERROR, "%s is not a regular file", lock_path.c_str());
            return EINVAL;
        }
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) return errno;
        }
        return 0;
    }
    ~WriteLock() {
        if (fd_ >= 0) ::close(fd_);  // releases the lock
    }

private:
    int fd_ = -1;
};

int PrepareFolder(Hive hive, const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return error.value();
    // The user's folder is ours alone ($XDG_CONFIG_HOME/tarvex); /etc/tarvex keeps its usual mode.
    if (hive == Hive::CurrentUser && ::chmod(folder.c_str(), kUserFolderMode) != 0) return errno;
    return 0;
}

int ReadValue(Hive hive, std::wstring_view key, std::wstring_view name, Value& value) {
    try {
        const std::filesystem::path path = RegistryFilePath(hive);
        if (path.empty()) return kRegistryNotFound;
        std::vector<std::string> lines;
        if (const int status = LoadLines(path, lines); status != 0) return status;
        Lookup lookup = Find(lines, hive, key, name);
        if (!lookup.value_line) return kRegistryNotFound;
        value = std::move(lookup.value);
        return 0;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

int ReadTyped(Hive hive, std::wstring_view key, std::wstring_view name, ValueType type, Value& value) {
    const int status = ReadValue(hive, key, name, value);
    if (status != 0) return status;
    return value.type == type ? 0 : kRegistryWrongType;
}

// Sets `name` under `key` to the already formatted data text.
int WriteValue(Hive hive, std::wstring_view key, std::wstring_view name, const std::string& data) {
    if (key.empty() || !FitsOnOneLine(key) || !FitsOnOneLine(name)) return EINVAL;
    try {
        const std::filesystem::path path = RegistryFilePath(hive);
        if (path.empty()) return ENOENT;
        int status = PrepareFolder(hive, path.parent_path());
        WriteLock lock;
        if (status == 0) status = lock.Acquire(path);
        std::vector<std::string> lines;
        if (status == 0) {
            status = LoadLines(path, lines);
            if (status == ENOENT) status = 0;  // the first write creates the file
        }
        if (status == 0) {
            const Lookup lookup = Find(lines, hive, key, name);
            const std::string value_line = FormatValueLine(name, data);
            if (lookup.value_line) {
                lines[*lookup.value_line] = value_line;
            } else if (lookup.section_end) {
                lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*lookup.section_end), value_line);
            } else {
                if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
                lines.push_back(FormatSectionLine(hive, key));
                lines.push_back(value_line);
            }
            status = ReplaceFile(path, lines, hive == Hive::CurrentUser ? kUserFileMode : kMachineFileMode);
        }
        if (status != 0) {
            fl_log(Logger(), FL_LOG_ERROR, "write to %s failed: %s", path.c_str(), std::strerror(status));
        }
        return status;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    } catch (const std::runtime_error&) {
        return EINVAL;  // a key or name that is no valid text (an unpaired surrogate)
    }
}

}  // namespace

std::filesystem::path RegistryFilePath(Hive hive) {
    if (hive == Hive::LocalMachine) {
        const char* override_path = std::getenv("FLVX_HKLM_REGISTRY_FILE");
        if (override_path != nullptr && *override_path != '\0') return override_path;
        return "/etc/tarvex/registry.reg";
    }
    auto folder = UserConfigFolder();
    if (!folder) return {};
    return *folder / "tarvex" / "registry.reg";
}

int ReadDword(Hive hive, std::wstring_view key, std::wstring_view name, uint32_t& value) {
    Value found;
    const int status = ReadTyped(hive, key, name, ValueType::Dword, found);
    if (status == 0) value = found.dword;
    return status;
}

int ReadString(Hive hive, std::wstring_view key, std::wstring_view name, std::wstring& value) {
    Value found;
    const int status = ReadTyped(hive, key, name, ValueType::String, found);
    if (status == 0) value = std::move(found.text);
    return status;
}

int ReadBinary(Hive hive, std::wstring_view key, std::wstring_view name, std::vector<uint8_t>& value) {
    Value found;
    const int status = ReadTyped(hive, key, name, ValueType::Binary, found);
    if (status == 0) value = std::move(found.bytes);
    return status;
}

int ExistsString(Hive hive, std::wstring_view key, std::wstring_view name) {
    Value found;
    return ReadTyped(hive, key, name, ValueType::String, found);
}

int WriteDword(Hive hive, std::wstring_view key, std::wstring_view name, uint32_t value) {
    try {
        return WriteValue(hive, key, name, FormatDword(value));
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

int WriteString(Hive hive, std::wstring_view key, std::wstring_view name, std::wstring_view value) {
    if (!FitsOnOneLine(value)) return EINVAL;
    try {
        return WriteValue(hive, key, name, EscapeQuoted(value));
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    } catch (const std::runtime_error&) {
        return EINVAL;
    }
}

int WriteBinary(Hive hive, std::wstring_view key, std::wstring_view name, std::span<const uint8_t> value) {
    try {
        return WriteValue(hive, key, name, FormatBinary(value));
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

}  // namespace tarvex::flvx::platform
