#include "engine/CryptoEngine.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <fl/fl_crypto.h>
#include <fl/fl_file_handle.h>
#include <fl/fl_file_header.h>
#include <fl/fl_file_manager.h>
#include <fl/fl_keys.h>

#include "common/TextConversion.h"
#include "engine/EngineTemporaries.h"
#include "platform/Folders.h"

namespace tarvex::flvx {
namespace {

constexpr uint16_t kKeyLength = 32;
static_assert(KdfCost{}.memoryKib == FL_ARGON2_MEMORY_KIB && KdfCost{}.passes == FL_ARGON2_PASSES &&
                  KdfCost{}.lanes == FL_ARGON2_LANES,
              "the product derives new keys at the engine's default cost");
constexpr size_t kSaltSize = FL_ARGON2_SALT_SIZE;

[[noreturn]] void Throw(int code) { throw CryptoError(CryptoError::Kind::Io, code); }

const char* KindText(CryptoError::Kind kind) {
    switch (kind) {
        case CryptoError::Kind::Cancelled: return "cancelled";
        case CryptoError::Kind::NoUsableKey: return "no usable key";
        case CryptoError::Kind::Integrity: return "integrity check failed";
        case CryptoError::Kind::KdfLimit: return "key-derivation parameters refused";
        case CryptoError::Kind::Io: break;
    }
    return "engine error";
}

// A path as the engine takes it: UTF-8, from the path's own encoding (UTF-16 on Windows), never through
// the narrow code page.
std::string EnginePath(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// A UTF-8 copy of a secret that is wiped when it goes.
struct SecretUtf8 {
    std::string text;
    explicit SecretUtf8(const std::wstring& wide) : text(ToUtf8(wide)) {}
    ~SecretUtf8() { fl_secure_fill(text.data(), text.size(), 0, text.size()); }
    SecretUtf8(const SecretUtf8&) = delete;
    SecretUtf8& operator=(const SecretUtf8&) = delete;
};

struct ExtensionDeleter {
    void operator()(fl_kek_extension* extension) const { fl_kek_extension_destroy(extension); }
};
using ExtensionPtr = std::unique_ptr<fl_kek_extension, ExtensionDeleter>;

std::vector<uint8_t> ExtensionBlob(const fl_kek_extension* extension) {
    uint8_t* blob = nullptr;
    size_t size = 0;
    if (fl_kek_extension_to_blob(extension, &blob, &size) != 0) Throw(ENOMEM);
    std::vector<uint8_t> bytes(blob, blob + size);
    std::free(blob);
    return bytes;
}

int AdaptProgress(int64_t done, int64_t total, void* context) {
    const auto* progress = static_cast<const CryptoEngine::Progress*>(context);
    if (progress == nullptr || !*progress) return 0;
    const float fraction = total > 0 ? static_cast<float>(static_cast<double>(done) / static_cast<double>(total)) : 1.0f;
    return (*progress)(fraction) ? 1 : 0;
}

int ProvidePassword(const uint8_t*, size_t, const uint8_t*, size_t, char** password, void* context) {
    const auto* secret = static_cast<const std::string*>(context);
    auto* copy = static_cast<char*>(std::malloc(secret->size() + 1));
    if (copy == nullptr) return 1;
    std::memcpy(copy, secret->c_str(), secret->size() + 1);
    *password = copy;
    return 0;
}

// The engine's objects of one operation. Each operation has its own, so a decryption and a write-back run
// side by side and never see each other's keys or password; the KEK storage is wiped when they go.
class OperationObjects {
public:
    OperationObjects()
        : factory_(fl_plain_file_factory_create()),
          storage_(fl_kek_storage_create()),
          manager_(factory_ && storage_ ? fl_encrypted_file_manager_create(factory_, storage_) : nullptr) {
        if (manager_ == nullptr) {
            Release();
            throw std::bad_alloc();
        }
    }
    ~OperationObjects() {
        fl_kek_storage_clear(storage_);
        Release();
    }
    OperationObjects(const OperationObjects&) = delete;
    OperationObjects& operator=(const OperationObjects&) = delete;

    fl_kek_storage* storage() const { return storage_; }
    fl_encrypted_file_manager* manager() const { return manager_; }

private:
    void Release() {
        fl_encrypted_file_manager_release(manager_);
        fl_object_release(storage_);
        fl_object_release(factory_);
    }

    fl_file_handle* factory_;
    fl_kek_storage* storage_;
    fl_encrypted_file_manager* manager_;
};

// What the storage holds after a decryption with a password, copied out while its lock is held.
struct CollectedKeys {
    std::vector<Key> keys;
    bool failed = false;
};

int CollectKey(fl_kek* kek, void* context) {
    auto* collected = static_cast<CollectedKeys*>(context);
    // No exception may leave this callback: the storage's lock is held around it.
    try {
        Key key;
        const uint8_t* id = nullptr;
        size_t id_length = 0;
        fl_kek_get_id(kek, &id, &id_length);
        key.guid = FromUtf16Le(id, id_length);
        uint8_t* name = nullptr;
        size_t name_length = 0;
        if (fl_kek_copy_name(kek, &name, &name_length) != 0) throw std::bad_alloc();
        std::unique_ptr<uint8_t, decltype(&std::free)> name_guard(name, &std::free);
        key.name = FromUtf16Le(name, name_length);
        key.qualities = fl_kek_get_qualities(kek);
        key.extension = ExtensionBlob(fl_kek_get_extension(kek));
        uint8_t* raw = nullptr;
        size_t raw_length = 0;
        if (fl_kek_copy_key(kek, &raw, &raw_length) != 0) throw std::bad_alloc();
        key.value.assign(raw, raw + raw_length);
        fl_secure_fill(raw, raw_length, 0, raw_length);
        std::free(raw);
        collected->keys.push_back(std::move(key));
    } catch (...) {
        collected->failed = true;
        return 1;
    }
    return 0;
}

// A cancel that came after the last chunk, when the copy was complete already: the copy goes again, so
// that a cancelled decryption never leaves a plain file.
void ThrowIfCancelledAtEnd(const CryptoEngine::Progress& progress, const std::filesystem::path& target) {
    if (!progress || !progress(1.0f)) return;
    std::error_code ignored;
    std::filesystem::remove(target, ignored);
    throw CryptoError(CryptoError::Kind::Cancelled, ECANCELED);
}

[[noreturn]] void ThrowEngineError(int error) {
    // The engine's errno is turned into a kind here and nowhere else.
    switch (error) {
        case FL_ENOKEK: throw CryptoError(CryptoError::Kind::NoUsableKey, error);
        case FL_EKDFLIMIT: throw CryptoError(CryptoError::Kind::KdfLimit, error);
        case ECANCELED: throw CryptoError(CryptoError::Kind::Cancelled, error);
        case EILSEQ: throw CryptoError(CryptoError::Kind::Integrity, error);
        default: break;
    }
    // A failure must never read as success, whatever the engine left behind.
    Throw(error != 0 ? error : EIO);
}

void AddToStorage(fl_kek_storage* storage, const Key& key, const fl_kek_extension* extension) {
    const auto id = ToUtf16Le(key.guid);
    const auto name = ToUtf16Le(key.name);
    errno = 0;
    if (fl_kek_storage_add_checked(storage, id.data(), id.size(), name.data(), name.size(), FL_QUALITIES_AES256,
                                   extension, key.value.data(), key.value.size()) != 0) {
        ThrowEngineError(errno);
    }
}

// Whether the file starts with the text every header starts with. Only asked of a file whose header the
// engine refused: it tells a damaged encrypted file from a plain one.
bool BeginsAsEncrypted(const std::filesystem::path& path) {
    try {
        std::ifstream file(path, std::ios::binary);
        std::array<char, FL_HDR_EOF_MARK> start{};
        file.read(start.data(), start.size());
        const auto got = static_cast<size_t>(file.gcount());
        return fl_file_header_has_magic(reinterpret_cast<const uint8_t*>(start.data()), got) == 1;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

CryptoError::CryptoError(Kind kind, int code)
    : std::system_error(code, std::generic_category(), KindText(kind)), kind_(kind) {}

CryptoEngine::CryptoEngine(KdfCost kdfCost, Clock clock)
    : kdfCost_(kdfCost),
      clock_(clock ? std::move(clock) : Clock([] { return std::time(nullptr); })) {}

Key CryptoEngine::CreateKey(const std::wstring& name, const std::wstring& password) {
    uint8_t salt[kSaltSize];
    if (fl_random_generator_generate_bytes(salt, sizeof salt) != 0) Throw(ENOMEM);
    const std::string nameUtf8 = ToUtf8(name);
    const SecretUtf8 passwordUtf8(password);

    fl_derived_key derived = {};
    if (fl_derived_kek_create_at(passwordUtf8.text.c_str(), nameUtf8.c_str(), static_cast<int64_t>(clock_()),
                                 FL_FAMILY_AES, kKeyLength, FL_ARGON2ID, FL_ARGON2_VERSION, kdfCost_.memoryKib,
                                 kdfCost_.passes, kdfCost_.lanes, salt, sizeof salt, &derived) != 0) {
        Throw(EIO);
    }
    std::unique_ptr<fl_derived_key, void (*)(fl_derived_key*)> derivedGuard(&derived, fl_derived_key_destroy);
    Key key;
    key.guid = FromUtf16Le(derived.id, derived.id_length);
    key.name = FromUtf16Le(derived.name, derived.name_length);
    key.qualities = derived.qualities;
    key.extension = ExtensionBlob(derived.extension);
    key.value.assign(derived.key, derived.key + derived.key_length);
    return key;
}

PasswordDecryption CryptoEngine::DecryptFileWithPassword(const std::filesystem::path& source,
                                                         const std::filesystem::path& target,
                                                         const std::wstring& password, const Progress& progress) {
    const OperationObjects engine;
    const std::string sourceUtf8 = EnginePath(source), targetUtf8 = EnginePath(target);
    int rc;
    {
        const SecretUtf8 passwordUtf8(password);
        fl_encrypted_file_manager_set_password_provider(engine.manager(), ProvidePassword,
                                                        const_cast<std::string*>(&passwordUtf8.text));
        rc = fl_encrypted_file_manager_decrypt(engine.manager(), sourceUtf8.c_str(), targetUtf8.c_str(), 1, AdaptProgress,
                                               const_cast<Progress*>(&progress));
        const int error = errno;
        fl_encrypted_file_manager_set_password_provider(engine.manager(), nullptr, nullptr);
        errno = error;
    }
    if (rc != 0) ThrowEngineError(errno);
    // No key is answered for a decryption cancelled at its very end.
    ThrowIfCancelledAtEnd(progress, target);

    // The key that fitted is in the storage now (it started empty), unless the file was open in another
    // operation, whose key it used. The plain copy is made already; a key that cannot be read back does
    // not undo it, the caller tells the user.
    CollectedKeys collected;
    fl_kek_storage_for_each(engine.storage(), CollectKey, &collected);
    PasswordDecryption learnt;
    learnt.keyReadBack = !collected.failed;
    if (!collected.keys.empty()) learnt.key = std::move(collected.keys.front());
    return learnt;
}


void CryptoEngine::DecryptFileWithKey(const std::filesystem::path& source, const std::filesystem::path& target,
                                      const Key& key, const Progress& progress) {
    const OperationObjects engine;
    const ExtensionPtr extension(fl_kek_extension_from_blob(key.extension.data(), key.extension.size()));
    if (!extension) Throw(ENOMEM);
    AddToStorage(engine.storage(), key, extension.get());
    const std::string sourceUtf8 = EnginePath(source), targetUtf8 = EnginePath(target);
    if (fl_encrypted_file_manager_decrypt(engine.manager(), sourceUtf8.c_str(), targetUtf8.c_str(), 1, AdaptProgress,
                                          const_cast<Progress*>(&progress)) != 0) {
        ThrowEngineError(errno);
    }
    ThrowIfCancelledAtEnd(progress, target);
}

void CryptoEngine::EncryptFile(const std::filesystem::path& source, const std::filesystem::path& target,
                               const Key& key, bool useExtension, const Progress& progress) {
    const OperationObjects engine;
    ExtensionPtr extension;
    if (useExtension) {
        extension.reset(fl_kek_extension_from_blob(key.extension.data(), key.extension.size()));
        if (!extension) Throw(ENOMEM);
    }
    AddToStorage(engine.storage(), key, extension.get());
    // Where the output is made whole and checked when it cannot be renamed over the original (a folder
    // that takes no new file, a hard-linked original): the private temp folder. Only its place is asked
    // for here: the write-back that calls this has made it and checked it a moment ago, and a staged
    // output is encrypted already.
    std::string staging;
    try {
        if (const std::optional<std::filesystem::path> folder = GetTempFolderLocation()) staging = EnginePath(*folder);
    } catch (const std::exception&) {
        staging.clear();  // without it such a write-back fails and says why; the others need none
    }
    fl_encrypted_file_manager_set_staging_dir(engine.manager(), staging.empty() ? nullptr : staging.c_str());
    const auto id = ToUtf16Le(key.guid);
    const std::string sourceUtf8 = EnginePath(source), targetUtf8 = EnginePath(target);
    if (fl_encrypted_file_manager_encrypt(engine.manager(), sourceUtf8.c_str(), targetUtf8.c_str(), 1, id.data(), id.size(),
                                          FL_MODE_XTS, AdaptProgress, const_cast<Progress*>(&progress)) != 0) {
        ThrowEngineError(errno);
    }
}

int CryptoEngine::RemoveAbandonedTemporaries(const std::filesystem::path& folder) {
    return RemoveAbandonedEngineTemporaries(folder);
}

FileStatus CryptoEngine::GetFileStatus(const std::filesystem::path& path) {
    FileStatus status;
    fl_file_status_info info;
    const OperationObjects engine;
    const int rc = fl_encrypted_file_manager_status(engine.manager(), EnginePath(path).c_str(), &info);
    if (rc < 0) return status;
    if (rc == 0) status.damaged = BeginsAsEncrypted(path);
    if (rc == 1) {
        try {
            status.kekId = FromUtf16Le(info.kek_id, info.kek_id_length);
            status.kekName = FromUtf16Le(info.kek_name, info.kek_name_length);
        } catch (const std::runtime_error&) {
            return FileStatus{};  // a damaged header whose texts are not UTF-16: it cannot be examined
        }
        status.kekKnown = info.kek_known != 0;
        status.passwordDerived = info.password_derived != 0;
    }
    status.ok = true;
    status.encrypted = rc == 1;
    return status;
}

}  // namespace tarvex::flvx
