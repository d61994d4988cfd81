// The watcher on inotify: one inotify watch per folder of a watched tree, added as folders appear; a
// poll() on the inotify descriptor and an eventfd that ends the thread at once.
#include "platform/FileWatcher.h"

#include <fl/fl_frame.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace tarvex::flvx {

static fl_module_logger g_log = FL_MODULE_LOGGER_INIT;

namespace {

namespace fs = std::filesystem;

fl_logger* Log() {
    return fl_module_logger_get(&g_log, "FileWatcher");
}

std::string ErrorText(int error) {
    return std::generic_category().message(error);
}

// IN_MODIFY comes with every write() call and is reported by nothing: a write session is reported once,
// at IN_CLOSE_WRITE.
constexpr uint32_t kEvents = IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                             IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// The two halves of a rename are queued one right after the other, but a read can end between them:
// this long the thread waits for the second half before it takes the first for a move out of the tree.
constexpr int kMovePairWaitMs = 10;
constexpr int kMovePairWaitRounds = 8;

// The watcher whose thread runs here, if any: removeWatch on that thread must not wait for itself.
thread_local const void* t_watcherOfThisThread = nullptr;

// Folder paths are kept without a trailing "/" (except the root folder "/").
std::string Join(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}
fs::path DirOf(const std::string& folder) {
    return fs::path(folder);
}
std::string ParentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}
std::string NameOf(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}
bool IsInTree(const std::string& path, const std::string& tree) {
    return path == tree || (path.size() > tree.size() && path.compare(0, tree.size(), tree) == 0 &&
                            (tree == "/" || path[tree.size()] == '/'));
}

}  // namespace

// The inotify side of the watcher.
class FileWatcher::Impl {
public:
    Impl();
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    WatchID addWatch(const fs::path& directory, FileWatchListener* listener, bool recursive);
    void removeWatch(WatchID watchid);
    void watch();

private:
    struct Watch {
        WatchID id = 0;
        std::string root;  // absolute, without a trailing "/"
        FileWatchListener* listener = nullptr;
        bool recursive = false;
        int rootDescriptor = -1;
    };
    // One inotify watch: a folder of some watch's tree.
    struct Folder {
        WatchID watchId = 0;
        std::string path;
    };
    struct RawEvent {
        int descriptor;
        uint32_t mask;
        uint32_t cookie;
        std::string name;
    };
    // The folder and names as inotify gave their bytes: a path of them is no text conversion.
    struct Notice {
        WatchID watchId;
        fs::path dir;
        fs::path filename;
        Actions::Action action;
        fs::path oldFilename;
    };
    enum class Report {
        Nothing,     // a watch being added: only set up the inotify watches
        AllAsAdded,  // a folder that just appeared: everything in it is new
        Rescan,      // after an overflow: known files as Modified, unknown folders as added
    };

    void Run();
    std::vector<RawEvent> ReadEvents();
    bool ReadAvailable(std::vector<RawEvent>& events);
    std::vector<Notice> Translate(const std::vector<RawEvent>& events);
    void TranslateOne(const RawEvent& event, const RawEvent* moveSource, std::vector<Notice>& notices);
    void TranslateMove(const RawEvent& from, const RawEvent& to, std::vector<Notice>& notices);
    void Dispatch(const std::vector<Notice>& notices);

    // Watches one folder (and, for a recursive watch, every folder below it) and reports what it finds.
    // `seen` collects the descriptors of the folders found (for a rescan).
    void WatchTree(Watch& watch, const std::string& path, Report report, std::vector<Notice>& notices,
                   std::set<int>* seen);
    void RescanAll(std::vector<Notice>& notices);
    void ForgetTree(WatchID watchId, const std::string& path);
    void RenameTree(WatchID watchId, const std::string& oldPath, const std::string& newPath);
    void ForgetWatch(WatchID watchId);

