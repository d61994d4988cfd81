// What a test folder holds: the names of its entries, and those of them that are engine temporaries.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fl/fl_file_manager.h>

namespace fltest {

// The names of the folder's entries, sorted.
inline std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The names of the engine temporaries in the folder, sorted.
inline std::vector<std::string> Temporaries(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& name : Names(folder)) {
        if (fl_is_temporary_name(name.c_str()) == 1) found.push_back(name);
    }
    return found;
}

}  // namespace fltest
