// The configuration database's page-encryption scheme "custom": AES-256-CBC over every whole page
// (the first page with its header too) under the SHA-256 of the passphrase, with a fixed IV.
#pragma once

#include <sqlite3.h>

namespace tarvex::flvx {

// The name the database library knows the scheme by; connections select it through this name.
inline constexpr char kPageCipherName[] = "custom";

// The scheme's functions, as sqlite3mc_register_cipher takes them.
const CipherDescriptor& PageCipherDescriptor();

}  // namespace tarvex::flvx
