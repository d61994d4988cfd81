#include "sync/CopyWriteBack.h"

#include <fl/fl_frame.h>

#include <ctime>
#include <exception>
#include <filesystem>
#include <system_error>

#include "common/TextTable.h"
#include "platform/Folders.h"
#include "sync/ConflictName.h"
#include "sync/CopyPaths.h"
#include "sync/ListenerLog.h"
#include "sync/UtcTime.h"
#include "sync/WriteBackFailure.h"

namespace tarvex::flvx {

namespace {

namespace fs = std::filesystem;

// A save that lands while the copy is being encrypted may have been read in part; the copy is then
// encrypted again, this many times at most. After that the notice of the latest change finishes the job.
constexpr int kWriteBackAttempts = 3;

}  // namespace

CopyWriteBack::CopyWriteBack(IConfig* keys, IFileEncrypter* engine) : keys_(keys), engine_(engine) {}

CopyWriteBack::CopyChange CopyWriteBack::ChangeSince(CopyRecord& record, const FileStamp& current,
                                                    const fs::path& plainCopy) {
    const std::optional<FileStamp>& known = record.facts.copy;
    CopyChange change = CopyChange::None;
    if (!known) {
        // A record of an older build, which keeps whole seconds. A copy dated later within the recorded
        // second may be unchanged since the last write-back, or saved right after it: it is written back so
        // that nothing is lost, but a pass takes that for no evidence of a save and does not wipe the copy.
        const long long recordedSeconds = UtcSeconds(record.file.modified);
        if (WholeSeconds(current.written) > recordedSeconds) return CopyChange::Saved;
        return WriteTime{std::chrono::seconds{recordedSeconds}} < current.written ? CopyChange::MaybeSaved
                                                                                  : CopyChange::None;
    }
    if (known->written != current.written) {
        change = known->written < current.written ? CopyChange::Saved : CopyChange::None;
    } else {
        // The same time: a coarse file-system clock gives one time to several writes close together, and
        // only the size or a new file (a save by rename) shows the later one.
        const bool differs = known->size != current.size || known->identity != current.identity;
        change = differs ? CopyChange::Saved : CopyChange::None;
    }
    if (change == CopyChange::None || record.facts.copyDigest.empty() || current.size != known->size) return change;
    // Newer, but maybe the same bytes (an editor that saves without a change, a file touched, a restore):
    // only a real change is written back.
    if (ContentDigest(plainCopy) != record.facts.copyDigest || ReadFileStamp(plainCopy) != current) return change;
    record.facts.copy = current;
    return CopyChange::None;
}

bool CopyWriteBack::HoldsUnwrittenChanges(CopyRecord& record) {
    try {
        const fs::path plainCopy = PlainCopyPath(GetTempFolderPath(), record);
        const std::optional<FileStamp> current = ReadFileStamp(plainCopy);
        if (!current) return false;  // no copy: nothing to lose
        return record.facts.failing || record.facts.originalDamaged ||
               ChangeSince(record, *current, plainCopy) != CopyChange::None;
    } catch (const std::exception& e) {
        fl_log(ListenerLog(), FL_LOG_ERROR, "Temp file exception: %s", e.what());
        return true;  // the copy cannot be looked at, so it is kept
    }
}

CopyWriteBack::OriginalState CopyWriteBack::CheckOriginal(CopyRecord& record) {
    // A write in place that failed part way changed the original itself: the copy holds the good text and
    // goes back over it. A record of an older build does not know what its original was.
    if (record.facts.originalDamaged || !record.facts.original || record.facts.originalDigest.empty()) {
        return OriginalState::Unknown;
    }
    const fs::path& original = record.original;
    std::error_code error;
    const fs::file_status status = fs::status(original, error);
    if (status.type() == fs::file_type::not_found) return OriginalState::Gone;
    const std::optional<FileStamp> now = ReadFileStamp(original);
    if (!now) return OriginalState::Unreadable;
    if (*now == *record.facts.original) return OriginalState::Same;
    const std::string digest = HeaderDigest(original);
    if (digest.empty()) return OriginalState::Unreadable;
    // Another stamp, the same encryption (a copy made by a backup or sync tool with the same bytes): its
    // header carries the IV drawn for that one write.
    if (digest == record.facts.originalDigest && now->size == record.facts.original->size) {
        record.facts.original = now;
        return OriginalState::Same;
    }
    return OriginalState::Elsewhere;
}

CopyWriteBack::Result CopyWriteBack::CheckAndWriteBack(CopyRecord& record, Outcome& outcome, std::string& failure) {
    // The temp folder is looked up (and checked) once for the whole write-back.
    const fs::path plainCopy = PlainCopyPath(GetTempFolderPath(), record);
    std::optional<FileStamp> current = ReadFileStamp(plainCopy);
    if (!current) {
        fl_log(ListenerLog(), FL_LOG_DEBUG, "Observed file does not exist anymore.");
        return Result::Nothing;
    }
    const CopyChange change = ChangeSince(record, *current, plainCopy);
    // An original damaged by a failed write in place needs the copy back, changed since or not.
    if (change == CopyChange::None && !record.facts.originalDamaged) return Result::Nothing;

    fs::path target = record.original;
    const OriginalState original = CheckOriginal(record);
    if (original == OriginalState::Unreadable) {
        fl_log(ListenerLog(), FL_LOG_ERROR, "The encrypted file cannot be read to check that it is the one the copy came from.");
        std::error_code typeError;
        const bool folder = fs::is_directory(record.original, typeError);
        failure = GetText(folder ? "writeback_failure_folder" : "writeback_failure_unreadable");
        return Result::Failed;
    }
    const bool conflict = original == OriginalState::Elsewhere;
    if (conflict) {
        target = ConflictFileName(record.original, std::time(nullptr));
        fl_log(ListenerLog(), FL_LOG_WARNING, "The encrypted file changed elsewhere; the copy is saved as a file of its own: %s",
               Utf8Of(target).c_str());
    }

    const fs::path& targetPath = target;
    for (int attempt = 1;; ++attempt) {
        const std::optional<FileStamp> before = ReadFileStamp(targetPath);
        bool updated = false;
        try {
            updated = UpdateOriginal(record, target, plainCopy, failure);
        } catch (...) {
            // A write that changed the original and still failed (in place, part way) left it damaged: the
            // copy is now the only good text, and goes back over it whatever the original looks like.
            if (before && ReadFileStamp(targetPath) != before && !conflict) {
                record.facts.originalDamaged = true;
                fl_log(ListenerLog(), FL_LOG_ERROR, "The encrypted file was changed by a write that failed: %s",
                       Utf8Of(target).c_str());
            }
            throw;
        }
        if (!updated) return Result::Failed;
        const std::optional<FileStamp> after = ReadFileStamp(plainCopy);
        if (after == current) break;
        // Changed while it was read: nothing is recorded, so the change's own notice writes it back.
        if (!after || attempt == kWriteBackAttempts) {
            if (conflict) Repoint(record, target, outcome);  // the next write goes to the file this one made
            return Result::Nothing;
        }
        current = after;
    }
    if (conflict) Repoint(record, target, outcome);
    record.facts.copy = current;
    record.facts.copyDigest = ContentDigest(plainCopy);
    if (ReadFileStamp(plainCopy) != current) record.facts.copyDigest.clear();
    record.facts.original = ReadFileStamp(targetPath);
    record.facts.originalDigest = record.facts.original ? HeaderDigest(targetPath) : std::string();
    record.facts.originalDamaged = false;
    record.facts.failing = false;
    record.facts.failure.clear();
    record.file.modified = ToUtc(WholeSeconds(current->written));
    outcome.timeRecorded = true;
    if (conflict) return Result::Conflict;
    return change == CopyChange::Saved ? Result::Saved : Result::Written;
}

void CopyWriteBack::Repoint(CopyRecord& record, const fs::path& newOriginal, Outcome& outcome) {
    // The row keeps the new original as text: converted here, where it changes.
    std::wstring newText = WideOf(newOriginal);
    outcome.repointedFrom = record.file.path;
    record.facts.changedElsewhere = record.file.path;
    record.file.path = std::move(newText);
    record.original = newOriginal;
    // From now on the new file is the one the copy came from.
    record.facts.original = ReadFileStamp(newOriginal);
    record.facts.originalDigest = record.facts.original ? HeaderDigest(newOriginal) : std::string();
}

CopyWriteBack::Outcome CopyWriteBack::Run(CopyRecord& record) {
    Outcome outcome;
    std::string failure;
    Result result = Result::Failed;
    const bool wasFailing = record.facts.failing;
    const bool wasDamaged = record.facts.originalDamaged;
    try {
        result = CheckAndWriteBack(record, outcome, failure);
    } catch (const std::system_error& e) {
        fl_log(ListenerLog(), FL_LOG_ERROR, "Temp file system error: %d - %s", e.code().value(), e.what());
        failure = WriteBackFailureText(e);
    } catch (const std::exception& e) {
        fl_log(ListenerLog(), FL_LOG_ERROR, "Temp file exception: %s", e.what());
        failure = WriteBackFailureText(e);
    } catch (...) {
        fl_log(ListenerLog(), FL_LOG_ERROR, "Temp file exception: unknown");
        failure = "Unknown error";
    }
    const bool failed = result == Result::Failed;
    const bool written = result == Result::Written || result == Result::Saved || result == Result::Conflict;
    if (written) record.lastWriteBack = std::time(nullptr);
    record.facts.failing = failed;
    record.facts.failure = failed ? failure : std::string();
    // A failure is kept across a restart, and so is its end: the copy stays until a write-back succeeds.
    outcome.factsChanged = failed != wasFailing || wasDamaged != record.facts.originalDamaged;
    outcome.failingChanged = failed != wasFailing;
    outcome.result = result;
    return outcome;
}

bool CopyWriteBack::UpdateOriginal(const CopyRecord& record, const fs::path& target, const fs::path& plainCopy,
                                   std::string& failure) {
    Key key;  // Key's destructor overwrites the key bytes, also when EncryptFile throws
    if (!keys_->GetKey(record.file.keyGuid, key)) {
        fl_log(ListenerLog(), FL_LOG_ERROR, "Don't have the key to update original file with changes from the user.");
        failure = GetText("writeback_failure_no_key");
        return false;
    }
    engine_->EncryptFile(plainCopy, target, key, record.file.derived != 0, {});
    fl_log(ListenerLog(), FL_LOG_DEBUG, "Encrypted file has been updated with changes from the user: %s",
           Utf8Of(record.name).c_str());
    return true;
}

}  // namespace tarvex::flvx
