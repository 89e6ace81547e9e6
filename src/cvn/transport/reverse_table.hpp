// The transport's memory of forwarded packets, so that their proofs travel back the way they came.
// Owned by the routing actor; data forwarding fills it, proofs and the maintenance pass empty it.
#pragma once

#include "cvn/platform/clock.hpp"
#include "cvn/wire/types.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

namespace cvn::transport {

struct ReverseEntry {
  std::uint64_t outbound_interface = 0;
  double timestamp = 0.0;
  std::uint64_t received_on_interface = 0;
};

class ReverseTable {
 public:
  explicit ReverseTable(const platform::Clock& clock = platform::system_clock()) : clock_(&clock) {}

  void insert_with_outbound(const wire::TruncatedHash& hash, std::uint64_t received_on, std::uint64_t outbound);
  const ReverseEntry* get(const wire::TruncatedHash& hash) const;
  std::optional<ReverseEntry> remove(const wire::TruncatedHash& hash);
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }

 private:
  const platform::Clock* clock_;
  std::unordered_map<wire::TruncatedHash, ReverseEntry> entries_;
};

}  // namespace cvn::transport
