// The key records shared by the Model, the Controller, the configuration database, the engine facade
// and the key dialogs.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace tarvex::flvx {

struct KeyItem {
    std::wstring guid;  // the KEK ID: GUID text in braces
    std::wstring name;  // the stored key name ("Derived_<name>@<UTC time>Z" for a password-based key)
    std::tm date{};     // UTC
};

struct Key : KeyItem {
    uint16_t qualities = 0;
    std::vector<uint8_t> extension;  // the Argon2 parameters and salt, as the database stores them
    std::vector<uint8_t> value;      // the raw key bytes; wiped on destruction

    Key() = default;
    Key(const Key&) = default;
    Key& operator=(const Key&) = default;
    Key(Key&&) = default;
    Key& operator=(Key&&) = default;
    ~Key();
};

// The text between the first "_" and the last "@" of a stored key name when there is at least one
// character between them, else the name unchanged ("Derived_<user's name>@<time>" gives the user's name).
std::wstring GetKeyDisplayName(const std::wstring& name);

}  // namespace tarvex::flvx
