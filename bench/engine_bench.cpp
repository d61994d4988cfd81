// Engine throughput and memory, side by side with cp and age on the same data in one run.
//
//   build/bin/engine_bench [SIZE_MIB [RUNS]]      (defaults 512 and 3)
//
// Prints, for a file already in the page cache and a key already derived: the time of cp, of the
// engine's encrypt and decrypt (with the integrity check), and of age -e / age -d; the ratios; the
// peak memory of a process doing nothing but the engine's copy; and Argon2id with the product's
// parameters (256 MiB, 5 passes, 1 lane) against Debian's argon2 command. Each figure is the best
// of RUNS runs; on a machine shared with other work, more runs give steadier figures.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <fl/fl_crypto.h>
#include <fl/fl_file_handle.h>
#include <fl/fl_file_manager.h>
#include <fl/fl_keys.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int g_runs = 3;

double Seconds(const std::function<void()>& work) {
    double best = 1e30;
    for (int run = 0; run < g_runs; ++run) {
        const auto start = Clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

void Run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

// The engine with one AES-256 key derived cheaply; the derivation is not what is measured here.
struct Engine {
    fl_file_handle* factory = fl_plain_file_factory_create();
    fl_kek_storage* storage = fl_kek_storage_create();
    fl_encrypted_file_manager* manager = fl_encrypted_file_manager_create(factory, storage);
    fl_derived_key derived{};  // the key this engine derived itself, if it did
    const fl_derived_key& key;

    Engine() : key(derived) {
        const uint8_t salt[16] = {9};
        if (fl_derived_kek_create("benchmark", "bench", FL_FAMILY_AES, 32, FL_ARGON2ID, FL_ARGON2_VERSION, 64, 1, 1, salt,
                                  sizeof salt, &derived) != 0) {
            _exit(1);
        }
        AddKey();
    }
    // An engine with another one's key, which opens that one's files: a key derived again would carry
    // another time in its name, and so another KEK ID.
    explicit Engine(const fl_derived_key& shared) : key(shared) { AddKey(); }
    void AddKey() {
        fl_kek_storage_add_checked(storage, key.id, key.id_length, key.name, key.name_length, key.qualities,
                                   key.extension, key.key, key.key_length);
    }
    ~Engine() {
        fl_derived_key_destroy(&derived);
        fl_encrypted_file_manager_release(manager);
        fl_object_release(storage);
        fl_object_release(factory);
    }
    void Encrypt(const std::string& in, const std::string& out) {
        if (fl_encrypted_file_manager_encrypt(manager, in.c_str(), out.c_str(), 1, key.id, key.id_length, FL_MODE_XTS,
                                              nullptr, nullptr) != 0) {
            std::perror("encrypt");
            _exit(1);
        }
    }
    void Decrypt(const std::string& in, const std::string& out) {
        if (fl_encrypted_file_manager_decrypt(manager, in.c_str(), out.c_str(), 1, nullptr, nullptr) != 0) {
            std::perror("decrypt");
            _exit(1);
        }
    }
};

// Peak resident memory (KiB) of a child process that only runs `work`; ends the benchmark if it fails.
long PeakKib(const std::function<void()>& work) {
    const pid_t pid = fork();
    if (pid == 0) {
        // Only _exit here: exit handlers of the parent's libraries would wait for threads the child lacks.
        work();
        _exit(0);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the measured child process failed\n");
        std::exit(1);
    }
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    const long size_mib = argc > 1 ? std::atol(argv[1]) : 512;
    g_runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const fs::path dir = fs::temp_directory_path() / ("flvx-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string plain = (dir / "plain.bin").string();
    {
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + i / 4096);
        std::ofstream out(plain, std::ios::binary);
        for (long i = 0; i < size_mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    Run("cat '" + plain + "' > /dev/null");  // into the page cache

    const std::string copy = (dir / "copy.bin").string();
    const std::string encrypted = (dir / "plain.bin.ferrox").string();
    const std::string decrypted = (dir / "decrypted.bin").string();
    const std::string age_key = (dir / "age.key").string();
    const std::string aged = (dir / "plain.bin.age").string();

    auto clean = [&](const std::string& path) { fs::remove(path); };
    Engine engine;
    const double cp = Seconds([&] {
        clean(copy);
        Run("cp '" + plain + "' '" + copy + "'");
    });
    const double encrypt = Seconds([&] {
        clean(encrypted);
        engine.Encrypt(plain, encrypted);
    });
    const double decrypt = Seconds([&] {
        clean(decrypted);
        engine.Decrypt(encrypted, decrypted);
    });

    Run("age-keygen -o '" + age_key + "' 2>/dev/null");
    const double age_encrypt = Seconds([&] {
        clean(aged);
        Run("age -e -i '" + age_key + "' -o '" + aged + "' '" + plain + "'");
    });
    const double age_decrypt = Seconds([&] {
        clean(decrypted);
        Run("age -d -i '" + age_key + "' -o '" + decrypted + "' '" + aged + "'");
    });

    const long baseline_kib = PeakKib([] {});
    const long encrypt_kib = PeakKib([&] {
        clean(encrypted);
        Engine child(engine.key);
        child.Encrypt(plain, encrypted);
    });
    const long decrypt_kib = PeakKib([&] {
        clean(decrypted);
        Engine child(engine.key);
        child.Decrypt(encrypted, decrypted);
    });

    const auto mib_s = [&](double s) { return static_cast<double>(size_mib) / s; };
    std::printf("file: %ld MiB in the page cache, key already derived, best of %d\n", size_mib, g_runs);
    std::printf("%-28s %8.3f s  %7.1f MiB/s\n", "cp", cp, mib_s(cp));
    std::printf("%-28s %8.3f s  %7.1f MiB/s  %5.2f x cp  %5.2f x age -e\n", "encrypt", encrypt, mib_s(encrypt),
                encrypt / cp, encrypt / age_encrypt);
    std::printf("%-28s %8.3f s  %7.1f MiB/s  %5.2f x cp  %5.2f x age -d\n", "decrypt + integrity check", decrypt,
                mib_s(decrypt), decrypt / cp, decrypt / age_decrypt);
    std::printf("%-28s %8.3f s  %7.1f MiB/s\n", "age -e", age_encrypt, mib_s(age_encrypt));
    std::printf("%-28s %8.3f s  %7.1f MiB/s\n", "age -d", age_decrypt, mib_s(age_decrypt));
    std::printf("peak memory: empty process %ld KiB, encrypt %ld KiB, decrypt %ld KiB\n", baseline_kib, encrypt_kib,
                decrypt_kib);

    // Argon2id with the product's parameters, against the reference command.
    uint8_t derived[32];
    const uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const double ours = Seconds([&] {
        fl_kdf_derive("benchmark password", FL_ARGON2ID, FL_ARGON2_VERSION, FL_ARGON2_MEMORY_KIB, FL_ARGON2_PASSES,
                      FL_ARGON2_LANES, salt, sizeof salt, derived, sizeof derived);
    });
    const double reference = Seconds(
        [&] { Run("printf 'benchmark password' | argon2 0123456789abcdef -id -m 18 -t 5 -p 1 -l 32 -r > /dev/null"); });
    std::printf("%-28s %8.3f s\n%-28s %8.3f s  ratio %.2f\n", "argon2id (engine)", ours, "argon2id (argon2 command)",
                reference, ours / reference);

    fs::remove_all(dir);
    return 0;
}
