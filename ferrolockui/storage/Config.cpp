#include "storage/Config.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fl/fl_frame.h>
#include <sqlite3.h>

#include "common/TextConversion.h"
#include "platform/Folders.h"
#include "platform/PrivateFile.h"
#include "storage/DatabaseLibrary.h"
#include "storage/PageCipher.h"

namespace tarvex::flvx {
namespace {

fl_module_logger g_log = FL_MODULE_LOGGER_INIT;

fl_logger* Logger() { return fl_module_logger_get(&g_log, "Config"); }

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
// The program's own table beside OBSERVEDFILES: what the temp-folder listener knows of each copy beyond
// its row. Other builds leave it alone, and a database without it gets it at the next open.
constexpr const char* kCreateCopyFacts =
    "CREATE TABLE IF NOT EXISTS COPYFACTS (HASH TEXT NOT NULL COLLATE NOCASE, NAME TEXT NOT NULL COLLATE NOCASE, "
    "FACTS TEXT NOT NULL, PRIMARY KEY (HASH, NAME));";
constexpr const char* kReplaceCopyFacts = "REPLACE INTO COPYFACTS (HASH, NAME, FACTS) VALUES (?, ?, ?);";
constexpr const char* kDeleteCopyFacts = "DELETE FROM COPYFACTS WHERE HASH = ? AND NAME = ?;";
constexpr const char* kSelectCopyFacts = "SELECT HASH, NAME, FACTS FROM COPYFACTS;";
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
// The tables are made and migrated under the write lock, taken before their first look at the schema: a
// deferred transaction that read first could only ask for the write lock later, and two of them in two
// processes would each wait for the other (the library then answers "database is locked" at once).
constexpr const char* kBeginImmediate = "BEGIN IMMEDIATE;";
constexpr const char* kCommit = "COMMIT;";

constexpr size_t kSecretSize = 32;
// How long a statement waits for a lock that another process (a second instance, or the background
// instance writing back a save) holds. Those hold it for one short statement, but a commit waits for
// the disk to sync its journal, which on a busy or slow disk takes a good part of a second; without a
// wait the operation would simply fail, and a key the user just entered would be lost. Several seconds
// cover that with room to spare, and are still short enough not to freeze the window for good when
// something holds the lock for longer.
constexpr int kBusyTimeoutMilliseconds = 5000;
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

// The reason a file could not be used, for the log.
std::string FileFailure(const std::filesystem::path& path, int error) {
    return PathToUtf8(path) +
           (error == EINVAL ? " is not a regular file" : ": " + std::string(std::strerror(error)));
}

// "%Y-%m-%d %H:%M:%S" in UTC; empty when the time does not fit the 20-byte buffer.
std::optional<std::string> FormatDate(const std::tm& time) {
    char buffer[kDateBufferSize] = {};
    const size_t length = std::strftime(buffer, sizeof buffer, kDateFormat, &time);
    if (length == 0) return std::nullopt;
    return std::string(buffer, length);
}

// Reads a number of the date the way the C library's strptime reads its numeric fields: white space
// first is skipped, then at most `digits` digits, stopping early where one more digit would pass
// `highest`; false without a digit or outside lowest..highest.
bool ReadDateNumber(std::string_view& text, int lowest, int highest, int digits, int& value) {
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])) != 0) ++at;
    if (at == text.size() || text[at] < '0' || text[at] > '9') return false;
    value = 0;
    do {
        value = value * 10 + (text[at++] - '0');
    } while (--digits > 0 && value * 10 <= highest && at < text.size() && text[at] >= '0' && text[at] <= '9');
    text.remove_prefix(at);
    return value >= lowest && value <= highest;
}

