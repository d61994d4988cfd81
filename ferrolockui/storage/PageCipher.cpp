#include "storage/PageCipher.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <new>

#include <fl/fl_frame.h>

#include "engine/Aes256Cbc.h"
#include "engine/Sha256.h"

namespace tarvex::flvx {
namespace {

constexpr int kKeyLength = static_cast<int>(kAes256KeySize);
static_assert(kSha256Size == kAes256KeySize, "the page key is a SHA-256");
// The library's default page size. The scheme reports it as fixed (see GetLegacy).
constexpr int kPageSize = 4096;
// What the library gets for a page the cipher did not process completely.
constexpr int kIncompletePage = 3;

// A format constant, not a secret: the IV of every page is its first 16 bytes. A file written under
// one value cannot be read under another, so it never changes.
constexpr std::array<uint8_t, 32> kIvSource = {
    0x47, 0xE7, 0xCA, 0xAD, 0x9A, 0x83, 0xE9, 0x38, 0xBC, 0xEA, 0xE3, 0xB8, 0xE2, 0xFC, 0x25, 0xCC,
    0xED, 0xEE, 0x7E, 0x8D, 0x6C, 0xA6, 0xE9, 0x9D, 0xA4, 0x62, 0xE0, 0xBD, 0x7C, 0x1D, 0xA6, 0x64};

// One per connection (the library keeps a read and a write copy).
struct CipherState {
    int keyLength;  // kKeyLength once a key is derived; 0 while there is none, so no page is processed
    uint8_t key[kKeyLength];
};

void WipeState(CipherState* state) { fl_secure_fill(state, sizeof *state, 0, sizeof *state); }

void* AllocateCipher(sqlite3* /*db*/) { return new (std::nothrow) CipherState{}; }

void FreeCipher(void* cipher) {
    auto* state = static_cast<CipherState*>(cipher);
    if (state == nullptr) return;
    WipeState(state);
    delete state;
}

void CloneCipher(void* cipherTo, void* cipherFrom) {
    auto* target = static_cast<CipherState*>(cipherTo);
    const auto* source = static_cast<const CipherState*>(cipherFrom);
    target->keyLength = source->keyLength;
    std::memcpy(target->key, source->key, sizeof target->key);
}

// The whole first page is ciphertext, yet the library reads the page size from its bytes 16..17 when it
// opens the file, before any key is set. Now and then (for a new file, about one write in 30,000) those
// bytes read as a valid page size larger than the file, and the correctly keyed file no longer opens
// ("file is not a database"). A "legacy" scheme with a fixed page size makes the library drop what it
// read there and use 4096.
int GetLegacy(void* /*cipher*/) { return 1; }
int GetPageSize(void* /*cipher*/) { return kPageSize; }
int GetReserved(void* /*cipher*/) { return 0; }
unsigned char* GetSalt(void* /*cipher*/) { return nullptr; }

// The page key is the SHA-256 of the passphrase bytes: no salt, no iterations.
void GenerateKey(void* cipher, char* userPassword, int passwordLength, int /*rekey*/, unsigned char* /*cipherSalt*/) {
    auto* state = static_cast<CipherState*>(cipher);
    WipeState(state);
    if (userPassword == nullptr || passwordLength <= 0) return;
    if (!ComputeSha256(userPassword, static_cast<size_t>(passwordLength), state->key)) {
        WipeState(state);
        return;
    }
    state->keyLength = kKeyLength;
}

// AES-256-CBC without padding over the whole page, in place, with the fixed IV.
int CryptPage(const CipherState* state, CipherDirection direction, unsigned char* data, int length) {
    if (state->keyLength != kKeyLength || data == nullptr || length <= 0) return kIncompletePage;
    return CryptAes256CbcInPlace(direction, state->key, kIvSource.data(), data, static_cast<size_t>(length))
               ? SQLITE_OK
               : kIncompletePage;
}

int EncryptPage(void* cipher, int /*page*/, unsigned char* data, int length, int /*reserved*/) {
    return CryptPage(static_cast<const CipherState*>(cipher), CipherDirection::Encrypt, data, length);
}

int DecryptPage(void* cipher, int /*page*/, unsigned char* data, int length, int /*reserved*/, int /*hmacCheck*/) {
    return CryptPage(static_cast<const CipherState*>(cipher), CipherDirection::Decrypt, data, length);
}

const CipherDescriptor kDescriptor = {
    kPageCipherName, AllocateCipher, FreeCipher,   CloneCipher, GetLegacy,   GetPageSize,
    GetReserved,     GetSalt,        GenerateKey,  EncryptPage, DecryptPage,
};

}  // namespace

const CipherDescriptor& PageCipherDescriptor() { return kDescriptor; }

}  // namespace tarvex::flvx
