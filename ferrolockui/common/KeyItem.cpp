/*
 * Overwrites a key's raw bytes when its record is destroyed, and cuts the display name out of a
 * stored key name.
 */
#include "common/KeyItem.h"

#include <fl/fl_frame.h>

namespace tarvex::flvx {

Key::~Key() { fl_secure_fill(value.data(), value.size(), 0, value.size()); }

std::wstring GetKeyDisplayName(const std::wstring& name) {
    const size_t underscore = name.find(L'_');
    const size_t at = name.rfind(L'@');
    // "Derived_Ann@1" has "_" at 7 and "@" at 11, which gives "Ann"; "Derived_@1" has "@" at 8,
    // below 9, and comes back whole.
    if (underscore == std::wstring::npos || at == std::wstring::npos || at < underscore + 2) return name;
    return name.substr(underscore + 1, at - underscore - 1);
}

}  // namespace tarvex::flvx
