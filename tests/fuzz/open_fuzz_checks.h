// What the file manager must guarantee when it is handed any file: the fuzz target and the corpus
// replay test both run these checks. Each input is written to a file, its status is read, and it is
// decrypted twice at most: once with a test KEK stored under the header's own KEK ID (and the password
// provider set), and, when that fails, once with the password alone. Under AddressSanitizer a bad read
// or write stops the run; the rest are promises the manager makes to the application:
//   - the status is -1, 0 or 1, and it is 1 exactly for a file with a valid header;
//   - a failed decrypt leaves neither the target nor a temporary file beside it;
//   - a successful one leaves a target of the input's size minus the header (nothing for a plain file);
//   - the source is never changed, and no open-file state outlives the operation;
//   - the KEK storage is empty again after each input.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>  // mkdtemp (POSIX), rand
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include <fl/fl_crypto.h>
#include <fl/fl_encrypted_file.h>
#include <fl/fl_file_handle.h>
#include <fl/fl_file_header.h>
#include <fl/fl_file_manager.h>
#include <fl/fl_keys.h>

namespace flfuzz {

// The test KEK: a fixed AES-256 key. The seeds of tests/fuzz/corpus/open/ are encrypted with it, or with
// the test password.
inline constexpr uint8_t kOpenTestKey[32] = {0x6F, 0x70, 0x65, 0x6E, 0x2D, 0x66, 0x75, 0x7A, 0x7A, 0x2D, 0x6B,
                                             0x65, 0x79, 0x2D, 0x30, 0x31, 0xA5, 0x5A, 0xC3, 0x3C, 0x96, 0x69,
                                             0x0F, 0xF0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
inline constexpr char kOpenTestPassword[] = "open fuzz password";

// Argon2 parameters above these would let one input run for seconds or take gigabytes; such an input
// skips the password path.
inline constexpr uint32_t kMaxArgon2MemoryKib = 1024;
inline constexpr uint16_t kMaxArgon2Passes = 2;
inline constexpr uint16_t kMaxArgon2Lanes = 2;

// What one input came to, for the replay test's expectations.
struct OpenOutcome {
    static constexpr int kNotRun = -2;
    int status = kNotRun;
    int key_decrypt = kNotRun;       // with the test KEK stored (and the password provider when allowed)
    int key_errno = 0;               // errno after a failed key_decrypt
    int password_decrypt = kNotRun;  // with the password provider alone, after the first one failed
    int password_errno = 0;
    std::vector<uint8_t> plaintext;  // the target of the decrypt that succeeded
};

class OpenHarness {
public:
    OpenHarness() {
        folder_ = MakeFolder();
        if (folder_.empty()) return;
        source_ = (folder_ / "source").string();
        target_ = (folder_ / "target").string();
        factory_ = fl_plain_file_factory_create();
        storage_ = fl_kek_storage_create();
        manager_ = fl_encrypted_file_manager_create(factory_, storage_);
    }

    ~OpenHarness() {
        fl_encrypted_file_manager_release(manager_);
        fl_object_release(storage_);
        fl_object_release(factory_);
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    }

    OpenHarness(const OpenHarness&) = delete;
    OpenHarness& operator=(const OpenHarness&) = delete;

    // Runs one input through status and decrypt. Returns an empty text, or the first broken promise.
    std::string Run(const uint8_t* data, size_t size, OpenOutcome* outcome = nullptr) {
        OpenOutcome local;
        if (outcome == nullptr) outcome = &local;
        *outcome = {};
        if (manager_ == nullptr) return "the harness could not set up its folder and engine";
        const FolderCleaner cleaner{folder_};
        if (!WriteSource(data, size)) return "could not write the input file";
        std::string broken = RunSteps(data, size, *outcome);
        // A run that stopped early must not hand its KEK or provider to the next input.
        fl_kek_storage_clear(storage_);
        fl_encrypted_file_manager_set_password_provider(manager_, nullptr, nullptr);
        if (broken.empty()) broken = CheckAfterwards(data, size);
        return broken;
    }

private:
    // A new folder of the harness's own under the temporary folder; empty when none could be made.
    static std::filesystem::path MakeFolder() {
#ifdef _WIN32
        std::error_code error;
        const auto base = std::filesystem::temp_directory_path(error);
        for (unsigned attempt = 0; !error && attempt < 100; ++attempt) {
            const auto folder = base / ("fl-open-fuzz." + std::to_string(std::rand()) + "." + std::to_string(attempt));
            if (std::filesystem::create_directory(folder, error)) return folder;
        }
        return {};
#else
        std::string folder_template = (std::filesystem::temp_directory_path() / "fl-open-fuzz.XXXXXX").string();
        if (mkdtemp(folder_template.data()) == nullptr) return {};
        return folder_template;
#endif
    }

    static std::vector<std::filesystem::path> Entries(const std::filesystem::path& folder) {
        std::vector<std::filesystem::path> entries;
        std::error_code error;
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error)) {
            entries.push_back(it->path());
        }
        return entries;
    }

