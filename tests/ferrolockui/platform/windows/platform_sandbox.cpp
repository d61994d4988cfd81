#include "../platform_sandbox.h"

#include <windows.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace fltest {
namespace {

std::atomic<unsigned> g_sandboxes{0};

HKEY CreateKey(HKEY parent, const std::wstring& name) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(parent, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        throw std::runtime_error("cannot create the sandbox's registry key");
    }
    return key;
}

void SetText(HKEY key, const wchar_t* name, const std::wstring& value) {
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

// The system's own services read parts of the machine's hive (data protection its cryptographic
// providers): the redirected hive gets a copy of them.
void CopyMachineKey(HKEY machine, const wchar_t* name) {
    HKEY source = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, name, 0, KEY_READ, &source) != ERROR_SUCCESS) return;
    HKEY target = CreateKey(machine, name);
    RegCopyTreeW(source, nullptr, target);
    RegCloseKey(target);
    RegCloseKey(source);
}

}  // namespace

PlatformSandbox::PlatformSandbox(const std::filesystem::path& root) {
    key_ = L"Software\\tarvex-test\\" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++g_sandboxes);
    localAppData_ = root / L"LocalAppData";
    HKEY user = CreateKey(HKEY_CURRENT_USER, key_ + L"\\CurrentUser");
    HKEY machine = CreateKey(HKEY_CURRENT_USER, key_ + L"\\LocalMachine");
    // Where the shell looks up the user's folders, inside the redirected hive.
    HKEY folders = CreateKey(user, L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders");
    SetText(folders, L"Local AppData", localAppData_.native());
    SetText(folders, L"AppData", (root / L"Roaming").native());
    RegCloseKey(folders);
    CopyMachineKey(machine, L"SOFTWARE\\Microsoft\\Cryptography");
    RegOverridePredefKey(HKEY_CURRENT_USER, user);
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, machine);
    RegCloseKey(user);
    RegCloseKey(machine);
}

PlatformSandbox::~PlatformSandbox() {
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    RegDeleteTreeW(HKEY_CURRENT_USER, key_.c_str());
    RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\tarvex-test");  // only when no other sandbox is left
}

}  // namespace fltest
