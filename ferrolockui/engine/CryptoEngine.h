// The application's door to the encryption engine. Each operation makes its own engine objects, so
// operations on other threads (a decryption, a write-back, a key's derivation) never wait for each other.
// It converts paths to the engine's UTF-8 (here and nowhere else: never through the narrow code page) and
// wide text to its UTF-8 and UTF-16LE forms, puts the caller's keys into the engine's in-memory KEK
// storage for the length of one operation, hands back the keys a password derived (the caller remembers
// them), and turns failures into std::system_error with generic codes.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "common/IFileEncrypter.h"
#include "common/KeyItem.h"

namespace tarvex::flvx {

struct FileStatus {
    bool ok = false;  // false when the file could not be examined
    bool encrypted = false;
    bool kekKnown = false;         // the KEK ID is in the engine's KEK storage right now
    bool passwordDerived = false;  // the header carries Argon2 parameters
    bool damaged = false;          // not encrypted, yet it begins as an encrypted file does: a damaged header
    std::wstring kekId;
    std::wstring kekName;
};

// The one error the facade throws. Callers tell failures apart by kind(), never by the number: the
// code is the errno the engine left (std::generic_category()), kept for the log.
class CryptoError : public std::system_error {
public:
    enum class Kind {
        Cancelled,    // the progress report asked to stop
        NoUsableKey,  // no usable KEK for the file, or a wrong password
        Integrity,    // the integrity hash does not match, or the header was tampered with
        KdfLimit,     // the header asks for key-derivation parameters far above any honest file's
        Io,           // anything else: the file system, memory, the database; code() says which
    };
    CryptoError(Kind kind, int code);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// The Argon2 cost of deriving a new password-based key. The product always uses the defaults, which are
// the engine's (checked in CryptoEngine.cpp); tests choose a cheap cost so that a key is made in
// milliseconds instead of seconds.
struct KdfCost {
    uint32_t memoryKib = 262144;  // 256 MiB
    uint16_t passes = 5;
    uint16_t lanes = 1;
};

// What a decryption with a password learnt, besides the plain copy it made.
struct PasswordDecryption {
    // The key the password fitted, for the caller to remember with the password. None when none was
    // derived: the file was open in another operation at the time and lent it its key (or was no
    // encrypted file).
    std::optional<Key> key;
    // False when a key fitted but could not be read back from the engine: the plain copy is there, the
    // user is told that the password will be asked again.
    bool keyReadBack = true;
};

class CryptoEngine : public IFileEncrypter {
public:
    using IFileEncrypter::Progress;

    // The time a new key's name carries (UTC seconds); tests fix it instead of waiting for the clock.
    using Clock = std::function<std::time_t()>;

    explicit CryptoEngine(KdfCost kdfCost = {}, Clock clock = {});
    CryptoEngine(const CryptoEngine&) = delete;
    CryptoEngine& operator=(const CryptoEngine&) = delete;

    // Derives a new password-based key (Argon2id; by default 256 MiB, 5 passes). The caller stores it
    // with its password.
    Key CreateKey(const std::wstring& name, const std::wstring& password);
    // Decrypts with a key derived from the password and answers the key that fitted, for the caller to
    // remember. A cancel reported by `progress` after the last chunk still removes the output and throws.
    PasswordDecryption DecryptFileWithPassword(const std::filesystem::path& source, const std::filesystem::path& target,
                                               const std::wstring& password, const Progress& progress);
    void DecryptFileWithKey(const std::filesystem::path& source, const std::filesystem::path& target, const Key& key,
                            const Progress& progress);
    // With useExtension the file gets the key's Argon2 parameters and an integrity hash (header type 5).
    void EncryptFile(const std::filesystem::path& source, const std::filesystem::path& target, const Key& key,
                     bool useExtension, const Progress& progress) override;
    // Never throws for file errors.
    FileStatus GetFileStatus(const std::filesystem::path& path);
    // Removes the engine's temporaries in `folder` (not below it) that a write killed half way left
    // behind; one that another process is still writing stays. Answers how many went; never throws.
    static int RemoveAbandonedTemporaries(const std::filesystem::path& folder);

    // A wide text is not taken for a path: on Linux its implicit conversion goes through the C locale and
    // throws for a letter outside ASCII. A caller converts it with PathFromWide.
    PasswordDecryption DecryptFileWithPassword(const std::wstring&, const std::wstring&, const std::wstring&,
                                               const Progress&) = delete;
    void DecryptFileWithKey(const std::wstring&, const std::wstring&, const Key&, const Progress&) = delete;
    void EncryptFile(const std::wstring&, const std::wstring&, const Key&, bool, const Progress&) = delete;
    FileStatus GetFileStatus(const std::wstring&) = delete;
    static int RemoveAbandonedTemporaries(const std::wstring&) = delete;

private:
    KdfCost kdfCost_;
    Clock clock_;
};

}  // namespace tarvex::flvx
