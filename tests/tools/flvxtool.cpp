// flvxtool: a developer's tool that makes and checks encrypted files with the engine, the way the
// product does. Tests use it to make fixtures; it is built with the tests and never installed.
//
//   flvxtool encrypt --password PW [--name NAME] [--argon2 MEM_KIB,PASSES,LANES] [--mode xts|cbc]
//                    [--no-extension] IN OUT
//   flvxtool decrypt (--password PW | --kek-hex HEX) IN OUT
//   flvxtool status FILE
//
// decrypt exits 0 on success, 1 when no usable key or a wrong password, 2 on an integrity hash
// mismatch (or a damaged password-derived header), 3 on any other failure, a file that is not encrypted
// or whose header is damaged included. Every failure of every command says why in one line on stderr
// and exits non-zero.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fl/fl_crypto.h>
#include <fl/fl_file_handle.h>
#include <fl/fl_file_header.h>
#include <fl/fl_file_manager.h>
#include <fl/fl_keys.h>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitNoKey = 1;
constexpr int kExitIntegrity = 2;
constexpr int kExitOther = 3;

int usage() {
    std::fprintf(stderr,
                 "usage: flvxtool encrypt --password PW [--name NAME] [--argon2 MEM_KIB,PASSES,LANES] "
                 "[--mode xts|cbc] [--no-extension] IN OUT\n"
                 "       flvxtool decrypt (--password PW | --kek-hex HEX) IN OUT\n"
                 "       flvxtool status FILE\n");
    return kExitOther;
}

int fail(int code, const std::string& why) {
    std::fprintf(stderr, "flvxtool: %s\n", why.c_str());
    return code;
}

// The engine's own errno values have no text of the system's (80 and 81 mean other things there).
std::string describe(int error) {
    if (error == FL_ENOKEK) return "no usable key (wrong password?)";
    if (error == FL_EKDFLIMIT) return "Argon2 parameters beyond the engine's bounds";
    if (error == 0) return "unknown failure";
    return std::strerror(error);
}

// UTF-16LE bytes to UTF-8, for printing KEK IDs and names.
std::string utf16le_to_utf8(const uint8_t* bytes, size_t length) {
    std::string out;
    for (size_t i = 0; i + 1 < length; i += 2) {
        uint32_t cp = bytes[i] | (bytes[i + 1] << 8);
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 3 < length) {
            const uint32_t low = bytes[i + 2] | (bytes[i + 3] << 8);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

std::optional<std::vector<uint8_t>> parse_hex(const std::string& hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < hex.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = hex.substr(i, 2);
        const long value = std::strtol(pair.c_str(), &end, 16);
        if (end != pair.c_str() + 2) return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(value));
    }
    return bytes;
}

// The engine objects one command needs.
struct Engine {
    fl_file_handle* factory = fl_plain_file_factory_create();
    fl_kek_storage* storage = fl_kek_storage_create();
    fl_encrypted_file_manager* manager = fl_encrypted_file_manager_create(factory, storage);
    ~Engine() {
        fl_encrypted_file_manager_release(manager);
        fl_object_release(storage);
        fl_object_release(factory);
    }
    bool ready() const { return factory != nullptr && storage != nullptr && manager != nullptr; }
};

struct Options {
    std::optional<std::string> password, name, kek_hex;
    uint32_t memory_kib = FL_ARGON2_MEMORY_KIB;
    uint32_t passes = FL_ARGON2_PASSES;
    uint32_t lanes = FL_ARGON2_LANES;
    int mode = FL_MODE_XTS;
    bool extension = true;
    std::vector<std::string> paths;
};

std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (arg == "--password") {
            options.password = value();
            if (!options.password) return std::nullopt;
        } else if (arg == "--name") {
            options.name = value();
            if (!options.name) return std::nullopt;
        } else if (arg == "--kek-hex") {
            options.kek_hex = value();
            if (!options.kek_hex) return std::nullopt;
        } else if (arg == "--argon2") {
            const auto text = value();
            if (!text || std::sscanf(text->c_str(), "%u,%u,%u", &options.memory_kib, &options.passes,
                                     &options.lanes) != 3) {
                return std::nullopt;
            }
        } else if (arg == "--mode") {
            const auto text = value();
            if (text == "xts") {
                options.mode = FL_MODE_XTS;
            } else if (text == "cbc") {
                options.mode = FL_MODE_CBC;
            } else {
                return std::nullopt;
            }
        } else if (arg == "--no-extension") {
            options.extension = false;
        } else if (arg.rfind("--", 0) == 0) {
            return std::nullopt;
        } else {
            options.paths.push_back(arg);
        }
    }
    return options;
}

