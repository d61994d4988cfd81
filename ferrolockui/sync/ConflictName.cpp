/*
 * Finds a name beside the original by cutting its name at the last dots and putting a label with
 * the local minute before the extensions. Names pass through UTF-8 in both directions while the
 * work is done on wide text. Nothing is created or reserved here; making the file is left to the
 * caller.
 */
#include "sync/ConflictName.h"

#include <array>
#include <cwchar>
#include <mutex>
#include <system_error>

#include "common/TextConversion.h"
#include "common/TextTable.h"

namespace tarvex::flvx {

namespace {

namespace fs = std::filesystem;

bool IsEncryptedExtension(const std::wstring& extension) {
    std::wstring lower = extension;
    for (wchar_t& c : lower) {
        // Folds ASCII letters only, so the result does not depend on the locale.
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    return lower == L".ferrox" || lower == L".ferrolock";
}

// The local time as "2026-12-18 1432". std::localtime shares one buffer between threads: one at a time.
std::wstring LocalMinute(std::time_t now) {
    static std::mutex localtimeMutex;
    std::tm local{};
    {
        const std::lock_guard lock(localtimeMutex);
        if (const std::tm* converted = std::localtime(&now)) local = *converted;
    }
    std::array<wchar_t, 32> text{};
    std::wcsftime(text.data(), text.size(), L"%Y-%m-%d %H%M", &local);
    return text.data();
}

fs::path PathOfWide(const std::wstring& text) {
    const std::string utf8 = ToUtf8(text);
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::wstring WideOf(const fs::path& path) {
    const std::u8string utf8 = path.u8string();
    return FromUtf8(std::string(utf8.begin(), utf8.end()));
}

}  // namespace

fs::path ConflictFileName(const fs::path& original, std::time_t now) {
    std::wstring name = WideOf(original.filename());
    std::wstring encrypted;
    if (const size_t dot = name.rfind(L'.'); dot != std::wstring::npos && IsEncryptedExtension(name.substr(dot))) {
        encrypted = name.substr(dot);
        name.erase(dot);
    }
    std::wstring inner;
    // The test dot > 0 keeps a name such as ".profile" whole, so that the label follows it.
    // "a.tar.gz.ferrox" is cut into "a.tar", ".gz" and ".ferrox".
    if (const size_t dot = name.rfind(L'.'); dot != std::wstring::npos && dot > 0) {
        inner = name.substr(dot);
        name.erase(dot);
    }
    std::wstring label = GetWideText("conflict_file_label");
    if (label.empty()) label = L"conflict %s";  // no text table loaded (a tool, a test)
    const std::wstring minute = LocalMinute(now);
    // The label is searched, not used as a format string, so other percent signs in a translation
    // stay plain text. A label without the marker still gets the time.
    if (const size_t marker = label.find(L"%s"); marker != std::wstring::npos) {
        label.replace(marker, 2, minute);
    } else {
        label += L" " + minute;
    }
    for (int number = 1;; ++number) {
        const std::wstring suffix = number == 1 ? L"" : L" " + std::to_wstring(number);
        const fs::path candidate = original.parent_path() / PathOfWide(name + L" (" + label + suffix + L")" + inner + encrypted);
        std::error_code error;
        // symlink_status does not follow links, so a dangling link counts as taken. The loop ends
        // at number 1000 at the latest.
        if (!fs::exists(fs::symlink_status(candidate, error)) || number == 1000) return candidate;
    }
}

}  // namespace tarvex::flvx
