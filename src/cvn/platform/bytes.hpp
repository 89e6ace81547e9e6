// Byte buffers shared by every library: owned (`Bytes`) and borrowed (`ByteSpan`).
// Owned by the platform layer; nothing here allocates on its own.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace cvn {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

}  // namespace cvn
