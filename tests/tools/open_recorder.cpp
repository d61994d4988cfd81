// open_recorder: stands in for the application the Windows shell associates with a file type, in the
// end-to-end test under Wine. It appends each path it is asked to open, as UTF-8 on a line of its own,
// to "recorded.txt" beside itself, and ends.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string ToUtf8(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.pop_back();  // the NUL
    return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    wchar_t self[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (length == 0 || length == MAX_PATH) return 2;
    std::wstring log(self, length);
    log = log.substr(0, log.find_last_of(L"\\/") + 1) + L"recorded.txt";
    FILE* file = _wfopen(log.c_str(), L"ab");
    if (file == nullptr) return 2;
    for (int i = 1; i < argc; ++i) std::fprintf(file, "%s\n", ToUtf8(argv[i]).c_str());
    std::fclose(file);
    return 0;
}
