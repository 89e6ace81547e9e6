// The discovery start sequence and the subscription task.
#include "cvn/stack/discovery_subscription.hpp"

#include "cvn/node/discovery_runtime.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/select.hpp"
#include "cvn/stack/discovery_autoconnect.hpp"
#include "cvn/stack/discovery_publisher.hpp"
#include "cvn/transport/discovery/receiver.hpp"

#include <optional>
#include <string>
#include <utility>

namespace cvn::stack {

namespace discovery_subscription_impl {

namespace slog = platform::log;
namespace receiver = transport::discovery::receiver;

// The receiving half; a refused subscription clears the receiver-started flag again.
asio::awaitable<void> start_discovery_receiving(const node::CorvaneHandle& handle,
                                                std::shared_ptr<const transport::DiscoveryStamper> stamper,
                                                std::shared_ptr<const transport::DiscoveryStore> store) {
  node::DiscoveryRuntime& discovery = *handle.discovery;
  {
    // The test and the set happen under one lock, so two overlapping starts cannot both go on. The
    // lock ends with this block and is not held while the subscription is being made.
    auto started = co_await discovery.receiver_started.lock();
    if (*started) co_return;
    *started = true;
  }
  // Stays empty when the auto-connect limit is 0; the receiver then gets no results sender and no
  // auto-connect task is spawned at the end.
  std::optional<platform::mpsc::Receiver<transport::DiscoveredInterface>> results_rx;
  receiver::ReceiverConfig config;
  if (handle.config.autoconnect_discovered_interfaces > 0) {
    auto results = platform::mpsc::channel<transport::DiscoveredInterface>(kDiscoveryResultsCapacity).value();
    config.results = std::move(results.first);
    results_rx.emplace(std::move(results.second));
  }
  // An empty list leaves the receiver's `sources` at its default.
  if (!handle.config.interface_discovery_sources.empty()) config.sources = handle.config.interface_discovery_sources;
  config.stamper = std::move(stamper);
  config.store = std::move(store);
  // Without a network identity the receiver runs with no decryptor set.
  if (handle.network_identity) {
    config.decryptor = std::make_shared<const receiver::IdentityDiscoveryDecryptor>(handle.network_identity);
  }
  config.required_value = handle.config.required_discovery_value;
  config.clock = handle.clock;

  // Subscribing comes before spawning the receiver, so a refusal leaves no receiver task to stop.
  auto subscription = co_await handle.subscribe_announces_with_capacity(std::string(kDiscoveryDestinationName), false,
                                                                        kDiscoverySubscriptionCapacity);
  if (!subscription) {
    slog::warn("failed to install exact interface-discovery announce subscription",
               {{"error", subscription.error().message()}});
    // The first lock was released long ago, so it is taken again here; clearing the flag lets a
    // later start try once more.
    auto started = co_await discovery.receiver_started.lock();
    *started = false;
  } else {
    // The sender and the join handle both go to the subscription task, which needs them to end the
    // receiver in the right order.
    auto [task, events] = receiver::spawn(std::move(config));
    platform::spawn(run_discovery_subscription(std::move(*subscription), std::move(events), std::move(task),
                                               handle.shutdown))
        .detach();
  }
  // After a refused subscription the results channel has no sender: the task makes its pass over
  // the store and waits for shutdown.
  if (results_rx) platform::spawn(run_discovery_autoconnect(handle, std::move(*results_rx))).detach();
}

}  // namespace discovery_subscription_impl

asio::awaitable<void> enable_on_network_discovery(const node::CorvaneHandle& handle,
                                                  std::shared_ptr<const transport::DiscoveryStamper> stamper) {
  if (!handle.discovery) co_return;
  {
    // The inner block releases the lock before the start sequence runs, because that sequence
    // locks the same slot.
    auto slot = co_await handle.discovery->stamper.lock();
    *slot = std::move(stamper);
  }
  co_await start_on_network_discovery(handle);
}

// The handle is taken by value so that the coroutine frame holds its own copy across the
// suspensions below.
asio::awaitable<void> start_on_network_discovery(node::CorvaneHandle handle) {
  if (!handle.discovery) co_return;
  node::DiscoveryRuntime& discovery = *handle.discovery;
  std::shared_ptr<const transport::DiscoveryStamper> stamper;
  {
    auto slot = co_await discovery.stamper.lock();
    // Copying the shared pointer keeps the stamper alive after the lock is gone, even if another
    // one is installed meanwhile.
    stamper = *slot;
  }
  if (!stamper) co_return;
  std::shared_ptr<const transport::DiscoveryStore> store;
  {
    auto slot = co_await discovery.store.lock();
    store = *slot;
  }
  if (!store) co_return;
  // This switch governs only the receiving half. Publishing is tried either way, also after a
  // refused subscription, since the receiving start reports no result.
  if (handle.config.discover_interfaces) {
    co_await discovery_subscription_impl::start_discovery_receiving(handle, std::move(stamper), std::move(store));
  }
  co_await start_discovery_publishing(handle);
}

asio::awaitable<void> run_discovery_subscription(node::AnnounceSubscription subscription,
                                                 platform::mpsc::Sender<transport::AnnounceHandlerEvent> events,
                                                 platform::JoinHandle<void> receiver, platform::ShutdownSignal shutdown) {
  namespace slog = platform::log;
  for (;;) {
    // The index follows the argument order: 0 is shutdown, 1 an announce, or an empty value once
    // the subscription has ended.
    auto woke = co_await platform::select(shutdown, subscription.events());
    if (woke.index() == 0) break;
    auto event = std::get<1>(std::move(woke));
    if (!event) break;
    // Waiting here holds the subscription's own bounded channel, where the transport then drops
    // and counts what does not fit.
    auto sent = co_await events.send(std::move(*event));
    // A failed send means the receiver has gone, so there is nobody left to forward to.
    if (!sent) break;
  }
  // Read before the subscription is closed, so the warning at the end covers drops up to this
  // point.
  const std::uint64_t dropped = subscription.dropped_events();
  // The order matters: closing stops new announces, giving up the sender lets the receiver see the
  // end of its channel, and only then is it joined. Joining while still holding the sender could
  // wait forever. A failed close is logged and does not stop the rest.
  auto closed = co_await subscription.close();
  if (!closed) slog::debug("interface-discovery subscription close failed", {{"error", closed.error().message()}});
  { auto release = std::move(events); }
  (void)co_await receiver.join();
  if (dropped != 0) {
    slog::warn("interface-discovery announces dropped by bounded subscription", {{"dropped_events", dropped}});
  }
}

}  // namespace cvn::stack
