// The transport's memory of forwarded packets, so that their proofs travel back the way they came.
// Owned by the routing actor; data forwarding fills it, proofs and the maintenance pass empty it.
#pragma once

#include "cvn/platform/clock.hpp"
#include "cvn/wire/types.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

namespace cvn::transport {

struct ReverseEntry {
  std::uint64_t outbound_interface = 0;
  double timestamp = 0.0;
  std::uint64_t received_on_interface = 0;
};

// Entries are also kept in the order they were made: a busy transit node makes one per forwarded
// packet, so expiry must be able to take every expired entry from the front instead of searching
// the whole table for a few of them.
class ReverseTable {
 public:
  static constexpr double kLifetimeSecs = 480.0;

  explicit ReverseTable(const platform::Clock& clock = platform::system_clock()) : clock_(&clock) {}

  // Inserts or replaces the entry, stamped now; a replaced entry moves to the back of the order.
  void insert_with_outbound(const wire::TruncatedHash& hash, std::uint64_t received_on, std::uint64_t outbound);
  const ReverseEntry* get(const wire::TruncatedHash& hash) const;
  std::optional<ReverseEntry> remove(const wire::TruncatedHash& hash);

  // Removes expired entries (480 s old or older) from the oldest on, at most `batch` of them; the
  // first entry still live ends the pass. Returns how many went.
  std::size_t cull_expired_batch(std::size_t batch);
  // The same without a bound: every expired entry.
  std::size_t cull_expired();
  // Removes every entry whose received-on or outbound interface `registered` does not hold
  // (anything with `contains(id)`); an empty set empties the table.
  template <class Registered>
  std::size_t cull_dead_interfaces(const Registered& registered) {
    const std::size_t removed = std::erase_if(entries_, [&](const auto& kv) {
      return !registered.contains(kv.second.entry.received_on_interface) ||
             !registered.contains(kv.second.entry.outbound_interface);
    });
    if (removed > 0) compact_if_sparse();
    return removed;
  }
  void clear();
  std::size_t size() const { return entries_.size(); }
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
  std::size_t cull_front(std::size_t batch);
  // Drops the order records of removed or replaced entries once they outnumber the live ones.
  void compact_if_sparse();

  const platform::Clock* clock_;
  std::unordered_map<wire::TruncatedHash, Slot, KeyHash, KeyEqual> entries_;
  std::deque<Order> order_;  // oldest first
  std::uint64_t next_sequence_ = 0;
};

}  // namespace cvn::transport
