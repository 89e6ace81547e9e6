// The message service's discovery stamper: the stamps of interface discovery announces, over a
// 20-round workblock. Shared by the runtime that installs it; keeps no mutable state.
#pragma once

#include <cstdint>

#include "cvn/transport/discovery/stamper.hpp"

namespace epistra::message {

class EpistraDiscoveryStamper final : public cvn::transport::DiscoveryStamper {
 public:
  // Candidates tried by `generate` when max_attempts is 0.
  static constexpr std::uint64_t kDefaultMaxAttempts = 5'000'000;

  explicit EpistraDiscoveryStamper(std::uint64_t max_attempts = 0) : max_attempts_(max_attempts) {}

  // Cost 0: 32 zero bytes. Otherwise up to max_attempts candidates; no cancellation, no logging.
  std::optional<Stamp> generate(Material material, std::uint8_t cost) const override;
  // 0 for a stamp that is not 32 bytes; at most 255.
  std::uint8_t value(Material material, cvn::ByteSpan stamp) const override;
  // Cost 0 accepts any stamp; otherwise a 32-byte stamp whose value reaches the cost.
  bool valid(Material material, cvn::ByteSpan stamp, std::uint8_t cost) const override;

  std::uint64_t max_attempts() const { return max_attempts_; }

 private:
  std::uint64_t max_attempts_;
};

}  // namespace epistra::message