    int inotifyFd_ = -1;
    int stopFd_ = -1;  // an eventfd that wakes the thread to end it
    std::thread thread_;
    std::once_flag started_;
    std::atomic<bool> stopping_{false};  // set by the destructor: notices not yet delivered are dropped

    std::mutex tablesMutex_;  // guards the two tables and nextId_
    std::map<WatchID, Watch> watches_;
    std::map<int, Folder> folders_;  // by inotify watch descriptor
    WatchID nextId_ = 1;

    // Held by the thread around each listener call, so that removeWatch can wait for one in progress.
    std::mutex dispatchMutex_;
};

FileWatcher::Impl::Impl() {
    inotifyFd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotifyFd_ < 0) fl_log(Log(), FL_LOG_ERROR, "inotify_init1 failed: %s", ErrorText(errno).c_str());
    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0) fl_log(Log(), FL_LOG_ERROR, "eventfd failed: %s", ErrorText(errno).c_str());
}

FileWatcher::Impl::~Impl() {
    if (thread_.joinable()) {
        stopping_ = true;
        const uint64_t one = 1;
        if (write(stopFd_, &one, sizeof one) != sizeof one) {
            fl_log(Log(), FL_LOG_ERROR, "write failed: %s", ErrorText(errno).c_str());
        }
        thread_.join();
    }
    if (inotifyFd_ >= 0) close(inotifyFd_);
    if (stopFd_ >= 0) close(stopFd_);
}

WatchID FileWatcher::Impl::addWatch(const fs::path& directory, FileWatchListener* listener, bool recursive) {
    if (inotifyFd_ < 0 || listener == nullptr) return WatchErrors::WatcherFailed;
    std::error_code error;
    std::string root = fs::absolute(directory, error).lexically_normal().string();
    if (error || directory.empty()) return WatchErrors::FileNotFound;
    while (root.size() > 1 && root.back() == '/') root.pop_back();

    struct stat info {};
    if (stat(root.c_str(), &info) != 0) {
        return errno == EACCES ? WatchErrors::FileNotReadable : WatchErrors::FileNotFound;
    }
    if (!S_ISDIR(info.st_mode)) return WatchErrors::FileNotFound;

    const std::lock_guard lock(tablesMutex_);
    for (const auto& [id, watch] : watches_) {
        if (watch.root == root) return WatchErrors::FileRepeated;
    }
    const int descriptor = inotify_add_watch(inotifyFd_, root.c_str(), kEvents | IN_ONLYDIR);
    if (descriptor < 0) {
        const int reason = errno;
        if (reason == EACCES) return WatchErrors::FileNotReadable;
        if (reason == ENOENT || reason == ENOTDIR) return WatchErrors::FileNotFound;
        fl_log(Log(), FL_LOG_ERROR, "inotify_add_watch failed: %s", ErrorText(reason).c_str());
        return WatchErrors::WatcherFailed;
    }
    // The same folder under another name, or a folder inside another watch's tree.
    if (folders_.count(descriptor) != 0) return WatchErrors::FileRepeated;

    const WatchID id = nextId_++;
    Watch& watch = watches_[id];
    watch = {id, root, listener, recursive, descriptor};
    folders_[descriptor] = {id, root};
    if (recursive) {
        std::vector<Notice> unused;
        WatchTree(watch, root, Report::Nothing, unused, nullptr);
    }
    return id;
}

void FileWatcher::Impl::removeWatch(WatchID watchid) {
    {
        const std::lock_guard lock(tablesMutex_);
        if (watches_.count(watchid) == 0) return;
        ForgetWatch(watchid);
    }
    // A listener call in progress ends before this returns (the watcher's own thread cannot wait for it).
    if (t_watcherOfThisThread != this) {
        const std::lock_guard waitForListener(dispatchMutex_);
    }
}

void FileWatcher::Impl::watch() {
    if (inotifyFd_ < 0 || stopFd_ < 0) return;
    std::call_once(started_, [this] { thread_ = std::thread([this] { Run(); }); });
}

