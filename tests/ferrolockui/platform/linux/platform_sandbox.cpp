#include "../platform_sandbox.h"

#include "test_support.h"

namespace fltest {

PlatformSandbox::PlatformSandbox(const std::filesystem::path& root) {
    const std::filesystem::path home = root / "home";
    localAppData_ = home / ".local/share";
    SetEnvironment("HOME", home.string());
    SetEnvironment("XDG_DATA_HOME", localAppData_.string());
    SetEnvironment("XDG_CONFIG_HOME", (home / ".config").string());
    SetEnvironment("FLVX_HKLM_REGISTRY_FILE", (root / "etc/tarvex/registry.reg").string());
}

// The next sandbox sets every variable anew; a test that needs the real ones sets them itself.
PlatformSandbox::~PlatformSandbox() = default;

}  // namespace fltest
