// The configuration database config.dat: an SQLite file encrypted page by page with the scheme
// "custom" under the user secret. Every operation opens the file, keys it, runs one statement and
// closes it again; nothing stays open between operations. Other processes (a second instance, the
// background instance) use the same file: a statement waits several seconds for a lock they hold, and
// the user secret and the database's first pages are made under an exclusive lock on
// "<database>.lock", so that two first starts at once agree on one secret. A file that the stored
// secret does not open is never rewritten. An operation that fails logs one error line naming the
// operation and the reason (SQLite's message, a file that is not a regular file, a secret that cannot
// be read) and answers false or empty. Operations never throw, except that a text conversion error of
// a broken wide argument passes through.
#pragma once

#include <filesystem>
#include <memory>

#include "common/IConfig.h"
#include "common/IUserSecret.h"

namespace tarvex::flvx {

class Config final : public IConfig {
public:
    // Touches neither the file nor the secret; the first operation creates both if they are missing.
    // Sets up the database library with the page cipher, so it belongs to start-up, before other threads
    // use the engine. `userSecret` is not owned and must outlive the Config.
    Config(std::filesystem::path databasePath, IUserSecret* userSecret);
    // Closes a connection still open and shuts the database library down for the whole process.
    ~Config() override;

    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    bool GetKeys(std::vector<KeyItem>& keys) override;
    bool AddKey(const Key& key, std::wstring_view password) override;
    bool DeleteKey(const std::wstring& guid) override;
    bool GetKey(const std::wstring& guid, Key& key) override;
    bool RenameKey(const std::wstring& guid, const std::wstring& name) override;
    bool HasKey(const std::wstring& guid) override;
    bool HasKeyName(const std::wstring& displayName) override;
    bool GetPassword(const std::wstring& guid, std::vector<wchar_t>& password) override;
    bool SetLastUsedKey(const std::wstring& target, const std::wstring& guid) override;
    std::wstring GetLastUsedKey(const std::wstring& target) override;
    bool AddObservedFile(const std::wstring& name, const std::wstring& hash, const std::wstring& path,
                         const std::wstring& keyGuid, int derived, const std::tm& modified) override;
    bool UpdateObservedFile(const std::wstring& name, const std::wstring& hash, const std::tm& modified,
                            const std::string& facts) override;
    bool DeleteObservedFile(const std::wstring& name, const std::wstring& hash) override;
    bool GetObservedFiles(std::vector<ObservedFile>& files) override;
    bool SetCopyFacts(const std::wstring& name, const std::wstring& hash, const std::string& facts) override;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvex::flvx