    // Empties the folder when a run ends, whatever it found.
    struct FolderCleaner {
        const std::filesystem::path& folder;
        ~FolderCleaner() {
            for (const auto& entry : Entries(folder)) {
                std::error_code ignored;
                std::filesystem::remove_all(entry, ignored);
            }
        }
    };

    static int FixedPassword(const uint8_t*, size_t, const uint8_t*, size_t, char** password, void*) {
        *password = strdup(kOpenTestPassword);
        return *password != nullptr ? 0 : 1;
    }

    bool WriteSource(const uint8_t* data, size_t size) const {
        std::ofstream out(source_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        return static_cast<bool>(out.flush());
    }

    // The folder must hold the source, plus the target exactly when it is expected.
    std::string CheckFolder(bool target_expected) const {
        for (const auto& entry : Entries(folder_)) {
            const std::string name = entry.filename().string();
            if (name == "source" || (name == "target" && target_expected)) continue;
            return "the decrypt left \"" + name + "\" in the folder";
        }
        std::error_code error;
        if (target_expected && !std::filesystem::is_regular_file(target_, error)) {
            return "a successful decrypt left no target";
        }
        return {};
    }

    bool StorageIsEmpty() const {
        bool empty = true;
        fl_kek_storage_for_each(
            storage_,
            [](fl_kek*, void* context) {
                *static_cast<bool*>(context) = false;
                return 1;
            },
            &empty);
        return empty;
    }

    // The manager's own answer must agree with the header validation.
    std::string CheckStatus(const uint8_t* header, bool encrypted, OpenOutcome& outcome) {
        fl_file_status_info info;
        outcome.status = fl_encrypted_file_manager_status(manager_, source_.c_str(), &info);
        if (outcome.status < -1 || outcome.status > 1) {
            return "status answered " + std::to_string(outcome.status);
        }
        if (outcome.status != (encrypted ? 1 : 0)) {
            return "status answered " + std::to_string(outcome.status) + " for a file whose header is " +
                   (encrypted ? "valid" : "not valid");
        }
        if (!encrypted) return {};
        if (info.kek_id_length > sizeof info.kek_id || info.kek_name_length > sizeof info.kek_name) {
            return "status reported a KEK ID or name longer than its buffer";
        }
        const uint8_t *id = nullptr, *name = nullptr;
        size_t id_length = 0, name_length = 0;
        fl_file_header_get_kek_id(header, &id, &id_length);
        fl_file_header_get_kek_name(header, &name, &name_length);
        if (info.kek_id_length != id_length || std::memcmp(info.kek_id, id, id_length) != 0 ||
            info.kek_name_length != name_length || std::memcmp(info.kek_name, name, name_length) != 0) {
            return "status reported another KEK ID or name than the header holds";
        }
        if (info.kek_known != 0) return "status found a KEK in an empty storage";
        return {};
    }

    // Decrypts the source into the target and checks what is left. The storage is cleared and the
    // target removed afterwards.
    std::string Decrypt(bool encrypted, size_t size, int& result, int& error_number, OpenOutcome& outcome) {
        errno = 0;
        result = fl_encrypted_file_manager_decrypt(manager_, source_.c_str(), target_.c_str(), 1, nullptr,
                                                   nullptr);
        error_number = result != 0 ? errno : 0;
        std::string broken = CheckDecrypt(encrypted, size, result, outcome);
        fl_kek_storage_clear(storage_);
        if (broken.empty() && !StorageIsEmpty()) broken = "the KEK storage is not empty after clearing it";
        return broken;
    }

    std::string CheckDecrypt(bool encrypted, size_t size, int result, OpenOutcome& outcome) {
        if (result < -1 || result > 1) return "decrypt answered " + std::to_string(result);
        if (!encrypted && result != 0) return "decrypting a plain file failed";
        const bool target_expected = encrypted && result == 0;
        if (std::string broken = CheckFolder(target_expected); !broken.empty()) return broken;
        if (target_expected) {
            std::error_code error;
            const auto target_size = std::filesystem::file_size(target_, error);
            if (error || target_size != size - FL_HEADER_SIZE) {
                return "the target holds " + std::to_string(target_size) + " bytes for an input of " +
                       std::to_string(size);
            }
            std::ifstream in(target_, std::ios::binary);
            outcome.plaintext.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            std::filesystem::remove(target_, error);
        }
        return {};
    }

    std::string RunSteps(const uint8_t* data, size_t size, OpenOutcome& outcome) {
        // The manager looks the KEK up under the normalised ID, so the test KEK is stored under that one.
        std::vector<uint8_t> header(FL_HEADER_SIZE, 0);
        std::memcpy(header.data(), data, size < FL_HEADER_SIZE ? size : FL_HEADER_SIZE);
        const bool encrypted = size >= FL_HEADER_SIZE && fl_file_header_is_valid(header.data()) != 0;
        if (encrypted) fl_file_header_normalize_legacy_id(header.data());

        if (std::string broken = CheckStatus(header.data(), encrypted, outcome); !broken.empty()) {
            return broken;
        }

        const bool password_allowed = encrypted && PasswordPathAllowed(header.data());
        if (encrypted) {
            const uint8_t *id = nullptr, *name = nullptr;
            size_t id_length = 0, name_length = 0;
            fl_file_header_get_kek_id(header.data(), &id, &id_length);
            fl_file_header_get_kek_name(header.data(), &name, &name_length);
            if (fl_kek_storage_add_checked(storage_, id, id_length, name, name_length, FL_QUALITIES_AES256,
                                           nullptr, kOpenTestKey, sizeof kOpenTestKey) != 0) {
                return "the test KEK could not be stored under the header's KEK ID";
            }
        }
        fl_encrypted_file_manager_set_password_provider(manager_, password_allowed ? FixedPassword : nullptr,
                                                        nullptr);
        if (std::string broken = Decrypt(encrypted, size, outcome.key_decrypt, outcome.key_errno, outcome);
            !broken.empty()) {
            return broken;
        }

        // A password-derived KEK that the storage already holds under its ID (the wrong test KEK here) is
        // never used, so the password path gets a run of its own with an empty storage.
        if (password_allowed && outcome.key_decrypt != 0) {
            return Decrypt(encrypted, size, outcome.password_decrypt, outcome.password_errno, outcome);
        }
        return {};
    }

    static bool PasswordPathAllowed(const uint8_t* header) {
        fl_kek_extension* extension = nullptr;
        if (fl_file_header_get_extension(header, &extension) != 0 || extension == nullptr) return false;
        const bool cheap = extension->memory_kib <= kMaxArgon2MemoryKib &&
                           extension->passes <= kMaxArgon2Passes && extension->lanes <= kMaxArgon2Lanes;
        fl_kek_extension_destroy(extension);
        return cheap;
    }

    // The source is as it was written, and no state of it stays registered: a later file that gets the
    // same inode would otherwise be read with this one's header and DEK.
    std::string CheckAfterwards(const uint8_t* data, size_t size) const {
        std::ifstream in(source_, std::ios::binary);
        const std::vector<uint8_t> now((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
        if (now.size() != size || (size > 0 && std::memcmp(now.data(), data, size) != 0)) {
            return "the source changed";
        }
        fl_stat st;
        if (fl_file_handle_getattr(factory_, source_.c_str(), &st) != 0) return "the source cannot be read";
        if (fl_encrypted_file* state = fl_encrypted_file_find({st.st_dev, st.st_ino}); state != nullptr) {
            fl_encrypted_file_release(state);
            return "an open-file state of the source is still registered";
        }
        return {};
    }

    std::filesystem::path folder_;
    std::string source_;
    std::string target_;
    fl_file_handle* factory_ = nullptr;
    fl_kek_storage* storage_ = nullptr;
    fl_encrypted_file_manager* manager_ = nullptr;
};

}  // namespace flfuzz
