// What the temp-folder watcher needs to write a saved plain copy back into its encrypted original. The
// engine facade implements it; the watcher sits below the facade and knows only this.
#pragma once

#include <filesystem>
#include <functional>

#include "common/KeyItem.h"

// <windows.h> makes EncryptFile a macro (EncryptFileA or EncryptFileW). It is included here first, the
// way wx includes it, and the macro taken back, so that this operation keeps its one name in every file
// whatever that file includes before or after.
#include <wx/defs.h>
#ifdef __WXMSW__
// The sockets' header must come before <windows.h>: a file that includes it later would get a warning.
#include <winsock2.h>
#include <wx/msw/wrapwin.h>
#undef EncryptFile
#endif

namespace tarvex::flvx {

class IFileEncrypter {
public:
    // Answers the fraction done (0 to 1); true cancels. May be empty.
    using Progress = std::function<bool(float)>;

    // With useExtension the file gets the key's Argon2 parameters and an integrity hash.
    virtual void EncryptFile(const std::filesystem::path& source, const std::filesystem::path& target, const Key& key,
                             bool useExtension, const Progress& progress) = 0;
    // Wide text is no path: on Linux its implicit conversion throws for a letter outside ASCII.
    void EncryptFile(const std::wstring&, const std::wstring&, const Key&, bool, const Progress&) = delete;

protected:
    ~IFileEncrypter() = default;
};

}  // namespace tarvex::flvx
