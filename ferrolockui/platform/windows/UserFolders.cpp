#include "platform/UserFolders.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <memory>

namespace tarvex::flvx::platform {
namespace {

// The shell's path of a known folder, without creating it (nor checking that it exists: a profile whose
// folder was removed still has its place); empty when the shell does not know it.
std::optional<std::filesystem::path> KnownFolder(REFKNOWNFOLDERID id) {
    wchar_t* raw = nullptr;
    const HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &raw);
    const std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> path(raw, CoTaskMemFree);
    if (FAILED(result) || raw == nullptr || *raw == L'\0') return std::nullopt;
    std::filesystem::path folder(raw);
    if (!folder.is_absolute()) return std::nullopt;
    return folder;
}

}  // namespace

std::optional<std::filesystem::path> LocalAppDataFolder() { return KnownFolder(FOLDERID_LocalAppData); }

std::optional<std::filesystem::path> UserConfigFolder() { return KnownFolder(FOLDERID_RoamingAppData); }

std::optional<std::filesystem::path> ProductFolder() {
    auto folder = LocalAppDataFolder();
    if (!folder) return std::nullopt;
    return *folder / L"tarvex" / L"Ferrolock" / L"Vix Reader";
}

}  // namespace tarvex::flvx::platform
