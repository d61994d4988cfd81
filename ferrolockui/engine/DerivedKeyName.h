// The name the engine stores for a key derived from a password: a prefix, the user's name and the time
// of creation ("Derived_<name>@<UTC time>").
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tarvex::flvx {

// The stored name for `name` made now; empty when the engine cannot make it (a name too long for the
// header, or text the conversions refuse).
std::wstring DerivedKeyName(const std::wstring& name);

// How many UTF-16 units the stored name of a key derived under `nameUtf8` has; empty when the engine
// cannot say.
std::optional<std::size_t> DerivedKeyNameUnits(const std::string& nameUtf8);

}  // namespace tarvex::flvx
