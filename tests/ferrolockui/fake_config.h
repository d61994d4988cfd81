// An in-memory IConfig for tests of the code above the database.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/IConfig.h"
#include "common/KeyItem.h"

namespace fltest {

// Keeps keys with their passwords, last-used choices and observed files in containers guarded by
// one mutex, so worker threads and the test can share an object. GUIDs pass through Upper before
// they reach the key map, so spellings that differ only in ASCII case name one key. The refuse
// flags make single calls fail on demand, and beforeGetKey lets a test hold a caller in GetKey.
// KeyCount and Stored let a test look at the result without going through the interface.
class FakeConfig : public tarvex::flvx::IConfig {
public:
    struct StoredKey {
        tarvex::flvx::Key key;
        std::wstring password;
    };

    bool GetKeys(std::vector<tarvex::flvx::KeyItem>& keys) override {
        std::lock_guard lock(mutex_);
        keys.clear();
        if (refuseGetKeys) return false;  // like the database: the list is cleared first
        // The map is ordered by upper-cased GUID, so the list comes out in that order and not in
        // the order of adding.
        for (const auto& [guid, stored] : keys_) keys.push_back(stored.key);
        return true;
    }
    bool AddKey(const tarvex::flvx::Key& key, std::wstring_view password) override {
        std::lock_guard lock(mutex_);
        // A GUID already stored is refused and its entry left as it was: after "{ab}", adding
        // "{AB}" returns false and the first password stays.
        if (refuseAdd || keys_.count(Upper(key.guid)) != 0) return false;
        keys_[Upper(key.guid)] = {key, std::wstring(password)};
        return true;
    }
    // Succeeds for an unknown GUID too. Last-used entries and observed files that mention the key
    // are left alone.
    bool DeleteKey(const std::wstring& guid) override {
        std::lock_guard lock(mutex_);
        keys_.erase(Upper(guid));
        return true;
    }
    bool GetKey(const std::wstring& guid, tarvex::flvx::Key& key) override {
        if (beforeGetKey) beforeGetKey();  // outside the lock: it may hold a worker for a while
        std::lock_guard lock(mutex_);
        auto it = keys_.find(Upper(guid));
        // On failure the caller's key is not touched.
        if (it == keys_.end()) return false;
        key = it->second.key;
        return true;
    }
    // An unknown GUID still answers true, and a name that another key already has is accepted. The
    // text is stored as given; HasKeyName later reduces it with GetKeyDisplayName.
    bool RenameKey(const std::wstring& guid, const std::wstring& name) override {
        std::lock_guard lock(mutex_);
        auto it = keys_.find(Upper(guid));
        if (it != keys_.end()) it->second.key.name = name;
        return true;
    }
    bool HasKey(const std::wstring& guid) override {
        std::lock_guard lock(mutex_);
        return keys_.count(Upper(guid)) != 0;
    }
    // Like the database: the display name, compared exactly.
    bool HasKeyName(const std::wstring& name) override {
        std::lock_guard lock(mutex_);
        for (const auto& [guid, stored] : keys_) {
            if (tarvex::flvx::GetKeyDisplayName(stored.key.name) == name) return true;
        }
        return false;
    }
    bool GetPassword(const std::wstring& guid, std::vector<wchar_t>& password) override {
        std::lock_guard lock(mutex_);
        auto it = keys_.find(Upper(guid));
        // A key stored with an empty password answers false, just like an unknown GUID.
        if (it == keys_.end() || it->second.password.empty()) return false;
        password.assign(it->second.password.begin(), it->second.password.end());
        // The terminator counts in the size, so "pw" yields three elements and data() can be read
        // as a C string.
        password.push_back(L'\0');
        return true;
    }
    // The target is matched exactly, without Upper, and the GUID is not checked against the stored
    // keys. A second call for a target replaces the first.
    bool SetLastUsedKey(const std::wstring& target, const std::wstring& guid) override {
        std::lock_guard lock(mutex_);
        lastUsed_[target] = guid;
        return true;
    }
    std::wstring GetLastUsedKey(const std::wstring& target) override {
        std::lock_guard lock(mutex_);
        auto it = lastUsed_.find(target);
        return it == lastUsed_.end() ? std::wstring() : it->second;
    }
    bool AddObservedFile(const std::wstring& name, const std::wstring& hash, const std::wstring& path,
                         const std::wstring& keyGuid, int derived, const std::tm& modified) override {
        std::lock_guard lock(mutex_);
        for (const auto& file : files_) {
            // The hash alone decides what is a duplicate here, while updating and deleting need
            // both hash and name to match.
            if (Upper(file.hash) == Upper(hash)) return false;
        }
        files_.push_back({name, hash, path, keyGuid, derived, modified, {}});
        return true;
    }
    // Answers true even when no entry matches, unlike SetCopyFacts, which reports that as false.
    bool UpdateObservedFile(const std::wstring& name, const std::wstring& hash, const std::tm& modified,
                            const std::string& facts) override {
        std::lock_guard lock(mutex_);
        for (auto& file : files_) {
            if (Upper(file.hash) == Upper(hash) && Upper(file.name) == Upper(name)) {
                file.modified = modified;
                file.facts = facts;
            }
        }
        return true;
    }
    bool DeleteObservedFile(const std::wstring& name, const std::wstring& hash) override {
        std::lock_guard lock(mutex_);
        std::erase_if(files_, [&](const tarvex::flvx::ObservedFile& file) {
            return Upper(file.hash) == Upper(hash) && Upper(file.name) == Upper(name);
        });
        return true;
    }
    bool GetObservedFiles(std::vector<tarvex::flvx::ObservedFile>& files) override {
        std::lock_guard lock(mutex_);
        // The caller's list keeps its old content on refusal, whereas GetKeys clears it first.
        if (refuseObservedFiles) return false;
        files = files_;
        return true;
    }
    bool SetCopyFacts(const std::wstring& name, const std::wstring& hash, const std::string& facts) override {
        std::lock_guard lock(mutex_);
        for (auto& file : files_) {
            if (Upper(file.hash) == Upper(hash) && Upper(file.name) == Upper(name)) {
                file.facts = facts;
                return true;
            }
        }
        return false;
    }

    size_t KeyCount() {
        std::lock_guard lock(mutex_);
        return keys_.size();
    }
    // Returns a copy, which stays valid after the lock is released. An unknown GUID makes at()
    // throw std::out_of_range.
    StoredKey Stored(const std::wstring& guid) {
        std::lock_guard lock(mutex_);
        return keys_.at(Upper(guid));
    }

    // These two are plain bools that a test writes without the mutex, so set them before other
    // threads use the object.
    bool refuseAdd = false;
    bool refuseGetKeys = false;
    std::atomic<bool> refuseObservedFiles{false};  // GetObservedFiles fails, as a locked keyring makes it
    // Called on the caller's thread each time a key is asked for; set it before the first caller starts.
    std::function<void()> beforeGetKey;

private:
    static std::wstring Upper(std::wstring text) {
        std::transform(text.begin(), text.end(), text.begin(),
                       [](wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - 32) : c; });
        return text;
    }

    // Not recursive: a method that holds it must not call another locking method, so AddKey
    // searches keys_ itself instead of calling HasKey.
    std::mutex mutex_;
    // Indexed by the upper-cased GUID; the Key inside keeps the spelling it was added with.
    std::map<std::wstring, StoredKey> keys_;
    std::map<std::wstring, std::wstring> lastUsed_;
    std::vector<tarvex::flvx::ObservedFile> files_;
};

}  // namespace fltest
