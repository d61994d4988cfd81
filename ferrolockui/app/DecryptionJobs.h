// The decryption of an encrypted file into its plain copy: one job at a time, copied from the Model
// when it starts, run on a worker thread, with its progress for the main window, its cancel, and the
// engine's failures mapped to the results the windows know. The result reaches the Model on the UI
// thread, inside the event that ends the job.
//
// Threads: everything runs on the UI thread except the worker (Run and the decryptions) and OnProgress
// (called by the engine on the worker thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/Model.h"
#include "sync/TempDirListener.h"
#include "ui/CryptView.h"

namespace tarvex::flvx {

class CryptoEngine;
class IConfig;
class WorkerThreads;

class DecryptionJobs {
public:
    // One decryption as its worker sees it: a copy of what the Model said when it started, so that
    // nothing the windows do meanwhile reaches the worker, and the worker's result, which it hands back
    // inside the event that ends it.
    struct FileJob {
        std::wstring source;  // the encrypted original, absolute
        std::wstring target;  // where the plain copy goes
        std::wstring tempSubfolder;
        std::wstring password;  // wiped when the job ends
        std::wstring kekId;
        std::int32_t passwordDerived = 0;
        ProcessingMode mode = ProcessingMode::None;
        StartMode startMode = StartMode::SingleFile;
        std::atomic<bool> cancelled{false};
        // Set by the worker.
        OperationResult result = OperationResult::NoResult;
        bool keyRemembered = true;
        bool keptCopy = false;  // the copy holds changes not written back: it is opened, not decrypted over
        // The original as it was just before the decryption: its copy belongs to this version.
        std::optional<TempDirListener::Origin> origin;
        ~FileJob();
    };

    // No pointer is owned. `stopRequested` asks a running decryption to stop.
    DecryptionJobs(Model* model, IConfig* config, CryptoEngine* engine, TempDirListener* listener,
                   WorkerThreads* threads, const std::atomic<bool>* stopRequested);

    // Copies what the Model says into a job and starts its worker; refused (logged) while one runs.
    void Start();
    // The user asked to stop the file being opened. Its worker cannot be stopped while it derives the key
    // from the password (seconds): it is let go to finish on its own, and whatever it ends with is
    // dropped, so that the window is free at once and a file chosen next never receives that result.
    void Cancel();
    // Marks the running job cancelled without letting it go (the program is ending).
    void MarkCancelled();
    // From Start until the job's result was taken (Finish) or the job cancelled.
    bool Running() const { return running; }
    const std::shared_ptr<FileJob>& Current() const { return current; }
    // The running job, whose result has arrived; nothing runs afterwards.
    std::shared_ptr<FileJob> Finish();

    // The engine's progress callback, on the worker thread: true asks it to stop.
    bool OnProgress(float fraction);
    // Where the worker's progress goes: the main window's link while it exists.
    void SetProgressTarget(std::shared_ptr<CryptProgressForwarder> target);

private:
    void Run(const std::shared_ptr<FileJob>& job);
    OperationResult DecryptWithPassword(FileJob& job);
    OperationResult DecryptWithStoredKey(FileJob& job);

    Model* model;
    IConfig* config;
    CryptoEngine* engine;
    TempDirListener* listener;
    WorkerThreads* threads;
    const std::atomic<bool>* stopRequested;
    bool running = false;  // from Start until its OperationFinished
    std::shared_ptr<FileJob> current;  // the running decryption's job, while running
    std::mutex progressMutex;
    std::shared_ptr<CryptProgressForwarder> progressTarget;
};

}  // namespace tarvex::flvx
