// The authenticated shared-instance client: the interface "Authenticated shared instance" that
// carries HDLC-framed packets between a running daemon and this process's routing actor, proves
// the RPC key again every 10 s, detaches and re-attaches with a growing back-off, and publishes
// its attachment state. Owned by its client task; start-up adopts the interface it returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include <asio/awaitable.hpp>

#include "cvn/interface/traits.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/io_error.hpp"
#include "cvn/platform/sync.hpp"
#include "cvn/control/shared_instance.hpp"
#include "cvn/node/shared_instance_state.hpp"
#include "cvn/transport/interface_ownership.hpp"
#include "cvn/transport/messages.hpp"

namespace cvn::control {

// The state a detachment (or a failed re-attachment) publishes for its reason.
node::SharedInstanceState shared_instance_state_for(SharedInstanceError reason);

namespace shared_instance {

inline constexpr std::string_view kAuthenticatedClientName = "Authenticated shared instance";
inline constexpr std::size_t kClientOutboundQueue = 64;
inline constexpr std::size_t kClientReadBuffer = 8192;
inline constexpr std::chrono::seconds kControlCheckPeriod{10};
inline constexpr std::chrono::seconds kControlCheckLimit{5};
inline constexpr std::chrono::seconds kFirstReattachWait{1};
inline constexpr std::chrono::seconds kLongestReattachWait{30};

// The wait after `current` failed: twice as long, at most 30 s.
std::chrono::seconds next_reattach_wait(std::chrono::seconds current);

struct AuthenticatedClient {
  interface::InterfaceHandle handle;
  node::SharedInstanceStateReceiver state;
};

// Makes the first attachment (shutdown looked at first: StartupCancelled; a failed connect's error
// unchanged), then starts the client task and returns the interface with its state receiver.
asio::awaitable<std::expected<AuthenticatedClient, SharedInstanceError>> spawn_authenticated_client(
    SharedInstanceCredentials credentials, std::uint64_t interface_id, transport::TransportMessageSender transport,
    platform::ShutdownSignal shutdown, const platform::Clock& clock = platform::system_clock());

// Moves packets between the stream and the routing actor, one event at a time, until the stream
// ends (nothing), the actor or the outbound queue goes (nothing) or a read or write fails (the error).
asio::awaitable<std::expected<void, platform::IoError>> packet_loop(AsyncPacketStream& stream,
                                                                   interface::OutboundReceiver& outbound,
                                                                   transport::InterfaceTransportSender sender,
                                                                   std::uint64_t interface_id,
                                                                   interface::SharedCounter rx_bytes,
                                                                   interface::SharedCounter tx_bytes);

// Every 10 s, one control check within 5 s; returns only the first failure (an overrun is
// ControlServiceUnavailable).
asio::awaitable<SharedInstanceError> control_watchdog(SharedInstanceCredentials credentials,
                                                      const platform::Clock& clock = platform::system_clock());

// Clears the online flag and publishes Stopped, whether or not anyone listens.
void finish_client(const interface::SharedFlag& online, node::SharedInstanceStateSender& state);

}  // namespace shared_instance

}  // namespace cvn::control