int encrypt_command(const Options& options) {
    if (!options.password || options.paths.size() != 2) return usage();
    uint8_t salt[FL_ARGON2_SALT_SIZE];
    if (fl_random_generator_generate_bytes(salt, sizeof salt) != 0) return fail(kExitOther, "no random bytes");
    fl_derived_key key = {};
    if (fl_derived_kek_create(options.password->c_str(), options.name ? options.name->c_str() : nullptr,
                              FL_FAMILY_AES, 32, FL_ARGON2ID, FL_ARGON2_VERSION, options.memory_kib,
                              static_cast<uint16_t>(options.passes), static_cast<uint16_t>(options.lanes), salt,
                              sizeof salt, &key) != 0) {
        return fail(kExitOther, std::string("cannot derive the key: ") + describe(errno));
    }
    Engine engine;
    if (!engine.ready()) {
        fl_derived_key_destroy(&key);
        return fail(kExitOther, "cannot set up the engine");
    }
    int rc = fl_kek_storage_add_checked(engine.storage, key.id, key.id_length, key.name, key.name_length,
                                        key.qualities, options.extension ? key.extension : nullptr, key.key,
                                        key.key_length);
    if (rc == 0) {
        rc = fl_encrypted_file_manager_encrypt(engine.manager, options.paths[0].c_str(), options.paths[1].c_str(), 1,
                                               key.id, key.id_length, options.mode, nullptr, nullptr);
    }
    const int saved = errno;
    if (rc == 0) {
        char hex[2 * FL_KEK_KEY_MAX + 1];
        std::printf("kek_id=%s\nkek_name=%s\nkek_hex=%s\n", utf16le_to_utf8(key.id, key.id_length).c_str(),
                    utf16le_to_utf8(key.name, key.name_length).c_str(), fl_hex_encode(hex, key.key, key.key_length));
    }
    fl_derived_key_destroy(&key);
    if (rc != 0) return fail(kExitOther, std::string("cannot encrypt: ") + describe(saved));
    return kExitOk;
}

int password_provider(const uint8_t*, size_t, const uint8_t*, size_t, char** password, void* context) {
    *password = strdup(static_cast<const std::string*>(context)->c_str());
    return *password != nullptr ? 0 : 1;
}

int decrypt_command(const Options& options) {
    if (options.paths.size() != 2 || options.password.has_value() == options.kek_hex.has_value()) return usage();
    const char* in = options.paths[0].c_str();
    Engine engine;
    if (!engine.ready()) return fail(kExitOther, "cannot set up the engine");
    // The engine decrypts a file that is not encrypted into nothing, with success; here that is a failure,
    // whichever key option is given: the header may be damaged.
    errno = 0;
    fl_file_status_info info;
    const int status = fl_encrypted_file_manager_status(engine.manager, in, &info);
    if (status < 0) return fail(kExitOther, std::string("cannot read ") + in + ": " + describe(errno));
    if (status == 0) return fail(kExitOther, std::string(in) + " is not encrypted, or its header is damaged");
    if (options.kek_hex) {
        const auto key = parse_hex(*options.kek_hex);
        if (!key || key->empty() || key->size() > FL_KEK_KEY_MAX) return fail(kExitOther, "bad --kek-hex");
        if (fl_kek_storage_add_checked(engine.storage, info.kek_id, info.kek_id_length, info.kek_name,
                                       info.kek_name_length, FL_QUALITIES_AES256, nullptr, key->data(),
                                       key->size()) != 0) {
            return fail(kExitOther, "cannot store the key");
        }
    } else {
        fl_encrypted_file_manager_set_password_provider(engine.manager, password_provider,
                                                        const_cast<std::string*>(&*options.password));
    }
    errno = 0;
    if (fl_encrypted_file_manager_decrypt(engine.manager, in, options.paths[1].c_str(), 1, nullptr, nullptr) == 0) {
        return kExitOk;
    }
    const int error = errno;
    if (error == FL_ENOKEK) return fail(kExitNoKey, describe(error));
    if (error == EILSEQ) return fail(kExitIntegrity, "integrity hash mismatch (the file is damaged)");
    return fail(kExitOther, std::string("cannot decrypt: ") + describe(error));
}

int status_command(const Options& options) {
    if (options.paths.size() != 1) return usage();
    Engine engine;
    if (!engine.ready()) return fail(kExitOther, "cannot set up the engine");
    errno = 0;
    fl_file_status_info info;
    const int status = fl_encrypted_file_manager_status(engine.manager, options.paths[0].c_str(), &info);
    if (status < 0) return fail(kExitOther, "cannot read " + options.paths[0] + ": " + describe(errno));
    std::printf("encrypted=%d\n", status);
    if (status == 1) {
        std::printf("kek_id=%s\nkek_name=%s\ncipher=%d\nmode=%d\npassword_derived=%d\nkek_known=%d\n",
                    utf16le_to_utf8(info.kek_id, info.kek_id_length).c_str(),
                    utf16le_to_utf8(info.kek_name, info.kek_name_length).c_str(), info.cipher, info.mode,
                    info.password_derived, info.kek_known);
    }
    return kExitOk;
}

int run(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    const auto options = parse_options(argc, argv);
    if (!options) return usage();
    if (command == "encrypt") return encrypt_command(*options);
    if (command == "decrypt") return decrypt_command(*options);
    if (command == "status") return status_command(*options);
    return usage();
}

}  // namespace

#ifdef _WIN32
// The arguments as UTF-8 from the wide command line: the narrow argv holds them in the ANSI code page,
// which loses every character outside it (a Cyrillic password, say).
int main() {
    int argc = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (wide == nullptr) return fail(kExitOther, "cannot read the command line");
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string arg(static_cast<size_t>(bytes > 0 ? bytes : 1), '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), bytes, nullptr, nullptr);
        arg.resize(arg.size() - 1);
        args.push_back(std::move(arg));
    }
    LocalFree(wide);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The answers are UTF-8 lines, byte for byte as on Linux.
    _setmode(_fileno(stdout), _O_BINARY);
    const int code = run(argc, argv.data());
#else
int main(int argc, char** argv) {
    const int code = run(argc, argv);
#endif
    // What was printed must have arrived: a lost answer is a failure too.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        const int error = errno;
        std::fprintf(stderr, "flvxtool: cannot write the output: %s\n", std::strerror(error));
        return code != kExitOk ? code : kExitOther;
    }
    return code;
}