// Parses text written with kDateFormat: the fields %Y, %m, %d, %H, %M and %S with the ranges the C
// library allows (seconds up to 61), white space in the format matching any run of it, every other
// character itself; what follows the last field is ignored. Weekday, day of the year and the daylight
// flag stay 0. False when the text does not parse.
bool ParseDate(std::string_view text, std::tm& time) {
    std::tm parsed{};
    for (const char* format = kDateFormat; *format != '\0'; ++format) {
        if (std::isspace(static_cast<unsigned char>(*format)) != 0) {
            while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) text.remove_prefix(1);
            continue;
        }
        if (*format != '%') {
            if (text.empty() || text.front() != *format) return false;
            text.remove_prefix(1);
            continue;
        }
        int value = 0;
        switch (*++format) {
            case 'Y':
                if (!ReadDateNumber(text, 0, 9999, 4, value)) return false;
                parsed.tm_year = value - 1900;
                break;
            case 'm':
                if (!ReadDateNumber(text, 1, 12, 2, value)) return false;
                parsed.tm_mon = value - 1;
                break;
            case 'd':
                if (!ReadDateNumber(text, 1, 31, 2, parsed.tm_mday)) return false;
                break;
            case 'H':
                if (!ReadDateNumber(text, 0, 23, 2, parsed.tm_hour)) return false;
                break;
            case 'M':
                if (!ReadDateNumber(text, 0, 59, 2, parsed.tm_min)) return false;
                break;
            case 'S':
                if (!ReadDateNumber(text, 0, 61, 2, parsed.tm_sec)) return false;
                break;
            default:
                return false;
        }
    }
    time = parsed;
    return true;
}

// Text read from the file back to wide text; false for bytes that are not UTF-8.
// The tables compare HASH and NAME without regard to ASCII case (COLLATE NOCASE); so does the program
// when it pairs their rows.
std::wstring FoldAsciiCase(std::wstring text) {
    for (wchar_t& c : text) {
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    }
    return text;
}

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

// The open connection as an operation sees it. Statements note here the first thing that went wrong,
// with the library's message, so that a failed operation can say why instead of only answering false.
class Connection {
public:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* get() const { return db_; }

    void NoteFailure(int rc) {
        if (failed()) return;
        failureCode_ = rc;
        const char* message = sqlite3_errmsg(db_);
        failure_ = message != nullptr && *message != '\0' ? message : sqlite3_errstr(rc);
    }
    bool failed() const { return failureCode_ != SQLITE_OK; }
    int failureCode() const { return failureCode_; }
    const std::string& failure() const { return failure_; }

private:
    sqlite3* db_;
    int failureCode_ = SQLITE_OK;
    std::string failure_;
};

