// The configuration database as the rest of the program sees it. Operations answer false or empty on
// every failure and never throw (only a text conversion error of a broken wide argument passes).
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common/KeyItem.h"

namespace tarvex::flvx {

// One watched plain copy of a decrypted file.
struct ObservedFile {
    std::wstring name;     // file name of the plain copy
    std::wstring hash;     // its sub-folder of the temp folder
    std::wstring path;     // full path of the encrypted original
    std::wstring keyGuid;  // GUID of the original's key
    int derived = 0;       // 1: the original's key is password-derived and its header carries the extension
    std::tm modified{};    // the copy's last write time, UTC
    // What the temp-folder listener knows of the copy and its original beyond the row above, in a text of
    // its own making; empty for a row that has none (made by a build that did not keep them).
    std::string facts;
};

class IConfig {
public:
    virtual bool GetKeys(std::vector<KeyItem>& keys) = 0;
    virtual bool AddKey(const Key& key, std::wstring_view password) = 0;
    virtual bool DeleteKey(const std::wstring& guid) = 0;
    virtual bool GetKey(const std::wstring& guid, Key& key) = 0;
    virtual bool RenameKey(const std::wstring& guid, const std::wstring& name) = 0;
    virtual bool HasKey(const std::wstring& guid) = 0;
    virtual bool HasKeyName(const std::wstring& displayName) = 0;
    // The password's characters followed by one terminating zero.
    virtual bool GetPassword(const std::wstring& guid, std::vector<wchar_t>& password) = 0;
    virtual bool SetLastUsedKey(const std::wstring& target, const std::wstring& guid) = 0;
    virtual std::wstring GetLastUsedKey(const std::wstring& target) = 0;
    virtual bool AddObservedFile(const std::wstring& name, const std::wstring& hash, const std::wstring& path,
                                 const std::wstring& keyGuid, int derived, const std::tm& modified) = 0;
    // The row's time and the facts beside it (see SetCopyFacts), which a write-back changes together: one
    // opening of the database, not two.
    virtual bool UpdateObservedFile(const std::wstring& name, const std::wstring& hash, const std::tm& modified,
                                    const std::string& facts) = 0;
    virtual bool DeleteObservedFile(const std::wstring& name, const std::wstring& hash) = 0;
    // Fills each record's `facts` too; false when either cannot be read.
    virtual bool GetObservedFiles(std::vector<ObservedFile>& files) = 0;
    // Keeps the facts of a record beside its row (in a table of their own, so that the observed files'
    // table keeps the layout every build reads); DeleteObservedFile removes them with the row.
    virtual bool SetCopyFacts(const std::wstring& name, const std::wstring& hash, const std::string& facts) = 0;
    virtual ~IConfig() = default;
};

}  // namespace tarvex::flvx
