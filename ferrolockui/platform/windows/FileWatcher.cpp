// The watcher on ReadDirectoryChangesW: one folder handle per watch, read with overlapped I/O (a recursive
// watch asks for its whole subtree, so folders that appear later need nothing of their own). One thread
// waits on every watch's event, an event that wakes it when the watches change and one that ends it.
#include "platform/FileWatcher.h"

#include <windows.h>

#include <fl/fl_frame.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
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

std::string ErrorText(DWORD error) {
    return std::system_category().message(static_cast<int>(error));
}

// Names, last writes and sizes: a save shows as a write or as a rename over the document; attributes
// too, which is where Linux reports a changed mode.
constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE |
                          FILE_NOTIFY_CHANGE_ATTRIBUTES;

// 64 KiB: the most a read may ask for on a network share; what does not fit is an overflow (a rescan).
constexpr size_t kBufferBytes = 64 * 1024;

// WaitForMultipleObjects takes this many handles; two are the stop and wake events.
constexpr size_t kMaxWatches = MAXIMUM_WAIT_OBJECTS - 2;

// The watcher whose thread runs here, if any: removeWatch on that thread must not wait for itself.
thread_local const void* t_watcherOfThisThread = nullptr;

std::string Utf8(const std::wstring& text) {
    const std::u8string utf8 = fs::path(text).u8string();
    return std::string(utf8.begin(), utf8.end());
}

bool IsSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// Folder paths are kept without a trailing separator, except a drive's root ("C:\").
std::wstring WithoutTrailingSeparators(std::wstring path) {
    while (path.size() > 1 && IsSeparator(path.back()) && !(path.size() == 3 && path[1] == L':')) path.pop_back();
    return path;
}
std::wstring Join(const std::wstring& folder, const std::wstring& name) {
    return IsSeparator(folder.back()) ? folder + name : folder + L'\\' + name;
}
fs::path DirOf(const std::wstring& folder) {
    return fs::path(folder);
}
std::wstring ParentOf(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return path;
    return WithoutTrailingSeparators(path.substr(0, slash + 1));
}
std::wstring NameOf(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}
// Names on Windows are compared without regard to case.
bool SameText(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                TRUE) == CSTR_EQUAL;
}
bool IsInTree(const std::wstring& path, const std::wstring& tree) {
    if (SameText(path, tree)) return true;
    if (path.size() <= tree.size() || !SameText(path.substr(0, tree.size()), tree)) return false;
    return IsSeparator(tree.back()) || IsSeparator(path[tree.size()]);
}
bool IsFolder(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// Wine's ReadDirectoryChangesW watches only those sub-folders of a tree that were created, or opened by
// some program, after the watch began; opening each folder of the tree once makes it watch them all
// (and costs Windows itself little).
void OpenEveryFolderBelow(const fs::path& folder) {
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        std::error_code typeError;
        if (entry->symlink_status(typeError).type() != fs::file_type::directory) continue;
        const HANDLE handle = CreateFileW(entry->path().c_str(), FILE_LIST_DIRECTORY,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
        OpenEveryFolderBelow(entry->path());
    }
}

}  // namespace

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
        std::wstring root;  // absolute, without a trailing separator
        FileWatchListener* listener = nullptr;
        bool recursive = false;
        HANDLE folder = INVALID_HANDLE_VALUE;
        HANDLE event = nullptr;  // manual reset, signalled when a read completes
        OVERLAPPED overlapped{};
        std::vector<DWORD> buffer = std::vector<DWORD>(kBufferBytes / sizeof(DWORD));  // DWORD-aligned
        bool reading = false;  // a read is in flight

        ~Watch();
        bool StartRead();
        // Ends the read in flight, waiting for it to let go of the buffer.
        void CancelRead();
    };
    struct RawEvent {
        DWORD action;
        std::wstring path;  // relative to the watch's root
    };
    // The folder and names as the system gave their UTF-16: a path of them is no text conversion.
    struct Notice {
        WatchID watchId;
        fs::path dir;
        fs::path filename;
        Actions::Action action;
        fs::path oldFilename;
    };

    void Run();
    // A completed read of `watch`: starts the next one and answers the notices of this one (after an
    // overflow, those of a rescan).
    std::vector<Notice> Complete(Watch& watch);
    void Translate(const Watch& watch, const std::vector<RawEvent>& events, std::vector<Notice>& notices);
    void Push(const Watch& watch, const std::wstring& path, Actions::Action action, const std::wstring& old,
              std::vector<Notice>& notices);
    // Reports everything below `path` as Add (a folder that came in), or every file as Modified (a rescan).
    void Scan(const Watch& watch, const std::wstring& path, Actions::Action action, std::vector<Notice>& notices);
    void Dispatch(const std::vector<Notice>& notices);
    // True when the path belongs to the tree of a watch other than `watch`.
    bool IsOtherWatchs(const Watch& watch, const std::wstring& path) const;

    HANDLE stopEvent_ = nullptr;
    HANDLE wakeEvent_ = nullptr;  // the watches changed: the thread waits on the new set
    std::thread thread_;
    std::once_flag started_;
    std::atomic<bool> stopping_{false};  // set by the destructor: notices not yet delivered are dropped

    std::mutex tablesMutex_;  // guards the tables below and nextId_
    std::map<WatchID, std::unique_ptr<Watch>> watches_;
    // Removed while the thread may be waiting on their events: the thread closes them.
    std::vector<std::unique_ptr<Watch>> retired_;
    bool running_ = false;
    WatchID nextId_ = 1;

    // Held by the thread around each listener call, so that removeWatch can wait for one in progress.
    std::mutex dispatchMutex_;
};

