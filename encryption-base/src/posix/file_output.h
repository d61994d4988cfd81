// The POSIX side of writing an output file, for the file manager (file_output.cpp): finding the target
// without following a link where none may be followed, the temporary file in the target's folder, carrying
// a replaced file's metadata over, renaming into place (without replacing, when asked), and the engine's
// temporary names.
#pragma once

#include <sys/stat.h>

#include <string>

#include "fl/fl_frame.h"

// renameat2(2); tests swap it for one that refuses RENAME_NOREPLACE, to walk the link()+unlink() road.
extern "C" int (*fl_output_renameat2)(int old_dir, const char* old_name, int new_dir, const char* new_name,
                                      unsigned int flags);

namespace fl::output {

// Owns a descriptor; closing keeps errno.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1);
    // Gives the descriptor up to the caller, unclosed.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// The target of an output as it was found before anything was written.
struct Target {
    std::string folder;  // the folder the output goes into ("." for a bare name)
    std::string name;    // the file's name in it
    Fd dir;              // the folder, open
    bool exists = false;
    bool through_link = false;  // reached through a symbolic link, which stays
    struct stat st = {};        // of the existing file
    Fd existing;                // the existing file, open for reading; may be invalid (no read access)

    std::string path() const { return folder + "/" + name; }
};

// Finds the target. A symbolic link is followed only with follow_link, and only to a file that exists;
// otherwise ELOOP. An existing target must be a regular file (EISDIR, EINVAL). False with errno after a
// log line.
bool find_target(const char* path, bool follow_link, Target& target);

// Creates a new file with a fresh temporary name in the folder (O_CREAT|O_EXCL|O_NOFOLLOW, read-write,
// with mode, less the umask), locked (flock) for as long as the descriptor stays open, so that
// remove_abandoned_temporaries leaves it alone. -1 with errno.
int create_temporary(int dir_fd, mode_t mode, std::string& name);

// Gives fd what the replaced target was: owner and group where allowed (EPERM is no failure), its
// extended attributes (ENOTSUP and EPERM are no failures) and, last, exactly its mode bits. False with
// errno after a log line.
bool carry_metadata(int fd, const Target& target);

// Renames the temporary into place; without replace, an entry that exists at the target's name (or
// appears meanwhile) is never replaced: EEXIST. False with errno after a log line.
bool rename_into_place(int dir_fd, const std::string& temporary, const std::string& name, bool replace);

// Copies all of `from` over `to` from offset 0 and cuts `to` to that size; fsyncs it. *touched tells
// whether any byte of `to` may have changed. False with errno.
bool copy_contents(int from, int to, int64_t size, bool* touched);

// Starts writing the file's dirty pages in [offset, offset + length) to the disk and returns without
// waiting, so that the disk works while the caller goes on and the final fsync finds little left. Only a
// hint: a failure shows in that fsync.
void start_writeback(int fd, int64_t offset, int64_t length);

}  // namespace fl::output
