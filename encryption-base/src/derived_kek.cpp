// Password-derived KEKs: the derived name with its UTC time stamp, the KEK ID computed from that name,
// and the Argon2 derivation of the key itself.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "crypto_tables.h"
#include "fl/fl_keys.h"
#include "kek_internal.h"

namespace {

// Turns a password and a display name into a complete key record, as a chain: the time goes into
// the name, the name yields the ID, and the password, salt and cost parameters yield the key.
// fl_derived_kek_create_at runs the chain; the variant without a time argument passes in the
// current time. The key does not depend on the name or the ID, which are only stored beside it. A
// finished record owns copies of its parts and is given back through fl_derived_key_destroy.
fl_module_logger g_log = FL_MODULE_LOGGER_INIT;

fl_logger* logger() {
    return fl_module_logger_get(&g_log, "KeyEncryptionKey");
}

constexpr size_t kMd5Size = 16;
// The ID depends on this count, so another value would give existing names different IDs.
constexpr int kIdHashRounds = 10;
constexpr size_t kIdTextLength = 38;  // "{8-4-4-4-12}"

// These buffers are released with free, so the default delete of unique_ptr would not match their
// allocation.
struct FreeDeleter {
    void operator()(uint8_t* bytes) const { std::free(bytes); }
};
using Bytes = std::unique_ptr<uint8_t, FreeDeleter>;

// A digest is destroyed through its own operation table. unique_ptr skips this call for a null
// pointer, so a failed create needs no cleanup.
struct DigestDeleter {
    void operator()(fl_digest* digest) const { digest->ops->destroy(digest); }
};

// A new heap copy of length bytes (at least one byte is allocated, so an empty copy is not a failure).
uint8_t* copy_bytes(const uint8_t* data, size_t length) {
    auto* copy = static_cast<uint8_t*>(std::malloc(length > 0 ? length : 1));
    if (copy != nullptr && length > 0) std::memcpy(copy, data, length);
    return copy;
}

// The algorithm id of a key family with a key length, or 0 when the pair names no algorithm.
uint8_t algorithm_for(int family, size_t key_length) {
    // The first match in table order wins. Since 0 is the failure value, a table entry with id 0
    // would be taken for no match.
    for (const auto& algorithm : kAlgorithms) {
        if (algorithm.cipher == family && algorithm.key_length == key_length) return algorithm.id;
    }
    return 0;
}

// A UTC time of day and date in the proleptic Gregorian calendar.
struct UtcTime {
    int year, month, day, hour, minute, second;
};

// Splits seconds since 1970-01-01 UTC into date and time by arithmetic alone (days to civil date, after
// Howard Hinnant's algorithm), so that neither the C runtime's gmtime variants nor its range matter.
// False when the year does not fit an int.
bool utc_from_seconds(int64_t seconds, UtcTime& out) {
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    // Division truncates toward zero, so a time before 1970 can leave a negative rest, and a day
    // is borrowed. For -1, day 0 and rest -1 become day -1 and rest 86399: 23:59:59 on 1969-12-31.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Counting years from 1 March puts the leap day at the end of the year, where it shifts no
    // other month.
    days += 719468;  // from 1970-01-01 to 0000-03-01
    // The calendar repeats after an era of 400 years, or 146097 days. Subtracting 146096 first
    // makes the division round down for negative days, so day_of_era stays within 0 to 146096.
    // Time 0 gives era 4 and day_of_era 135080.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t day_of_era = days - era * 146097;
    // The corrections take out the leap days before dividing: 135080 gives (135080 - 92 + 3 - 0) /
    // 365 = 369. The last term keeps the final day of an era, 146096, in year 399 instead of 400.
    const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // From March on, five months span 153 days, which this formula inverts. Day 306 gives 1532 /
    // 153 = 10, January, and the day formula below gives 306 - 306 + 1 = 1.
    const int64_t month_index = (5 * day_of_year + 2) / 153;  // March is 0
    const int month = static_cast<int>(month_index < 10 ? month_index + 3 : month_index - 9);
    // January and February belong to the March-based year that began in the previous calendar
    // year, hence the added 1: 369 + 1600 + 1 = 1970.
    const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    // Tested before the narrowing cast and before the first write to out, which stays untouched on
    // failure.
    if (year > INT32_MAX || year < INT32_MIN) return false;
    out.year = static_cast<int>(year);
    out.month = month;
    out.day = static_cast<int>(day_of_year - (153 * month_index + 2) / 5 + 1);
    out.hour = static_cast<int>(rest / 3600);
    out.minute = static_cast<int>(rest % 3600 / 60);
    out.second = static_cast<int>(rest % 60);
    return true;
}

}  // namespace

