// Windows binding of the settings store: the registry's 64-bit view, through type-restricted reads.
#include "platform/Registry.h"

#include <windows.h>

#include <limits>
#include <new>

namespace tarvex::flvx::platform {
namespace {

HKEY Root(Hive hive) { return hive == Hive::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

class KeyHandle {
public:
    KeyHandle() = default;
    ~KeyHandle() {
        if (key_ != nullptr) RegCloseKey(key_);
    }
    KeyHandle(const KeyHandle&) = delete;
    KeyHandle& operator=(const KeyHandle&) = delete;
    HKEY get() const { return key_; }
    HKEY* out() { return &key_; }

private:
    HKEY key_ = nullptr;
};

// A name as the system takes it: NUL-terminated, so a NUL inside would silently cut it.
bool ToSystemName(std::wstring_view text, std::wstring& name) {
    if (text.find(L'\0') != std::wstring_view::npos) return false;
    name.assign(text);
    return true;
}

// RegGetValueW on the key's value, restricted to `type`; `data` may be null to ask for the size only.
LSTATUS Query(Hive hive, std::wstring_view key, std::wstring_view name, DWORD type, void* data, DWORD* size) {
    std::wstring key_name;
    std::wstring value_name;
    if (!ToSystemName(key, key_name) || !ToSystemName(name, value_name)) return ERROR_INVALID_PARAMETER;
    KeyHandle handle;
    const LSTATUS status = RegOpenKeyExW(Root(hive), key_name.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, handle.out());
    if (status != ERROR_SUCCESS) return status;
    return RegGetValueW(handle.get(), nullptr, value_name.c_str(), type, nullptr, data, size);
}

// Reads a value of any size: asks for the size, then reads, again when it grew in between.
template <typename Element>
LSTATUS QueryVariable(Hive hive, std::wstring_view key, std::wstring_view name, DWORD type,
                      std::vector<Element>& buffer, DWORD& size) {
    for (;;) {
        size = 0;
        LSTATUS status = Query(hive, key, name, type, nullptr, &size);
        if (status != ERROR_SUCCESS) return status;
        buffer.assign(size / sizeof(Element) + 1, Element{});
        size = static_cast<DWORD>(buffer.size() * sizeof(Element));
        status = Query(hive, key, name, type, buffer.data(), &size);
        if (status != ERROR_MORE_DATA) return status;
    }
}

LSTATUS SetValue(Hive hive, std::wstring_view key, std::wstring_view name, DWORD type, const void* data, size_t size) {
    std::wstring key_name;
    std::wstring value_name;
    if (!ToSystemName(key, key_name) || !ToSystemName(name, value_name)) return ERROR_INVALID_PARAMETER;
    if (size > std::numeric_limits<DWORD>::max()) return ERROR_INVALID_PARAMETER;
    KeyHandle handle;
    const LSTATUS status = RegCreateKeyExW(Root(hive), key_name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                           KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, handle.out(), nullptr);
    if (status != ERROR_SUCCESS) return status;
    return RegSetValueExW(handle.get(), value_name.c_str(), 0, type, static_cast<const BYTE*>(data),
                          static_cast<DWORD>(size));
}

}  // namespace

std::filesystem::path RegistryFilePath(Hive) { return {}; }

int ReadDword(Hive hive, std::wstring_view key, std::wstring_view name, uint32_t& value) {
    DWORD data = 0;
    DWORD size = sizeof data;
    const LSTATUS status = Query(hive, key, name, RRF_RT_REG_DWORD, &data, &size);
    if (status == ERROR_SUCCESS) value = data;
    return static_cast<int>(status);
}

int ReadString(Hive hive, std::wstring_view key, std::wstring_view name, std::wstring& value) {
    try {
        std::vector<wchar_t> buffer;
        DWORD size = 0;
        const LSTATUS status = QueryVariable(hive, key, name, RRF_RT_REG_SZ, buffer, size);
        if (status != ERROR_SUCCESS) return static_cast<int>(status);
        // The stored text may or may not end in NUL; it ends at the first one either way.
        const size_t units = size / sizeof(wchar_t);
        size_t length = 0;
        while (length < units && buffer[length] != L'\0') ++length;
        value.assign(buffer.data(), length);
        return 0;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

int ReadBinary(Hive hive, std::wstring_view key, std::wstring_view name, std::vector<uint8_t>& value) {
    try {
        std::vector<uint8_t> buffer;
        DWORD size = 0;
        const LSTATUS status = QueryVariable(hive, key, name, RRF_RT_REG_BINARY, buffer, size);
        if (status != ERROR_SUCCESS) return static_cast<int>(status);
        buffer.resize(size);
        value = std::move(buffer);
        return 0;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

int ExistsString(Hive hive, std::wstring_view key, std::wstring_view name) {
    try {
        // No data buffer and no size buffer: only whether a string value of that name is there.
        return static_cast<int>(Query(hive, key, name, RRF_RT_REG_SZ, nullptr, nullptr));
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

int WriteDword(Hive hive, std::wstring_view key, std::wstring_view name, uint32_t value) {
    try {
        const DWORD data = value;
        return static_cast<int>(SetValue(hive, key, name, REG_DWORD, &data, sizeof data));
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

int WriteString(Hive hive, std::wstring_view key, std::wstring_view name, std::wstring_view value) {
    if (value.find(L'\0') != std::wstring_view::npos) return ERROR_INVALID_PARAMETER;
    try {
        const std::wstring text(value);  // with its terminator, which the stored size includes
        return static_cast<int>(SetValue(hive, key, name, REG_SZ, text.c_str(), (text.size() + 1) * sizeof(wchar_t)));
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

int WriteBinary(Hive hive, std::wstring_view key, std::wstring_view name, std::span<const uint8_t> value) {
    try {
        return static_cast<int>(SetValue(hive, key, name, REG_BINARY, value.data(), value.size()));
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

}  // namespace tarvex::flvx::platform
