#include "platform/Applications.h"

#include <windows.h>

#include <shlobj.h>
#include <shlwapi.h>

#include <filesystem>

#include <wx/window.h>

#include <fl/fl_frame.h>

namespace tarvex::flvx {
namespace {

fl_module_logger g_log = FL_MODULE_LOGGER_INIT;

fl_logger* Log() { return fl_module_logger_get(&g_log, "UI Controller"); }

}  // namespace

bool HasAssociatedApplication(const std::wstring& path) {
    const std::wstring extension = std::filesystem::path(path).extension().wstring();
    if (extension.empty()) return false;
    // The program that the type's open verb starts; only its presence counts, so a name too long for
    // the buffer (E_POINTER) is an answer too.
    wchar_t executable[MAX_PATH] = {};
    DWORD length = MAX_PATH;
    const HRESULT result = AssocQueryStringW(ASSOCF_INIT_IGNOREUNKNOWN | ASSOCF_NOTRUNCATE, ASSOCSTR_EXECUTABLE,
                                             extension.c_str(), nullptr, executable, &length);
    if (SUCCEEDED(result) || result == E_POINTER) return true;
    fl_log(Log(), FL_LOG_DEBUG, "No application for the type: AssocQueryStringW answered 0x%08lx",
           static_cast<unsigned long>(result));
    return false;
}

ChosenApplication OpenWithChosenApplication(const std::wstring& path, wxWindow* parent) {
    OPENASINFO info{};
    info.pcszFile = path.c_str();
    // The shell opens the file with the chosen program itself, and may offer to keep that choice.
    info.oaifInFlags = OAIF_EXEC | OAIF_ALLOW_REGISTRATION;
    const HWND owner = parent != nullptr ? static_cast<HWND>(parent->GetHandle()) : nullptr;
    const HRESULT result = SHOpenWithDialog(owner, &info);
    if (SUCCEEDED(result)) return ChosenApplication::Opened;
    if (result == HRESULT_FROM_WIN32(ERROR_CANCELLED)) {
        fl_log(Log(), FL_LOG_DEBUG, "No application was chosen.");
    } else {
        fl_log(Log(), FL_LOG_ERROR, "SHOpenWithDialog failed: 0x%08lx", static_cast<unsigned long>(result));
    }
    return ChosenApplication::Declined;
}

}  // namespace tarvex::flvx
