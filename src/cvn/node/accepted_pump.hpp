// The one consumer of the accepted-connection channel: registers each accepted connection as a
// child interface of its server, one at a time in hand-over order, and at shutdown stops every
// child still waiting without registering it.
#pragma once

#include "cvn/interface/traits.hpp"
#include "cvn/platform/sync.hpp"
#include "cvn/node/registration.hpp"
#include "cvn/node/interface_registry.hpp"
#include "cvn/transport/messages.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>

namespace cvn::node {

// Ends after the shutdown signal, after every sender is gone, or after a registration refused
// because the runtime is draining or the routing actor is gone. `forced_bitrate` applies only to
// the clients of the local shared instance.
asio::awaitable<void> run_accepted_child_registration_pump(interface::AcceptedReceiver accepted,
                                                           transport::TransportMessageSender transport,
                                                           InterfaceControls interface_controls,
                                                           InterfaceRegistry registry, platform::ShutdownSignal shutdown,
                                                           std::optional<std::uint64_t> forced_bitrate);

}  // namespace cvn::node
