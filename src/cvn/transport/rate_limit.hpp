// The announce rate table: per announcing destination, its recent announce times and rate-block
// state. Owned by the routing actor; announce processing fills it, the maintenance pass culls it.
#pragma once

#include "cvn/wire/types.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>

namespace cvn::transport {

struct RateEntry {
  std::deque<double> timestamps;  // at most the 16 most recent
  double rate = 0.0;
  double last = 0.0;
  double blocked_until = 0.0;
  std::uint32_t violations = 0;
};

class RateTable {
 public:
  RateEntry* get_mut(const wire::DestHash& destination);
  const RateEntry* get(const wire::DestHash& destination) const;
  RateEntry& entry(const wire::DestHash& destination) { return entries_[destination]; }
  // Removes every entry whose last time is not after `cutoff`.
  std::size_t cull(double cutoff);
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }

 private:
  std::unordered_map<wire::DestHash, RateEntry> entries_;
};

}  // namespace cvn::transport
