// The shell's recent documents: adding a file leaves a shortcut to it in the user's Recent folder, which
// the sandbox points into the test's scratch folder.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "../platform_sandbox.h"
#include "platform/RecentDocuments.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Adds a document and then looks for its shortcut, with the sandbox's redirected registry telling
// the shell where Recent is; the order matters, since the redirection, the folder and its registry
// value have to be in place before AddRecentDocument runs.
TEST(RecentDocuments, AddingAFileLeavesAShortcutToIt) {
    fltest::ScratchDir scratch;
    fltest::PlatformSandbox sandbox(scratch.path());
    const fs::path recent = scratch.path() / L"Recent";
    fs::create_directories(recent);
    HKEY folders = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
                              0, nullptr, 0, KEY_SET_VALUE, nullptr, &folders, nullptr),
              ERROR_SUCCESS);
    const std::wstring value = recent.native();
    // The byte count includes the terminator, which belongs to REG_SZ data.
    RegSetValueExW(folders, L"Recent", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(folders);

    const fs::path document = scratch.path() / L"Gr\u00fc\u00dfe.txt";
    std::ofstream(document, std::ios::binary) << "x";
    tarvex::flvx::AddRecentDocument(document.wstring());

    bool found = false;
    for (const auto& entry : fs::directory_iterator(recent)) {
        // Only the document's stem is looked for, so the exact name and ending that the shell
        // gives the shortcut do not matter.
        found = found || entry.path().filename().wstring().find(L"Gr\u00fc\u00dfe") != std::wstring::npos;
    }
    EXPECT_TRUE(found) << "no shortcut in " << recent;
}

}  // namespace
