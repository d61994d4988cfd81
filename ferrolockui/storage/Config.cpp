#include "storage/Config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fl/fl_frame.h>
#include <sqlite3.h>

#include "core/TextConversion.h"
#include "storage/DatabaseLibrary.h"
#include "storage/Folders.h"
#include "storage/PageCipher.h"

namespace tarvex::flvx {
namespace {

// ---- Statements, each exactly as the file format has always had them ----

constexpr const char* kCreateKeys =
    "CREATE TABLE IF NOT EXISTS KEYS (GUID TEXT PRIMARY KEY NOT NULL COLLATE NOCASE, NAME TEXT NOT NULL, DATE "
    "DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%S', 'now')),QUALITIES INTEGER NOT NULL, EXTENSION BLOB "
    "NOT NULL, VALUE BLOB NOT NULL, PW TEXT NOT NULL );";
constexpr const char* kCreateLastUsedKeys =
    "CREATE TABLE IF NOT EXISTS LASTUSEDKEYS (TARGET TEXT PRIMARY KEY NOT NULL, GUID TEXT NOT NULL COLLATE NOCASE );";
constexpr const char* kCreateObservedFiles =
    "CREATE TABLE IF NOT EXISTS OBSERVEDFILES (HASH TEXT PRIMARY KEY NOT NULL COLLATE NOCASE, NAME TEXT NOT NULL "
    "COLLATE NOCASE, PATH TEXT NOT NULL, KEYGUID TEXT NOT NULL, FORMAT INTEGER NOT NULL, MODIFICATIONDATE DATETIME "
    "NOT NULL );";
constexpr const char* kObservedFilesColumns = "SELECT NAME FROM pragma_table_info('OBSERVEDFILES');";
constexpr const char* kDropObservedFiles = "DROP TABLE IF EXISTS OBSERVEDFILES;";

constexpr const char* kSelectKeys = "SELECT NAME, GUID, DATE FROM KEYS ORDER BY LOWER(NAME) ASC;";
// The quality word goes into the text as decimal digits between these two parts.
constexpr const char* kInsertKeyHead = "INSERT INTO KEYS (GUID, NAME, QUALITIES, EXTENSION, VALUE, PW) VALUES (?, ?, ";
constexpr const char* kInsertKeyTail = ", ?, ?, ?);";
constexpr const char* kDeleteKey = "DELETE FROM KEYS WHERE GUID = ?;";
constexpr const char* kSelectKey = "SELECT NAME, GUID, DATE, QUALITIES, EXTENSION, VALUE FROM KEYS WHERE GUID = ?;";
constexpr const char* kRenameKey =
    "UPDATE KEYS SET NAME = ?, DATE = strftime('%Y-%m-%d %H:%M:%S', 'now') WHERE GUID = ?;";
constexpr const char* kHasKey = "SELECT 1 FROM KEYS WHERE GUID = ?;";
constexpr const char* kSelectPassword = "SELECT PW FROM KEYS WHERE GUID = ?;";
constexpr const char* kReplaceLastUsedKey = "REPLACE INTO LASTUSEDKEYS (TARGET, GUID) VALUES (?, ?);";
constexpr const char* kSelectLastUsedKey = "SELECT GUID FROM LASTUSEDKEYS WHERE TARGET= ?;";
constexpr const char* kInsertObservedFile =
    "INSERT INTO OBSERVEDFILES (HASH, NAME, PATH, KEYGUID, FORMAT, MODIFICATIONDATE) VALUES (?, ?, ?, ?, ?, ?)";
constexpr const char* kUpdateObservedFile =
    "UPDATE OBSERVEDFILES SET MODIFICATIONDATE = ? WHERE HASH = ? AND NAME = ?;";
constexpr const char* kDeleteObservedFile = "DELETE FROM OBSERVEDFILES WHERE HASH = ? AND NAME = ?;";
constexpr const char* kSelectObservedFiles =
    "SELECT HASH, NAME, PATH, KEYGUID, FORMAT, MODIFICATIONDATE FROM OBSERVEDFILES;";

constexpr size_t kSecretSize = 32;
constexpr const char* kDateFormat = "%Y-%m-%d %H:%M:%S";
constexpr size_t kDateBufferSize = 20;  // 19 characters and the terminating zero
constexpr long long kLowestQuality = 1;
constexpr long long kHighestQuality = 65534;

// ---- Small helpers ----

// Overwrites a container of secret material when the scope ends, however it ends.
template <typename Container>
class WipeOnExit {
public:
    explicit WipeOnExit(Container& container) : container_(container) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() {
        const size_t bytes = container_.size() * sizeof(typename Container::value_type);
        fl_secure_fill(container_.data(), bytes, 0, bytes);
    }

private:
    Container& container_;
};

// The file must be private to the user even before the library first writes it: create it 0600, and
// take group and other access away from a file that has it.
bool PrepareDatabaseFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) return false;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        ::fchmod(fd, info.st_mode & S_IRWXU);  // best effort: the content is encrypted either way
    }
    ::close(fd);
    return true;
}

