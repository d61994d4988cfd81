#include "common/UserLocale.h"

#include <cstdlib>

namespace tarvex::flvx {

// The first non-empty variable decides, as the C library does for the messages category.
std::string UserLocaleName() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') return value;
    }
    return {};
}

}  // namespace tarvex::flvx