FileWatcher::Impl::Watch::~Watch() {
    CancelRead();
    if (folder != INVALID_HANDLE_VALUE) CloseHandle(folder);
    if (event != nullptr) CloseHandle(event);
}

bool FileWatcher::Impl::Watch::StartRead() {
    ResetEvent(event);
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event;
    if (!ReadDirectoryChangesW(folder, buffer.data(), static_cast<DWORD>(buffer.size() * sizeof(DWORD)),
                               recursive ? TRUE : FALSE, kFilter, nullptr, &overlapped, nullptr)) {
        fl_log(Log(), FL_LOG_ERROR, "ReadDirectoryChangesW failed: %s", ErrorText(GetLastError()).c_str());
        reading = false;
        return false;
    }
    reading = true;
    return true;
}

void FileWatcher::Impl::Watch::CancelRead() {
    if (!reading) return;
    CancelIoEx(folder, &overlapped);
    DWORD bytes = 0;
    GetOverlappedResult(folder, &overlapped, &bytes, TRUE);
    reading = false;
}

FileWatcher::Impl::Impl() {
    stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    wakeEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (stopEvent_ == nullptr || wakeEvent_ == nullptr)
        fl_log(Log(), FL_LOG_ERROR, "CreateEvent failed: %s", ErrorText(GetLastError()).c_str());
}

FileWatcher::Impl::~Impl() {
    if (thread_.joinable()) {
        stopping_ = true;
        SetEvent(stopEvent_);
        thread_.join();
    }
    watches_.clear();
    retired_.clear();
    if (stopEvent_ != nullptr) CloseHandle(stopEvent_);
    if (wakeEvent_ != nullptr) CloseHandle(wakeEvent_);
}

