// One relayed message as the relay index holds it: ids, destination, received time, size and
// stamp. Owned by epistra_message, so the router's index and the relay store can both hold it.
#pragma once

#include <array>
#include <cstdint>

#include "cvn/platform/clock.hpp"

namespace epistra::message {

struct PropagationEntry {
  std::array<std::uint8_t, 32> transient_id{};
  std::array<std::uint8_t, 32> secondary_id{};  // equal to transient_id wherever this system makes one
  std::array<std::uint8_t, 16> destination_hash{};
  double received = 0.0;  // wall seconds when first admitted
  std::uint64_t size = 0;  // the stored blob, its trailing stamp included when stamped
  std::uint8_t stamp_value = 0;
  bool stamped = false;  // the stored blob ends in a 32-byte node stamp

  PropagationEntry() = default;
  // An entry received now (0.0 before the epoch), not stamped; callers storing stamped blobs set
  // `stamped` themselves.
  PropagationEntry(const std::array<std::uint8_t, 32>& transient_id, const std::array<std::uint8_t, 32>& secondary_id,
                   const std::array<std::uint8_t, 16>& destination_hash, std::uint64_t size, std::uint8_t stamp_value,
                   const cvn::platform::Clock& clock = cvn::platform::system_clock());

  friend bool operator==(const PropagationEntry&, const PropagationEntry&) = default;
};

}  // namespace epistra::message
