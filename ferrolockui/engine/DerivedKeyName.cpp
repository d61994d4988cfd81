/*
 * Both functions ask the engine to build the stored name, so its format is not repeated here; one
 * answers the text, the other only its length.
 */
#include "engine/DerivedKeyName.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>

#include <fl/fl_keys.h>

#include "common/TextConversion.h"

namespace tarvex::flvx {

std::wstring DerivedKeyName(const std::wstring& name) {
    try {
        uint8_t* derived = nullptr;
        size_t length = 0;
        if (fl_derived_kek_name(ToUtf8(name).c_str(), &derived, &length) != 0 || derived == nullptr) return {};
        // The engine's buffer is ours to free, and the guard does so even when FromUtf16Le throws.
        const std::unique_ptr<uint8_t, decltype(&std::free)> guard(derived, &std::free);
        return FromUtf16Le(derived, length);
    } catch (const std::exception&) {
        return {};  // a name the conversions refuse cannot be stored either
    }
}

std::optional<std::size_t> DerivedKeyNameUnits(const std::string& nameUtf8) {
    uint8_t* name = nullptr;
    size_t length = 0;
    if (fl_derived_kek_name(nameUtf8.c_str(), &name, &length) != 0 || name == nullptr) return std::nullopt;
    std::free(name);
    // The engine counts bytes, two to a UTF-16 unit: 58 bytes give 29.
    return length / 2;
}

}  // namespace tarvex::flvx
