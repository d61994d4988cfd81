// The configuration database's cost per operation. Every operation opens the file, keys it (SHA-256
// of the secret), runs the create statements and the column query of OBSERVEDFILES, runs its own
// statement and closes the file again; writes add a commit (with its fsyncs).
//
//   build/bin/config_bench [FOLDER]      (default: the system's temporary folder)
//
// Prints the mean time of a read (HasKey) and of a write (AddKey + DeleteKey), and of GetKeys with
// 1,000 stored keys. The secret is held in memory here; the program's own adds a registry read and an
// unprotect per operation.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <fl/fl_crypto.h>
#include <sqlite3.h>

#include "storage/Config.h"
#include "storage/DatabaseLibrary.h"
#include "storage/PageCipher.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tarvex::flvx::Config;
using tarvex::flvx::Key;
using tarvex::flvx::KeyItem;

constexpr int kStoredKeys = 1000;

class MemorySecret : public tarvex::flvx::IUserSecret {
public:
    void Read(std::vector<uint8_t>& secret) override { secret = stored_; }
    void Create(size_t size, std::vector<uint8_t>& secret) override {
        secret.resize(size);
        if (fl_random_generator_generate_bytes(secret.data(), secret.size()) != 0) {
            throw std::system_error(EIO, std::generic_category(), "Failed to generate secret");
        }
        stored_ = secret;
    }
    const std::vector<uint8_t>& stored() const { return stored_; }

private:
    std::vector<uint8_t> stored_;
};

// Mean milliseconds per call over `runs` calls.
double MeanMilliseconds(int runs, const std::function<void()>& work) {
    const auto start = Clock::now();
    for (int run = 0; run < runs; ++run) work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / runs;
}

Key MakeKey(int number) {
    Key key;
    key.guid = L"{BENCH-" + std::to_wstring(number) + L"}";
    key.name = L"Derived_Bench user " + std::to_wstring(number) + L"@2024-01-01T00:00:00Z";
    key.qualities = 18191;
    key.extension.assign(48, 0x11);
    key.value.assign(32, 0x22);
    return key;
}

// Stores the keys in one transaction through a connection keyed like Config's; a thousand AddKey
// calls would pay a thousand commits.
bool StoreKeys(const fs::path& path, const std::vector<uint8_t>& secret) {
    const tarvex::flvx::DatabaseLibraryLease lease;
    sqlite3* db = nullptr;
    bool ok = lease.ready() && sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    const int cipher = sqlite3mc_cipher_index(tarvex::flvx::kPageCipherName);
    ok = ok && sqlite3mc_config(db, "cipher", cipher) == cipher &&
         sqlite3_key(db, secret.data(), static_cast<int>(secret.size())) == SQLITE_OK &&
         sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (int number = 0; ok && number < kStoredKeys; ++number) {
        const std::string sql = "INSERT INTO KEYS (GUID, NAME, QUALITIES, EXTENSION, VALUE, PW) VALUES ('{BENCH-" +
                                std::to_string(number) + "}', 'Derived_Bench user " + std::to_string(number) +
                                "@2024-01-01T00:00:00Z', 18191, randomblob(48), randomblob(32), 'password');";
        ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ok = ok && sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path parent = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    std::string folderTemplate = (parent / "config_bench.XXXXXX").string();
    if (mkdtemp(folderTemplate.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path folder = folderTemplate;
    int status = 0;
    {
        MemorySecret secret;
        Config config(folder / "config.dat", &secret);
        std::vector<KeyItem> keys;
        if (!config.GetKeys(keys) || !config.AddKey(MakeKey(-1), L"password")) {
            std::fprintf(stderr, "the database could not be set up in %s\n", folder.c_str());
            status = 1;
        } else {
            std::printf("config.dat in %s\n", folder.c_str());
            const double read = MeanMilliseconds(50, [&] { config.HasKey(L"{BENCH--1}"); });
            std::printf("HasKey (open, key, create statements, one query, close): %8.2f ms\n", read);
            const double write = MeanMilliseconds(20, [&] {
                config.AddKey(MakeKey(-2), L"password");
                config.DeleteKey(L"{BENCH--2}");
            }) / 2;
            std::printf("AddKey / DeleteKey (the same plus a commit):               %8.2f ms\n", write);

            if (!StoreKeys(folder / "config.dat", secret.stored())) {
                std::fprintf(stderr, "storing %d keys failed\n", kStoredKeys);
                status = 1;
            } else {
                const double list = MeanMilliseconds(20, [&] { config.GetKeys(keys); });
                std::printf("GetKeys with %zu stored keys:                             %8.2f ms\n", keys.size(), list);
                const double name = MeanMilliseconds(20, [&] { config.HasKeyName(L"nobody"); });
                std::printf("HasKeyName (no match) with %zu stored keys:               %8.2f ms\n", keys.size(),
                            name);
            }
        }
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return status;
}
