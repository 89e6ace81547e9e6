// The propagation client's link to its node and the link endpoint it sends through. Owned by the
// propagation client. Minimal so far: a download's link is an id and its setup timer; opening,
// binding, sending and teardown through the routing actor come with the link itself.
#pragma once

#include <cstdint>
#include <optional>

#include "cvn/platform/clock.hpp"
#include "cvn/wire/types.hpp"

namespace epistra::propagation::propagation_client {

struct ClientLink {
  std::optional<cvn::wire::LinkId> link_id;
  // Set when a download starts and when the endpoint is bound.
  std::optional<cvn::platform::Instant> state_timer;
  std::chrono::nanoseconds link_setup_limit = std::chrono::seconds(120);
  std::uint64_t opened = 0;      // links opened (minimal form: what tests count)
  std::uint64_t torn_down = 0;   // teardowns of a current link
};

}  // namespace epistra::propagation::propagation_client
