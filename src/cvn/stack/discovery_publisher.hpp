// The discovery publisher: registers the interface-discovery destination, feeds the node's
// discoverable interfaces to an announcer, and hands each prepared announce to the routing
// actor's announce-dispatch channel until the actor admits it. Only the message daemon starts it.
#pragma once

#include "cvn/identity/identity.hpp"
#include "cvn/node/discovery_runtime.hpp"
#include "cvn/node/handle.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/transport/discovery/app_data.hpp"
#include "cvn/transport/discovery/stamper.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

namespace cvn::stack {

inline constexpr std::string_view kDiscoveryDestinationName = "cvntransport.discovery.interface";

inline constexpr platform::Duration kDiscoveryPublisherTick = std::chrono::seconds(1);
// How often the announcer is asked when no interface came online in between.
inline constexpr platform::Duration kDiscoveryPrepareGap = std::chrono::seconds(60);
inline constexpr platform::Duration kDiscoveryBuildRetry = std::chrono::seconds(60);
inline constexpr platform::Duration kDiscoveryDispatchDeadline = std::chrono::seconds(120);

// Encrypts announce data to the network identity; gives nothing without one or on failure.
transport::Encoded::Encryptor discovery_encryptor(std::shared_ptr<const identity::Identity> network_identity);

// The publisher's loop over a snapshot of the discoverable interfaces; ends on shutdown or when
// the routing actor's channel closes, after closing the destination.
asio::awaitable<void> run_discovery_publisher(node::CorvaneHandle handle,
                                              std::vector<node::LocalDiscoveryInterface> interfaces,
                                              std::shared_ptr<const transport::DiscoveryStamper> stamper);
// The publisher task: runs the loop, then clears the runtime's publisher-started flag however the
// loop ended, so a later start can run a new one.
asio::awaitable<void> run_discovery_announcer(node::CorvaneHandle handle,
                                              std::vector<node::LocalDiscoveryInterface> interfaces,
                                              std::shared_ptr<const transport::DiscoveryStamper> stamper);

// The publishing half of the discovery start: spawns the publisher task unless the process is a
// shared-instance client, no interface is discoverable, no stamper is installed, or one runs.
asio::awaitable<void> start_discovery_publishing(const node::CorvaneHandle& handle);

}  // namespace cvn::stack