void FileWatcher::Impl::Run() {
    t_watcherOfThisThread = this;
    for (;;) {
        std::array<pollfd, 2> fds{{{stopFd_, POLLIN, 0}, {inotifyFd_, POLLIN, 0}}};
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            fl_log(Log(), FL_LOG_ERROR, "poll failed: %s", ErrorText(errno).c_str());
            return;
        }
        if (fds[0].revents != 0) return;
        if ((fds[1].revents & POLLIN) != 0) {
            Dispatch(Translate(ReadEvents()));
        } else if (fds[1].revents != 0) {
            fl_log(Log(), FL_LOG_ERROR, "poll failed: revents %d", fds[1].revents);
            return;
        }
    }
}

std::vector<FileWatcher::Impl::RawEvent> FileWatcher::Impl::ReadEvents() {
    std::vector<RawEvent> events;
    ReadAvailable(events);
    for (int round = 0; round < kMovePairWaitRounds; ++round) {
        if (events.empty() || (events.back().mask & IN_MOVED_FROM) == 0) break;
        pollfd fd{inotifyFd_, POLLIN, 0};
        if (poll(&fd, 1, kMovePairWaitMs) <= 0 || !ReadAvailable(events)) break;
    }
    return events;
}

bool FileWatcher::Impl::ReadAvailable(std::vector<RawEvent>& events) {
    alignas(inotify_event) std::array<char, 64 * 1024> buffer;
    bool readSome = false;
    for (;;) {
        const ssize_t size = read(inotifyFd_, buffer.data(), buffer.size());
        if (size < 0 && errno == EINTR) continue;
        if (size < 0 && errno != EAGAIN)
            fl_log(Log(), FL_LOG_ERROR, "read failed: %s", ErrorText(errno).c_str());
        if (size <= 0) return readSome;
        readSome = true;
        for (ssize_t offset = 0; offset < size;) {
            inotify_event header;
            std::memcpy(&header, buffer.data() + offset, sizeof header);
            const char* name = buffer.data() + offset + sizeof header;
            events.push_back(
                {header.wd, header.mask, header.cookie, std::string(name, strnlen(name, header.len))});
            offset += static_cast<ssize_t>(sizeof header + header.len);
        }
    }
}

std::vector<FileWatcher::Impl::Notice> FileWatcher::Impl::Translate(const std::vector<RawEvent>& events) {
    // Pair each MOVED_TO with the MOVED_FROM of the same cookie before it.
    std::map<uint32_t, size_t> openMoves;
    std::vector<const RawEvent*> sourceOf(events.size(), nullptr);
    std::vector<bool> paired(events.size(), false);
    for (size_t i = 0; i < events.size(); ++i) {
        if ((events[i].mask & IN_MOVED_FROM) != 0) openMoves[events[i].cookie] = i;
        if ((events[i].mask & IN_MOVED_TO) == 0) continue;
        const auto source = openMoves.find(events[i].cookie);
        if (source == openMoves.end()) continue;
        sourceOf[i] = &events[source->second];
        paired[source->second] = true;
        openMoves.erase(source);
    }

    std::vector<Notice> notices;
    const std::lock_guard lock(tablesMutex_);
    for (size_t i = 0; i < events.size(); ++i) {
        if (!paired[i])
            TranslateOne(events[i], sourceOf[i], notices);  // a paired MOVED_FROM goes with its MOVED_TO
    }
    return notices;
}

