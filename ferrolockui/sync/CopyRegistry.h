// The plain copies the program watches, each with what is known of it, mirrored to the configuration
// database so that a restart knows them: every change to a record here is made to its row too. A
// database that refuses is logged; the list goes on working for this run.
//
// Not thread-safe: its owner (the temp-folder listener) guards it with its lock.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/IConfig.h"
#include "sync/CopyFacts.h"

namespace tarvex::flvx {

struct CopyRecord {
    // The row as the database keeps it, in text. file.modified: the copy's time in whole seconds.
    ObservedFile file;
    // facts.copy is empty for a record of an older build, which knows whole seconds only.
    CopyFacts facts;
    std::optional<std::time_t> lastWriteBack;  // the last successful write-back of this run
    // Which record this is in this run: a record made anew for the same copy gets another, so that work
    // begun on the old one is never taken for the new one's.
    std::uint64_t id = 0;
    // The row's names and original as paths, made from its text once, when the record is made or read
    // (and with the original when a save goes to a file of its own): a save finds its record and its files
    // with them. Empty for a row whose text names no path (a damaged row); its write-back fails.
    std::filesystem::path name;      // the copy's file name
    std::filesystem::path hash;      // its folder in the temp folder
    std::filesystem::path original;  // the encrypted original
};

class CopyRegistry {
public:
    // Reads the rows (a failure leaves the list empty and unknown). Not owned; must outlive the registry.
    explicit CopyRegistry(IConfig* config);

    // Reads the rows again when they could not be read before; false while they still cannot be. A
    // record made in this run meanwhile stays as it is.
    bool EnsureLoaded();
    // The rows were read (none there counts as read).
    bool Loaded() const { return loaded_; }

    std::vector<CopyRecord>& Records() { return records_; }
    const std::vector<CopyRecord>& Records() const { return records_; }
    // By the row's text (the window's requests) and by the copy's paths (the watcher's notices).
    CopyRecord* Find(const std::wstring& hash, const std::wstring& name);
    CopyRecord* FindCopy(const std::filesystem::path& hash, const std::filesystem::path& name);
    CopyRecord* FindId(std::uint64_t id);
    bool AnyFailing() const;

    // A new record and its row, in place of one of the same copy (the copy was decrypted anew: two
    // records would have two different times for one file).
    const CopyRecord& Add(ObservedFile file, CopyFacts facts);
    // Drops the record and its row; false when there was none.
    bool Remove(const std::wstring& name, const std::wstring& hash);

    // The row's facts, its time with its facts (one write, as a write-back changes both), and a row made
    // again for a record whose original changed (the table keeps no way to change a row's original).
    void SaveFacts(const CopyRecord& record);
    bool SaveModified(const CopyRecord& record);
    void RewriteRow(const CopyRecord& record);

private:
    // Makes the record's paths from its row's text.
    static void MakePaths(CopyRecord& record);

    IConfig* config_;
    std::vector<CopyRecord> records_;
    bool loaded_ = false;
    std::uint64_t lastId_ = 0;
};

}  // namespace tarvex::flvx
