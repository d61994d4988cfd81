#include "app/DecryptionJobs.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include <fl/fl_frame.h>

#include "app/ControllerLog.h"
#include "app/StartupMarks.h"
#include "app/WorkerThreads.h"
#include "common/AccountSecret.h"
#include "common/IConfig.h"
#include "common/TextConversion.h"
#include "engine/CryptoEngine.h"
#include "platform/FileAccess.h"

namespace tarvex::flvx {

namespace fs = std::filesystem;

DecryptionJobs::DecryptionJobs(Model* theModel, IConfig* configuration, CryptoEngine* cryptoEngine,
                               TempDirListener* tempDirListener, WorkerThreads* workerThreads,
                               const std::atomic<bool>* stop)
    : model(theModel),
      config(configuration),
      engine(cryptoEngine),
      listener(tempDirListener),
      threads(workerThreads),
      stopRequested(stop) {}

void DecryptionJobs::Start() {
    if (running) {
        // The window is locked while a worker runs; a second start would read the first one's fields.
        fl_log(ControllerLog(), FL_LOG_ERROR, "A file operation is running already.");
        return;
    }
    auto job = std::make_shared<FileJob>();
    job->source = model->currentFile;
    job->target = model->MakeTargetPath();
    job->tempSubfolder = model->tempSubfolder;
    job->password = model->password;
    WipeString(model->password);  // the worker has its copy
    job->kekId = model->kekId;
    job->passwordDerived = model->passwordDerived;
    job->mode = model->processingMode;
    job->startMode = model->startMode;
    running = true;
    current = job;
    threads->Start([this, job] { Run(job); });
}

void DecryptionJobs::Cancel() {
    fl_log(ControllerLog(), FL_LOG_DEBUG, "Cancelling the file operation.");
    // Checked by the worker before it decrypts, by the engine at every chunk and before the key is stored,
    // and by the result's delivery.
    current->cancelled.store(true);
    current.reset();
    running = false;
}

void DecryptionJobs::MarkCancelled() {
    if (current) current->cancelled.store(true);
}

std::shared_ptr<DecryptionJobs::FileJob> DecryptionJobs::Finish() {
    std::shared_ptr<FileJob> job = std::move(current);
    current.reset();
    running = false;
    return job;
}

void DecryptionJobs::SetProgressTarget(std::shared_ptr<CryptProgressForwarder> target) {
    const std::lock_guard lock(progressMutex);
    progressTarget = std::move(target);
}

DecryptionJobs::FileJob::~FileJob() { WipeString(password); }

namespace {

// A plain copy written by a decryption the user cancelled after all (the cancel came after the engine's
// last look at it) is not kept.
void DiscardCopy(const std::wstring& target) {
    std::error_code error;
    fs::remove(PathFromWide(target), error);
    if (error) fl_log(ControllerLog(), FL_LOG_ERROR, "Failed to remove the copy of a cancelled decryption.");
}

}  // namespace

void DecryptionJobs::Run(const std::shared_ptr<FileJob>& shared) {
    FileJob& job = *shared;
    MarkStartup("worker-started");
    OperationResult result = OperationResult::NoResult;
    if (job.cancelled.load()) {
        // Cancelled before it began: nothing is touched.
        result = OperationResult::Cancelled;
    } else {
        if (job.startMode == StartMode::Background &&
            !listener->ForgetObservedFile(FileNameOf(job.target), job.tempSubfolder)) {
            // Its copy started to hold changes that could not be written back since the file was chosen:
            // it is opened as it is instead of being decrypted over.
            job.keptCopy = true;
        }
        MarkStartup("worker-copy-forgotten");
        if (job.startMode == StartMode::Background && !job.keptCopy) {
            job.origin = TempDirListener::ReadOrigin(job.source);
            // A clean-up pass on the listener's thread may have wiped the copy kept there before, and its
            // folder with it, since the target was chosen.
            std::error_code folderError;
            if (!job.target.empty()) {
                fs::create_directories(PathFromWide(job.target).parent_path(), folderError);
            }
        }
        switch (job.keptCopy ? ProcessingMode::None : job.mode) {
            case ProcessingMode::DecryptWithPassword: result = DecryptWithPassword(job); break;
            case ProcessingMode::DecryptWithStoredKey: result = DecryptWithStoredKey(job); break;
            default:
                if (job.keptCopy) {
                    result = OperationResult::Decrypted;
                    break;
                }
                fl_log(ControllerLog(), FL_LOG_ERROR,
                       "Unrecognized file processing mode: %d", static_cast<int>(job.mode));
                break;
        }
        if (result == OperationResult::Decrypted && !job.keptCopy && job.cancelled.load()) {
            DiscardCopy(job.target);
            result = OperationResult::Cancelled;
        }
    }
    WipeString(job.password);
    job.result = result;
    // The result reaches the Model on the UI thread; the job travels with it, so the Controller reads the
    // finished job, not fields another start may have changed. A job the user cancelled was let go: its
    // result is dropped there, whatever it is (the cancel may have come after the worker's last look).
    model->CallAfter([theModel = model, shared] {
        const FileJob& finished = *shared;
        if (finished.cancelled.load()) {
            fl_log(ControllerLog(), FL_LOG_DEBUG, "Dropped the result of a cancelled file operation: %d",
                   static_cast<int>(finished.result));
            if (finished.result == OperationResult::Decrypted && !finished.keptCopy) DiscardCopy(finished.target);
            return;
        }
        // The derived key is stored now: in the interactive start the window empties itself and lists it.
        if (finished.result == OperationResult::Decrypted && finished.mode == ProcessingMode::DecryptWithPassword &&
            finished.startMode == StartMode::Interactive) {
            theModel->processingMode = ProcessingMode::None;
            theModel->currentFile.clear();
            theModel->pathVerdict = PathVerdict::None;
            theModel->RefreshKeys();
        }
        theModel->SetResult(finished.result, finished.target);
    });
}

namespace {

// The result of a decryption that the engine refused.
enum class DecryptKind { Password, StoredKey };
OperationResult MapDecryptError(const CryptoError& failure, DecryptKind worker) {
    const int code = failure.code().value();
    switch (failure.kind()) {
        case CryptoError::Kind::Cancelled: return OperationResult::Cancelled;
        case CryptoError::Kind::NoUsableKey: return OperationResult::WrongPassword;
        case CryptoError::Kind::Integrity: return OperationResult::IntegrityFailed;
        case CryptoError::Kind::KdfLimit:
            fl_log(ControllerLog(), FL_LOG_ERROR,
                   "Refused the file's key-derivation parameters: ErrorCode %d", code);
            return OperationResult::KdfRefused;
        case CryptoError::Kind::Io: break;
    }
    if (worker == DecryptKind::Password) {
        fl_log(ControllerLog(), FL_LOG_ERROR,
               "Unable to decrypt file: ErrorCode %d - %s", code, failure.what());
    } else {
        fl_log(ControllerLog(), FL_LOG_ERROR,
               "Unable to decrypt with stored key: ErrorCode %d - %s", code, failure.what());
    }
    return OperationResult::DecryptFailed;
}

// Clears a write protection of an earlier copy at the path, so that the new copy can replace it.
void ClearReadOnly(const std::wstring& path) {
    const fs::path file = PathFromWide(path);
    std::error_code queryError;
    if (!fs::exists(fs::status(file, queryError)) || platform::MayWriteFile(file)) return;
    std::error_code error;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, error);
    if (error) fl_log(ControllerLog(), FL_LOG_ERROR, "Failed to clear read-only flag from file.");
}

// A copy whose changes could not be written back opens read-only: the original is write-protected, or
// it is a mail program's cached attachment.
void ApplyReadOnlyRule(StartMode mode, const std::wstring& source, const std::wstring& target) {
    if (mode != StartMode::Background) return;
    const bool mailCache = source.find(L"\\INetCache\\Content.Outlook\\") != std::wstring::npos;
    if (!mailCache && platform::MayWriteFile(PathFromWide(source))) return;
    std::error_code error;
    fs::permissions(PathFromWide(target), fs::perms::owner_read, fs::perm_options::replace, error);
    if (error) fl_log(ControllerLog(), FL_LOG_WARNING, "Failed to set read-only access for decrypted file.");
}

}  // namespace