void FileWatcher::Impl::TranslateOne(const RawEvent& event, const RawEvent* moveSource,
                               std::vector<Notice>& notices) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
        RescanAll(notices);
        return;
    }
    if (moveSource != nullptr) {
        TranslateMove(*moveSource, event, notices);
        return;
    }
    const auto found = folders_.find(event.descriptor);
    if (found == folders_.end()) return;  // its watch was removed meanwhile
    if ((event.mask & IN_IGNORED) != 0) {
        folders_.erase(found);
        return;
    }
    const Folder folder = found->second;  // a copy: the tables may change below
    Watch& watch = watches_.at(folder.watchId);
    const bool isFolder = (event.mask & IN_ISDIR) != 0;

    if (event.name.empty()) {  // about the watched folder itself; a sub-folder's parent reports it
        if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0 && event.descriptor == watch.rootDescriptor) {
            notices.push_back(
                {watch.id, DirOf(ParentOf(watch.root)), NameOf(watch.root), Actions::Delete, ""});
            // Where it went is unknown, so the paths of its tree are stale.
            if ((event.mask & IN_MOVE_SELF) != 0) ForgetTree(watch.id, watch.root);
        }
        return;
    }

    const fs::path dir = DirOf(folder.path);
    const std::string path = Join(folder.path, event.name);
    if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
        notices.push_back({watch.id, dir, event.name, Actions::Add, ""});
        if (isFolder && watch.recursive) WatchTree(watch, path, Report::AllAsAdded, notices, nullptr);
    }
    if ((event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
        notices.push_back({watch.id, dir, event.name, Actions::Delete, ""});
        // A folder moved out lives on elsewhere, and its notices would carry stale paths.
        if (isFolder && (event.mask & IN_MOVED_FROM) != 0) ForgetTree(watch.id, path);
    }
    if (!isFolder && (event.mask & (IN_CLOSE_WRITE | IN_ATTRIB)) != 0) {
        notices.push_back({watch.id, dir, event.name, Actions::Modified, ""});
    }
}

void FileWatcher::Impl::TranslateMove(const RawEvent& from, const RawEvent& to, std::vector<Notice>& notices) {
    const auto source = folders_.find(from.descriptor);
    const auto target = folders_.find(to.descriptor);
    if (source == folders_.end() || target == folders_.end() ||
        source->second.watchId != target->second.watchId) {
        // Out of one watched tree and into another (or into none, or from none).
        TranslateOne(from, nullptr, notices);
        TranslateOne(to, nullptr, notices);
        return;
    }
    const WatchID watchId = target->second.watchId;
    const std::string oldPath = Join(source->second.path, from.name);
    const std::string newPath = Join(target->second.path, to.name);
    if (from.descriptor == to.descriptor) {
        notices.push_back({watchId, DirOf(target->second.path), to.name, Actions::Moved, from.name});
    } else {
        notices.push_back({watchId, DirOf(source->second.path), from.name, Actions::Delete, ""});
        notices.push_back({watchId, DirOf(target->second.path), to.name, Actions::Add, ""});
    }
    if ((to.mask & IN_ISDIR) != 0) RenameTree(watchId, oldPath, newPath);
}

void FileWatcher::Impl::Dispatch(const std::vector<Notice>& notices) {
    for (const Notice& notice : notices) {
        if (stopping_) return;
        const std::lock_guard dispatching(dispatchMutex_);
        FileWatchListener* listener = nullptr;
        {
            const std::lock_guard lock(tablesMutex_);
            const auto watch = watches_.find(notice.watchId);
            if (watch == watches_.end()) continue;
            listener = watch->second.listener;
        }
        try {
            listener->handleFileAction(notice.watchId, notice.dir, notice.filename, notice.action,
                                       notice.oldFilename);
        } catch (const std::exception& e) {
            fl_log(Log(), FL_LOG_ERROR, "A listener failed: %s", e.what());
        } catch (...) {
            fl_log(Log(), FL_LOG_ERROR, "A listener failed");
        }
    }
}

