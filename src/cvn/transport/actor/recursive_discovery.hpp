// Recursive path discovery: requesters waiting on a path request this node forwarded on their
// behalf. The first requester of a destination starts a discovery (and the forwarding); later
// ones join it, and the announce that answers it goes back to every requester still reachable.
#pragma once

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/transport/actor/path_request_admission.hpp"
#include "cvn/wire/types.hpp"

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

namespace cvn::transport {

inline constexpr std::size_t kMaxDiscoveries = 1024;
inline constexpr std::size_t kMaxDiscoveryWaiters = 64;
// The shortest time a discovery waits for its announce, and the floor of the bitrate that stretches it.
inline constexpr double kMinDiscoveryTimeoutSecs = 15.0;

struct DiscoveryRequester {
  DiscoveryMarker discovery;
  DiscoveryMarker requester;
  wire::DestHash destination;
  std::uint64_t interface_id = 0;
};

struct DiscoveryWaiter {
  DiscoveryRequester requester;
  platform::mpsc::Sender<SharedBytes> outbound;
};

struct DiscoveryOperation {
  std::vector<DiscoveryWaiter> waiters;
  DiscoveryMarker marker;
  double deadline = 0.0;
};

struct DiscoveryAdmission {
  enum class Kind : std::uint8_t { Joined, Started };
  Kind kind = Kind::Joined;
  DiscoveryRequester requester;
};

enum class DiscoveryError : std::uint8_t { UnregisteredInterface, InterfaceUnavailable, LimitReached, InvalidTime };

}  // namespace cvn::transport
