// A small engine for tests: handle factory, KEK storage and file manager, with keys derived quickly.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fl/fl_crypto.h>
#include <fl/fl_encrypted_file.h>
#include <fl/fl_file_handle.h>
#include <fl/fl_file_header.h>
#include <fl/fl_file_manager.h>
#include <fl/fl_keys.h>

#include "test_support.h"

namespace fltest {

// Cheap Argon2 parameters: tests derive many keys.
constexpr uint32_t kTestMemoryKib = 64;
constexpr uint16_t kTestPasses = 1;

struct TestKey {
    std::vector<uint8_t> id;
    std::vector<uint8_t> name;
    std::vector<uint8_t> key;
};

class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override {
        InstallLogCapture();
        LogCapture::Instance().Clear();
        factory_ = fl_plain_file_factory_create();
        storage_ = fl_kek_storage_create();
        manager_ = fl_encrypted_file_manager_create(factory_, storage_);
        ASSERT_NE(manager_, nullptr);
    }

    void TearDown() override {
        fl_encrypted_file_manager_release(manager_);
        fl_object_release(storage_);
        fl_object_release(factory_);
    }

    // Derives a key from a password, as the product does but cheaply, and adds it to the storage
    // (with its extension: files get header type 5; without: type 2).
    TestKey AddDerivedKey(const char* password, const char* name, bool with_extension = true) {
        const uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        fl_derived_key derived = {};
        EXPECT_EQ(fl_derived_kek_create(password, name, FL_FAMILY_AES, 32, FL_ARGON2ID, FL_ARGON2_VERSION,
                                        kTestMemoryKib, kTestPasses, 1, salt, sizeof salt, &derived),
                  0);
        TestKey key{{derived.id, derived.id + derived.id_length},
                    {derived.name, derived.name + derived.name_length},
                    {derived.key, derived.key + derived.key_length}};
        EXPECT_EQ(fl_kek_storage_add_checked(storage_, derived.id, derived.id_length, derived.name,
                                             derived.name_length, derived.qualities,
                                             with_extension ? derived.extension : nullptr, derived.key,
                                             derived.key_length),
                  0);
        fl_derived_key_destroy(&derived);
        return key;
    }

    int Encrypt(const std::string& in, const std::string& out, const TestKey& key, int mode = FL_MODE_XTS,
                fl_progress_callback progress = nullptr, void* context = nullptr) {
        return fl_encrypted_file_manager_encrypt(manager_, in.c_str(), out.c_str(), 1, key.id.data(), key.id.size(),
                                                 mode, progress, context);
    }

    int Decrypt(const std::string& in, const std::string& out, fl_progress_callback progress = nullptr,
                void* context = nullptr) {
        return fl_encrypted_file_manager_decrypt(manager_, in.c_str(), out.c_str(), 1, progress, context);
    }

    // Writes plaintext into a file and encrypts it into another; returns the encrypted file's path.
    std::string MakeEncrypted(const std::vector<unsigned char>& plain, const TestKey& key, int mode = FL_MODE_XTS,
                              const std::string& name = "doc.ferrox") {
        const std::string plain_path = dir_.File(name + ".plain");
        WriteFileBytes(plain_path, plain);
        const std::string out = dir_.File(name);
        EXPECT_EQ(Encrypt(plain_path, out, key, mode), 0) << std::strerror(errno);
        std::filesystem::remove(plain_path);
        return out;
    }

    static std::vector<unsigned char> Pattern(size_t size, unsigned seed = 7) {
        std::vector<unsigned char> bytes(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>((i * 31 + seed * 17 + i / 509) & 0xFF);
        return bytes;
    }

    // The names in the scratch folder, to see that nothing was left behind.
    std::vector<std::string> FolderNames() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    ScratchDir dir_;
    fl_file_handle* factory_ = nullptr;
    fl_kek_storage* storage_ = nullptr;
    fl_encrypted_file_manager* manager_ = nullptr;
};

// A password provider for the file manager that answers `password` and counts its calls.
struct PasswordContext {
    std::string password;
    int calls = 0;
};

inline int ProvidePassword(const uint8_t*, size_t, const uint8_t*, size_t, char** password, void* context) {
    auto* ctx = static_cast<PasswordContext*>(context);
    ++ctx->calls;
    *password = strdup(ctx->password.c_str());
    return 0;
}

}  // namespace fltest