void FileWatcher::Impl::WatchTree(Watch& watch, const std::string& path, Report report,
                            std::vector<Notice>& notices, std::set<int>* seen) {
    // Links below the root are not followed (a link to a folder above would loop); the root may be one.
    const uint32_t follow = path == watch.root ? 0 : IN_DONT_FOLLOW;
    const int descriptor = inotify_add_watch(inotifyFd_, path.c_str(), kEvents | IN_ONLYDIR | follow);
    if (descriptor < 0) {
        // A folder that is already gone again needs nothing; its parent reports its deletion.
        if (errno != ENOENT && errno != ENOTDIR) {
            fl_log(Log(), FL_LOG_ERROR, "inotify_add_watch failed: %s", ErrorText(errno).c_str());
        }
        return;
    }
    const auto known = folders_.find(descriptor);
    if (known != folders_.end() && known->second.watchId != watch.id) return;  // another watch's tree
    const bool wasKnown = known != folders_.end();
    folders_[descriptor] = {watch.id, path};
    if (path == watch.root) watch.rootDescriptor = descriptor;
    if (seen != nullptr) seen->insert(descriptor);

    if (report == Report::Rescan && !wasKnown) {
        // Its creation notice was lost with the overflow: it and everything in it are new.
        if (path != watch.root)
            notices.push_back({watch.id, DirOf(ParentOf(path)), NameOf(path), Actions::Add, ""});
        report = Report::AllAsAdded;
    }
    const fs::path dir = DirOf(path);
    std::error_code error;
    for (fs::directory_iterator entry(path, error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        std::error_code typeError;
        const bool isFolder = entry->symlink_status(typeError).type() == fs::file_type::directory;
        if (report == Report::AllAsAdded) notices.push_back({watch.id, dir, name, Actions::Add, ""});
        if (report == Report::Rescan && !isFolder)
            notices.push_back({watch.id, dir, name, Actions::Modified, ""});
        if (isFolder && watch.recursive) WatchTree(watch, Join(path, name), report, notices, seen);
    }
}

void FileWatcher::Impl::RescanAll(std::vector<Notice>& notices) {
    for (auto& [id, watch] : watches_) {
        std::set<int> seen;
        WatchTree(watch, watch.root, Report::Rescan, notices, &seen);
        // Folders that are gone: their deletion notices were lost with the overflow.
        for (auto folder = folders_.begin(); folder != folders_.end();) {
            if (folder->second.watchId == id && seen.count(folder->first) == 0) {
                inotify_rm_watch(inotifyFd_, folder->first);
                folder = folders_.erase(folder);
            } else {
                ++folder;
            }
        }
    }
}

void FileWatcher::Impl::ForgetTree(WatchID watchId, const std::string& path) {
    for (auto folder = folders_.begin(); folder != folders_.end();) {
        if (folder->second.watchId == watchId && IsInTree(folder->second.path, path)) {
            inotify_rm_watch(inotifyFd_, folder->first);
            folder = folders_.erase(folder);
        } else {
            ++folder;
        }
    }
}

void FileWatcher::Impl::RenameTree(WatchID watchId, const std::string& oldPath, const std::string& newPath) {
    for (auto& [descriptor, folder] : folders_) {
        if (folder.watchId == watchId && IsInTree(folder.path, oldPath)) {
            folder.path = newPath + folder.path.substr(oldPath.size());
        }
    }
}

void FileWatcher::Impl::ForgetWatch(WatchID watchId) {
    for (auto folder = folders_.begin(); folder != folders_.end();) {
        if (folder->second.watchId == watchId) {
            inotify_rm_watch(inotifyFd_, folder->first);
            folder = folders_.erase(folder);
        } else {
            ++folder;
        }
    }
    watches_.erase(watchId);
}

FileWatcher::FileWatcher() : impl_(std::make_unique<Impl>()) {}

FileWatcher::~FileWatcher() = default;

WatchID FileWatcher::addWatch(const fs::path& directory, FileWatchListener* listener, bool recursive) {
    return impl_->addWatch(directory, listener, recursive);
}

void FileWatcher::removeWatch(WatchID watchid) {
    impl_->removeWatch(watchid);
}

void FileWatcher::watch() {
    impl_->watch();
}

}  // namespace tarvex::flvx
