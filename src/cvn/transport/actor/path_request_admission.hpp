// Path request admission: every path request passes one gate on its way to an interface. Requests
// an interface cannot take at once wait in a bounded retry inventory that the maintenance pass
// works through; rediscovery requests wait in a small queue that releases one per half second.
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
// Retry entries visited per maintenance tick.
inline constexpr std::size_t kPendingAdmissionBatch = 32;
// A request that could not leave is kept this long at most.
inline constexpr double kPathRequestAdmissionWindowSecs = 120.0;
// A busy interface is tried again no sooner than this.
inline constexpr double kPathRequestRetrySecs = 0.5;
// Spacing of the rediscovery requests taken from their queue.
inline constexpr double kDiscoveryPathRequestSpacingSecs = 0.5;
// Automatic path requests for one destination are this far apart at least.
inline constexpr double kAutomaticPathRequestIntervalSecs = 20.0;
// Payload bounds of a path request: destination, optional transport id, tag.
inline constexpr std::size_t kPathRequestTagSize = 16;
inline constexpr std::size_t kMaxPathRequestPayload = 48;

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
  std::uint64_t visited_in_pass = 0;  // the retry pass that last put it back (0: none yet)
};

struct PendingDiscoveryPathRequest {
  std::optional<std::uint64_t> source_interface;
  wire::DestHash destination;
};

// The plain destination every path request is addressed to.
const wire::DestHash& path_request_destination();

// A path request for `destination`: the requested hash, then `transport_id` when given, then the
// first 16 bytes of `tag`, or 16 fresh random bytes without one.
Bytes build_path_request(const wire::DestHash& destination, const std::optional<wire::IdentityHash>& transport_id,
                         const std::optional<Bytes>& tag);

}  // namespace cvn::transport
