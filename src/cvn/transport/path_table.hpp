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
  // Removes up to `max` expired entries (with their states), in table order; returns how many.
  std::size_t cull_expired_batch(std::size_t max);
  // Removes every expired entry, then every state left without an entry.
  void cull_expired();
  // Removes every entry through the interface; states stay.
  std::size_t drop_all_via(std::uint64_t interface_id);
  // Removes every entry through the transport node; states stay.
  std::size_t drop_all_via_next_hop(const std::array<std::uint8_t, 16>& next_hop);
  // Removes every entry whose interface `registered` does not hold (anything with `contains(id)`,
  // such as the actor's interface map), then every state left without an entry.
  template <class Registered>
  std::size_t cull_dead_interfaces(const Registered& registered) {
    const std::size_t removed =
        std::erase_if(entries_, [&](const auto& kv) { return !registered.contains(kv.second.interface_id); });
    drop_orphan_states();
    return removed;
  }
  void clear();

  std::size_t size() const { return entries_.size(); }
  const std::unordered_map<wire::DestHash, PathEntry>& entries() const { return entries_; }
  std::unordered_map<wire::DestHash, PathState>& states() { return states_; }

 private:
  double now() const;
  void drop_orphan_states();

  const platform::Clock* clock_;
  std::unordered_map<wire::DestHash, PathEntry> entries_;
  std::unordered_map<wire::DestHash, PathState> states_;
};

}  // namespace cvn::transport