// "%Y-%m-%d %H:%M:%S" in UTC; empty when the time does not fit the 20-byte buffer.
std::optional<std::string> FormatDate(const std::tm& time) {
    char buffer[kDateBufferSize] = {};
    const size_t length = std::strftime(buffer, sizeof buffer, kDateFormat, &time);
    if (length == 0) return std::nullopt;
    return std::string(buffer, length);
}

// Parses "%Y-%m-%d %H:%M:%S"; weekday, day of the year and the daylight flag stay 0. False when the
// text does not parse.
bool ParseDate(std::string_view text, std::tm& time) {
    const std::string terminated(text);
    std::tm parsed{};
    if (::strptime(terminated.c_str(), kDateFormat, &parsed) == nullptr) return false;
    parsed.tm_wday = 0;
    parsed.tm_yday = 0;
    parsed.tm_isdst = 0;
    time = parsed;
    return true;
}

// Text read from the file back to wide text; false for bytes that are not UTF-8.
bool DecodeText(std::string_view text, std::wstring& decoded) {
    try {
        decoded = FromUtf8(text);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The FORMAT column read like atoi: leading digits, anything else 0.
long long ReadLeadingNumber(std::string_view text) {
    const std::string terminated(text);
    return std::strtoll(terminated.c_str(), nullptr, 10);
}

// ---- Statements and rows ----

// One prepared statement, finalized when it goes out of scope. Every call on a statement whose prepare
// failed fails in turn.
class Statement {
public:
    Statement(sqlite3* db, std::string_view sql) {
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &handle_, nullptr) != SQLITE_OK) {
            sqlite3_finalize(handle_);
            handle_ = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(handle_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool BindText(int index, const std::string& text) {
        return handle_ != nullptr && sqlite3_bind_text(handle_, index, text.data(), static_cast<int>(text.size()),
                                                       SQLITE_TRANSIENT) == SQLITE_OK;
    }
    // An empty vector is a zero-length blob, never NULL.
    bool BindBlob(int index, const std::vector<uint8_t>& bytes) {
        if (handle_ == nullptr) return false;
        const int rc = bytes.empty() ? sqlite3_bind_zeroblob(handle_, index, 0)
                                     : sqlite3_bind_blob(handle_, index, bytes.data(), static_cast<int>(bytes.size()),
                                                         SQLITE_TRANSIENT);
        return rc == SQLITE_OK;
    }
    bool BindInt(int index, int value) {
        return handle_ != nullptr && sqlite3_bind_int(handle_, index, value) == SQLITE_OK;
    }
    int Step() { return handle_ != nullptr ? sqlite3_step(handle_) : SQLITE_MISUSE; }
    // Statements that change data: the single step completes.
    bool StepDone() { return Step() == SQLITE_DONE; }

    std::string_view Text(int column) const {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(handle_, column));
        if (text == nullptr) return {};
        return {text, static_cast<size_t>(sqlite3_column_bytes(handle_, column))};
    }
    std::vector<uint8_t> Blob(int column) const {
        const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(handle_, column));
        const int length = sqlite3_column_bytes(handle_, column);
        if (bytes == nullptr || length <= 0) return {};
        return {bytes, bytes + length};
    }
    long long Int64(int column) const { return sqlite3_column_int64(handle_, column); }
    // A column's value as text, found by its exact name; empty when no column has that name.
    std::string_view TextByName(const char* name) const {
        const int columns = sqlite3_column_count(handle_);
        for (int column = 0; column < columns; ++column) {
            const char* columnName = sqlite3_column_name(handle_, column);
            if (columnName != nullptr && std::strcmp(columnName, name) == 0) return Text(column);
        }
        return {};
    }

    // Steps through every row, handing each to onRow; true when the query ran to its end.
    template <typename OnRow>
    bool ForEachRow(OnRow&& onRow) {
        int rc = Step();
        while (rc == SQLITE_ROW) {
            onRow(*this);
            rc = Step();
        }
        return rc == SQLITE_DONE;
    }

private:
    sqlite3_stmt* handle_ = nullptr;
};

// A KEYS row of the list query; false (row skipped) when GUID or NAME is empty or the date does not
// parse or lies in 1900.
bool ReadKeyItem(const Statement& row, KeyItem& item) {
    KeyItem read;
    if (!DecodeText(row.TextByName("GUID"), read.guid) || !DecodeText(row.TextByName("NAME"), read.name)) return false;
    if (read.guid.empty() || read.name.empty()) return false;
    if (!ParseDate(row.TextByName("DATE"), read.date) || read.date.tm_year == 0) return false;
    item = std::move(read);
    return true;
}

// An OBSERVEDFILES row; false (row skipped) when a text is empty or the date does not parse or lies in
// 1900.
bool ReadObservedFile(const Statement& row, ObservedFile& file) {
    ObservedFile read;
    if (!DecodeText(row.TextByName("HASH"), read.hash) || !DecodeText(row.TextByName("NAME"), read.name) ||
        !DecodeText(row.TextByName("PATH"), read.path) || !DecodeText(row.TextByName("KEYGUID"), read.keyGuid)) {
        return false;
    }
    if (read.hash.empty() || read.name.empty() || read.path.empty() || read.keyGuid.empty()) return false;
    // FORMAT 1 marks a key that is not password-derived; every other value counts as derived.
    read.derived = ReadLeadingNumber(row.TextByName("FORMAT")) == 1 ? 0 : 1;
    if (!ParseDate(row.TextByName("MODIFICATIONDATE"), read.modified) || read.modified.tm_year == 0) return false;
    file = std::move(read);
    return true;
}

// Notes whether pragma_table_info lists a column named exactly HASH.
int NoteHashColumn(void* found, int columns, char** values, char** /*names*/) {
    if (columns > 0 && values[0] != nullptr && std::strcmp(values[0], "HASH") == 0) *static_cast<bool*>(found) = true;
    return 0;
}

bool Execute(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

}  // namespace

// ---- The implementation: one connection at a time, opened and closed around each operation ----

class Config::Impl {
public:
    Impl(std::filesystem::path databasePath, IUserSecret* userSecret)
        : path_(std::move(databasePath)), secret_(userSecret) {}

    ~Impl() {
        const std::lock_guard lock(mutex_);
        Close();
        ShutdownDatabaseLibrary();
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Serialises the operations of every thread, opens the database, and runs `operation` on the open
    // connection; the connection is closed after `operation` has finalized its statement. Gives
    // `failed` when the open fails.
    template <typename Result, typename Operation>
    Result Run(Result failed, Operation&& operation) {
        const std::lock_guard lock(mutex_);
        if (!Open()) return failed;
        const CloseOnExit closer(*this);
        return operation(db_);
    }

private:
    class CloseOnExit {
    public:
        explicit CloseOnExit(Impl& impl) : impl_(impl) {}
        CloseOnExit(const CloseOnExit&) = delete;
        CloseOnExit& operator=(const CloseOnExit&) = delete;
        ~CloseOnExit() { impl_.Close(); }

    private:
        Impl& impl_;
    };

    bool Open();
    bool KeyConnection();
    bool MigrateObservedFiles();
    void Close();

    std::filesystem::path path_;
    IUserSecret* secret_;
    sqlite3* db_ = nullptr;
    // Keeps the library up (and the page cipher registered) while the connection is open.
    std::optional<DatabaseLibraryLease> lease_;
    std::mutex mutex_;
};

bool Config::Impl::Open() {
    lease_.emplace();
    if (!lease_->ready() || !PrepareDatabaseFile(path_)) {
        lease_.reset();
        return false;
    }
    if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        Close();
        return false;
    }
    const int cipher = sqlite3mc_cipher_index(kPageCipherName);
    const bool opened = cipher > 0 && sqlite3mc_config(db_, "cipher", cipher) == cipher && KeyConnection() &&
                        Execute(db_, kCreateKeys) && Execute(db_, kCreateLastUsedKeys) && MigrateObservedFiles();
    // A half-open connection is never kept: the next operation starts afresh.
    if (!opened) Close();
    return opened;
}

// Keys the connection with the user secret, creating the secret when none is stored yet. The secret
// bytes are wiped as soon as the connection holds its page key.
bool Config::Impl::KeyConnection() {
    if (secret_ == nullptr) return false;
    std::vector<uint8_t> secret;
    const WipeOnExit wipe(secret);
    try {
        secret_->Read(secret);
        if (secret.empty()) secret_->Create(kSecretSize, secret);
    } catch (const std::exception&) {
        return false;
    }
    // An empty key would make the library store the file in plain text.
    if (secret.empty()) return false;
    return sqlite3_key(db_, secret.data(), static_cast<int>(secret.size())) == SQLITE_OK;
}

// An OBSERVEDFILES table without a HASH column has an older layout: it is dropped (its rows are lost)
// and made again. When the column query itself fails, only the create statement runs.
bool Config::Impl::MigrateObservedFiles() {
    bool hasHashColumn = false;
    if (sqlite3_exec(db_, kObservedFilesColumns, NoteHashColumn, &hasHashColumn, nullptr) == SQLITE_OK &&
        !hasHashColumn && !Execute(db_, kDropObservedFiles)) {
        return false;
    }
    return Execute(db_, kCreateObservedFiles);
}

void Config::Impl::Close() {
    if (db_ != nullptr) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
    lease_.reset();
}

// ---- Config: text arguments are converted before the operation, so a conversion error leaves
// ---- nothing open behind it.

Config::Config(std::filesystem::path databasePath, IUserSecret* userSecret)
    : impl_(std::make_unique<Impl>(std::move(databasePath), userSecret)) {
    SetUpDatabaseLibrary();
}

Config::~Config() = default;

bool Config::GetKeys(std::vector<KeyItem>& keys) {
    return impl_->Run(false, [&](sqlite3* db) {
        keys.clear();
        Statement statement(db, kSelectKeys);
        return statement.ForEachRow([&](const Statement& row) {
            KeyItem item;
            if (ReadKeyItem(row, item)) keys.push_back(std::move(item));
        });
    });
}

bool Config::AddKey(const Key& key, std::wstring_view password) {
    const std::string guid = ToUtf8(key.guid);
    const std::string name = ToUtf8(key.name);
    std::string passwordText = ToUtf8(password);
    const WipeOnExit wipe(passwordText);
    // The quality word is a number of our own formatting, the only value put into the text itself.
    const std::string sql = kInsertKeyHead + std::to_string(key.qualities) + kInsertKeyTail;
    return impl_->Run(false, [&](sqlite3* db) {
        Statement statement(db, sql);
        return statement.BindText(1, guid) && statement.BindText(2, name) && statement.BindBlob(3, key.extension) &&
               statement.BindBlob(4, key.value) && statement.BindText(5, passwordText) && statement.StepDone();
    });
}

bool Config::DeleteKey(const std::wstring& guid) {
    const std::string guidText = ToUtf8(guid);
    return impl_->Run(false, [&](sqlite3* db) {
        Statement statement(db, kDeleteKey);
        return statement.BindText(1, guidText) && statement.StepDone();
    });
}

bool Config::GetKey(const std::wstring& guid, Key& key) {
    const std::string guidText = ToUtf8(guid);
    return impl_->Run(false, [&](sqlite3* db) {
        Statement statement(db, kSelectKey);
        if (!statement.BindText(1, guidText) || statement.Step() != SQLITE_ROW) return false;
        std::wstring name;
        std::wstring storedGuid;
        if (!DecodeText(statement.Text(0), name) || !DecodeText(statement.Text(1), storedGuid)) return false;
        const long long qualities = statement.Int64(3);
        std::vector<uint8_t> extension = statement.Blob(4);
        std::vector<uint8_t> value = statement.Blob(5);
        const WipeOnExit wipeValue(value);
        if (name.empty() || storedGuid.empty() || qualities < kLowestQuality || qualities > kHighestQuality ||
            extension.empty() || value.empty()) {
            return false;
        }
        // The date is not read: the caller's stays as it was.
        key.guid = std::move(storedGuid);
        key.name = std::move(name);
        key.qualities = static_cast<uint16_t>(qualities);
        key.extension = std::move(extension);
        key.value.swap(value);  // the key's old bytes end up in `value` and are wiped with it
        return true;
    });
}

bool Config::RenameKey(const std::wstring& guid, const std::wstring& name) {
    const std::string guidText = ToUtf8(guid);
    const std::string nameText = ToUtf8(name);
    return impl_->Run(false, [&](sqlite3* db) {
        Statement statement(db, kRenameKey);
        return statement.BindText(1, nameText) && statement.BindText(2, guidText) && statement.StepDone();
    });
}

bool Config::HasKey(const std::wstring& guid) {
    const std::string guidText = ToUtf8(guid);
    return impl_->Run(false, [&](sqlite3* db) {
        Statement statement(db, kHasKey);
        return statement.BindText(1, guidText) && statement.Step() == SQLITE_ROW;
    });
}

bool Config::HasKeyName(const std::wstring& displayName) {
    std::vector<KeyItem> keys;
    if (!GetKeys(keys)) return false;
    for (const KeyItem& key : keys) {
        if (GetKeyDisplayName(key.name) == displayName) return true;
    }
    return false;
}

bool Config::GetPassword(const std::wstring& guid, std::vector<wchar_t>& password) {
    const std::string guidText = ToUtf8(guid);
    return impl_->Run(false, [&](sqlite3* db) {
        Statement statement(db, kSelectPassword);
        if (!statement.BindText(1, guidText) || statement.Step() != SQLITE_ROW) return false;
        std::wstring stored;
        const WipeOnExit wipeStored(stored);
        if (!DecodeText(statement.Text(0), stored) || stored.empty()) return false;
        // The old content goes first, so that growing the vector leaves no copy of it behind.
        fl_secure_fill(password.data(), password.size() * sizeof(wchar_t), 0, password.size() * sizeof(wchar_t));
        password.clear();
        password.reserve(stored.size() + 1);
        password.assign(stored.begin(), stored.end());
        password.push_back(L'\0');
        return true;
    });
}

bool Config::SetLastUsedKey(const std::wstring& target, const std::wstring& guid) {
    const std::string targetText = ToUtf8(target);
    const std::string guidText = ToUtf8(guid);
    return impl_->Run(false, [&](sqlite3* db) {
        Statement statement(db, kReplaceLastUsedKey);
        return statement.BindText(1, targetText) && statement.BindText(2, guidText) && statement.StepDone();
    });
}

std::wstring Config::GetLastUsedKey(const std::wstring& target) {
    const std::string targetText = ToUtf8(target);
    return impl_->Run(std::wstring(), [&](sqlite3* db) {
        Statement statement(db, kSelectLastUsedKey);
        std::wstring guid;
        if (!statement.BindText(1, targetText) || statement.Step() != SQLITE_ROW ||
            !DecodeText(statement.Text(0), guid)) {
            return std::wstring();
        }
        return guid;
    });
}

bool Config::AddObservedFile(const std::wstring& name, const std::wstring& hash, const std::wstring& path,
                             const std::wstring& keyGuid, int derived, const std::tm& modified) {
    const std::string nameText = ToUtf8(name);
    const std::string hashText = ToUtf8(hash);
    const std::string pathText = ToUtf8(path);
    const std::string keyGuidText = ToUtf8(keyGuid);
    const std::optional<std::string> date = FormatDate(modified);
    if (!date) return false;
    // FORMAT holds the inverse: 1 for a key that is not password-derived.
    const int format = derived == 0 ? 1 : 0;
    return impl_->Run(false, [&](sqlite3* db) {
        Statement statement(db, kInsertObservedFile);
        return statement.BindText(1, hashText) && statement.BindText(2, nameText) && statement.BindText(3, pathText) &&
               statement.BindText(4, keyGuidText) && statement.BindInt(5, format) && statement.BindText(6, *date) &&
               statement.StepDone();
    });
}

bool Config::UpdateObservedFile(const std::wstring& name, const std::wstring& hash, const std::tm& modified) {
    const std::string nameText = ToUtf8(name);
    const std::string hashText = ToUtf8(hash);
    const std::optional<std::string> date = FormatDate(modified);
    if (!date) return false;
    return impl_->Run(false, [&](sqlite3* db) {
        Statement statement(db, kUpdateObservedFile);
        return statement.BindText(1, *date) && statement.BindText(2, hashText) && statement.BindText(3, nameText) &&
               statement.StepDone();
    });
}

bool Config::DeleteObservedFile(const std::wstring& name, const std::wstring& hash) {
    const std::string nameText = ToUtf8(name);
    const std::string hashText = ToUtf8(hash);
    return impl_->Run(false, [&](sqlite3* db) {
        Statement statement(db, kDeleteObservedFile);
        return statement.BindText(1, hashText) && statement.BindText(2, nameText) && statement.StepDone();
    });
}

bool Config::GetObservedFiles(std::vector<ObservedFile>& files) {
    return impl_->Run(false, [&](sqlite3* db) {
        files.clear();
        Statement statement(db, kSelectObservedFiles);
        return statement.ForEachRow([&](const Statement& row) {
            ObservedFile file;
            if (ReadObservedFile(row, file)) files.push_back(std::move(file));
        });
    });
}

}  // namespace tarvex::flvx
