// The stamper through which interface discovery makes and checks the proof-of-work stamps of its
// announces. One shared implementation is installed per runtime (the message service provides it).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "cvn/platform/bytes.hpp"

namespace cvn::transport {

// Implementations are shared between threads and keep no mutable state.
class DiscoveryStamper {
 public:
  using Material = std::span<const std::uint8_t, 32>;
  using Stamp = std::array<std::uint8_t, 32>;

  virtual ~DiscoveryStamper() = default;

  // A stamp reaching `cost` for the material, or nothing when the search gives up.
  virtual std::optional<Stamp> generate(Material material, std::uint8_t cost) const = 0;
  // The stamp's value (its count of leading zero bits), as a byte.
  virtual std::uint8_t value(Material material, ByteSpan stamp) const = 0;
  virtual bool valid(Material material, ByteSpan stamp, std::uint8_t cost) const = 0;
};

}  // namespace cvn::transport
