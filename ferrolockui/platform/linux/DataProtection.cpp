// POSIX binding of data protection: AES-256-GCM through Botan's C interface under a per-user master key
// (layout of a blob in DataProtection.h; where the key lives in MasterKeyStore.h).
#include "platform/DataProtection.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <botan/ffi.h>
#include <fl/fl_frame.h>

#include "common/TextConversion.h"
#include "platform/MasterKeyStore.h"
#include "platform/UserFolders.h"

namespace tarvex::flvx::platform {
namespace {

fl_module_logger g_log = FL_MODULE_LOGGER_INIT;

fl_logger* Logger() { return fl_module_logger_get(&g_log, "DataProtection"); }

constexpr uint8_t kBlobVersion = 1;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kLengthSize = 4;
// The header is 1 + 12 = 13 bytes and stays unencrypted. The shortest blob, with an empty
// description and no data, has 13 + 4 + 16 = 33 bytes.
constexpr size_t kHeaderSize = 1 + kNonceSize;
constexpr char kCipherName[] = "AES-256/GCM";

// A byte buffer that is overwritten with zeros before its memory goes back.
class WipedBuffer {
public:
    WipedBuffer() = default;
    explicit WipedBuffer(size_t size) : bytes_(size) {}
    ~WipedBuffer() { Wipe(); }
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;
    // Only the present memory is overwritten, so the buffer must keep the size it was built with:
    // growing it could free an older block with its contents intact.
    void Wipe() { fl_secure_fill(bytes_.data(), bytes_.size(), 0, bytes_.size()); }
    std::vector<uint8_t>& bytes() { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

// Owns a Botan random generator. A failed start is remembered and answered by Fill, so callers
// check one result only.
class Rng {
public:
    Rng() { rc_ = botan_rng_init(&rng_, "system"); }
    ~Rng() {
        if (rc_ == 0) botan_rng_destroy(rng_);
    }
    Rng(const Rng&) = delete;
    Rng& operator=(const Rng&) = delete;
    int Fill(uint8_t* out, size_t length) { return rc_ != 0 ? rc_ : botan_rng_get(rng_, out, length); }

private:
    botan_rng_t rng_ = nullptr;
    int rc_ = 0;
};

// Owns a Botan cipher for one direction. The constructor does not throw: status() must be 0 before
// get() is used, and only then is there something to destroy.
class Cipher {
public:
    explicit Cipher(uint32_t direction) { rc_ = botan_cipher_init(&cipher_, kCipherName, direction); }
    ~Cipher() {
        if (rc_ == 0) botan_cipher_destroy(cipher_);  // also clears Botan's copy of the key
    }
    Cipher(const Cipher&) = delete;
    Cipher& operator=(const Cipher&) = delete;
    int status() const { return rc_; }
    botan_cipher_t get() const { return cipher_; }

private:
    botan_cipher_t cipher_ = nullptr;
    int rc_ = 0;
};

// Encrypts or decrypts one whole message; `output` must already have its final size (the input plus or
// minus the tag), so that it is never reallocated and a plain copy never left in freed memory.
int RunGcm(uint32_t direction, const MasterKey& key, std::span<const uint8_t> nonce, std::span<const uint8_t> ad,
           std::span<const uint8_t> input, std::vector<uint8_t>& output) {
    Cipher cipher(direction);
    int rc = cipher.status();
    // Each step runs only if those before it succeeded. The order matters: the key comes first,
    // and the associated data must be set before the nonce starts the message.
    if (rc == 0) rc = botan_cipher_set_key(cipher.get(), key.bytes.data(), key.bytes.size());
    if (rc == 0) rc = botan_cipher_set_associated_data(cipher.get(), ad.data(), ad.size());
    if (rc == 0) rc = botan_cipher_start(cipher.get(), nonce.data(), nonce.size());
    size_t written = 0;
    size_t consumed = 0;
    if (rc == 0) {
        // The final flag hands over the whole message at once: encrypting appends the tag to the
        // output, and decrypting checks it.
        rc = botan_cipher_update(cipher.get(), BOTAN_CIPHER_UPDATE_FLAG_FINAL, output.data(), output.size(), &written,
                                 input.data(), input.size(), &consumed);
    }
    // A wrong key, different entropy and an altered blob all end here. The code is kept apart from
    // EIO because UnprotectOrThrow tries the earlier key on this result alone.
    if (rc == BOTAN_FFI_ERROR_BAD_MAC) return EBADMSG;
    if (rc != 0 || written != output.size()) {
        fl_log(Logger(), FL_LOG_ERROR, "botan_cipher_update failed: %d", rc);
        return EIO;
    }
    return 0;
}

// The associated data: the version byte, then the caller's entropy.
std::vector<uint8_t> AssociatedData(std::span<const uint8_t> entropy) {
    // The version byte is stored in the clear, but being part of this data it cannot be changed
    // without failing the tag check. It also keeps the vector non-empty when there is no entropy.
    std::vector<uint8_t> ad(1 + entropy.size());
    ad[0] = kBlobVersion;
    std::copy(entropy.begin(), entropy.end(), ad.begin() + 1);
    return ad;
}

int ProtectOrThrow(std::span<const uint8_t> data, std::wstring_view description, std::span<const uint8_t> entropy,
                   std::vector<uint8_t>& blob) {
    const std::string description_text = ToUtf8(description);
    // The description's length must fit its four-byte field, and the bound on data keeps the size
    // sums below from wrapping.
    if (description_text.size() > UINT32_MAX || data.size() > SIZE_MAX / 2) return EINVAL;

    MasterKeys keys;
    if (const int status = LoadMasterKeys(keys, true); status != 0) return status;

    WipedBuffer plain(kLengthSize + description_text.size() + data.size());
    uint8_t* out = plain.bytes().data();
    const auto length = static_cast<uint32_t>(description_text.size());
    // The length is stored lowest byte first whatever the machine's byte order: 300 becomes 2C 01
    // 00 00.
    for (size_t i = 0; i < kLengthSize; ++i) out[i] = static_cast<uint8_t>(length >> (8 * i));
    std::memcpy(out + kLengthSize, description_text.data(), description_text.size());
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!data.empty()) std::memcpy(out + kLengthSize + description_text.size(), data.data(), data.size());

    std::vector<uint8_t> sealed(kHeaderSize + plain.bytes().size() + kTagSize);
    sealed[0] = kBlobVersion;
    Rng rng;
    // GCM breaks down if a nonce repeats under the same key, so each blob draws a new one, and a
    // failed draw ends the call instead of leaving the zeros in place.
    if (rng.Fill(sealed.data() + 1, kNonceSize) != 0) {
        fl_log(Logger(), FL_LOG_ERROR, "botan_rng_get failed");
        return EIO;
    }
    // The body takes the ciphertext and tag in a vector of exactly their size, as RunGcm requires.
    // A 3-byte description with 10 bytes of data gives 17 plain bytes, a body of 33 and a blob of
    // 46.
    std::vector<uint8_t> body(sealed.size() - kHeaderSize);
    const int status = RunGcm(BOTAN_CIPHER_INIT_FLAG_ENCRYPT, keys.current, std::span(sealed).subspan(1, kNonceSize),
                              AssociatedData(entropy), plain.bytes(), body);
    if (status != 0) return status;
    std::copy(body.begin(), body.end(), sealed.begin() + kHeaderSize);
    // The caller's blob is replaced only here, so a failure leaves it as it was.
    blob = std::move(sealed);
    return 0;
}

int UnprotectOrThrow(std::span<const uint8_t> blob, std::span<const uint8_t> entropy, std::vector<uint8_t>& data,
                     std::wstring& description) {
    // This minimum also guards the arithmetic below: the body minus its tag keeps at least the
    // four length bytes.
    if (blob.size() < kHeaderSize + kLengthSize + kTagSize || blob[0] != kBlobVersion) return EBADMSG;

    MasterKeys keys;
    if (const int status = LoadMasterKeys(keys, false); status != 0) return status;

    const auto body = blob.subspan(kHeaderSize);
    WipedBuffer plain(body.size() - kTagSize);
    int status = RunGcm(BOTAN_CIPHER_INIT_FLAG_DECRYPT, keys.current, blob.subspan(1, kNonceSize),
                        AssociatedData(entropy), body, plain.bytes());
    // Data sealed under the earlier key stays readable. The second attempt writes over the same
    // buffer, as both need the same size.
    if (status == EBADMSG && keys.earlier) {
        status = RunGcm(BOTAN_CIPHER_INIT_FLAG_DECRYPT, *keys.earlier, blob.subspan(1, kNonceSize),
                        AssociatedData(entropy), body, plain.bytes());
    }
    if (status != 0) return status;

    const uint8_t* in = plain.bytes().data();
    uint32_t length = 0;
    // The cast comes before the shift because a byte would otherwise be promoted to a signed int,
    // and a high byte of 128 or more would reach its sign bit.
    for (size_t i = 0; i < kLengthSize; ++i) length |= static_cast<uint32_t>(in[i]) << (8 * i);
    const size_t available = plain.bytes().size() - kLengthSize;
    if (length > available) return EBADMSG;  // authentic but not made by Protect
    std::wstring text;
    // Caught here because Unprotect itself handles only bad_alloc; a description that cannot be
    // converted counts as a malformed blob.
    try {
        text = FromUtf8(std::string_view(reinterpret_cast<const char*>(in + kLengthSize), length));
    } catch (const std::runtime_error&) {
        return EBADMSG;
    }
    // Both results are written after the last check, so a refused blob changes neither.
    data.assign(in + kLengthSize + length, in + plain.bytes().size());
    description = std::move(text);
    return 0;
}

}  // namespace

std::filesystem::path MasterKeyFilePath() {
    auto folder = ProductFolder();
    if (!folder) return {};
    return *folder / "protection.key";
}

// Turns the exceptions of the work into errno values, so that callers handle one kind of error.
int Protect(std::span<const uint8_t> data, std::wstring_view description, std::span<const uint8_t> entropy,
            std::vector<uint8_t>& blob) {
    try {
        return ProtectOrThrow(data, description, entropy, blob);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    } catch (const std::runtime_error&) {
        return EINVAL;  // a description that is no valid text (an unpaired surrogate)
    }
}

int Unprotect(std::span<const uint8_t> blob, std::span<const uint8_t> entropy, std::vector<uint8_t>& data,
              std::wstring& description) {
    try {
        return UnprotectOrThrow(blob, entropy, data, description);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

}  // namespace tarvex::flvx::platform
