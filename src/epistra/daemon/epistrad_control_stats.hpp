// The statistics map the control destination answers "/pn/get/stats" with, built ahead of time
// from the router and the relay node.
#pragma once

#include <cstdint>
#include <optional>

#include "cvn/platform/bytes.hpp"
#include "cvn/wire/types.hpp"

namespace epistra::message {
class EpmRouter;
}
namespace epistra::propagation {
class PropagationNode;
}

namespace epistra::daemon {

// What the map reports that the router keeps no field for.
struct ControlStatsTerms {
  // When the relay started (wall-clock seconds); none: "uptime" is 0.
  std::optional<double> relay_start_time;
  double delivery_limit = 0.0;  // kilobytes
  bool from_static_only = false;
};

// A rate or time in seconds as a whole number: toward zero, saturating, NaN as 0.
std::int64_t control_stats_whole(double value);

// `node` is held locked by the caller for the call, or none (no node, or its lock refused).
cvn::Bytes encode_router_control_stats(const message::EpmRouter& router, const cvn::wire::IdentityHash& identity_hash,
                                       const cvn::wire::DestHash& destination_hash,
                                       const propagation::PropagationNode* node, double now,
                                       const ControlStatsTerms& terms);

}  // namespace epistra::daemon
