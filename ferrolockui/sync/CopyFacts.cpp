/*
 * Turns the recorded facts about a copy and its original into lines of "key=value" text and back,
 * and computes SHA-256 digests of files as hex text. Writing leaves out what is unset and reading
 * takes a missing key as unset. Text with a line lacking '=', another version, an incomplete stamp
 * or a broken number is refused as a whole, while unknown keys are ignored.
 */
#include "sync/CopyFacts.h"

#include <array>
#include <charconv>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "common/TextConversion.h"
#include "engine/Sha256.h"

namespace tarvex::flvx {

namespace {

constexpr std::size_t kHeaderSize = 4096;
// Compared exactly on reading, so after a change of this value older text gives no facts at all. A
// new optional key does not need one, as readers skip keys they do not know.
constexpr const char* kVersion = "1";

// Values may hold any text (a failure's reason, a path): backslash and line ends are escaped.
std::string Escape(const std::string& value) {
    std::string escaped;
    for (const char c : value) {
        // The backslash needs escaping as well: otherwise a path like C:\new would come back with
        // a line end in place of "\n".
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::string Unescape(const std::string& value) {
    std::string plain;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            // The increment consumes the character after the backslash, so an escaped backslash
            // followed by n yields a backslash and an n, not a line end. A lone backslash at the
            // very end is kept as it is.
            plain += value[++i] == 'n' ? '\n' : value[i];
        } else {
            plain += value[i];
        }
    }
    return plain;
}

template <typename Number>
bool ParseNumber(const std::string& text, Number& number) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // from_chars stops at the first character that does not fit, so only the end check refuses
    // "12x". Overflow and empty text arrive as an error.
    return error == std::errc() && end == text.data() + text.size();
}

void PutStamp(std::string& text, const char* prefix, const std::optional<FileStamp>& stamp) {
    if (!stamp) return;
    const std::string p(prefix);
    // Written as a bare tick count, which TakeStamp reads back as nanoseconds; the unit of
    // `written` must stay the same on both sides.
    text += p + "t=" + std::to_string(stamp->written.time_since_epoch().count()) + "\n";
    text += p + "s=" + std::to_string(stamp->size) + "\n";
    text += p + "i=" + std::to_string(stamp->identity) + "\n";
}

bool TakeStamp(const std::map<std::string, std::string>& values, const std::string& prefix,
               std::optional<FileStamp>& stamp) {
    const auto time = values.find(prefix + "t");
    const auto size = values.find(prefix + "s");
    const auto identity = values.find(prefix + "i");
    // No key at all means that no stamp was recorded, which is valid and leaves `stamp` untouched.
    // One or two of the three means damaged text.
    if (time == values.end() && size == values.end() && identity == values.end()) return true;
    if (time == values.end() || size == values.end() || identity == values.end()) return false;
    long long nanoseconds = 0;
    FileStamp read;
    if (!ParseNumber(time->second, nanoseconds) || !ParseNumber(size->second, read.size) ||
        !ParseNumber(identity->second, read.identity)) {
        return false;
    }
    read.written = decltype(read.written){std::chrono::nanoseconds{nanoseconds}};
    stamp = read;
    return true;
}

std::string Hex(const std::uint8_t* bytes, std::size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (std::size_t i = 0; i < length; ++i) {
        hex.push_back(kDigits[bytes[i] >> 4]);
        hex.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return hex;
}

// The SHA-256 of at most `limit` bytes of the file, read to its end; empty when it is longer or unreadable.
std::string DigestOf(const std::filesystem::path& file, std::uint64_t limit, bool stopAtLimit) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    Sha256Stream digest;
    std::vector<char> buffer(1 << 16);
    std::uint64_t total = 0;
    while (in) {
        // The subtraction cannot wrap, since no read asks for more than is left. With a limit of
        // 4096, a long file gives one read of 4096 bytes, then `wanted` is 0 and the loop ends.
        const std::uint64_t wanted =
            stopAtLimit ? std::min<std::uint64_t>(buffer.size(), limit - total) : buffer.size();
        if (wanted == 0) break;
        in.read(buffer.data(), static_cast<std::streamsize>(wanted));
        const std::streamsize got = in.gcount();
        if (got <= 0) break;
        total += static_cast<std::uint64_t>(got);
        // Counts the bytes really read, so a file that grows meanwhile is caught too. Exactly
        // `limit` bytes still pass.
        if (!stopAtLimit && total > limit) return {};
        if (!digest.Update(buffer.data(), static_cast<std::size_t>(got))) return {};
    }
    // A short last read sets only the end and fail flags, so reaching the end of the file is not
    // taken for a read error.
    if (in.bad()) return {};
    Sha256Digest value{};
    if (!digest.Final(value)) return {};
    return Hex(value.data(), value.size());
}

}  // namespace

std::string FactsToText(const CopyFacts& facts) {
    std::string text = std::string("v=") + kVersion + "\n";
    PutStamp(text, "c", facts.copy);
    if (!facts.copyDigest.empty()) text += "cd=" + facts.copyDigest + "\n";
    PutStamp(text, "o", facts.original);
    if (!facts.originalDigest.empty()) text += "od=" + facts.originalDigest + "\n";
    // Written even when the reason is empty, because the key's presence alone sets `failing` on
    // reading.
    if (facts.failing) text += "f=" + Escape(facts.failure) + "\n";
    if (facts.originalDamaged) text += "d=1\n";
    if (!facts.changedElsewhere.empty()) text += "e=" + Escape(ToUtf8(facts.changedElsewhere)) + "\n";
    return text;
}

std::optional<CopyFacts> FactsFromText(const std::string& text) {
    std::map<std::string, std::string> values;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // Splits at the first '=', so a value may contain more of them: "e=/a=b" gives the key "e"
        // and the value "/a=b". If a key is repeated, the last line wins.
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) return std::nullopt;
        values[line.substr(0, equals)] = Unescape(line.substr(equals + 1));
    }
    const auto version = values.find("v");
    if (version == values.end() || version->second != kVersion) return std::nullopt;
    CopyFacts facts;
    if (!TakeStamp(values, "c", facts.copy) || !TakeStamp(values, "o", facts.original)) return std::nullopt;
    if (const auto found = values.find("cd"); found != values.end()) facts.copyDigest = found->second;
    if (const auto found = values.find("od"); found != values.end()) facts.originalDigest = found->second;
    if (const auto found = values.find("f"); found != values.end()) {
        facts.failing = true;
        facts.failure = found->second;
    }
    // Only the key's presence counts, not its value.
    facts.originalDamaged = values.count("d") != 0;
    if (const auto found = values.find("e"); found != values.end()) {
        try {
            facts.changedElsewhere = FromUtf8(found->second);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return facts;
}

std::string ContentDigest(const std::filesystem::path& file, std::uint64_t limit) {
    return DigestOf(file, limit, false);
}

// A file longer than the limit is digested by its first 4096 bytes here, where ContentDigest
// answers empty.
std::string HeaderDigest(const std::filesystem::path& file) { return DigestOf(file, kHeaderSize, true); }

}  // namespace tarvex::flvx