extern "C" {

int fl_derived_kek_name(const char* name, uint8_t** out, size_t* out_length) {
    return fl_derived_kek_name_at(name, static_cast<int64_t>(std::time(nullptr)), out, out_length);
}

// The result is UTF-16LE with its length in bytes; it is set only on success, and the caller frees
// it. The name "Backup" at time 0 gives "Derived_Backup@1970-01-01T00:00:00Z".
int fl_derived_kek_name_at(const char* name, int64_t utc_seconds, uint8_t** out, size_t* out_length) {
    UtcTime utc;
    if (!utc_from_seconds(utc_seconds, utc)) return 1;
    // Earlier years are printed as 1900 with month, day and time kept, so the year field never
    // shows a sign.
    const int year = utc.year <= 1900 ? 1900 : utc.year;

    const char* shown = name != nullptr ? name : "Unnamed Key";
    // This first pass only measures. Its format and arguments must match those of the second pass,
    // or the text would be cut or padded with nulls.
    const int length = std::snprintf(nullptr, 0, "Derived_%s@%04d-%02d-%02dT%02d:%02d:%02dZ", shown, year,
                                     utc.month, utc.day, utc.hour, utc.minute, utc.second);
    if (length < 0) return 1;
    std::string text(static_cast<size_t>(length), '\0');
    // The size includes the terminator, which lands on the string's own closing null.
    std::snprintf(text.data(), text.size() + 1, "Derived_%s@%04d-%02d-%02dT%02d:%02d:%02dZ", shown, year,
                  utc.month, utc.day, utc.hour, utc.minute, utc.second);

    uint8_t* utf16 = nullptr;
    size_t utf16_length = 0;
    if (fl_str_convert_utf8_utf16le(text.c_str(), &utf16, &utf16_length) != 0) {
        errno = EILSEQ;  // the user's name is not valid UTF-8
        return 1;
    }
    // The limit applies to the bytes of the whole UTF-16 text, prefix and time stamp included.
    if (utf16_length > FL_KEK_NAME_MAX) {
        std::free(utf16);
        errno = ENAMETOOLONG;
        return 1;
    }
    *out = utf16;
    *out_length = utf16_length;
    return 0;
}

// The same name bytes give the same ID. The ID is 76 bytes of UTF-16LE without a terminator, set
// only on success and then freed by the caller.
int fl_kek_id_from_name(const uint8_t* name, size_t name_length, uint8_t** id, size_t* id_length) {
    std::unique_ptr<fl_digest, DigestDeleter> md5(fl_hash_provider->create(FL_DIGEST_MD5));
    if (md5 == nullptr) {
        fl_log(logger(), FL_LOG_ERROR, "fl_digest_create failed");
        return 1;
    }
    // The rounds feed one running digest, so the result is the MD5 of the name written ten times
    // in a row, not ten nested hashes.
    for (int round = 0; round < kIdHashRounds; ++round) {
        if (md5->ops->update(md5.get(), name, name_length) != 0) return 1;  // the digest logged it
    }
    uint8_t digest[kMd5Size];
    if (md5->ops->final(md5.get(), digest) != 0) return 1;

    char hex[2 * kMd5Size + 1];
    fl_hex_encode(hex, digest, sizeof digest);
    char text[kIdTextLength + 1];
    // The precisions take 8, 4, 4, 4 and 12 digits at offsets 0, 8, 12, 16 and 20, which uses all
    // 32. Four hyphens and two braces bring the text to 38 characters.
    std::snprintf(text, sizeof text, "{%.8s-%.4s-%.4s-%.4s-%.12s}", hex, hex + 8, hex + 12, hex + 16, hex + 20);
    static_assert(kIdTextLength * 2 <= FL_KEK_ID_MAX);

    auto* utf16 = static_cast<uint8_t*>(std::malloc(kIdTextLength * 2));
    if (utf16 == nullptr) return 1;
    for (size_t i = 0; i < kIdTextLength; ++i) {
        utf16[2 * i] = static_cast<uint8_t>(text[i]);  // the text is ASCII
        utf16[2 * i + 1] = 0;
    }
    *id = utf16;
    *id_length = kIdTextLength * 2;
    return 0;
}

int fl_kek_extension_check_limits(const fl_kek_extension* extension) {
    if (extension == nullptr) {
        errno = EINVAL;
        return 1;
    }
    // Widened to 64 bits so that the products below cannot wrap in a narrower type and slip under
    // a limit.
    const uint64_t memory = extension->memory_kib;
    const uint64_t passes = extension->passes;
    const uint64_t lanes = extension->lanes;
    // Stays null while no rule is broken; the chain stops at the first broken one, so only that is
    // reported.
    const char* broken = nullptr;
    // What Argon2 itself forbids first, then our bounds (fl_keys.h gives the reasons).
    if (passes == 0) {
        broken = "no pass";
    } else if (lanes == 0) {
        broken = "no lane";
    } else if (memory < 8 * lanes) {
        broken = "less than 8 KiB of memory per lane";
    } else if (extension->salt_length < FL_ARGON2_MIN_SALT_SIZE) {
        broken = "salt shorter than 8 bytes";
    } else if (memory > FL_ARGON2_MAX_MEMORY_KIB) {
        broken = "more memory than 1 GiB";
    } else if (passes > FL_ARGON2_MAX_PASSES) {
        broken = "more than 32 passes";
    } else if (lanes > FL_ARGON2_MAX_LANES) {
        broken = "more than 16 lanes";
    } else if (memory * passes > FL_ARGON2_MAX_WORK) {
        broken = "memory times passes above four times the product's";
    }
    if (broken == nullptr) return 0;
    fl_log(logger(), FL_LOG_ERROR, "Argon2 parameters refused (%s): memory %u KiB, %u passes, %u lanes, salt %zu bytes",
           broken, static_cast<unsigned>(memory), static_cast<unsigned>(passes), static_cast<unsigned>(lanes),
           extension->salt_length);
    // Set after logging, so that the log call cannot overwrite it.
    errno = FL_EKDFLIMIT;
    return 1;
}

// The family only selects the algorithm id stored in the qualities; it does not enter the key. The
// output is cleared first and filled only once the record is complete, and the caller keeps its id
// and name buffers.
int fl_kek_derive(const char* password, const uint8_t* id, size_t id_length, const uint8_t* name,
                  size_t name_length, int family, const fl_kek_extension* extension, fl_derived_key* out) {
    *out = fl_derived_key{};
    if (password == nullptr || extension == nullptr) return 1;
    // The parameters may come from an untrusted header: nothing is derived with them before this check.
    if (fl_kek_extension_check_limits(extension) != 0) {
        *fl_last_error() = FL_ERROR_KDF_LIMIT;
        return 1;
    }

    const size_t key_length = extension->key_length;
    // Looked up before Argon2 runs, so an unsupported pair costs no derivation.
    const uint8_t algorithm = algorithm_for(family, key_length);
    if (algorithm == 0) {
        fl_log(logger(), FL_LOG_ERROR, "unsupported algorithm family or key length (%d -- %zu)", family,
               key_length);
        return 1;
    }

    fl_derived_key derived{};
    derived.key = static_cast<uint8_t*>(std::malloc(key_length));
    // fl_derived_key_destroy wipes this many bytes, so the length must be in place before a later
    // step fails.
    derived.key_length = key_length;
    if (derived.key == nullptr) return 1;
    if (fl_key_derivation_provider->derive(password, extension->argon2_variant, extension->argon2_version,
                                           extension->memory_kib, extension->passes, extension->lanes,
                                           extension->salt, extension->salt_length, derived.key,
                                           key_length) != 0) {
        fl_log(logger(), FL_LOG_ERROR, "fl_kdf_derive failed");
        fl_derived_key_destroy(&derived);
        return 1;
    }
    derived.id = copy_bytes(id, id_length);
    derived.id_length = id_length;
    derived.name = copy_bytes(name, name_length);
    derived.name_length = name_length;
    derived.qualities = static_cast<uint16_t>(FL_QUALITIES_MARK | algorithm);
    // The record owns its own copy; the caller keeps the extension it passed in.
    derived.extension = fl_kek_extension_clone(extension);
    // The three copies are tested together, as the destroy call also wipes the key already
    // derived.
    if (derived.id == nullptr || derived.name == nullptr || derived.extension == nullptr) {
        fl_derived_key_destroy(&derived);
        return 1;
    }
    *out = derived;
    return 0;
}

// The stamp counts whole seconds: the same name gives the same ID within one second and normally
// another ID later, while the key stays the same for the same password, salt and parameters.
int fl_derived_kek_create(const char* password, const char* name, int family, uint16_t key_length,
                          uint8_t variant, uint8_t version, uint32_t memory_kib, uint16_t passes,
                          uint16_t lanes, const uint8_t* salt, size_t salt_length, fl_derived_key* out) {
    return fl_derived_kek_create_at(password, name, static_cast<int64_t>(std::time(nullptr)), family, key_length,
                                    variant, version, memory_kib, passes, lanes, salt, salt_length, out);
}

int fl_derived_kek_create_at(const char* password, const char* name, int64_t utc_seconds, int family,
                             uint16_t key_length, uint8_t variant, uint8_t version, uint32_t memory_kib,
                             uint16_t passes, uint16_t lanes, const uint8_t* salt, size_t salt_length,
                             fl_derived_key* out) {
    *out = fl_derived_key{};
    uint8_t* raw_name = nullptr;
    size_t derived_name_length = 0;
    if (fl_derived_kek_name_at(name, utc_seconds, &raw_name, &derived_name_length) != 0) return 1;  // errno says why
    // Owned from here on, so the early returns below free it; fl_kek_derive makes its own copy.
    const Bytes derived_name(raw_name);

    uint8_t* raw_id = nullptr;
    size_t id_length = 0;
    if (fl_kek_id_from_name(derived_name.get(), derived_name_length, &raw_id, &id_length) != 0) return 1;
    const Bytes id(raw_id);

    fl_kek_extension* extension =
        fl_kek_extension_create(key_length, variant, version, memory_kib, passes, lanes, salt, salt_length);
    if (extension == nullptr) return 1;
    const int result = fl_kek_derive(password, id.get(), id_length, derived_name.get(), derived_name_length,
                                     family, extension, out);
    fl_kek_extension_destroy(extension);  // the record holds its own clone
    return result;
}

// Releases what the record owns but not the struct itself, which is reset so that it keeps no
// stale pointers.
void fl_derived_key_destroy(fl_derived_key* derived) {
    if (derived == nullptr) return;
    fl_kek_extension_destroy(derived->extension);
    // The key must be wiped before free, after which its memory may no longer be touched.
    fl_secure_fill(derived->key, derived->key_length, 0, derived->key_length);
    std::free(derived->key);
    std::free(derived->id);
    std::free(derived->name);
    *derived = fl_derived_key{};
}

}  // extern "C"
