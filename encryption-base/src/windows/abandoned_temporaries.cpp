// Removing the temporaries of writes that will never finish (a killed process leaves its temporary
// beside the target). A writer keeps its temporary open from the moment it made it until the file is in
// place, and Windows closes a dead process's handles: a temporary that can be opened with no sharing at
// all has no writer left, and while it is open so, nobody can open, rename or write it. Nothing else is
// trusted: not its age, nor a name alone.
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../file_manager_internal.h"
#include "fl/fl_encrypted_file.h"
#include "win32_file.h"

namespace fl::manager {
namespace {

using fl::win32::UniqueHandle;

struct FindCloser {
    void operator()(HANDLE find) const { FindClose(find); }
};

// The engine's temporary names directly in the folder (with its trailing separator); false with errno.
bool list_temporaries(const std::wstring& folder, std::vector<std::wstring>& names) {
    WIN32_FIND_DATAW entry;
    const HANDLE find = FindFirstFileExW((folder + L"*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                         nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        errno = fl::win32::errno_from(GetLastError());
        return false;
    }
    const std::unique_ptr<void, FindCloser> closer(find);
    do {
        // A link, a folder or anything else under such a name is not ours.
        if ((entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) continue;
        if (is_temporary_name(fl::win32::narrow(entry.cFileName).c_str())) names.emplace_back(entry.cFileName);
    } while (FindNextFileW(find, &entry));
    if (GetLastError() != ERROR_NO_MORE_FILES) {
        errno = fl::win32::errno_from(GetLastError());
        return false;
    }
    return true;
}

// Removes one temporary when its writer is gone; true when it was removed.
bool remove_if_abandoned(const std::wstring& path) {
    const std::string path_utf8 = fl::win32::narrow(path);
    constexpr DWORD kFlags = FILE_FLAG_OPEN_REPARSE_POINT;
    // No sharing: refused while anyone (its writer above all) has it open. Write access empties it; a file
    // that refuses it is removed unemptied.
    UniqueHandle file(CreateFileW(path.c_str(), DELETE | GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  kFlags, nullptr));
    bool writable = file.valid();
    if (!file.valid() && GetLastError() == ERROR_ACCESS_DENIED) {
        file.reset(CreateFileW(path.c_str(), DELETE | GENERIC_READ, 0, nullptr, OPEN_EXISTING, kFlags, nullptr));
    }
    if (!file.valid()) {
        const DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION) {
            fl_log(logger(), FL_LOG_DEBUG, "the temporary file %s is in use: it stays", path_utf8.c_str());
        } else if (!fl::win32::is_missing(error)) {
            fl_log(logger(), FL_LOG_DEBUG, "the temporary file %s cannot be opened alone (error %lu): it stays",
                   path_utf8.c_str(), static_cast<unsigned long>(error));
        }
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file.get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        return false;
    }
    // Emptied first where this is its only name, so that no plaintext stays behind in the file's clusters
    // for whoever opens it by its identity. A second name is an output that kept this name too.
    if (writable && info.nNumberOfLinks == 1) {
        FILE_END_OF_FILE_INFO end = {};
        if (!SetFileInformationByHandle(file.get(), FileEndOfFileInfo, &end, sizeof end)) {
            fl_log(logger(), FL_LOG_DEBUG, "could not empty the temporary file %s (error %lu)", path_utf8.c_str(),
                   static_cast<unsigned long>(GetLastError()));
        }
    }
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition, sizeof disposition)) {
        fl_log(logger(), FL_LOG_WARNING, "could not remove the abandoned temporary file %s (error %lu)",
               path_utf8.c_str(), static_cast<unsigned long>(GetLastError()));
        return false;
    }
    fl_encrypted_file_forget({info.dwVolumeSerialNumber,
                              (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow});
    file.reset();  // the file goes with its last handle
    fl_log(logger(), FL_LOG_DEBUG, "removed the abandoned temporary file %s", path_utf8.c_str());
    return true;
}

}  // namespace

int remove_abandoned_temporaries(const char* folder) {
    std::wstring wide;
    if (folder == nullptr || !fl::win32::widen(folder, wide)) return -1;
    if (wide.back() != L'\\' && wide.back() != L'/') wide += L'\\';
    std::vector<std::wstring> names;
    if (!list_temporaries(wide, names)) {
        fl_log(logger(), FL_LOG_DEBUG, "could not look for abandoned temporary files in %s: %s", folder,
               std::strerror(errno));
        return -1;
    }
    int removed = 0;
    for (const std::wstring& name : names) {
        if (remove_if_abandoned(wide + name)) ++removed;
    }
    return removed;
}

}  // namespace fl::manager
