#include "engine/EngineTemporaries.h"

#include <algorithm>
#include <exception>

#include <fl/fl_file_manager.h>

#include "common/TextConversion.h"

namespace tarvex::flvx {

bool IsEngineTemporaryName(const std::string& nameUtf8) { return fl_is_temporary_name(nameUtf8.c_str()) == 1; }

int RemoveAbandonedEngineTemporaries(const std::filesystem::path& folder) {
    try {
        return std::max(fl_remove_abandoned_temporaries(PathToUtf8(folder).c_str()), 0);  // the engine takes UTF-8
    } catch (const std::exception&) {
        return 0;  // a path that is no text names no folder of ours
    }
}

}  // namespace tarvex::flvx
