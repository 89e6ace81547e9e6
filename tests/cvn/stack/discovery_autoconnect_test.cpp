/*
 * Exercises the step that turns a heard interface record into a connection, with the spawn and the
 * teardown replaced by closures that only write down what they were asked to do. The record tests
 * build a handle with a limit, feed it through hear() and compare the recorded calls with the
 * autoconnected map and the bootstrap list in the handle's shared discovery state. The last test
 * runs the long-lived task instead, so it has to fill the store first, then start the task, let it
 * go idle, and trigger shutdown at the end.
 */
#include "cvn/stack/discovery_autoconnect.hpp"

#include "../node/handle_fixture.hpp"
#include "cvn/node/discovery_runtime.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/support.hpp"
#include "cvn/transport/messages.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace cvn::stack::discovery_autoconnect_test {
namespace {

namespace log = platform::log;
using platform::Runtime;
using transport::DiscoveredInterface;

// The defaults make a record that qualifies, so a test changes only the field it is about.
DiscoveredInterface record(std::string name, std::optional<std::string> host = "10.0.0.1",
                           std::optional<std::uint16_t> port = 4242, std::string type = "BackboneInterface") {
  DiscoveredInterface r;
  r.info.interface_type = std::move(type);
  r.info.name = std::move(name);
  r.info.reachable_on = std::move(host);
  r.info.port = port;
  // The same id goes into every record, so the name alone makes two discovery hashes differ.
  r.info.transport_id.bytes.fill(0x33);
  return r;
}

// A handle over a collecting actor channel, with doubles for the spawn and the teardown.
struct Autoconnecting {
  // Declared first so that it is destroyed last: the handle is built from its clock.
  Runtime rt{Runtime::Deterministic{.seed = 113}};
  log::MemorySink sink{log::Level::Debug};
  // Held but never read here; keeping the receiver alive keeps the handle's actor channel open.
  platform::mpsc::Receiver<transport::TransportMessage> actor_rx;
  node::CorvaneHandle handle;
  std::vector<std::string> spawned;  // "name host:port"
  std::vector<std::uint64_t> torn_down;
  bool refuse = false;
  // Far from the bootstrap ids 7 and 8 used below, so a spawned interface cannot be mistaken for a
  // bootstrap one.
  std::uint64_t next_id = 100;
  DiscoveryAutoconnectOps ops;