WatchID FileWatcher::Impl::addWatch(const fs::path& directory, FileWatchListener* listener, bool recursive) {
    if (stopEvent_ == nullptr || wakeEvent_ == nullptr || listener == nullptr) return WatchErrors::WatcherFailed;
    if (directory.empty()) return WatchErrors::FileNotFound;
    std::wstring root;
    try {
        std::error_code error;
        const fs::path absolute = fs::absolute(directory, error);
        if (error) return WatchErrors::FileNotFound;
        root = WithoutTrailingSeparators(absolute.lexically_normal().wstring());
    } catch (const std::exception&) {
        return WatchErrors::FileNotFound;
    }

    const DWORD attributes = GetFileAttributesW(root.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return GetLastError() == ERROR_ACCESS_DENIED ? WatchErrors::FileNotReadable : WatchErrors::FileNotFound;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return WatchErrors::FileNotFound;

    const std::lock_guard lock(tablesMutex_);
    for (const auto& [id, other] : watches_) {
        if (SameText(other->root, root) || (other->recursive && IsInTree(root, other->root)) ||
            (!other->recursive && SameText(ParentOf(root), other->root))) {
            return WatchErrors::FileRepeated;
        }
    }
    if (watches_.size() >= kMaxWatches) {
        fl_log(Log(), FL_LOG_ERROR, "Too many watches");
        return WatchErrors::WatcherFailed;
    }

    auto watch = std::make_unique<Watch>();
    // Others may still rename or delete the folder and what is in it.
    watch->folder = CreateFileW(root.c_str(), FILE_LIST_DIRECTORY,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (watch->folder == INVALID_HANDLE_VALUE) {
        const DWORD reason = GetLastError();
        if (reason == ERROR_ACCESS_DENIED) return WatchErrors::FileNotReadable;
        if (reason == ERROR_FILE_NOT_FOUND || reason == ERROR_PATH_NOT_FOUND) return WatchErrors::FileNotFound;
        fl_log(Log(), FL_LOG_ERROR, "CreateFileW failed: %s", ErrorText(reason).c_str());
        return WatchErrors::WatcherFailed;
    }
    watch->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (watch->event == nullptr) {
        fl_log(Log(), FL_LOG_ERROR, "CreateEvent failed: %s", ErrorText(GetLastError()).c_str());
        return WatchErrors::WatcherFailed;
    }
    watch->id = nextId_;
    watch->root = root;
    watch->listener = listener;
    watch->recursive = recursive;
    // The system keeps what changes from the first read on: it is started now, so that what happens
    // before watch() starts the thread is delivered then.
    if (!watch->StartRead()) return WatchErrors::WatcherFailed;
    const WatchID id = nextId_++;
    watches_[id] = std::move(watch);
    if (running_) SetEvent(wakeEvent_);
    if (recursive) OpenEveryFolderBelow(root);
    return id;
}

void FileWatcher::Impl::removeWatch(WatchID watchid) {
    {
        const std::lock_guard lock(tablesMutex_);
        const auto found = watches_.find(watchid);
        if (found == watches_.end()) return;
        std::unique_ptr<Watch> watch = std::move(found->second);
        watches_.erase(found);
        if (running_) {
            // The thread may be waiting on its event: it closes it once it has stopped waiting.
            retired_.push_back(std::move(watch));
            SetEvent(wakeEvent_);
        }
    }
    // A listener call in progress ends before this returns (the watcher's own thread cannot wait for it).
    if (t_watcherOfThisThread != this) {
        const std::lock_guard waitForListener(dispatchMutex_);
    }
}

void FileWatcher::Impl::watch() {
    if (stopEvent_ == nullptr || wakeEvent_ == nullptr) return;
    std::call_once(started_, [this] {
        const std::lock_guard lock(tablesMutex_);
        running_ = true;
        thread_ = std::thread([this] { Run(); });
    });
}

void FileWatcher::Impl::Run() {
    t_watcherOfThisThread = this;
    for (;;) {
        std::vector<HANDLE> handles{stopEvent_, wakeEvent_};
        std::vector<Watch*> waitedOn;
        {
            const std::lock_guard lock(tablesMutex_);
            retired_.clear();  // nobody waits on their events now
            for (auto& [id, watch] : watches_) {
                if (!watch->reading) continue;
                handles.push_back(watch->event);
                waitedOn.push_back(watch.get());
            }
        }
        const DWORD signalled =
            WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, INFINITE);
        if (signalled == WAIT_OBJECT_0 || signalled == WAIT_FAILED) {
            if (signalled == WAIT_FAILED)
                fl_log(Log(), FL_LOG_ERROR, "WaitForMultipleObjects failed: %s", ErrorText(GetLastError()).c_str());
            return;
        }
        if (signalled == WAIT_OBJECT_0 + 1) continue;
        const size_t index = signalled - WAIT_OBJECT_0 - 2;
        if (index >= waitedOn.size()) continue;
        std::vector<Notice> notices;
        {
            const std::lock_guard lock(tablesMutex_);
            Watch* watch = waitedOn[index];
            const auto found = watches_.find(watch->id);
            // A watch removed meanwhile is in retired_, closed at the top of the loop.
            if (found == watches_.end() || found->second.get() != watch) continue;
            notices = Complete(*watch);
        }
        Dispatch(notices);
    }
}

std::vector<FileWatcher::Impl::Notice> FileWatcher::Impl::Complete(Watch& watch) {
    std::vector<Notice> notices;
    DWORD bytes = 0;
    const bool done = GetOverlappedResult(watch.folder, &watch.overlapped, &bytes, FALSE) != 0;
    const DWORD error = done ? ERROR_SUCCESS : GetLastError();
    if (!done && error == ERROR_IO_INCOMPLETE) return notices;
    watch.reading = false;

    // Take the notices out of the buffer, then read again at once: changes in between are kept.
    std::vector<RawEvent> events;
    if (done && bytes > 0) {
        const auto* base = reinterpret_cast<const unsigned char*>(watch.buffer.data());
        for (size_t offset = 0;;) {
            FILE_NOTIFY_INFORMATION info;
            std::memcpy(&info, base + offset, offsetof(FILE_NOTIFY_INFORMATION, FileName));
            std::wstring name(info.FileNameLength / sizeof(wchar_t), L'\0');
            std::memcpy(name.data(), base + offset + offsetof(FILE_NOTIFY_INFORMATION, FileName),
                        info.FileNameLength);
            events.push_back({info.Action, std::move(name)});
            if (info.NextEntryOffset == 0) break;
            offset += info.NextEntryOffset;
            if (offset >= bytes) break;
        }
    }

    const bool overflow = (done && bytes == 0) || error == ERROR_NOTIFY_ENUM_DIR;
    // A read also ends without notices when the thread that started it ended.
    const bool lost = overflow || error == ERROR_OPERATION_ABORTED;
    if (!done && !lost) fl_log(Log(), FL_LOG_DEBUG, "ReadDirectoryChangesW ended: %s", ErrorText(error).c_str());
    watch.StartRead();
    try {
        if (lost) {
            Scan(watch, watch.root, Actions::Modified, notices);
        } else {
            Translate(watch, events, notices);
        }
    } catch (const std::exception& e) {
        fl_log(Log(), FL_LOG_ERROR, "A notice could not be read: %s", e.what());
    }
    if (!watch.reading && !IsFolder(watch.root)) {
        // The watched folder itself is gone: its handle reports nothing any more.
        notices.push_back({watch.id, DirOf(ParentOf(watch.root)), fs::path(NameOf(watch.root)), Actions::Delete, {}});
    }
    return notices;
}

void FileWatcher::Impl::Translate(const Watch& watch, const std::vector<RawEvent>& events,
                                  std::vector<Notice>& notices) {
    const std::wstring* renamedFrom = nullptr;  // the first half of a rename
    for (const RawEvent& event : events) {
        const std::wstring path = Join(watch.root, event.path);
        switch (event.action) {
            case FILE_ACTION_ADDED:
                Push(watch, path, Actions::Add, L"", notices);
                if (watch.recursive && IsFolder(path)) Scan(watch, path, Actions::Add, notices);
                break;
            case FILE_ACTION_REMOVED:
                Push(watch, path, Actions::Delete, L"", notices);
                break;
            case FILE_ACTION_MODIFIED:
                // A folder changes its last write when an entry comes or goes; those entries are reported.
                if (!IsFolder(path)) Push(watch, path, Actions::Modified, L"", notices);
                break;
            case FILE_ACTION_RENAMED_OLD_NAME:
                if (renamedFrom != nullptr) Push(watch, Join(watch.root, *renamedFrom), Actions::Delete, L"", notices);
                renamedFrom = &event.path;
                break;
            case FILE_ACTION_RENAMED_NEW_NAME:
                if (renamedFrom == nullptr) {  // in from outside the tree
                    Push(watch, path, Actions::Add, L"", notices);
                    if (watch.recursive && IsFolder(path)) Scan(watch, path, Actions::Add, notices);
                } else {
                    const std::wstring oldPath = Join(watch.root, *renamedFrom);
                    if (SameText(ParentOf(oldPath), ParentOf(path))) {
                        Push(watch, path, Actions::Moved, NameOf(oldPath), notices);
                    } else {
                        Push(watch, oldPath, Actions::Delete, L"", notices);
                        Push(watch, path, Actions::Add, L"", notices);
                    }
                }
                renamedFrom = nullptr;
                break;
            default:
                break;
        }
    }
    // The second half never came: moved out of the tree.
    if (renamedFrom != nullptr) Push(watch, Join(watch.root, *renamedFrom), Actions::Delete, L"", notices);
}

void FileWatcher::Impl::Push(const Watch& watch, const std::wstring& path, Actions::Action action,
                             const std::wstring& old, std::vector<Notice>& notices) {
    if (IsOtherWatchs(watch, path)) return;
    // Wine goes on reporting the entries of a folder that was renamed or moved out of the tree under the
    // folder's old path: such a notice names a folder that is not there.
    if (action != Actions::Delete && !IsFolder(ParentOf(path))) return;
    Notice notice{watch.id, DirOf(ParentOf(path)), fs::path(NameOf(path)), action, fs::path(old)};
    // One write comes as several notices (its data, its size, its time): one report is enough.
    if (action == Actions::Modified && !notices.empty()) {
        const Notice& last = notices.back();
        if (last.action == action && last.watchId == notice.watchId && last.dir == notice.dir &&
            last.filename == notice.filename)
            return;
    }
    notices.push_back(std::move(notice));
}

void FileWatcher::Impl::Scan(const Watch& watch, const std::wstring& path, Actions::Action action,
                             std::vector<Notice>& notices) {
    std::error_code error;
    fs::directory_iterator entry(path, error);
    if (error) fl_log(Log(), FL_LOG_DEBUG, "Could not scan %s: %s", Utf8(path).c_str(), error.message().c_str());
    for (const fs::directory_iterator end; !error && entry != end; entry.increment(error)) {
        const std::wstring child = entry->path().wstring();
        std::error_code typeError;
        const bool isFolder = entry->symlink_status(typeError).type() == fs::file_type::directory;
        if (action == Actions::Add || !isFolder) Push(watch, child, action, L"", notices);
        // Links to folders are not followed: one to a folder above would loop.
        if (isFolder && watch.recursive) Scan(watch, child, action, notices);
    }
}

bool FileWatcher::Impl::IsOtherWatchs(const Watch& watch, const std::wstring& path) const {
    for (const auto& [id, other] : watches_) {
        if (id == watch.id || !IsInTree(other->root, watch.root) || SameText(other->root, watch.root)) continue;
        if (other->recursive ? IsInTree(path, other->root) : SameText(ParentOf(path), other->root)) return true;
    }
    return false;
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
            listener = watch->second->listener;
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
