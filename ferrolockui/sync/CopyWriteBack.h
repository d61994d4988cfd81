// Tells whether a plain copy holds a save that is not in its encrypted original, and writes it back.
//
// Each copy remembers what it came from and what it was (CopyFacts): only a copy whose content really
// changed is written back, and never over an original that changed elsewhere since the copy came from
// it (or since the program last wrote it). Such a save goes to a new encrypted file beside the original
// instead, and the copy belongs to that file from then on: both versions stay.
//
// It works on one record, which its caller has copied or holds: the record's file and facts change as it
// goes, and the outcome says what its caller must keep in the database and report. It reads keys from
// the configuration and writes nothing there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/IConfig.h"
#include "common/IFileEncrypter.h"
#include "platform/PlainFileAccess.h"
#include "sync/CopyRegistry.h"

namespace tarvex::flvx {

class CopyWriteBack {
public:
    enum class CopyChange {
        None,
        Saved,       // saved since the record's time
        MaybeSaved,  // within the record's whole second, after it: saved or not, the database cannot tell
    };

    enum class Result {
        Nothing,   // no save since the record's time, no copy, or a change that its own notice finishes
        Written,   // written back; the copy stays
        Saved,     // written back for a certain save: a pass wipes the copy
        Conflict,  // the original changed elsewhere: written into a file of its own, which the copy follows
        Failed,    // the change could not be written back
    };

    struct Outcome {
        Result result = Result::Nothing;
        // Not empty: the copy was saved into a file of its own (record.file.path now) because this
        // original changed elsewhere. The record's row is to be made again.
        std::wstring repointedFrom;
        bool timeRecorded = false;   // the record's time and facts are the copy's written state
        bool factsChanged = false;   // the failure or the damage changed: the facts are to be kept
        bool failingChanged = false; // the write-back started or stopped failing: to be reported
    };

    // Neither is owned; both must outlive this.
    CopyWriteBack(IConfig* keys, IFileEncrypter* engine);

    // Writes the copy back when it may hold a save not yet in the original (or when the original was
    // damaged by a write that failed part way). Never throws: a failure is logged and kept in the
    // record's facts (failing, failure).
    Outcome Run(CopyRecord& record);

    // Whether the copy (`plainCopy`, whose stamp is `current`) changed since the record's state; a copy
    // that only looks newer but holds the same bytes counts as unchanged (and its stamp is taken as the
    // record's).
    static CopyChange ChangeSince(CopyRecord& record, const FileStamp& current, const std::filesystem::path& plainCopy);
    // The record's copy holds changes that could not be written back yet: its write-back failed, or the
    // copy changed since it was last written. Never throws: a copy that cannot be looked at holds some.
    static bool HoldsUnwrittenChanges(CopyRecord& record);

private:
    // What the original is now, against what the copy came from.
    enum class OriginalState { Same, Unknown, Gone, Elsewhere, Unreadable };

    static OriginalState CheckOriginal(CopyRecord& record);
    Result CheckAndWriteBack(CopyRecord& record, Outcome& outcome, std::string& failure);
    bool UpdateOriginal(const CopyRecord& record, const std::filesystem::path& target,
                        const std::filesystem::path& plainCopy, std::string& failure);
    static void Repoint(CopyRecord& record, const std::filesystem::path& newOriginal, Outcome& outcome);

    IConfig* keys_;
    IFileEncrypter* engine_;
};

}  // namespace tarvex::flvx
