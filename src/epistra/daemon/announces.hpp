// The announces of the daemon's relay and control destinations, and the bodies of the announce
// handlers that stage them when the stack asks. The delivery announce and the learning from
// received announces are the runner's (announces.cpp).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cvn/identity/identity.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/wire/types.hpp"
#include "epistra/daemon/announce_mailbox.hpp"
#include "epistra/daemon/daemon.hpp"
#include "epistra/message/handlers.hpp"

namespace epistra::daemon {

// Forwarders to the message layer's application data encoders.
cvn::Bytes delivery_announce_app_data(std::optional<std::string_view> display_name,
                                      std::optional<std::uint8_t> stamp_cost);
cvn::Bytes propagation_announce_app_data(const message::PropagationNodeAnnounceData& data);

// The node's terms from the configuration, timed by `clock`.
message::PropagationNodeAnnounceData propagation_node_announce_data(const DaemonConfig& config,
                                                                    const cvn::platform::Clock& clock);

// Announce header (one address, single destination, hops 0, no context) and the announce data.
std::expected<cvn::Bytes, std::string> create_control_announce_packet(
    const cvn::identity::Identity& identity, const cvn::wire::DestHash& destination,
    const cvn::platform::Clock& clock = cvn::platform::system_clock());
std::expected<cvn::Bytes, std::string> create_propagation_announce_packet_for(
    const cvn::identity::Identity& identity, const cvn::wire::DestHash& destination, const DaemonConfig& config,
    const cvn::platform::Clock& clock = cvn::platform::system_clock());

// Announce handler bodies: build and stage; a build failure is logged at warning level.
void send_control_announce_try(AnnounceMailbox& mailbox, const cvn::identity::Identity& identity,
                               const cvn::wire::DestHash& destination,
                               const cvn::platform::Clock& clock = cvn::platform::system_clock());
void send_propagation_announce_try(AnnounceMailbox& mailbox, const cvn::identity::Identity& identity,
                                   const cvn::wire::DestHash& destination, const DaemonConfig& config,
                                   const cvn::platform::Clock& clock = cvn::platform::system_clock());

// The identity an announce handler signs with: a separate copy built from the private key (wiped
// afterwards); none when there is no key or it does not rebuild.
std::shared_ptr<const cvn::identity::Identity> announce_handler_identity(const cvn::identity::Identity& identity);

// Wall seconds of the clock, 0 before the epoch; and the same in whole seconds, saturating.
double runner_wall_now(const cvn::platform::Clock& clock);
std::uint64_t runner_wire_seconds(double now);

}  // namespace epistra::daemon
