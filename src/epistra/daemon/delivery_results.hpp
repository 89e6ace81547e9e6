// Link delivery results and the delivery link manager's accounting events as the main task applies
// them (the runner's methods live in delivery_results.cpp); the pure conversions are here for tests.
#pragma once

#include <cstdint>
#include <optional>

#include "cvn/linkengine/link_manager_types.hpp"
#include "epistra/message/inbound_resource.hpp"

namespace epistra::daemon {

// A failed link delivery is retried while its message has made fewer attempts than this.
inline constexpr std::uint32_t kLinkDeliveryAttemptLimit = 6;

// Completed 0, cancelled 1, rejected 2, failed 3: the router's conclusion outcomes.
std::uint8_t inbound_resource_outcome(const cvn::linkengine::LinkResourceConclusion& conclusion);
// The router's form of a resource event of an inbound transfer; nothing for an outbound one.
std::optional<message::InboundResourceEvent> router_resource_event(const cvn::linkengine::LinkResourceEvent& event);

}  // namespace epistra::daemon
