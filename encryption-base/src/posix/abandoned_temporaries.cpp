// Removing the temporaries of writes that will never finish (a killed process leaves its temporary
// beside the target). A writer holds an flock on its temporary from the moment it made it until the file
// is renamed or removed (create_temporary), and the kernel lets go of the lock when the writer dies: a
// temporary whose lock can be taken has no writer left. Nothing else is trusted: not its age, nor a name
// alone.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../file_manager_internal.h"
#include "file_output.h"
#include "fl/fl_encrypted_file.h"

namespace fl::manager {
namespace {

using fl::output::Fd;

struct DirCloser {
    void operator()(DIR* listing) const { closedir(listing); }
};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The engine's temporary names directly in the folder; false with errno when it cannot be read.
bool list_temporaries(int dir_fd, std::vector<std::string>& names) {
    const int listing_fd = dup(dir_fd);  // closedir closes it
    if (listing_fd < 0) return false;
    std::unique_ptr<DIR, DirCloser> listing(fdopendir(listing_fd));
    if (!listing) {
        close(listing_fd);
        return false;
    }
    errno = 0;
    while (const dirent* entry = readdir(listing.get())) {
        if (is_temporary_name(entry->d_name)) names.emplace_back(entry->d_name);
    }
    return errno == 0;
}

// Removes one temporary when its writer is gone; true when it was removed. Only a regular file of our
// own account, never a link: another account's leftover is that account's to clear.
bool remove_if_abandoned(int dir_fd, const std::string& folder, const std::string& name) {
    const std::string path = folder + "/" + name;
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // Any access serves the lock; a write-only temporary (a copy of a write-only source) is opened so.
    Fd file(openat(dir_fd, name.c_str(), O_RDONLY | kFlags));
    if (!file.valid() && errno == EACCES) file.reset(openat(dir_fd, name.c_str(), O_WRONLY | kFlags));
    struct stat st;
    if (!file.valid() || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return false;
    if (flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            fl_log(logger(), FL_LOG_DEBUG, "the temporary file %s is being written: it stays", path.c_str());
        } else {
            fl_log(logger(), FL_LOG_DEBUG, "the temporary file %s cannot be locked (%s): it stays", path.c_str(),
                   std::strerror(errno));
        }
        return false;
    }
    // Still the file at that name: a rename in between would make us remove what came in its place.
    struct stat named;
    if (fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(named, st)) return false;
    // Emptied first where this is its only name, so that no plaintext stays for whoever still has it open.
    // A second name is an output that was linked into place and kept this name too: it keeps its content.
    if (named.st_nlink == 1) {
        const Fd writable(openat(dir_fd, name.c_str(), O_WRONLY | kFlags));
        struct stat opened;
        if (writable.valid() && fstat(writable.get(), &opened) == 0 && same_file(opened, st) &&
            ftruncate(writable.get(), 0) != 0) {
            fl_log(logger(), FL_LOG_DEBUG, "could not empty the temporary file %s: %s", path.c_str(),
                   std::strerror(errno));
        }
    }
    if (unlinkat(dir_fd, name.c_str(), 0) != 0) {
        fl_log(logger(), FL_LOG_WARNING, "could not remove the abandoned temporary file %s: %s", path.c_str(),
               std::strerror(errno));
        return false;
    }
    fl_encrypted_file_forget({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
    fl_log(logger(), FL_LOG_DEBUG, "removed the abandoned temporary file %s", path.c_str());
    return true;
}

}  // namespace

int remove_abandoned_temporaries(const char* folder) {
    if (folder == nullptr || *folder == '\0') {
        errno = ENOENT;
        return -1;
    }
    const Fd dir(open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<std::string> names;
    if (!dir.valid() || !list_temporaries(dir.get(), names)) {
        fl_log(logger(), FL_LOG_DEBUG, "could not look for abandoned temporary files in %s: %s", folder,
               std::strerror(errno));
        return -1;
    }
    int removed = 0;
    for (const std::string& name : names) {
        if (remove_if_abandoned(dir.get(), folder, name)) ++removed;
    }
    return removed;
}

}  // namespace fl::manager
