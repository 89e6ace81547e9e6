// Learnt paths: one entry per reachable destination with its mode-dependent lifetime, and the
// destination's responsiveness state. Owned by the routing actor; filled by announce processing.
#pragma once

#include "cvn/platform/clock.hpp"
#include "cvn/transport/constants.hpp"
#include "cvn/wire/types.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cvn::transport {

using RandomBlob = std::array<std::uint8_t, 10>;

namespace constants {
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

enum class PathState : std::uint8_t { Unknown = 0, Unresponsive = 1, Responsive = 2 };
std::string_view to_string(PathState state);

class PathTable {
 public:
  explicit PathTable(const platform::Clock& clock = platform::system_clock()) : clock_(&clock) {}

  void insert(const wire::DestHash& destination, PathEntry entry);
  const PathEntry* get(const wire::DestHash& destination) const;
  const PathEntry* get_live(const wire::DestHash& destination) const;
  PathEntry* get_live_mut(const wire::DestHash& destination);
  bool has_path(const wire::DestHash& destination) const { return get_live(destination) != nullptr; }
  std::optional<std::uint8_t> hops_to(const wire::DestHash& destination) const;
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
        forget_interface_of(kv.second);
        return true;
      });
    }
    drop_orphan_states();
    return removed;
  }
  void clear();

  std::size_t size() const { return entries_.size(); }
  const std::unordered_map<wire::DestHash, PathEntry>& entries() const { return entries_; }
  std::unordered_map<wire::DestHash, PathState>& states() { return states_; }

 private:
  // A destination's expiry as it was when noted. Entries are refreshed in place (`touch`), so a
  // mark can be older than its entry; the batch cull then notes the entry again at its real expiry.
  struct ExpiryMark {
    double expires;
    wire::DestHash destination;
  };

  double now() const;
  void drop_orphan_states();
  void note_expiry(const wire::DestHash& destination, double expires);
  void remember_interface_of(const PathEntry& entry) { ++per_interface_[entry.interface_id]; }
  void forget_interface_of(const PathEntry& entry) {
    auto it = per_interface_.find(entry.interface_id);
    if (it != per_interface_.end() && --it->second == 0) per_interface_.erase(it);
  }

  const platform::Clock* clock_;
  std::unordered_map<wire::DestHash, PathEntry> entries_;
  std::unordered_map<wire::DestHash, PathState> states_;
  // Min-heap of expiry marks, at least one per entry at or before its expiry; marks of removed or
  // replaced entries are dropped when they surface, and the heap is rebuilt when they pile up.
  std::vector<ExpiryMark> expiry_marks_;
  std::unordered_map<std::uint64_t, std::size_t> per_interface_;  // interface id -> entries through it
};

}  // namespace cvn::transport
