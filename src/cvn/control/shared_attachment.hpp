// Attaching this process to a running shared instance: the loopback probe for a shared instance
// on TCP, the adoption of the interface start-up spawned toward it (registration, the first state
// report behind a barrier, roll-back), and the monitor that reports the connection's later changes
// to the routing actor. Run by start-up; the monitor lives until shutdown.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "cvn/interface/traits.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/sync.hpp"
#include "cvn/node/configured_interfaces.hpp"
#include "cvn/node/handle.hpp"
#include "cvn/node/registration.hpp"
#include "cvn/node/interface_registry.hpp"
#include "cvn/transport/interface_ownership.hpp"
#include "cvn/transport/messages.hpp"

namespace cvn::control {

inline constexpr std::chrono::milliseconds kSharedTcpProbeLimit{250};
inline constexpr std::chrono::seconds kSharedAttachmentBarrierLimit{5};
inline constexpr std::chrono::seconds kSharedAttachmentRollbackLimit{5};
inline constexpr std::chrono::milliseconds kSharedPeerMonitorPeriod{100};

// True when a TCP connection to 127.0.0.1:`port` is made within 250 ms (it is closed at once).
asio::awaitable<bool> detect_shared_tcp_server(std::uint16_t port,
                                               const platform::Clock& clock = platform::system_clock());

// Registers the spawned shared-instance interface as "shared_instance_peer", reports its current
// state to the routing actor behind a barrier and starts the peer monitor: Client. A refused
// registration, or a failed report that was rolled back within 5 s: Standalone. A roll-back that
// overran: the shutdown signal is triggered and the Interface error is returned.
asio::awaitable<std::expected<node::InstanceMode, node::CorvaneError>> adopt_shared_instance_client(
    interface::InterfaceHandle handle, std::optional<std::uint64_t> forced_bitrate,
    std::optional<node::InterfaceSpawnPermit> permit, transport::TransportMessageSender transport,
    node::InterfaceControls controls, node::InterfaceRegistry registry, platform::ShutdownSignal shutdown,
    const platform::Clock& clock = platform::system_clock());

// Sends the connection's state (restored with the id when `online`, else lost) and then a link-count
// query whose answer proves the actor has handled it; all within 5 s, shutdown looked at first.
// The failure is one fixed text.
asio::awaitable<std::expected<void, std::string_view>> apply_initial_shared_peer_state(
    std::uint64_t interface_id, bool online, transport::InterfaceTransportSender sender,
    platform::ShutdownSignal shutdown, const platform::Clock& clock = platform::system_clock());

// Starts the detached monitor: every 100 ms it compares the online flag with the last value it
// reported and reports a change; it ends at shutdown or when the actor's channel is closed.
void spawn_shared_peer_monitor(transport::InterfaceTransportSender sender, std::uint64_t interface_id,
                               interface::SharedFlag online, bool initial_online, platform::ShutdownSignal shutdown,
                               const platform::Clock& clock = platform::system_clock());

}  // namespace cvn::control
