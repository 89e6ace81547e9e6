/*
 * Exercises the receiving and publishing halves of on-network discovery, first as one task wired
 * by hand and then inside a whole stack started from a config file. In the first test the test
 * body plays the transport actor: it feeds announce events into one channel, takes the close
 * request from another and answers it. The later tests call the enable and start functions on a
 * running stack and read the start-once flags and the installed stamper from the handle's
 * discovery state. Time and scheduling are deterministic, so nothing spawned makes progress until
 * the test drives the runtime.
 */
#include "cvn/stack/discovery_subscription.hpp"

#include "cvn/node/discovery_runtime.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/stack/startup.hpp"
#include "cvn/test/discovery_stamper.hpp"
#include "cvn/test/interface.hpp"
#include "cvn/test/support.hpp"
#include "cvn/transport/discovery/receiver.hpp"
#include "cvn/transport/messages.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace cvn::stack::discovery_subscription_test {
namespace {

namespace fs = std::filesystem;
namespace log = platform::log;
using namespace std::chrono_literals;
using platform::Runtime;
using transport::AnnounceHandlerEvent;
using transport::TransportMessage;

// Plain announce data of one interface with a stamp of value 4 or more.
Bytes announce_data(const std::string& name) {
  transport::DiscoveryInfo info;
  // Type and transport id are the same in each call, so two announces differ in content only
  // through the name.
  info.interface_type = "TCPServerInterface";
  info.name = name;
  info.transport_id.bytes.fill(0x21);
  transport::Encoded encoded = transport::discovery::encode_info(info).value();
  // The stamp covers the hash of the encoded info, so encoding has to come first. The 4 asked for
  // here equals the required_value given to the receiver in the first test; a lower value could
  // fall short of what that receiver demands.
  const auto stamp = test::CountingStamper().generate(encoded.hash, 4).value();
  return std::move(encoded).assemble(stamp, false, 0).value();
}

AnnounceHandlerEvent event_named(const std::string& name) {
  AnnounceHandlerEvent e;
  e.identity.bytes.fill(0x44);
  e.app_data = announce_data(name);
  return e;
}

// The subscription task with a subscription made by hand: forwarded events reach the store, and
// at shutdown the subscription is closed, the receiver ends, and the drops are reported once.
TEST(DiscoverySubscription, ShutdownClosesTheSubscriptionAndEndsTheReceiver) {
  // The runtime is declared before everything that uses it or its clock, so it is destroyed after
  // them.
  Runtime rt{Runtime::Deterministic{.seed = 1111}};
  log::MemorySink sink(log::Level::Trace);
  test::TempDir tmp;
  auto store = std::make_shared<const transport::DiscoveryStore>(
      transport::DiscoveryStore::open(tmp.path().string(), rt.clock()).value());
  auto [actor_tx, actor_rx] = platform::mpsc::channel<TransportMessage>(8).value();
  auto [events_tx, events_rx] = platform::mpsc::channel<AnnounceHandlerEvent>(8).value();
  // Starts at 5 without any real drop, so the number reported at shutdown can be traced to this
  // counter.
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(5);
  node::AnnounceSubscription subscription(42, std::move(events_rx), dropped, actor_tx);
  platform::ShutdownSignal shutdown;
  platform::JoinHandle<void> task;
  // The coroutine only spawns and returns; the receiver and the subscription task live on in the
  // runtime. The references it captures are good because block_on finishes within this statement.
  rt.block_on([&]() -> asio::awaitable<void> {
    auto [receiver, receiver_tx] = transport::discovery::receiver::spawn(
        transport::discovery::receiver::ReceiverConfig{.sources = std::nullopt,
                                                       .stamper = std::make_shared<test::CountingStamper>(),
                                                       .store = store,
                                                       .decryptor = nullptr,
                                                       .results = std::nullopt,
                                                       .required_value = 4,
                                                       .clock = &rt.clock()});
    // The task takes over the subscription, the sending end and the receiver's handle, which lets
    // it end the receiver itself at shutdown.
    task = platform::spawn(
        run_discovery_subscription(std::move(subscription), std::move(receiver_tx), std::move(receiver), shutdown));
    co_return;
  }());
  // Both events fit in the channel of 8, so they can be queued before the task has run at all.
  ASSERT_TRUE(events_tx.try_send(event_named("One")));
  ASSERT_TRUE(events_tx.try_send(event_named("Two")));
  rt.run_until_idle();
  EXPECT_EQ(store->list(std::nullopt).value().size(), 2u);
  // The counter already stands at 5, yet nothing is logged while the task runs: the report belongs
  // to shutdown.
  EXPECT_EQ(sink.count("interface-discovery announces dropped by bounded subscription"), 0u);

  shutdown.trigger();
  rt.run_until_idle();
  // The close request arrives as an ordinary actor message, and it must carry the id 42 given to
  // the subscription above.
  auto message = actor_rx.try_recv();
  ASSERT_TRUE(message);
  auto* close = std::get_if<TransportMessage::DeregisterAnnounceSubscription>(&message->value);
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->id, 42u);
  // The reply has to be answered before the runtime is driven again; the checks for a finished
  // task and a clean close come after that answer.
  ASSERT_TRUE(close->reply);
  (void)std::move(*close->reply).send(true);
  rt.run_until_idle();
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(sink.count("discovery receiver task exiting"), 1u);
  EXPECT_EQ(sink.count("interface-discovery subscription close failed"), 0u);
  EXPECT_EQ(sink.count("interface-discovery announces dropped by bounded subscription"), 1u);
  EXPECT_EQ(sink.find("interface-discovery announces dropped by bounded subscription")->field("dropped_events"), "5");
}

