// A private world for one test: the user's and the machine's settings and the user's local
// application-data folder all lie below a scratch folder of the test's own until the sandbox goes. On
// POSIX through the environment (HOME, the XDG folders, FLVX_HKLM_REGISTRY_FILE); on Windows the two
// hives are redirected for this process to a private key under the user's hive, which also tells the
// shell where the local application-data folder is, and the key is deleted afterwards.
#pragma once

#include <filesystem>
#include <string>

namespace fltest {

class PlatformSandbox {
public:
    explicit PlatformSandbox(const std::filesystem::path& root);
    ~PlatformSandbox();
    PlatformSandbox(const PlatformSandbox&) = delete;
    PlatformSandbox& operator=(const PlatformSandbox&) = delete;

    // What the platform layer now reports as the local application-data folder (not created).
    const std::filesystem::path& LocalAppData() const { return localAppData_; }

private:
    std::filesystem::path localAppData_;
    std::wstring key_;  // Windows: the private key below HKEY_CURRENT_USER
};

}  // namespace fltest