  // Delegates so that the channel pair gets a name, because the sender and the receiver initialise
  // two different members.
  explicit Autoconnecting(std::uint64_t limit)
      : Autoconnecting(limit, platform::mpsc::channel<transport::TransportMessage>(64).value()) {}
  Autoconnecting(std::uint64_t limit, std::pair<platform::mpsc::Sender<transport::TransportMessage>,
                                                platform::mpsc::Receiver<transport::TransportMessage>> actor)
      : actor_rx(std::move(actor.second)), handle(node::handle_fixture::make_handle(actor.first, rt.clock())) {
    handle.config.autoconnect_discovered_interfaces = limit;
    // Both closures capture this, so the fixture has to stay where it was built. They are stored
    // in ops, which keeps the captures alive while a returned coroutine runs.
    ops.spawn = [this](const DiscoveredInterface& r, std::string host,
                       std::uint16_t port) -> asio::awaitable<std::expected<std::uint64_t, std::string>> {
      // Recorded before the refusal check, so spawned counts attempts and not successes.
      spawned.push_back(fmt::format("{} {}:{}", r.info.name, host, port));
      // A refusal leaves next_id untouched.
      if (refuse) co_return std::unexpected(std::string("runtime is shutting down; interface spawn rejected"));
      co_return next_id++;
    };
    ops.teardown = [this](std::uint64_t id) -> asio::awaitable<void> {
      torn_down.push_back(id);
      co_return;
    };
  }
  // Runs the whole attempt before returning, so the recorded calls can be compared straight
  // afterwards.
  void hear(const DiscoveredInterface& r) { rt.block_on(maybe_autoconnect_discovered(handle, r, ops)); }
  // Expects the lock to be free, so call it only between hear() calls and never while holding the
  // map.
  std::size_t connected() { return (*handle.discovery->autoconnected.try_lock())->size(); }
};

TEST(DiscoveryAutoconnect, WhichRecordsQualify) {
  struct Case {
    std::string what;
    DiscoveredInterface record;
    bool connects;
  };
  const std::vector<Case> cases = {
      {"backbone on IPv4", record("a"), true},
      {"TCP server", record("a", "10.0.0.1", 4242, "TCPServerInterface"), true},
      {"TCP client", record("a", "10.0.0.1", 4242, "TCPClientInterface"), false},
      {"I2P", record("a", "10.0.0.1", 4242, "I2PInterface"), false},
      {"radio", record("a", "10.0.0.1", 4242, "FerroxInterface"), false},
      {"KISS", record("a", "10.0.0.1", 4242, "KISSInterface"), false},
      {"no address", record("a", std::nullopt), false},
      {"no port", record("a", "10.0.0.1", std::nullopt), false},
      {"Yggdrasil 200::/8", record("a", "200:1234::1"), false},
      {"Yggdrasil 300::/8", record("a", "300::1"), false},
      {"documentation IPv6", record("a", "2001:db8::1"), true},
      {"host name", record("a", "hill.example"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fixture for each case: the records share a name and an id, so a second one on the same
    // handle would count as already connected.
    Autoconnecting a(3);
    a.hear(c.record);
    EXPECT_EQ(a.spawned.size(), c.connects ? 1u : 0u);
    EXPECT_EQ(a.connected(), c.connects ? 1u : 0u);
  }
  Autoconnecting off(0);
  off.hear(record("a"));
  EXPECT_TRUE(off.spawned.empty()) << "limit 0 connects nothing";

  Autoconnecting ygg(3);
  ygg.hear(record("a", "200:1234::1"));
  auto line = ygg.sink.find("skipping Yggdrasil IPv6 discovery autoconnect");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->field("host"), "200:1234::1");
  EXPECT_FALSE(is_yggdrasil_ipv6("[200::1]")) << "only bare literals";
  EXPECT_FALSE(is_yggdrasil_ipv6("2.0.0.1"));
  // The first group may run from 200 to 3ff in hexadecimal; this is its upper end, while
  // 200:1234::1 and 300::1 above lie inside it.
  EXPECT_TRUE(is_yggdrasil_ipv6("3ff:ffff::1"));
  EXPECT_EQ(discovered_interface_name("a/b"), "Discovered/a_b");
}

TEST(DiscoveryAutoconnect, OnePerInterfaceUpToTheLimitThenTheBootstrapInterfacesGo) {
  Autoconnecting a(2);
  (*a.handle.discovery->bootstrap_interfaces.try_lock())->assign({7, 8});
  a.hear(record("one"));
  a.hear(record("one"));
  EXPECT_EQ(a.spawned.size(), 1u) << "heard again after it connected";
  // One connection out of two is below the limit, so the bootstrap interfaces 7 and 8 stay.
  EXPECT_TRUE(a.torn_down.empty());
  // This second connection reaches the limit of 2, which is what sets off the teardown of 7 and 8.
  a.hear(record("two", "hill.example", 4965));
  // The limit is already used up, so no spawn is attempted for this one.
  a.hear(record("three"));
  EXPECT_EQ(a.spawned, (std::vector<std::string>{"one 10.0.0.1:4242", "two hill.example:4965"}));
  EXPECT_EQ(a.torn_down, (std::vector<std::uint64_t>{7, 8}));
  {
    // The block ends the guard's life, so nothing holds the map when the next record is heard.
    auto map = a.handle.discovery->autoconnected.try_lock();
    ASSERT_EQ((*map)->size(), 2u);
    // Ids start at 100, so "one" got 100 and "two" got 101.
    EXPECT_EQ((*map)->at(transport::discovery::discovery_hash(record("two").info.transport_id, "two")), 101u);
  }
  EXPECT_TRUE((*a.handle.discovery->bootstrap_interfaces.try_lock())->empty());
  a.hear(record("four"));
  EXPECT_EQ(a.torn_down.size(), 2u) << "torn down once";
}

TEST(DiscoveryAutoconnect, ARefusedAttemptLeavesNoEntry) {
  Autoconnecting a(2);
  a.refuse = true;
  a.hear(record("a/b"));
  // An entry left behind would make the next hearing look like a duplicate and stop the retry
  // checked below.
  EXPECT_EQ(a.connected(), 0u);
  auto warned = a.sink.find("failed to auto-connect discovered interface");
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->field("endpoint"), "10.0.0.1:4242");
  EXPECT_EQ(warned->field("error"), "runtime is shutting down; interface spawn rejected");
  a.refuse = false;
  a.hear(record("a/b"));
  EXPECT_EQ(a.spawned.size(), 2u) << "tried again when heard again";
  EXPECT_EQ(a.connected(), 1u);

  // The admission itself: a shared-instance client, and a registry that drains.
  Autoconnecting client(1);
  client.handle.instance_mode = node::InstanceMode::Client;
  auto refused = ensure_runtime_interface_admission(client.handle);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "interfaces are owned by the existing shared instance; switch to managed mode to add local interfaces");
  Autoconnecting draining(1);
  // Admission holds before the drain begins, so the refusal further down can only come from the
  // drain.
  EXPECT_TRUE(ensure_runtime_interface_admission(draining.handle));
  auto drain = draining.handle.interface_registry.begin_drain();
  ASSERT_TRUE(drain);
  auto late = ensure_runtime_interface_admission(draining.handle);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "runtime is shutting down; interface spawn rejected");
  // The real spawn gives the same text as the admission check, so it was turned away there and not
  // by a failed connection.
  auto real = draining.rt.block_on(spawn_discovered_backbone_client(draining.handle, record("x"), "127.0.0.1", 9));
  ASSERT_FALSE(real);
  EXPECT_EQ(real.error(), "runtime is shutting down; interface spawn rejected");
}

