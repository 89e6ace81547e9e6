// Interface discovery in a running stack: the start sequence the message daemon runs once its
// stack is up (receiver, subscription and auto-connect, then the publisher), and the subscription
// task that carries discovery announces to the receiver and shuts the receiving side down in order.
#pragma once

#include "cvn/node/announce_subscription.hpp"
#include "cvn/node/handle.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/sync.hpp"
#include "cvn/transport/discovery/stamper.hpp"
#include "cvn/transport/link_messages.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace cvn::stack {

inline constexpr std::size_t kDiscoverySubscriptionCapacity = 128;
inline constexpr std::size_t kDiscoveryResultsCapacity = 128;

// Installs the stamper (replacing any earlier one) and runs the start sequence.
asio::awaitable<void> enable_on_network_discovery(const node::CorvaneHandle& handle,
                                                  std::shared_ptr<const transport::DiscoveryStamper> stamper);

// Nothing without a stamper or an opened store. With `discover_interfaces` on, starts the receiver
// (at most once per runtime), its subscription and, with an auto-connect limit, the auto-connect
// task; then the publishing half.
asio::awaitable<void> start_on_network_discovery(node::CorvaneHandle handle);

// Forwards subscribed announces to the receiver (waiting while its channel is full) until
// shutdown, the subscription's end or the receiver's; then closes the subscription, lets the
// receiver finish what it holds, and reports the announces the subscription had to drop.
asio::awaitable<void> run_discovery_subscription(node::AnnounceSubscription subscription,
                                                 platform::mpsc::Sender<transport::AnnounceHandlerEvent> events,
                                                 platform::JoinHandle<void> receiver, platform::ShutdownSignal shutdown);

}  // namespace cvn::stack
