// Path request admission: path requests wait in a bounded retry inventory until an interface can
// take them. Retries are not kept yet: a request that cannot leave at once is not sent.
#pragma once

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/transport/actor/path_recovery.hpp"
#include "cvn/wire/types.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace cvn::transport {

inline constexpr std::size_t kMaxPendingAdmissions = 256;
inline constexpr std::size_t kMaxPendingDiscoveryPathRequests = 32;

// The identity of one recursive discovery, compared by address.
struct DiscoveryMarkerObject {};
using DiscoveryMarker = std::shared_ptr<const DiscoveryMarkerObject>;

enum class PathRequestOutcome : std::uint8_t { Sent = 0, Busy = 1, Held = 2, Failed = 3 };

struct PendingAdmission {
  std::optional<RouteVersion> route_version;
  wire::DestHash destination;
  std::uint64_t interface_id = 0;
  platform::mpsc::Sender<SharedBytes> outbound;
  SharedBytes packet;
  bool paced = false;
  double expires_at = 0.0;
  double next_attempt = 0.0;
  DiscoveryMarker discovery;
};

struct PendingDiscoveryPathRequest {
  std::optional<std::uint64_t> source_interface;
  wire::DestHash destination;
};

}  // namespace cvn::transport
