#include "cvn/transport/actor/path_recovery.hpp"

#include "cvn/transport/actor/actor.hpp"

#include <cstring>

namespace cvn::transport {

RouteVersion RouteVersion::from_path(const PathEntry& entry) {
  RouteVersion v;
  v.timestamp_only = entry.random_blobs.empty() && !entry.packet_hash;
  v.timestamp = entry.timestamp;
  v.interface_id = entry.interface_id;
  v.next_hop = entry.next_hop;
  v.packet_hash = entry.packet_hash;
  if (!entry.random_blobs.empty()) v.latest_random_blob = entry.random_blobs.back();
  v.hops = entry.hops;
  return v;
}

bool RouteVersion::matches(const RouteVersion& o) const {
  if (hops != o.hops || interface_id != o.interface_id || next_hop != o.next_hop || packet_hash != o.packet_hash ||
      latest_random_blob != o.latest_random_blob || timestamp_only != o.timestamp_only) {
    return false;
  }
  return !timestamp_only || timestamp == o.timestamp;
}

bool route_versions_match(const std::optional<RouteVersion>& a, const std::optional<RouteVersion>& b) {
  if (!a || !b) return !a && !b;
  return a->matches(*b);
}

std::size_t FailedRouteAttemptHash::operator()(const FailedRouteAttempt& a) const noexcept {
  if (const auto* link = std::get_if<FailedRouteAttempt::LinkRequest>(&a.value)) {
    return std::hash<wire::LinkId>{}(link->link_id);
  }
  const auto& packet = std::get<FailedRouteAttempt::Packet>(a.value);
  std::size_t h = 0;
  std::memcpy(&h, packet.packet_hash.data(), sizeof h);
  return h ^ 0x5bd1e995u;
}

// Recovery does not expire or re-request paths yet; it reports whether a path is there.
void TransportActor::recover_local_link_path(PathRecoveryRequest request) {
  PathRecoveryOutcome outcome{false, path_table.has_path(request.destination), false};
  (void)std::move(request.reply).send(outcome);
}

void TransportActor::record_route_attempt(const FailedRouteAttempt& /*attempt*/,
                                          const wire::DestHash& /*destination*/) {}

}  // namespace cvn::transport
