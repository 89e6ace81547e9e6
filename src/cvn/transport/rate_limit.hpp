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
  // Counts an announce of a destination that no per-interface limit applies to, at wall-clock
  // `now`: the rate over its last 16 announces above one per second is a violation, and from the
  // third violation on the destination is blocked for 60 s, doubling up to an hour.
  void record(const wire::DestHash& destination, double now);
  // The per-interface limit: true when the destination is blocked. An announce sooner than
  // `target` seconds after the last accepted one is a violation (a later one forgives one); more
  // than `grace` violations block it until last + target + penalty.
  bool check_interface_rate(const wire::DestHash& destination, std::uint32_t grace, double target, double penalty,
                            double now);
  // Removes every entry whose last time is not after `cutoff`.
  std::size_t cull(double cutoff);
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }
  const std::unordered_map<wire::DestHash, RateEntry>& entries() const { return entries_; }

 private:
  std::unordered_map<wire::DestHash, RateEntry> entries_;
};

}  // namespace cvn::transport
