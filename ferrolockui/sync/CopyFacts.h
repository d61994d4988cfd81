// What the temp-folder listener knows of a plain copy and of the encrypted original it came from, beyond
// the copy's row in the database: enough to tell a real save from a copy that only looks newer, and an
// original that is still the file the copy came from from one that was replaced elsewhere (a sync
// client, a second machine, a restored backup). They are kept beside the row, as a text of their own, so
// that a restart knows them too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/PlainFileAccess.h"

namespace tarvex::flvx {

struct CopyFacts {
    std::optional<FileStamp> copy;      // the copy as last remembered or written back
    std::string copyDigest;             // the SHA-256 of its content then, in hex; empty when not taken
    std::optional<FileStamp> original;  // the original as the copy came from it or as last written
    std::string originalDigest;         // the SHA-256 of that original's header, in hex; empty when unknown
    bool failing = false;               // the last write-back failed
    std::string failure;                // why, while failing (UTF-8)
    bool originalDamaged = false;       // a write in place failed part way: the copy holds the only good text
    std::wstring changedElsewhere;      // the original that changed elsewhere while the copy was edited; the
                                        // copy was then saved as a file of its own, which it now belongs to
};

std::string FactsToText(const CopyFacts& facts);
// Empty for an empty text (a row made by a build that kept no facts) or one this build cannot read.
std::optional<CopyFacts> FactsFromText(const std::string& text);

// A content digest is taken of copies up to this size: larger ones are told apart by their stamp alone.
inline constexpr std::uint64_t kContentDigestLimit = 64ull << 20;

// The SHA-256 of the whole file in hex; empty when it is larger than `limit` or cannot be read.
std::string ContentDigest(const std::filesystem::path& file, std::uint64_t limit = kContentDigestLimit);
// The SHA-256 of an encrypted file's header (its first 4096 bytes, fewer when it is shorter) in hex. Each
// encryption draws a new IV into the header, so two writes of the same text differ here; empty when the
// file cannot be read.
std::string HeaderDigest(const std::filesystem::path& file);

}  // namespace tarvex::flvx
