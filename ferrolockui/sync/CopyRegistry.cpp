/*
 * Keeps the watched copies in a vector and passes each addition, removal and saved change on to
 * the configuration database. Rows are read once, at construction or at a later EnsureLoaded; from
 * then on the list leads and the rows follow it. A record is found by its row's text, by its paths
 * or by its id, and its facts become text only when they are saved.
 */
#include "sync/CopyRegistry.h"

#include <fl/fl_frame.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "sync/CopyPaths.h"
#include "sync/ListenerLog.h"

namespace tarvex::flvx {

CopyRegistry::CopyRegistry(IConfig* config) : config_(config) {
    EnsureLoaded();
}

bool CopyRegistry::EnsureLoaded() {
    if (loaded_) return true;
    std::vector<ObservedFile> files;
    if (!config_->GetObservedFiles(files)) {
        fl_log(ListenerLog(), FL_LOG_ERROR,
               "The observed files could not be read: every plain copy is kept, and nothing in the temp folder "
               "is removed until they can be.");
        return false;
    }
    loaded_ = true;
    for (ObservedFile& file : files) {
        // A record made while the rows could not be read wins over its stored row, and of two rows
        // for one copy the first stays.
        if (Find(file.hash, file.name) != nullptr) continue;
        // Ids start at 1, so the listener can use 0 for no record.
        CopyRecord record{std::move(file), {}, std::nullopt, ++lastId_, {}, {}, {}};
        // Without readable facts the defaults stay: facts.copy is empty, and ChangeSince then
        // compares by file.modified alone.
        if (std::optional<CopyFacts> facts = FactsFromText(record.file.facts)) record.facts = std::move(*facts);
        // From here record.facts is the live state; the text would go stale with the first change.
        record.file.facts.clear();
        MakePaths(record);
        records_.push_back(std::move(record));
    }
    return true;
}

CopyRecord* CopyRegistry::Find(const std::wstring& hash, const std::wstring& name) {
    for (CopyRecord& record : records_) {
        if (record.file.hash == hash && record.file.name == name) return &record;
    }
    return nullptr;
}

CopyRecord* CopyRegistry::FindCopy(const std::filesystem::path& hash, const std::filesystem::path& name) {
    // Damaged rows have empty paths, which must not match an empty request.
    if (hash.empty() || name.empty()) return nullptr;
    for (CopyRecord& record : records_) {
        if (record.hash == hash && record.name == name) return &record;
    }
    return nullptr;
}

CopyRecord* CopyRegistry::FindId(std::uint64_t id) {
    for (CopyRecord& record : records_) {
        if (record.id == id) return &record;
    }
    return nullptr;
}

bool CopyRegistry::AnyFailing() const {
    return std::any_of(records_.begin(), records_.end(), [](const CopyRecord& record) { return record.facts.failing; });
}

// The returned reference points into the vector, so it holds only until records are next added or
// removed.
const CopyRecord& CopyRegistry::Add(ObservedFile file, CopyFacts facts) {
    if (std::erase_if(records_, [&](const CopyRecord& kept) {
            return kept.file.name == file.name && kept.file.hash == file.hash;
        }) > 0) {
        config_->DeleteObservedFile(file.name, file.hash);
    }
    CopyRecord& record =
        records_.emplace_back(CopyRecord{std::move(file), std::move(facts), std::nullopt, ++lastId_, {}, {}, {}});
    MakePaths(record);
    const ObservedFile& row = record.file;
    if (!config_->AddObservedFile(row.name, row.hash, row.path, row.keyGuid, row.derived, row.modified)) {
        fl_log(ListenerLog(), FL_LOG_ERROR, "Failed to remember observed file in the config database.");
    } else {
        // Facts are stored under the row's name and hash, so the row is added first.
        SaveFacts(record);
    }
    return record;
}

bool CopyRegistry::Remove(const std::wstring& name, const std::wstring& hash) {
    // The arguments must not refer to the record's own strings: erasing moves or destroys those,
    // and both are needed again for the row. Callers holding a record copy its file first.
    if (std::erase_if(records_, [&](const CopyRecord& record) {
            return record.file.name == name && record.file.hash == hash;
        }) == 0) {
        return false;
    }
    config_->DeleteObservedFile(name, hash);
    return true;
}

void CopyRegistry::MakePaths(CopyRecord& record) {
    try {
        record.name = PathOfWide(record.file.name);
        record.hash = PathOfWide(record.file.hash);
        record.original = PathOfWide(record.file.path);
    } catch (const std::exception& e) {
        // All three are cleared together, so a failure on the last one leaves no half-usable
        // record behind.
        record.name.clear();
        record.hash.clear();
        record.original.clear();
        fl_log(ListenerLog(), FL_LOG_ERROR, "An observed file's row names no path: %s", e.what());
    }
}

void CopyRegistry::SaveFacts(const CopyRecord& record) {
    if (!config_->SetCopyFacts(record.file.name, record.file.hash, FactsToText(record.facts))) {
        fl_log(ListenerLog(), FL_LOG_ERROR, "Could not keep what is known of the observed file in the config database.");
    }
}

// Callers need the result: after false, Commit turns Saved into Written, so that a pass does not
// wipe the copy on the strength of this write-back.
bool CopyRegistry::SaveModified(const CopyRecord& record) {
    if (config_->UpdateObservedFile(record.file.name, record.file.hash, record.file.modified, FactsToText(record.facts))) {
        return true;
    }
    fl_log(ListenerLog(), FL_LOG_ERROR, "Could not update the modification date in the config database.");
    return false;
}

void CopyRegistry::RewriteRow(const CopyRecord& record) {
    const ObservedFile& row = record.file;
    // The old row is still found although row.path is already the new original, because name and
    // hash stay the same.
    config_->DeleteObservedFile(row.name, row.hash);
    if (!config_->AddObservedFile(row.name, row.hash, row.path, row.keyGuid, row.derived, row.modified)) {
        fl_log(ListenerLog(), FL_LOG_ERROR, "Failed to remember observed file in the config database.");
    }
    // AddObservedFile takes no facts, so the new row needs them written again.
    SaveFacts(record);
}

}  // namespace tarvex::flvx