OperationResult DecryptionJobs::DecryptWithPassword(FileJob& job) {
    try {
        ClearReadOnly(job.target);
        const PasswordDecryption learnt = engine->DecryptFileWithPassword(
            PathFromWide(job.source), PathFromWide(job.target), job.password,
            [this, &job](float fraction) { return job.cancelled.load() || OnProgress(fraction); });
        // The plain copy is made; a key that cannot be remembered does not undo it, the user is told.
        job.keyRemembered = learnt.keyReadBack && (!learnt.key || config->AddKey(*learnt.key, job.password));
        if (!job.keyRemembered) fl_log(ControllerLog(), FL_LOG_ERROR,
                                       "Failed to remember the key of the decrypted file.");
        ApplyReadOnlyRule(job.startMode, job.source, job.target);
        return OperationResult::Decrypted;
    } catch (const CryptoError& failure) {
        return MapDecryptError(failure, DecryptKind::Password);
    } catch (const std::exception& failure) {
        fl_log(ControllerLog(), FL_LOG_ERROR, "Unable to decrypt file: %s", failure.what());
        return OperationResult::DecryptFailed;
    }
}

OperationResult DecryptionJobs::DecryptWithStoredKey(FileJob& job) {
    Key key;
    if (!config->GetKey(job.kekId, key)) return OperationResult::KeyNotStored;
    MarkStartup("worker-key-read");
    try {
        ClearReadOnly(job.target);
        const auto progress = [this, &job](float fraction) { return job.cancelled.load() || OnProgress(fraction); };
        engine->DecryptFileWithKey(PathFromWide(job.source), PathFromWide(job.target), key, progress);
        MarkStartup("worker-decrypted");
        ApplyReadOnlyRule(job.startMode, job.source, job.target);
        return OperationResult::Decrypted;
    } catch (const CryptoError& failure) {
        return MapDecryptError(failure, DecryptKind::StoredKey);
    } catch (const std::exception& failure) {
        fl_log(ControllerLog(), FL_LOG_ERROR, "Unable to decrypt with stored key: %s", failure.what());
        return OperationResult::DecryptFailed;
    }
}

bool DecryptionJobs::OnProgress(float fraction) {
    if (stopRequested->load()) return true;
    std::shared_ptr<CryptProgressForwarder> target;
    {
        const std::lock_guard lock(progressMutex);
        target = progressTarget;
    }
    // The forwarder drops the report once its window is gone.
    if (target) target->Report(fraction);
    return false;
}

}  // namespace tarvex::flvx
