// The files embedded in the executable at build time (the PNG pictures of ferrolockui/resources/),
// found by name.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tarvex::flvx {

// The bytes of the embedded file `name` (its file name, e.g. "headerimage.png"), matched without
// regard to case; empty when there is none.
std::span<const unsigned char> FindResource(std::string_view name);

namespace detail {

struct EmbeddedFile {
    std::string_view name;  // the file name in lower case
    std::span<const unsigned char> bytes;
};

// Every embedded file; defined in the source that the build generates (cmake/EmbedResources.cmake).
std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace detail

}  // namespace tarvex::flvx
