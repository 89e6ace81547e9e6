// A cheap discovery stamper for tests: a stamp's value is the count of leading zero bits of
// SHA-256 over the material followed by the stamp, the search counts stamps up from zero, and every
// operation is counted. Costs up to about 12 are found at once.
#pragma once

#include "cvn/crypto/sha.hpp"
#include "cvn/transport/discovery/stamper.hpp"

#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <optional>

namespace cvn::test {

class CountingStamper final : public transport::DiscoveryStamper {
 public:
  static std::uint8_t value_of(Material material, ByteSpan stamp) {
    if (stamp.size() != 32) return 0;
    const crypto::Sha256Digest digest = crypto::sha256_concat({ByteSpan(material), stamp});
    unsigned bits = 0;
    for (const std::uint8_t byte : digest) {
      if (byte != 0) {
        bits += static_cast<unsigned>(std::countl_zero(byte));
        break;
      }
      bits += 8;
    }
    return static_cast<std::uint8_t>(bits > 255 ? 255 : bits);
  }

  std::optional<Stamp> generate(Material material, std::uint8_t cost) const override {
    generate_calls.fetch_add(1);
    if (exhausted.load()) return std::nullopt;
    Stamp stamp{};
    for (std::uint32_t n = 0; n < (1u << 20); ++n) {
      for (int i = 0; i < 4; ++i) stamp[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
      if (value_of(material, stamp) >= cost) return stamp;
    }
    return std::nullopt;
  }
  std::uint8_t value(Material material, ByteSpan stamp) const override {
    value_calls.fetch_add(1);
    return value_of(material, stamp);
  }
  bool valid(Material material, ByteSpan stamp, std::uint8_t cost) const override {
    valid_calls.fetch_add(1);
    if (during_valid) during_valid();
    if (cost == 0) return true;
    return stamp.size() == 32 && value_of(material, stamp) >= cost;
  }

  // Counters and switches a test reads and sets; the stamper itself keeps no other state.
  mutable std::atomic<int> generate_calls{0};
  mutable std::atomic<int> value_calls{0};
  mutable std::atomic<int> valid_calls{0};
  std::atomic<bool> exhausted{false};  // every search gives up
  // Called inside `valid`, so a test can hold a check busy.
  std::function<void()> during_valid;
};

}  // namespace cvn::test
