// Engine throughput and memory against what the work must cost, side by side with cp and age, in one run.
//
//   build/bin/engine_bench [SIZE_MIB [RUNS]]      (defaults 512 and 5)
//
// For a file already in the page cache and a key already derived it times, in RUNS rounds that each run
// every measurement once (so that a busy spell of the machine spreads over all of them), and prints the
// median of each:
//   - cp, for information;
//   - the hash floor: one HMAC-SHA-256 pass over the same bytes with the engine's library, the least an
//     integrity-checked decryption can cost;
//   - the durable-write floor: writing and syncing the same bytes (what dd conv=fsync does, in this
//     process), the least a write-back that must survive a crash can cost;
//   - openssl dgst -sha256, the CPU's practical hashing limit, for information;
//   - age -e followed by a sync of its output, and age -d (skipped with a message when age is absent);
//   - the engine's encrypt (durable) and decrypt (with the integrity check);
//   - the write-back latency of a 1 MiB and a 100 MiB copy through the engine's encrypt path: from the
//     plain copy as the editor left it to the encrypted original replaced and on disk;
// then every ratio against its goal, the peak memory of a process doing nothing but the engine's copy,
// and Argon2id with the product's parameters against Debian's argon2 command.
#include <botan/ffi.h>
#include <fcntl.h>
#include <fl/fl_crypto.h>
#include <fl/fl_file_handle.h>
#include <fl/fl_file_manager.h>
#include <fl/fl_keys.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void Run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

