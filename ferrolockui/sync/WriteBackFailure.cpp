#include "sync/WriteBackFailure.h"

#include <cerrno>

#include <boost/format.hpp>

#include "common/TextTable.h"

namespace tarvex::flvx {
namespace {

// The text key of what an error number means for a write into the encrypted file's folder; empty when
// none says more than the system's own words.
const char* KeyOf(int code) {
    switch (code) {
        case EISDIR: return "writeback_failure_folder";
#ifdef EDQUOT
        case EDQUOT:
#endif
        case ENOSPC: return "writeback_failure_disk_full";
        case EACCES:
        case EPERM: return "writeback_failure_denied";
        case EROFS: return "writeback_failure_read_only";
        case ENOENT:
        case ENOTDIR: return "writeback_failure_gone";
        case EIO: return "writeback_failure_disk";
        default: return nullptr;
    }
}

std::string Other(const std::string& detail) {
    try {
        return (boost::format(GetText("writeback_failure_other")) % detail).str();
    } catch (const std::exception&) {
        return detail;  // a table without the text, or a translation that lost its %s
    }
}

}  // namespace

std::string WriteBackFailureText(const std::system_error& error) {
    // Only the engine's numbers are errno values; a system code (Windows') is said in the system's words.
    if (error.code().category() != std::generic_category()) return Other(error.code().message());
    if (const char* key = KeyOf(error.code().value())) {
        std::string text = GetText(key);
        if (!text.empty()) return text;
    }
    return Other(error.code().message());
}

std::string WriteBackFailureText(const std::exception& error) { return Other(error.what()); }

}  // namespace tarvex::flvx
