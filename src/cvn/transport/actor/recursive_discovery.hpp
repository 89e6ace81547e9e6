// Recursive path discovery: requesters waiting on a path request this node forwarded on their
// behalf. Discoveries are not started yet: every requester is refused as unregistered.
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
