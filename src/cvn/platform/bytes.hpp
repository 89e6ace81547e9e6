// Byte buffers shared by every library: owned (`Bytes`), borrowed (`ByteSpan`) and shared
// immutable packets (`SharedBytes`). Owned by the platform layer; nothing here allocates on its own.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace cvn {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// One packet's bytes, shared without copying between the routing actor, interface queues and
// local destinations. Immutable once made, so any holder may read it from any thread.
using SharedBytes = std::shared_ptr<const Bytes>;

inline SharedBytes make_shared_bytes(Bytes b) { return std::make_shared<const Bytes>(std::move(b)); }
inline SharedBytes make_shared_bytes(ByteSpan s) { return std::make_shared<const Bytes>(s.begin(), s.end()); }

}  // namespace cvn
