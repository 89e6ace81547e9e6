// Local link path recovery: route versions, the remembered route attempts of local links and the
// requests through which link owners ask the actor to re-check a destination's path.
#pragma once

#include "cvn/platform/channel.hpp"
#include "cvn/transport/path_table.hpp"
#include "cvn/wire/types.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <variant>

namespace cvn::transport {

// A snapshot of a destination's path entry, to tell whether the path changed since.
struct RouteVersion {
  bool timestamp_only = false;
  double timestamp = 0.0;
  std::uint64_t interface_id = 0;
  std::optional<std::array<std::uint8_t, 16>> next_hop;
  std::optional<wire::PacketHash> packet_hash;
  std::optional<RandomBlob> latest_random_blob;
  std::uint8_t hops = 0;

  static RouteVersion from_path(const PathEntry& entry);
  // Timestamps count only for entries that have neither a random blob nor a packet hash.
  bool matches(const RouteVersion& other) const;
};

bool route_versions_match(const std::optional<RouteVersion>& a, const std::optional<RouteVersion>& b);

struct FailedRouteAttempt {
  struct LinkRequest {
    wire::LinkId link_id;
    friend bool operator==(const LinkRequest&, const LinkRequest&) = default;
  };
  struct Packet {
    wire::PacketHash packet_hash{};
    friend bool operator==(const Packet&, const Packet&) = default;
  };
  std::variant<LinkRequest, Packet> value;
  friend bool operator==(const FailedRouteAttempt&, const FailedRouteAttempt&) = default;
};

struct FailedRouteAttemptHash {
  std::size_t operator()(const FailedRouteAttempt& a) const noexcept;
};

// Route attempts remembered at once; the oldest goes first.
inline constexpr std::size_t kMaxRouteAttempts = 1024;

struct LocalLinkRouteAttempt {
  RouteVersion route;
  wire::DestHash destination;
  double recorded_at = 0.0;
};

struct PathRecoveryOutcome {
  bool path_expired = false;
  bool path_available = false;
  bool path_requested = false;
};

struct PathRecoveryRequest {
  wire::DestHash destination;
  platform::oneshot::Sender<PathRecoveryOutcome> reply;
  std::optional<FailedRouteAttempt> failed_attempt;
  bool request_path = false;
};

}  // namespace cvn::transport
