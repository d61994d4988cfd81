// What the file manager's own parts share: the manager's record, the copy request, and the steps that
// every system's output road uses (opening an encrypted source, writing an output). Where an output goes
// and how it replaces a target is each system's own (copy_file in src/posix, src/windows).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "fl/fl_encrypted_file.h"
#include "fl/fl_file_handle.h"
#include "fl/fl_file_manager.h"
#include "fl/fl_frame.h"

struct fl_encrypted_file_manager {
    fl_file_handle* factory = nullptr;
    fl_kek_storage* storage = nullptr;
    fl_password_provider password_provider = nullptr;
    void* password_context = nullptr;
    int32_t refcount = 1;
    std::mutex staging_lock;  // guards staging_dir
    std::string staging_dir;  // empty: none
};

namespace fl::manager {

// The module "EncryptedFileManager": every part of the manager logs as the manager.
fl_logger* logger();

// Owns one reference to a file handle.
struct HandleReleaser {
    void operator()(fl_file_handle* handle) const { fl_file_handle_release(handle); }
};
using HandlePtr = std::unique_ptr<fl_file_handle, HandleReleaser>;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

inline fl_file_identity identity_of(const fl_stat& st) { return {st.st_dev, st.st_ino}; }

enum class Direction { kDecrypt, kEncrypt };

struct CopyRequest {
    Direction direction;
    fl_file_handle* source;
    const char* source_path;
    const fl_stat* source_stat;  // of the source as read: plaintext size for an encrypted source
    const char* target;
    int overwrite;
    const uint8_t* kek_id;
    size_t kek_id_length;
    int mode;
    fl_progress_callback progress;
    void* context;
    // The caller's reference to the source. A system where an open file cannot be replaced gives it up
    // once the output is written, before the output replaces the source itself.
    HandlePtr* source_holder;
};

std::string staging_dir_of(fl_encrypted_file_manager* manager);

// Opens an encrypted file on a plain handle, whose reference passes to the result; null after logging.
fl_file_handle* open_encrypted(fl_encrypted_file_manager* manager, HandlePtr plain);

// Writes the whole output into the new, empty file behind `plain` (a handle that does not own its file):
// plaintext, or an encrypted file for the request's KEK. False with errno after a log line.
bool write_output(fl_encrypted_file_manager* manager, const CopyRequest& request, fl_file_handle* plain);

// Reads a staged output (behind `staged`, a handle that does not own its file) back before it is written
// over a target in place: its size, and an encrypted output's whole body through the engine, which
// checks its integrity hash. False with errno after a log line.
bool check_staged(fl_encrypted_file_manager* manager, const CopyRequest& request, fl_file_handle* staged);

// ---- Each system's own ----------------------------------------------------------------------------

// Writes the request's output to its target and puts it in place. 0, or 1 with errno after a log line.
int copy_file(fl_encrypted_file_manager* manager, const CopyRequest& request);

// Starts writing a written piece of the output behind `plain` to the disk without waiting, so that the
// final sync finds little left. Only a hint.
void start_writeback(fl_file_handle* plain, int64_t offset, int64_t length);

// Fills the bytes from the system's random source. False when it fails.
bool system_random(void* bytes, size_t length);

// Removes the temporaries directly in the folder whose writer is gone (fl_remove_abandoned_temporaries).
int remove_abandoned_temporaries(const char* folder);

// ---- Temporary names (temporary_name.cpp) ---------------------------------------------------------

// A fresh temporary name, to be created with "fail if it exists". False when no random bytes came.
bool make_temporary_name(std::string& name);
// Whether a file name is one of the manager's temporary names.
bool is_temporary_name(const char* file_name);

}  // namespace fl::manager
