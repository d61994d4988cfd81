#include "platform/Folders.h"

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "platform/FolderPrivacy.h"
#include "platform/Registry.h"
#include "platform/UserFolders.h"

namespace tarvex::flvx {
namespace {

std::filesystem::path ProductFolderOrThrow() {
    auto folder = platform::ProductFolder();
    if (!folder) throw std::system_error(ENOENT, std::generic_category(), "Error getting LocalAppData directory");
    return *folder;
}

// Creates <product folder>/<name> with every missing parent and makes the product folder private.
std::filesystem::path CreateSubFolder(const char* name) {
    const std::filesystem::path product = ProductFolderOrThrow();
    const std::filesystem::path folder = product / name;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) throw std::filesystem::filesystem_error("create_directories", folder, error);
    platform::MakeFolderPrivate(product);
    return folder;
}

// The plain copies live below the temp folder, so it must be this user's own folder: a link (to another
// user's folder, or to one others can read) or a folder that another account owns is refused, not used.
void RefuseForeignFolder(const std::filesystem::path& folder) {
    if (const int refusal = platform::CheckOwnRealFolder(folder); refusal != 0) {
        throw std::filesystem::filesystem_error("not a private folder", folder,
                                                std::error_code(refusal, std::generic_category()));
    }
}

}  // namespace

std::filesystem::path GetConfigFilePath() {
    // The database file itself is made, with its own mode, by the database.
    return CreateSubFolder("Config") / "config.dat";
}

std::filesystem::path GetTempFolderPath() {
    const std::filesystem::path folder = CreateSubFolder("Temp");
    RefuseForeignFolder(folder);  // before chmod, which would follow a link
    platform::MakeFolderPrivate(folder);
    return folder;
}

std::optional<std::filesystem::path> GetTempFolderLocation() {
    auto product = platform::ProductFolder();
    if (!product) return std::nullopt;
    return *product / "Temp";
}

std::optional<std::filesystem::path> GetLogFilePath() {
    auto product = platform::ProductFolder();
    if (!product) return std::nullopt;
    return *product / "Logs" / "flvx.log";
}

bool IsClientInstalled() {
    try {
        return platform::ExistsString(platform::Hive::LocalMachine, L"SOFTWARE\\tarvex\\Ferrolock\\SETUP",
                                      L"InstallDir") == 0;
    } catch (...) {
        return false;  // out of memory while working out the file's path
    }
}

bool ReadVerboseLogging(bool& verbose) {
    int status = 0;
    for (const platform::Hive hive : {platform::Hive::CurrentUser, platform::Hive::LocalMachine}) {
        uint32_t value = 0;
        status = platform::ReadDword(hive, kProductRegistryKey, L"VerboseLogging", value);
        if (status == 0) {
            verbose = value != 0;
            return true;
        }
    }
    // Only the machine's answer decides between "off" and a failed set-up.
    if (status != platform::kRegistryNotFound) return false;
    verbose = false;
    return true;
}

}  // namespace tarvex::flvx
