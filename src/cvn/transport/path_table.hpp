// Learnt paths: one entry per reachable destination with its mode-dependent lifetime, and the
// destination's responsiveness state. Owned by the routing actor; filled by announce processing.
#pragma once

#include "cvn/platform/clock.hpp"
#include "cvn/transport/constants.hpp"
#include "cvn/wire/types.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cvn::transport {

using RandomBlob = std::array<std::uint8_t, 10>;

// The emission time an announce's random blob carries: bytes 5-9, big-endian seconds.
inline std::uint64_t blob_emission_time(const RandomBlob& blob) {
  std::uint64_t t = 0;
  for (std::size_t i = 5; i < 10; ++i) t = (t << 8) | blob[i];
  return t;
}

namespace constants {
// Any peer can announce as many destinations as it makes identities, each one a path; past this
// many paths the one closest to expiry makes room for the newly learnt one.
inline constexpr std::size_t kMaxPaths = 100'000;
inline constexpr double kPathLifetimeSecs = 604'800.0;             // one week
inline constexpr double kPathLifetimeAccessPointSecs = 86'400.0;   // one day
inline constexpr double kPathLifetimeRoamingSecs = 21'600.0;       // six hours
}  // namespace constants

// How long a path learnt on an interface of this mode lives: a day on access points, six hours on
// roaming interfaces, a week elsewhere.
double path_lifetime_secs(InterfaceMode mode);

struct PathEntry {
  // A fresh entry: learnt now, living for its interface mode's lifetime, no blobs or hash yet.
  static PathEntry create(std::optional<std::array<std::uint8_t, 16>> next_hop, std::uint8_t hops,
                          std::uint64_t interface_id, InterfaceMode mode,
                          const platform::Clock& clock = platform::system_clock());
  bool is_expired(const platform::Clock& clock = platform::system_clock()) const;
  bool has_random_blob(const RandomBlob& blob) const;
  // Refreshes the entry: its lifetime span counted again from now (a week when the span is gone).
  void touch(const platform::Clock& clock = platform::system_clock());

  std::deque<RandomBlob> random_blobs{};  // oldest first
  double timestamp = 0.0;
  double expires = 0.0;
  std::uint64_t interface_id = 0;
  std::optional<std::array<std::uint8_t, 16>> next_hop{};
  std::optional<wire::PacketHash> packet_hash{};
  std::uint8_t hops = 0;
};

// Packet hashes are SHA-256 output: their leading word is already a good bucket hash.
struct PacketHashKey {
  std::size_t operator()(const wire::PacketHash& h) const noexcept {
    std::size_t w = 0;
    std::memcpy(&w, h.data(), sizeof w);
    return w;
  }
};

enum class PathState : std::uint8_t { Unknown = 0, Unresponsive = 1, Responsive = 2 };
std::string_view to_string(PathState state);

class PathTable {
 public:
  explicit PathTable(const platform::Clock& clock = platform::system_clock(),
                     std::size_t max_entries = constants::kMaxPaths)
      : clock_(&clock), max_entries_(max_entries) {}

  // Inserts or replaces the destination's entry. A new destination in a full table first takes
  // out the entry closest to expiry (with its state); true then.
  bool insert(const wire::DestHash& destination, PathEntry entry);
  const PathEntry* get(const wire::DestHash& destination) const;
  const PathEntry* get_live(const wire::DestHash& destination) const;
  PathEntry* get_live_mut(const wire::DestHash& destination);
  bool has_path(const wire::DestHash& destination) const { return get_live(destination) != nullptr; }
  std::optional<std::uint8_t> hops_to(const wire::DestHash& destination) const;
  // The destination whose entry holds the announce with this packet hash, live or not; one look-up.
  const wire::DestHash* find_by_packet_hash(const wire::PacketHash& hash) const;
  PathState get_state(const wire::DestHash& destination) const;
  std::optional<PathEntry> remove(const wire::DestHash& destination);
  // Forces the destination's path to expire, then culls the whole table; false without an entry.
  bool expire(const wire::DestHash& destination);
  // Removes up to `max` expired entries (with their states), those expired longest first; returns
  // how many. Costs the expired entries it takes, not a walk of the table.
  std::size_t cull_expired_batch(std::size_t max);
  // Removes every expired entry, then every state left without an entry.
  void cull_expired();
  // Removes every entry through the interface; states stay.
  std::size_t drop_all_via(std::uint64_t interface_id);
  // Removes every entry through the transport node; states stay.
  std::size_t drop_all_via_next_hop(const std::array<std::uint8_t, 16>& next_hop);
  // Removes every entry whose interface `registered` does not hold (anything with `contains(id)`,
  // such as the actor's interface map), then every state left without an entry.
  // The table counts its entries per interface, so the walk happens only when some interface it
  // names has gone; otherwise this costs one look-up per interface, not one per entry.
  template <class Registered>
  std::size_t cull_dead_interfaces(const Registered& registered) {
    bool any_dead = false;
    for (const auto& [id, count] : per_interface_) any_dead = any_dead || !registered.contains(id);
    std::size_t removed = 0;
    if (any_dead) {
      removed = std::erase_if(entries_, [&](const auto& kv) {
        if (registered.contains(kv.second.interface_id)) return false;
        forget(kv.first, kv.second);
        return true;
      });
    }
    drop_orphan_states();
    return removed;
  }
  void clear();

  std::size_t size() const { return entries_.size(); }
  std::size_t max_entries() const { return max_entries_; }
  const std::unordered_map<wire::DestHash, PathEntry>& entries() const { return entries_; }
  std::unordered_map<wire::DestHash, PathState>& states() { return states_; }
  const std::unordered_map<wire::DestHash, PathState>& states() const { return states_; }

 private:
  // A destination's expiry as it was when noted. Entries are refreshed in place (`touch`), so a
  // mark can be older than its entry; the batch cull then notes the entry again at its real expiry.
  struct ExpiryMark {
    double expires;
    wire::DestHash destination;
  };

  double now() const;
  void drop_orphan_states();
  void evict_closest_to_expiry();
  void note_expiry(const wire::DestHash& destination, double expires);
  void remember(const wire::DestHash& destination, const PathEntry& entry) {
    ++per_interface_[entry.interface_id];
    if (entry.packet_hash) by_packet_hash_.insert_or_assign(*entry.packet_hash, destination);
  }
  // Undoes `remember` for an entry about to leave the table or be replaced.
  void forget(const wire::DestHash& destination, const PathEntry& entry) {
    auto it = per_interface_.find(entry.interface_id);
    if (it != per_interface_.end() && --it->second == 0) per_interface_.erase(it);
    if (entry.packet_hash) {
      auto held = by_packet_hash_.find(*entry.packet_hash);
      if (held != by_packet_hash_.end() && held->second == destination) by_packet_hash_.erase(held);
    }
  }

  const platform::Clock* clock_;
  std::size_t max_entries_;
  std::unordered_map<wire::DestHash, PathEntry> entries_;
  std::unordered_map<wire::DestHash, PathState> states_;
  // Min-heap of expiry marks, at least one per entry at or before its expiry; marks of removed or
  // replaced entries are dropped when they surface, and the heap is rebuilt when they pile up.
  std::vector<ExpiryMark> expiry_marks_;
  std::unordered_map<std::uint64_t, std::size_t> per_interface_;  // interface id -> entries through it
  // The packet hash of each entry's announce -> its destination, so that cache requests, which
  // name only the hash, cost one look-up however many paths are known.
  std::unordered_map<wire::PacketHash, wire::DestHash, PacketHashKey> by_packet_hash_;
};

}  // namespace cvn::transport