bool HaveCommand(const char* name) {
    return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

std::string Quoted(const std::string& path) {
    return "'" + path + "'";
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
        if (fl_derived_kek_create("benchmark", "bench", FL_FAMILY_AES, 32, FL_ARGON2ID, FL_ARGON2_VERSION, 64,
                                  1, 1, salt, sizeof salt, &derived) != 0) {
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
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    void Encrypt(const std::string& in, const std::string& out) {
        if (fl_encrypted_file_manager_encrypt(manager, in.c_str(), out.c_str(), 1, key.id, key.id_length,
                                              FL_MODE_XTS, nullptr, nullptr) != 0) {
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

// One HMAC-SHA-256 pass over a file with Botan, read in large pieces from the page cache.
void HmacFile(const std::string& path) {
    static std::vector<uint8_t> buffer(1 << 20);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    botan_mac_t mac = nullptr;
    const uint8_t key[32] = {7};
    if (fd < 0 || botan_mac_init(&mac, "HMAC(SHA-256)", 0) != 0 ||
        botan_mac_set_key(mac, key, sizeof key) != 0) {
        std::fprintf(stderr, "the hash floor could not be measured\n");
        std::exit(1);
    }
    ssize_t got = 0;
    while ((got = read(fd, buffer.data(), buffer.size())) > 0)
        botan_mac_update(mac, buffer.data(), static_cast<size_t>(got));
    uint8_t value[32];
    botan_mac_final(mac, value);
    botan_mac_destroy(mac);
    close(fd);
}

// Writes a copy of a file and syncs it, as dd conv=fsync does, without a process to start.
void DurableCopy(const std::string& from, const std::string& to) {
    static std::vector<uint8_t> buffer(1 << 20);
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = in >= 0 && out >= 0;
    ssize_t got = 0;
    while (ok && (got = read(in, buffer.data(), buffer.size())) > 0)
        ok = write(out, buffer.data(), static_cast<size_t>(got)) == got;
    ok = ok && got == 0 && fsync(out) == 0;
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    if (!ok) {
        std::fprintf(stderr, "the durable-write floor could not be measured\n");
        std::exit(1);
    }
}

void MakeFile(const std::string& path, long mib) {
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + i / 4096);
    std::ofstream out(path, std::ios::binary);
    for (long i = 0; i < mib; ++i) {
        block[0] = static_cast<char>(i);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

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

// CPU time of this process and its waited-for children so far, in seconds.
double CpuSeconds() {
    double total = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        getrusage(who, &usage);
        total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

// The load average over the last minute: how busy the machine was.
std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one.empty() ? "unknown" : one;
}

// Named measurements, run in rounds: every round runs each once, in the order added, and a measurement's
// figure is the median of its rounds.
class Rounds {
public:
    // `prepare` and `after` run outside the clock (removing an output, so that its dirty pages are dropped
    // rather than written back while the next measurement runs).
    void Add(const std::string& name, std::function<void()> work, std::function<void()> prepare = {},
             std::function<void()> after = {}) {
        entries_.push_back({name, std::move(work), std::move(prepare), std::move(after)});
    }
    void Run(int rounds) {
        for (int round = 0; round < rounds; ++round) {
            for (Entry& entry : entries_) {
                if (entry.prepare) entry.prepare();
                const double cpu_start = CpuSeconds();
                const auto start = Clock::now();
                entry.work();
                times_[entry.name].push_back(std::chrono::duration<double>(Clock::now() - start).count());
                cpu_[entry.name].push_back(CpuSeconds() - cpu_start);
                if (entry.after) entry.after();
            }
        }
    }
    bool Has(const std::string& name) const { return times_.count(name) != 0; }
    double Median(const std::string& name) const { return MedianOf(times_.at(name)); }
    // The CPU time the measurement took on all cores, which a busy machine does not inflate as it does
    // the elapsed time.
    double MedianCpu(const std::string& name) const { return MedianOf(cpu_.at(name)); }

private:
    static double MedianOf(std::vector<double> times) {
        std::sort(times.begin(), times.end());
        const size_t n = times.size();
        return n % 2 == 1 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
    }

    struct Entry {
        std::string name;
        std::function<void()> work, prepare, after;
    };
    std::vector<Entry> entries_;
    std::map<std::string, std::vector<double>> times_;
    std::map<std::string, std::vector<double>> cpu_;
};

void Verdict(const char* what, double value, double goal, const char* unit) {
    std::printf("  %-52s %8.3f%s  goal <= %.3f%s  %s\n", what, value, unit, goal, unit,
                value <= goal ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
    const long size_mib = argc > 1 ? std::max(1L, std::atol(argv[1])) : 512;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const fs::path dir = fs::temp_directory_path() / ("flvx-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const auto in_dir = [&](const char* name) { return (dir / name).string(); };
    const std::string plain = in_dir("plain.bin");
    const std::string copy = in_dir("copy.bin");
    const std::string encrypted = in_dir("plain.bin.ferrox");
    const std::string decrypted = in_dir("decrypted.bin");
    const std::string age_key = in_dir("age.key");
    const std::string aged = in_dir("plain.bin.age");
    MakeFile(plain, size_mib);

    // The write-back: a plain copy of each size, encrypted over its existing original, which it replaces.
    const long writeback_mib[] = {1, 100};
    std::vector<std::string> writeback_plain, writeback_original;
    for (const long mib : writeback_mib) {
        writeback_plain.push_back(in_dir(("copy-" + std::to_string(mib) + ".bin").c_str()));
        writeback_original.push_back(in_dir(("original-" + std::to_string(mib) + ".ferrox").c_str()));
        MakeFile(writeback_plain.back(), mib);
    }
    Run("cat " + Quoted(plain) + " " + Quoted(writeback_plain[0]) + " " + Quoted(writeback_plain[1]) +
        " > /dev/null");  // into the page cache

    Engine engine;
    engine.Encrypt(plain, encrypted);  // the decryption's source, written once
    for (size_t i = 0; i < writeback_plain.size(); ++i)
        engine.Encrypt(writeback_plain[i], writeback_original[i]);
    const bool have_age = HaveCommand("age") && HaveCommand("age-keygen");
    const bool have_openssl = HaveCommand("openssl");
    if (have_age) {
        Run("age-keygen -o " + Quoted(age_key) + " 2>/dev/null");
        Run("age -e -i " + Quoted(age_key) + " -o " + Quoted(aged) + " " + Quoted(plain));
    }

    const auto remove = [](const std::string& path) { return [path] { fs::remove(path); }; };
    const auto durable_copy = [](const std::string& from, const std::string& to) {
        return [from, to] { DurableCopy(from, to); };
    };
    Rounds rounds;
    rounds.Add(
        "cp", [&] { Run("cp " + Quoted(plain) + " " + Quoted(copy)); }, remove(copy), remove(copy));
    rounds.Add("hash floor", [&] { HmacFile(encrypted); });
    rounds.Add("durable-write floor", durable_copy(plain, copy), remove(copy), remove(copy));
    if (have_openssl)
        rounds.Add("openssl dgst -sha256",
                   [&] { Run("openssl dgst -sha256 " + Quoted(plain) + " > /dev/null"); });
    if (have_age) {
        rounds.Add(
            "age -e + sync",
            [&] {
                Run("age -e -i " + Quoted(age_key) + " -o " + Quoted(copy) + " " + Quoted(plain) +
                    " && sync " + Quoted(copy));
            },
            remove(copy), remove(copy));
        rounds.Add(
            "age -d",
            [&] { Run("age -d -i " + Quoted(age_key) + " -o " + Quoted(decrypted) + " " + Quoted(aged)); },
            remove(decrypted), remove(decrypted));
    }
    rounds.Add(
        "encrypt", [&] { engine.Encrypt(plain, copy); }, remove(copy), remove(copy));
    rounds.Add(
        "decrypt + integrity check", [&] { engine.Decrypt(encrypted, decrypted); }, remove(decrypted),
        remove(decrypted));
    for (size_t i = 0; i < writeback_plain.size(); ++i) {
        const std::string size = std::to_string(writeback_mib[i]) + " MiB";
        rounds.Add("write-back " + size,
                   [&, i] { engine.Encrypt(writeback_plain[i], writeback_original[i]); });
        rounds.Add("hash floor " + size, [&, i] { HmacFile(writeback_original[i]); });
        rounds.Add("durable-write floor " + size, durable_copy(writeback_plain[i], copy), remove(copy),
                   remove(copy));
    }
    const std::string load_before = LoadAverage();
    rounds.Run(runs);
    const std::string load_after = LoadAverage();

    const auto seconds = [&](const std::string& name) { return rounds.Median(name); };
    const auto line = [&](const std::string& name) {
        if (!rounds.Has(name)) return;
        const double s = seconds(name);
        std::printf("%-30s %8.3f s  %7.1f MiB/s  (cpu %.3f s)\n", name.c_str(), s,
                    static_cast<double>(size_mib) / s, rounds.MedianCpu(name));
    };
    std::printf("file: %ld MiB in the page cache, key already derived, median of %d alternating rounds\n",
                size_mib, runs);
    std::printf("load average (1 min) before %s, after %s, on %ld cores\n", load_before.c_str(),
                load_after.c_str(), sysconf(_SC_NPROCESSORS_ONLN));
    for (const char* name : {"cp", "hash floor", "durable-write floor", "openssl dgst -sha256",
                             "age -e + sync", "age -d", "encrypt", "decrypt + integrity check"}) {
        line(name);
    }
    if (!have_age) std::printf("age: not installed, its figures are left out\n");
    if (!have_openssl) std::printf("openssl: not installed, its figure is left out\n");
    for (size_t i = 0; i < writeback_plain.size(); ++i) {
        const std::string size = std::to_string(writeback_mib[i]) + " MiB";
        const double floor = std::max(seconds("hash floor " + size), seconds("durable-write floor " + size));
        std::printf("write-back %-8s %8.1f ms  (floor %.1f ms: hash %.1f ms, durable write %.1f ms)\n",
                    size.c_str(), 1000 * seconds("write-back " + size), 1000 * floor,
                    1000 * seconds("hash floor " + size), 1000 * seconds("durable-write floor " + size));
    }

    const long baseline_kib = PeakKib([] {});
    const long encrypt_kib = PeakKib([&] {
        fs::remove(copy);
        Engine child(engine.key);
        child.Encrypt(plain, copy);
    });
    const long decrypt_kib = PeakKib([&] {
        fs::remove(decrypted);
        Engine child(engine.key);
        child.Decrypt(encrypted, decrypted);
    });
    fs::remove(copy);
    fs::remove(decrypted);
    std::printf("peak memory: empty process %ld KiB, encrypt %ld KiB, decrypt %ld KiB\n", baseline_kib,
                encrypt_kib, decrypt_kib);

    const double hash_floor = seconds("hash floor");
    const double write_floor = std::max(hash_floor, seconds("durable-write floor"));
    std::printf("ratios:\n");
    std::printf("  %-52s %8.3f\n", "encrypt / cp (information)", seconds("encrypt") / seconds("cp"));
    Verdict("decrypt / hash floor", seconds("decrypt + integrity check") / hash_floor, 1.1, " x");
    // The plain copy is synced too (a copy torn by a power loss would be taken for a save), so its floor is
    // the larger of the two, like the encryption's.
    Verdict("decrypt / max(hash floor, durable-write floor)", seconds("decrypt + integrity check") / write_floor,
            1.1, " x");
    Verdict("encrypt / max(hash floor, durable-write floor)", seconds("encrypt") / write_floor, 1.1, " x");
    if (have_age) {
        Verdict("decrypt / age -d", seconds("decrypt + integrity check") / seconds("age -d"), 1.0, " x");
        Verdict("encrypt / (age -e + sync)", seconds("encrypt") / seconds("age -e + sync"), 1.0, " x");
    }
    for (size_t i = 0; i < writeback_plain.size(); ++i) {
        const std::string size = std::to_string(writeback_mib[i]) + " MiB";
        const double floor = std::max(seconds("hash floor " + size), seconds("durable-write floor " + size));
        Verdict(("write-back " + size + " - its floor").c_str(),
                1000 * (seconds("write-back " + size) - floor), 50, " ms");
    }
    Verdict("peak memory of the engine's copy (above an empty process)",
            static_cast<double>(std::max(encrypt_kib, decrypt_kib) - baseline_kib) / 1024, 32, " MiB");

    // Argon2id with the product's parameters, against the reference command.
    uint8_t derived[32];
    const uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    Rounds argon;
    argon.Add("engine", [&] {
        fl_kdf_derive("benchmark password", FL_ARGON2ID, FL_ARGON2_VERSION, FL_ARGON2_MEMORY_KIB,
                      FL_ARGON2_PASSES, FL_ARGON2_LANES, salt, sizeof salt, derived, sizeof derived);
    });
    const bool have_argon2 = HaveCommand("argon2");
    if (have_argon2) {
        argon.Add("command", [&] {
            Run("printf 'benchmark password' | argon2 0123456789abcdef -id -m 18 -t 5 -p 1 -l 32 -r > "
                "/dev/null");
        });
    }
    argon.Run(std::min(runs, 3));
    std::printf("%-30s %8.3f s\n", "argon2id (engine)", argon.Median("engine"));
    if (have_argon2) {
        std::printf("%-30s %8.3f s  ratio %.2f\n", "argon2id (argon2 command)", argon.Median("command"),
                    argon.Median("engine") / argon.Median("command"));
    }

    fs::remove_all(dir);
    return 0;
}
