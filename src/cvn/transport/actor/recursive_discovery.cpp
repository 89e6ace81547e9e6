#include "cvn/transport/actor/recursive_discovery.hpp"

#include "cvn/transport/actor/actor.hpp"

#include <algorithm>
#include <limits>

namespace cvn::transport {

bool TransportActor::begin_or_join_recursive_discovery(const wire::DestHash& destination,
                                                       std::uint64_t requester_interface, double now_secs) {
  auto admission = admit_discovery_requester(destination, requester_interface, now_secs);
  return admission && admission->kind == DiscoveryAdmission::Kind::Started;
}

// Discoveries are not started yet: a requester is refused.
std::expected<DiscoveryAdmission, DiscoveryError> TransportActor::admit_discovery_requester(
    const wire::DestHash& /*destination*/, std::uint64_t requester_interface, double /*now*/) {
  if (!interfaces.contains(requester_interface)) return std::unexpected(DiscoveryError::UnregisteredInterface);
  return std::unexpected(DiscoveryError::InterfaceUnavailable);
}

// Slow links get longer to answer: the slowest usable interface other than the requester's decides.
double TransportActor::recursive_discovery_timeout(std::uint64_t requester_interface) const {
  std::optional<std::uint64_t> slowest;
  for (const auto& [id, entry] : interfaces) {
    if (id == requester_interface || !entry.outbound || entry.outbound_queue.is_closed()) continue;
    if (entry.online && !entry.online->load()) continue;
    if (!entry.bitrate || *entry.bitrate == 0) continue;
    slowest = std::min(slowest.value_or(std::numeric_limits<std::uint64_t>::max()), *entry.bitrate);
  }
  if (!slowest) return 15.0;
  double b = static_cast<double>(std::max<std::uint64_t>(*slowest, 5));
  return std::max(15.0, 6.0 + 8000.0 / b);
}

void TransportActor::finish_recursive_discovery(const wire::DestHash& /*destination*/, const SharedBytes& /*announce*/,
                                                std::uint64_t /*interface_id*/, double /*now*/) {}

void TransportActor::cull_recursive_discovery(double /*now*/) {}

void TransportActor::retire_recursive_discovery_interface(std::uint64_t /*interface_id*/) {}

}  // namespace cvn::transport