// One prepared statement, finalized when it goes out of scope. Every call on a statement whose prepare
// failed fails in turn; each failure is noted on the connection.
class Statement {
public:
    Statement(Connection& connection, std::string_view sql) : connection_(connection) {
        const int rc =
            sqlite3_prepare_v2(connection.get(), sql.data(), static_cast<int>(sql.size()), &handle_, nullptr);
        if (rc != SQLITE_OK) {
            connection_.NoteFailure(rc);
            sqlite3_finalize(handle_);
            handle_ = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(handle_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool BindText(int index, const std::string& text) {
        return handle_ != nullptr && Check(sqlite3_bind_text(handle_, index, text.data(),
                                                             static_cast<int>(text.size()), SQLITE_TRANSIENT));
    }
    // An empty vector is a zero-length blob, never NULL.
    bool BindBlob(int index, const std::vector<uint8_t>& bytes) {
        if (handle_ == nullptr) return false;
        const int rc = bytes.empty() ? sqlite3_bind_zeroblob(handle_, index, 0)
                                     : sqlite3_bind_blob(handle_, index, bytes.data(), static_cast<int>(bytes.size()),
                                                         SQLITE_TRANSIENT);
        return Check(rc);
    }
    bool BindInt(int index, int value) { return handle_ != nullptr && Check(sqlite3_bind_int(handle_, index, value)); }
    int Step() {
        if (handle_ == nullptr) return SQLITE_MISUSE;
        const int rc = sqlite3_step(handle_);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) connection_.NoteFailure(rc);
        return rc;
    }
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
    bool Check(int rc) {
        if (rc == SQLITE_OK) return true;
        connection_.NoteFailure(rc);
        return false;
    }

    Connection& connection_;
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

// Runs a statement that gives no rows; a failure is noted on the connection.
bool Execute(Connection& connection, const char* sql) {
    const int rc = sqlite3_exec(connection.get(), sql, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return true;
    connection.NoteFailure(rc);
    return false;
}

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
    // connection; the connection is closed after `operation` has finalized its statement. Gives `failed`
    // when the open or a statement fails, and then logs one line naming the operation and the reason.
    template <typename Result, typename Operation>
    Result Run(const char* name, Result failed, Operation&& operation) {
        const std::lock_guard lock(mutex_);
        std::string reason;
        if (!Open(reason)) {
            fl_log(Logger(), FL_LOG_ERROR, "%s failed: %s", name, reason.c_str());
            return failed;
        }
        const CloseOnExit closer(*this);
        Connection connection(db_);
        Result result = operation(connection);
        if (!connection.failed()) return result;
        fl_log(Logger(), FL_LOG_ERROR, "%s failed: %s", name, connection.failure().c_str());
        return failed;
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

    bool Open(std::string& reason);
    bool ReadSecret(std::vector<uint8_t>& secret, std::string& reason);
    bool CreateSecret(std::vector<uint8_t>& secret, std::string& reason);
    bool KeyAndPrepareTables(const std::vector<uint8_t>& secret, std::string& reason);
    void Close();

    std::filesystem::path path_;
    IUserSecret* secret_;
    sqlite3* db_ = nullptr;
    // Keeps the library up (and the page cipher registered) while the connection is open.
    std::optional<DatabaseLibraryLease> lease_;
    std::mutex mutex_;
};

// Opens and keys the database, making the user secret and the tables when they are missing. On failure
// nothing stays open and `reason` says why.
bool Config::Impl::Open(std::string& reason) {
    lease_.emplace();
    if (!lease_->ready()) {
        lease_.reset();
        reason = "the page cipher cannot be registered";
        return false;
    }
    std::vector<uint8_t> secret;
    const WipeOnExit wipe(secret);
    std::uintmax_t size = 0;
    bool opened = ReadSecret(secret, reason);
    if (opened) {
        if (const int error = platform::PreparePrivateFile(path_, size); error != 0) {
            reason = FileFailure(path_, error);
            opened = false;
        }
    }
    if (opened && !secret.empty() && size > 0) {
        opened = KeyAndPrepareTables(secret, reason);
    } else if (opened) {
        // A first start, maybe of two processes at once: one at a time makes the secret and writes the
        // database's first pages under it, holding the lock until the tables are written. Whoever gets
        // the lock second finds the secret made meanwhile and uses it.
        std::filesystem::path lockPath = path_;
        lockPath += ".lock";
        platform::ExclusiveFileLock lock;
        if (const int error = lock.Acquire(lockPath); error != 0) {
            reason = FileFailure(lockPath, error);
            opened = false;
        }
        // A secret held in memory may be one the store lost meanwhile (the database and the stored
        // secret both deleted while the program ran): the new file is keyed with what the store holds.
        if (opened && secret_ != nullptr) secret_->Forget();
        opened = opened && ReadSecret(secret, reason) && (!secret.empty() || CreateSecret(secret, reason)) &&
                 KeyAndPrepareTables(secret, reason);
    }
    // A half-open connection is never kept: the next operation starts afresh.
    if (!opened) Close();
    return opened;
}

bool Config::Impl::ReadSecret(std::vector<uint8_t>& secret, std::string& reason) {
    if (secret_ == nullptr) {
        reason = "no user secret";
        return false;
    }
    try {
        secret_->Read(secret);
        return true;
    } catch (const std::exception& error) {
        reason = error.what();
        return false;
    }
}

bool Config::Impl::CreateSecret(std::vector<uint8_t>& secret, std::string& reason) {
    try {
        secret_->Create(kSecretSize, secret);
        return true;
    } catch (const std::exception& error) {
        reason = error.what();
        return false;
    }
}

// Keys the connection with the secret, then makes the missing tables and migrates an old layout, under
// the write lock. A file that the secret does not open is left exactly as it is.
bool Config::Impl::KeyAndPrepareTables(const std::vector<uint8_t>& secret, std::string& reason) {
    // An empty key would make the library store the file in plain text.
    if (secret.empty()) {
        reason = "the user secret is empty";
        return false;
    }
    if (const int rc = sqlite3_open_v2(PathToUtf8(path_).c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        rc != SQLITE_OK) {
        reason = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        return false;
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMilliseconds);
    const int cipher = sqlite3mc_cipher_index(kPageCipherName);
    if (cipher <= 0 || sqlite3mc_config(db_, "cipher", cipher) != cipher) {
        reason = "the page cipher cannot be selected";
        return false;
    }
    Connection connection(db_);
    if (const int rc = sqlite3_key(db_, secret.data(), static_cast<int>(secret.size())); rc != SQLITE_OK) {
        connection.NoteFailure(rc);
        reason = connection.failure();
        return false;
    }
    // An OBSERVEDFILES table without a HASH column has an older layout: it is dropped (its rows are lost)
    // and made again. When the column query itself fails, only the create statement runs.
    bool hasHashColumn = false;
    const bool prepared =
        Execute(connection, kBeginImmediate) && Execute(connection, kCreateKeys) &&
        Execute(connection, kCreateLastUsedKeys) &&
        (sqlite3_exec(db_, kObservedFilesColumns, NoteHashColumn, &hasHashColumn, nullptr) != SQLITE_OK ||
         hasHashColumn || Execute(connection, kDropObservedFiles)) &&
        Execute(connection, kCreateObservedFiles) && Execute(connection, kCreateCopyFacts) &&
        Execute(connection, kCommit);
    if (prepared) return true;
    // Closing the connection rolls the open transaction back.
    reason = connection.failure();
    if ((connection.failureCode() & 0xFF) == SQLITE_NOTADB) {
        reason = PathToUtf8(path_) + " cannot be opened with the stored user secret and is left as it is: " + reason;
    }
    return false;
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
    return impl_->Run(__func__, false, [&](Connection& db) {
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
    return impl_->Run(__func__, false, [&](Connection& db) {
        Statement statement(db, sql);
        return statement.BindText(1, guid) && statement.BindText(2, name) && statement.BindBlob(3, key.extension) &&
               statement.BindBlob(4, key.value) && statement.BindText(5, passwordText) && statement.StepDone();
    });
}

bool Config::DeleteKey(const std::wstring& guid) {
    const std::string guidText = ToUtf8(guid);
    return impl_->Run(__func__, false, [&](Connection& db) {
        Statement statement(db, kDeleteKey);
        return statement.BindText(1, guidText) && statement.StepDone();
    });
}

bool Config::GetKey(const std::wstring& guid, Key& key) {
    const std::string guidText = ToUtf8(guid);
    return impl_->Run(__func__, false, [&](Connection& db) {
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
    return impl_->Run(__func__, false, [&](Connection& db) {
        Statement statement(db, kRenameKey);
        return statement.BindText(1, nameText) && statement.BindText(2, guidText) && statement.StepDone();
    });
}

bool Config::HasKey(const std::wstring& guid) {
    const std::string guidText = ToUtf8(guid);
    return impl_->Run(__func__, false, [&](Connection& db) {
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
    return impl_->Run(__func__, false, [&](Connection& db) {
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
    return impl_->Run(__func__, false, [&](Connection& db) {
        Statement statement(db, kReplaceLastUsedKey);
        return statement.BindText(1, targetText) && statement.BindText(2, guidText) && statement.StepDone();
    });
}

std::wstring Config::GetLastUsedKey(const std::wstring& target) {
    const std::string targetText = ToUtf8(target);
    return impl_->Run(__func__, std::wstring(), [&](Connection& db) {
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
    return impl_->Run(__func__, false, [&](Connection& db) {
        Statement statement(db, kInsertObservedFile);
        return statement.BindText(1, hashText) && statement.BindText(2, nameText) && statement.BindText(3, pathText) &&
               statement.BindText(4, keyGuidText) && statement.BindInt(5, format) && statement.BindText(6, *date) &&
               statement.StepDone();
    });
}

bool Config::UpdateObservedFile(const std::wstring& name, const std::wstring& hash, const std::tm& modified,
                                const std::string& facts) {
    const std::string nameText = ToUtf8(name);
    const std::string hashText = ToUtf8(hash);
    const std::optional<std::string> date = FormatDate(modified);
    if (!date) return false;
    return impl_->Run(__func__, false, [&](Connection& db) {
        Statement statement(db, kUpdateObservedFile);
        if (!statement.BindText(1, *date) || !statement.BindText(2, hashText) || !statement.BindText(3, nameText) ||
            !statement.StepDone()) {
            return false;
        }
        if (sqlite3_changes(db.get()) == 0) return true;  // no row: no facts beside it either
        Statement factRow(db, kReplaceCopyFacts);
        return factRow.BindText(1, hashText) && factRow.BindText(2, nameText) && factRow.BindText(3, facts) &&
               factRow.StepDone();
    });
}

bool Config::DeleteObservedFile(const std::wstring& name, const std::wstring& hash) {
    const std::string nameText = ToUtf8(name);
    const std::string hashText = ToUtf8(hash);
    return impl_->Run(__func__, false, [&](Connection& db) {
        Statement statement(db, kDeleteObservedFile);
        if (!statement.BindText(1, hashText) || !statement.BindText(2, nameText) || !statement.StepDone()) return false;
        Statement facts(db, kDeleteCopyFacts);
        return facts.BindText(1, hashText) && facts.BindText(2, nameText) && facts.StepDone();
    });
}

bool Config::SetCopyFacts(const std::wstring& name, const std::wstring& hash, const std::string& facts) {
    const std::string nameText = ToUtf8(name);
    const std::string hashText = ToUtf8(hash);
    return impl_->Run(__func__, false, [&](Connection& db) {
        Statement statement(db, kReplaceCopyFacts);
        return statement.BindText(1, hashText) && statement.BindText(2, nameText) && statement.BindText(3, facts) &&
               statement.StepDone();
    });
}

bool Config::GetObservedFiles(std::vector<ObservedFile>& files) {
    return impl_->Run(__func__, false, [&](Connection& db) {
        files.clear();
        Statement statement(db, kSelectObservedFiles);
        if (!statement.ForEachRow([&](const Statement& row) {
                ObservedFile file;
                if (ReadObservedFile(row, file)) files.push_back(std::move(file));
            })) {
            return false;
        }
        // Facts whose row is gone are left unread; a row without facts keeps an empty text.
        std::map<std::pair<std::wstring, std::wstring>, std::string> facts;
        Statement factRows(db, kSelectCopyFacts);
        if (!factRows.ForEachRow([&](const Statement& row) {
                std::wstring hash;
                std::wstring name;
                if (DecodeText(row.Text(0), hash) && DecodeText(row.Text(1), name)) {
                    facts[{FoldAsciiCase(hash), FoldAsciiCase(name)}] = std::string(row.Text(2));
                }
            })) {
            return false;
        }
        for (ObservedFile& file : files) {
            const auto found = facts.find({FoldAsciiCase(file.hash), FoldAsciiCase(file.name)});
            if (found != facts.end()) file.facts = found->second;
        }
        return true;
    });
}

}  // namespace tarvex::flvx
