// Random bytes from the engine's generator, for secrets made above it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvex::flvx {

// Fills `size` bytes. Answers 0, or the errno of the failure (EIO when the engine left none, so that a
// failure never reads as success).
int FillRandomBytes(std::uint8_t* data, std::size_t size);

}  // namespace tarvex::flvx
