// The transport's memory of forwarded packets, so that their proofs travel back the way they came.
// Owned by the routing actor; data forwarding fills it, proofs and the maintenance pass empty it.
#pragma once

#include "cvn/platform/clock.hpp"
#include "cvn/wire/types.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

namespace cvn::transport {

struct ReverseEntry {
  std::uint64_t outbound_interface = 0;
  double timestamp = 0.0;
  std::uint64_t received_on_interface = 0;
};

// Entries are also kept in the order they were made: a busy transit node makes one per forwarded
// packet, so expiry must be able to take every expired entry from the front instead of searching
// the whole table for a few of them. A forwarding peer decides how fast the table grows, so it
// holds at most `kMaxEntries`: past that the oldest entry makes room for the new one.
class ReverseTable {
 public:
  static constexpr double kLifetimeSecs = 480.0;
  // A day's traffic at the rates a node forwards for long stays far below this; a flood of
  // forwarded packets loses the proofs of its oldest packets instead of growing the node.
  static constexpr std::size_t kMaxEntries = 1'000'000;
  // A wall clock that goes back by more than this is a step: the entries made before it are
  // brought into the new reckoning at the next cull, so that their age, not the step, decides
  // when they go. Smaller wobbles leave the order as it is.
  static constexpr double kClockStepSecs = 1.0;

  explicit ReverseTable(const platform::Clock& clock = platform::system_clock(), std::size_t max_entries = kMaxEntries)
      : clock_(&clock), max_entries_(max_entries) {}

  // Inserts or replaces the entry, stamped now; a replaced entry moves to the back of the order.
  // True when the oldest entry had to go to make room.
  bool insert_with_outbound(const wire::TruncatedHash& hash, std::uint64_t received_on, std::uint64_t outbound);
  const ReverseEntry* get(const wire::TruncatedHash& hash) const;
  std::optional<ReverseEntry> remove(const wire::TruncatedHash& hash);

  // Removes expired entries (480 s old or older) from the oldest on, at most `batch` of them; the
  // first entry still live ends the pass. Returns how many went.
  std::size_t cull_expired_batch(std::size_t batch);
  // The same without a bound: every expired entry.
  std::size_t cull_expired();
  // Removes every entry whose received-on or outbound interface `registered` does not hold
  // (anything with `contains(id)`); an empty set empties the table.
  // The table counts its entries per interface, so the walk happens only when some interface it
  // names has gone; otherwise this costs one look-up per interface, not one per entry.
  template <class Registered>
  std::size_t cull_dead_interfaces(const Registered& registered) {
    bool any_dead = false;
    for (const auto& [id, count] : per_interface_) any_dead = any_dead || !registered.contains(id);
    if (!any_dead) return 0;
    const std::size_t removed = std::erase_if(entries_, [&](const auto& kv) {
      if (registered.contains(kv.second.entry.received_on_interface) &&
          registered.contains(kv.second.entry.outbound_interface)) {
        return false;
      }
      forget_interfaces_of(kv.second.entry);
      return true;
    });
    if (removed > 0) compact_if_sparse();
    return removed;
  }
  void clear();
  std::size_t size() const { return entries_.size(); }
  std::size_t max_entries() const { return max_entries_; }
  // Calls `f` once with every interface id that some entry names, received on or outbound.
  template <class F>
  void for_each_interface(F&& f) const {
    for (const auto& [id, count] : per_interface_) f(id);
  }
  // Records in the insertion order, live or left behind by removals (for tests and status).
  std::size_t order_size() const { return order_.size(); }

 private:
  // Keys are truncated packet hashes, already uniform: a word of them mixed with a per-process key
  // spreads them without hashing all sixteen bytes again.
  struct KeyHash {
    std::size_t operator()(const wire::TruncatedHash& hash) const noexcept;
  };
  struct KeyEqual {
    bool operator()(const wire::TruncatedHash& a, const wire::TruncatedHash& b) const noexcept;
  };
  struct Slot {
    ReverseEntry entry;
    std::uint64_t sequence = 0;
  };
  struct Order {
    wire::TruncatedHash hash;
    std::uint64_t sequence = 0;
  };
  // A backward step of the wall clock: entries made before `first_sequence` were stamped `back`
  // seconds ahead of the clock as it reads since.
  struct Step {
    std::uint64_t first_sequence = 0;
    double back = 0.0;
  };
  std::size_t cull_front(std::size_t batch);
  // Drops the order records of removed or replaced entries once they outnumber the live ones.
  void compact_if_sparse();
  void evict_oldest();
  // Notes a reading of the clock, and a step when it went back.
  void note_reading(double t);
  // Moves the stamps of entries made before each noted step back by that step, then orders the
  // table by stamp again.
  void realign_after_steps();
  void remember_interfaces_of(const ReverseEntry& entry) {
    ++per_interface_[entry.received_on_interface];
    ++per_interface_[entry.outbound_interface];
  }
  void forget_interfaces_of(const ReverseEntry& entry) {
    for (std::uint64_t id : {entry.received_on_interface, entry.outbound_interface}) {
      auto it = per_interface_.find(id);
      if (it != per_interface_.end() && --it->second == 0) per_interface_.erase(it);
    }
  }

  const platform::Clock* clock_;
  std::size_t max_entries_;
  std::unordered_map<wire::TruncatedHash, Slot, KeyHash, KeyEqual> entries_;
  std::deque<Order> order_;  // oldest first
  std::uint64_t next_sequence_ = 0;
  std::unordered_map<std::uint64_t, std::size_t> per_interface_;  // interface id -> entry ends naming it
  double last_reading_ = -std::numeric_limits<double>::infinity();
  std::vector<Step> steps_;  // not yet applied; in sequence order
};

}  // namespace cvn::transport
