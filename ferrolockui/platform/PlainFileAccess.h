// What the temp-folder listener needs of a plain copy beyond std::filesystem: its last write time with
// the file system's full precision, its size and its identity (a save by rename makes a new file), and
// emptying it without following a link put in its place.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace tarvex::flvx {

struct FileStamp {
    std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> written;
    std::uint64_t size = 0;
    std::uint64_t identity = 0;  // which file this is on its volume; 0 when it could not be told
    bool operator==(const FileStamp&) const = default;
};

// Empty when the path is not a regular file (a link is followed) or cannot be looked at.
std::optional<FileStamp> ReadFileStamp(const std::filesystem::path& file);

// Sets the file's size to zero; a symbolic link in its place is not followed (the file it points to is
// left alone). Answers 0, or the system's error code.
int TruncateWithoutFollowing(const std::filesystem::path& file);

}  // namespace tarvex::flvx
