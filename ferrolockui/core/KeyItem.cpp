/*
 * Zeroes `value` in the destructor body, which runs before members are destroyed.
 */
#include "KeyItem.h"

#include <fl/fl_frame.h>

namespace tarvex::flvx {

Key::~Key() { fl_secure_fill(value.data(), value.size(), 0, value.size()); }

}  // namespace tarvex::flvx