// A whole stack on the deterministic runtime with one discoverable TCP server.
struct DiscoveringStack {
  // Members are destroyed in reverse order, so the handle, the directory and the sink go before
  // the runtime.
  Runtime rt{Runtime::Deterministic{.seed = 1112}};
  log::MemorySink sink{log::Level::Debug};
  test::TempDir tmp;
  std::optional<node::CorvaneHandle> handle;

  explicit DiscoveringStack(bool discover) {
    const std::uint16_t port = rt.block_on(test::free_tcp_port());
    fs::create_directories(tmp.path() / "cfg");
    std::ofstream(tmp.path() / "cfg" / "config", std::ios::binary) << fmt::format(
        "[corvane]\nshare_instance = No\ndiscover_interfaces = {}\nautoconnect_discovered_interfaces = 1\n"
        "[interfaces]\n[[Hill]]\ntype = TCPServerInterface\nenabled = Yes\nlisten_ip = 127.0.0.1\nlisten_port = {}\n"
        "discoverable = Yes\ndiscovery_stamp_value = 2\n",
        discover ? "Yes" : "No", port);
    RuntimeInputs in;
    in.config_dir = tmp.path() / "cfg";
    in.socket_dir = tmp.path();
    in.clock = &rt.clock();
    auto started = rt.block_on(init(std::move(in)));
    // A constructor cannot use the ASSERT macros, since they return from the function. The failure
    // is recorded here and each test then asserts that the handle exists.
    if (!started) ADD_FAILURE() << started.error().message();
    if (started) handle.emplace(std::move(*started));
  }
  // Does nothing when a test has already shut the stack down and reset the handle.
  ~DiscoveringStack() {
    if (handle) rt.block_on(handle->shutdown_and_wait());
  }
  // Dereferences the lock without a check, so call it only while no task holds the mutex.
  bool flag(platform::AsyncMutex<bool>& m) { return **m.try_lock(); }
  bool receiver_started() { return flag(handle->discovery->receiver_started); }
  bool publisher_started() { return flag(handle->discovery->publisher_started); }
};

// Takes away one requirement at a time: first there is a store but no stamper, then a stamper but
// no store.
TEST(DiscoveryStart, NothingStartsWithoutAStamperOrAStore) {
  DiscoveringStack stack(true);
  ASSERT_TRUE(stack.handle);
  stack.rt.block_on(start_on_network_discovery(*stack.handle));
  EXPECT_FALSE(stack.receiver_started());
  EXPECT_FALSE(stack.publisher_started());
  (*stack.handle->discovery->store.try_lock())->reset();
  stack.rt.block_on(enable_on_network_discovery(*stack.handle, std::make_shared<test::CountingStamper>()));
  stack.rt.run_until_idle();
  EXPECT_FALSE(stack.receiver_started()) << "no store";
  EXPECT_FALSE(stack.publisher_started());
  EXPECT_TRUE(**stack.handle->discovery->stamper.try_lock()) << "the stamper is installed all the same";
}

// The server is still discoverable, which gives the publisher something to announce although
// listening for others is off.
TEST(DiscoveryStart, WithoutDiscoverInterfacesOnlyThePublisherRuns) {
  DiscoveringStack stack(false);
  ASSERT_TRUE(stack.handle);
  stack.rt.block_on(enable_on_network_discovery(*stack.handle, std::make_shared<test::CountingStamper>()));
  stack.rt.run_until_idle();
  EXPECT_FALSE(stack.receiver_started());
  EXPECT_TRUE(stack.publisher_started());
}

// A second call only replaces the stamper; shutdown ends the receiving side in order.
TEST(DiscoveryStart, ASecondEnableOnlyReplacesTheStamper) {
  DiscoveringStack stack(true);
  ASSERT_TRUE(stack.handle);
  auto first = std::make_shared<test::CountingStamper>();
  auto second = std::make_shared<test::CountingStamper>();
  stack.rt.block_on(enable_on_network_discovery(*stack.handle, first));
  stack.rt.run_until_idle();
  EXPECT_TRUE(stack.receiver_started());
  EXPECT_TRUE(stack.publisher_started());
  stack.rt.block_on(enable_on_network_discovery(*stack.handle, second));
  stack.rt.run_until_idle();
  EXPECT_EQ(**stack.handle->discovery->stamper.try_lock(), second);
  EXPECT_EQ(stack.sink.count("failed to install exact interface-discovery announce subscription"), 0u);
  // Moves the virtual clock so that the publisher gets to generate a stamp; the call counters then
  // tell which stamper it used.
  stack.rt.advance(2s);
  EXPECT_GE(first->generate_calls.load(), 1) << "the running publisher keeps the stamper it started with";
  EXPECT_EQ(second->generate_calls.load(), 0);
  stack.rt.block_on(stack.handle->shutdown_and_wait());
  // Resetting the handle keeps the destructor from shutting down a second time. One exit line in
  // total also shows that the second enable did not add another receiver.
  stack.handle.reset();
  stack.rt.run_until_idle();
  EXPECT_EQ(stack.sink.count("discovery receiver task exiting"), 1u);
}

}  // namespace
}  // namespace cvn::stack::discovery_subscription_test
