#include "platform/MasterKeyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include <fl/fl_frame.h>

#include "platform/AtomicFile.h"
#include "platform/OpenFile.h"
#include "platform/UniqueFd.h"

namespace tarvex::flvx::platform {
namespace {

fl_module_logger g_log = FL_MODULE_LOGGER_INIT;

fl_logger* Logger() { return fl_module_logger_get(&g_log, "DataProtection"); }

constexpr mode_t kKeyFileMode = 0600;
constexpr mode_t kProductFolderMode = 0700;

// A regular file that this user owns and nobody else can read.
bool IsPrivateFile(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

void SyncFolderOf(const std::filesystem::path& path) {
    UniqueFd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) ::fsync(folder.get());
}

int WriteAll(int fd, const uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t written = ::write(fd, data + done, size - done);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno;
        done += static_cast<size_t>(written);
    }
    return 0;
}

}  // namespace

int ReadMasterKeyFile(const std::filesystem::path& path, MasterKey& key) {
    UniqueFd fd(OpenWithoutWaiting(path.c_str(), O_RDONLY | O_NOFOLLOW));
    if (fd.get() < 0) {
        const int error = errno;
        if (error != ENOENT) fl_log(Logger(), FL_LOG_ERROR, "open of %s failed: %s", path.c_str(), std::strerror(error));
        return error;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return errno;
    if (!IsPrivateFile(info)) {
        fl_log(Logger(), FL_LOG_ERROR, "%s is not a private file of this user (owner %u, mode %o)", path.c_str(),
               static_cast<unsigned>(info.st_uid), static_cast<unsigned>(info.st_mode & 07777));
        return EPERM;
    }
    if (info.st_size != static_cast<off_t>(kMasterKeySize)) {
        fl_log(Logger(), FL_LOG_ERROR, "%s has %lld bytes instead of %zu", path.c_str(),
               static_cast<long long>(info.st_size), kMasterKeySize);
        return EINVAL;
    }
    size_t done = 0;
    while (done < kMasterKeySize) {
        const ssize_t got = ::read(fd.get(), key.bytes.data() + done, kMasterKeySize - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return got < 0 ? errno : EINVAL;
        done += static_cast<size_t>(got);
    }
    return 0;
}

int PrepareProductFolder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return error.value();
    if (::chmod(folder.c_str(), kProductFolderMode) != 0) return errno;
    return 0;
}

// The key is written completely to a private temporary file first and then linked to its name, which
// fails when the name exists: of two processes racing here exactly one wins, and the other, like every
// later reader, only ever sees a complete key, which it then reads.
int CreateMasterKeyFile(const std::filesystem::path& path, MasterKey& key) {
    if (const int status = PrepareProductFolder(path.parent_path()); status != 0) {
        fl_log(Logger(), FL_LOG_ERROR, "cannot prepare %s: %s", path.parent_path().c_str(), std::strerror(status));
        return status;
    }
    if (FillRandom(key) != 0) {
        fl_log(Logger(), FL_LOG_ERROR, "botan_rng_get failed");
        return EIO;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
    const int error = WriteFileAtomically(path, bytes, static_cast<std::filesystem::perms>(kKeyFileMode), AtomicPlacement::CreateNew);
    if (error == EEXIST) return ReadMasterKeyFile(path, key);  // another process was first: use its key
    if (error != 0) {
        fl_log(Logger(), FL_LOG_ERROR, "cannot create %s: %s", path.c_str(), std::strerror(error));
        return error;
    }
    return 0;
}

// The zeros are written through the open file and synced before the name goes, so the key's blocks on
// disk hold zeros (as far as the file system writes in place) and no crash leaves the key under its name.
int WipeMasterKeyFile(const std::filesystem::path& path) {
    UniqueFd fd(OpenWithoutWaiting(path.c_str(), O_WRONLY | O_NOFOLLOW));
    if (fd.get() < 0) return errno == ENOENT ? 0 : errno;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return errno;
    if (!IsPrivateFile(info)) return EPERM;
    static constexpr std::array<uint8_t, 4096> kZeros{};
    int error = 0;
    for (off_t left = info.st_size; error == 0 && left > 0;) {
        const size_t chunk = left < static_cast<off_t>(kZeros.size()) ? static_cast<size_t>(left) : kZeros.size();
        error = WriteAll(fd.get(), kZeros.data(), chunk);
        left -= static_cast<off_t>(chunk);
    }
    if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
    if (fd.Close() != 0 && error == 0) error = errno;
    if (error == 0 && ::unlink(path.c_str()) != 0 && errno != ENOENT) error = errno;
    if (error != 0) {
        fl_log(Logger(), FL_LOG_ERROR, "cannot wipe %s: %s", path.c_str(), std::strerror(error));
        return error;
    }
    SyncFolderOf(path);
    return 0;
}

}  // namespace tarvex::flvx::platform
