// The relay message index: the messages a relay holds for others by transient id, their byte total,
// the ignored and prioritised destinations and the caches of recently handled ids, with culling by
// age and by weight. Owned by epistra_message; the router and the propagation node embed one each.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "cvn/crypto/keyed_hash.hpp"
#include "cvn/platform/clock.hpp"
#include "epistra/message/propagation_entry.hpp"

namespace epistra::message {

using TransientId = std::array<std::uint8_t, 32>;
using DestinationHash = std::array<std::uint8_t, 16>;

// Cache ids recorded more than this long ago are dropped by `clean_transient_caches` (180 days).
inline constexpr double kTransientCacheAge = 15'552'000.0;

class PropagationStore {
 public:
  PropagationStore() = default;

  std::unordered_map<TransientId, PropagationEntry, cvn::crypto::KeyedHash> entries;
  std::unordered_map<TransientId, double, cvn::crypto::KeyedHash> local_deliveries;
  std::unordered_map<TransientId, double, cvn::crypto::KeyedHash> locally_processed;
  std::unordered_set<DestinationHash, cvn::crypto::KeyedHash> ignored_destinations;
  std::unordered_set<DestinationHash, cvn::crypto::KeyedHash> prioritised_destinations;
  std::uint64_t total_bytes = 0;

  // Adds the entry and its size; the caller inserts only ids not yet held. Always true.
  bool insert_admitted(const PropagationEntry& entry);
  // Removes every entry received strictly before now - max_age.
  void cull_expired(std::uint64_t max_age_secs, const cvn::platform::Clock& clock);
  // Above the limit, removes the heaviest entries until at least total - limit bytes are gone.
  void cull_by_weight(std::uint64_t limit, const cvn::platform::Clock& clock);
  // Drops cache ids recorded more than 180 days before `now`.
  void clean_transient_caches(double now);

  // max(age in days x 0.25, 1), a tenth for a prioritised destination, times the size.
  double culling_weight(const PropagationEntry& entry, double now) const;

 private:
  // Removes one entry, taking its size off the total without going below zero.
  void remove_entry(const TransientId& id);
};

}  // namespace epistra::message