// A peer repeating an announce that cannot be connected (here a shared-instance client, which
// refuses every attempt) warns for the first three attempts, then at powers of two.
TEST(DiscoveryAutoconnect, RepeatedFailuresWarnThinned) {
  Autoconnecting a(2);
  a.refuse = true;
  for (int i = 0; i < 100; ++i) a.hear(record("again"));
  // Thinning affects the log only: all 100 records still lead to an attempt.
  EXPECT_EQ(a.spawned.size(), 100u);
  EXPECT_EQ(a.connected(), 0u);
  // Three warnings at 1, 2 and 3, then five at 4 to 64; the next power, 128, is past the 100
  // attempts.
  EXPECT_EQ(a.sink.count("failed to auto-connect discovered interface"), 8u) << "1, 2, 3, 4, 8, 16, 32, 64";
}

// The task takes the stored records first (best first), then what the receiver offers.
TEST(DiscoveryAutoconnect, TheTaskGoesThroughTheStoreThenTheOffers) {
  Autoconnecting a(5);
  test::TempDir tmp;
  auto store = std::make_shared<transport::DiscoveryStore>(
      transport::DiscoveryStore::open(tmp.path().string(), a.rt.clock()).value());
  // The lesser record is stored first, so the expected order can only come from the ranking by
  // value and not from insertion.
  for (const char* name : {"low", "high"}) {
    DiscoveredInterface r = record(name);
    r.value = std::string_view(name) == "high" ? 20 : 10;
    // Taken from the clock the store was opened with, so the record's age is zero to the store.
    r.last_heard = r.discovered = static_cast<std::uint64_t>(a.rt.clock().now_f64());
    ASSERT_TRUE(store->upsert(r));
  }
  **a.handle.discovery->store.try_lock() = store;
  auto [tx, rx] = platform::mpsc::channel<DiscoveredInterface>(4).value();
  auto task = platform::JoinHandle<void>();
  a.rt.block_on([&]() -> asio::awaitable<void> {
    task = platform::spawn(run_discovery_autoconnect(a.handle, std::move(rx), a.ops));
    co_return;
  }());
  a.rt.run_until_idle();
  EXPECT_EQ(a.spawned, (std::vector<std::string>{"high 10.0.0.1:4242", "low 10.0.0.1:4242"}));
  ASSERT_TRUE(tx.try_send(record("offered")));
  a.rt.run_until_idle();
  EXPECT_EQ(a.spawned.size(), 3u);
  // The sender is still open here, so the task ends because of the shutdown and not because the
  // offers ran out.
  a.handle.shutdown.trigger();
  a.rt.run_until_idle();
  EXPECT_TRUE(task.is_finished());
  EXPECT_TRUE(tx.is_closed()) << "the results channel is closed at the end";
}

}  // namespace
}  // namespace cvn::stack::discovery_autoconnect_test
