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

struct PathEntry {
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
  // Removes every entry through the interface; states stay.
  std::size_t drop_all_via(std::uint64_t interface_id);
  void clear();

  std::size_t size() const { return entries_.size(); }
  const std::unordered_map<wire::DestHash, PathEntry>& entries() const { return entries_; }
  std::unordered_map<wire::DestHash, PathState>& states() { return states_; }

 private:
  double now() const;

  const platform::Clock* clock_;
  std::unordered_map<wire::DestHash, PathEntry> entries_;
  std::unordered_map<wire::DestHash, PathState> states_;
};

}  // namespace cvn::transport
