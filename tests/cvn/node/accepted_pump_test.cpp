/*
 * Drives the pump that takes child interfaces from the accepted channel and registers them with
 * the actor, the control map and the registry. Tests feed the channel's sending half, either
 * through a real TCP server or with fake handles, while the pump task owns the receiving half.
 * They then let the runtime go idle before checking those three places and the captured log. The
 * cases cover inherited server settings, a forced bitrate, refusals, and the ways a child or the
 * pump itself comes to an end.
 */
#include "registration_fixture.hpp"

#include "cvn/interface/traits.hpp"
#include "cvn/platform/net.hpp"
#include "cvn/node/accepted_pump.hpp"
#include "cvn/node/spawner.hpp"
#include "cvn/node/teardown.hpp"
#include "cvn/platform/timer.hpp"

#include <asio/this_coro.hpp>

#include <chrono>

namespace cvn::node::accepted_pump_test {
namespace {

using namespace std::chrono_literals;
using test_support::RegistrationFixture;

// Each call allocates a new key object, even for a name used before, so a test that compares keys
// should keep the pointer it registered.
SharedIfacKey key_for(const char* network_name) {
  return std::make_shared<const identity::ifac::IfacKey>(identity::ifac::derive_ifac_key(network_name, std::nullopt));
}

// Holds both ends of the accepted channel and the shutdown signal, so a test decides when children
// arrive, when stopping begins and when the last sender goes away.
class AcceptedPump : public RegistrationFixture {
 public:
  interface::SharedCounter ids = interface::make_interface_id_counter();
  // The first half stays here for hand-overs; the second is moved into the pump by start_pump.
  std::pair<interface::AcceptedSender, interface::AcceptedReceiver> accepted = interface::make_accepted_channel();
  platform::ShutdownSignal shutdown;

  // Call it at most once per test, because it moves the receiver out of the fixture. Children
  // handed over earlier wait in the channel until the pump runs.
  platform::JoinHandle<void> start_pump(std::optional<std::uint64_t> forced = std::nullopt) {
    return rt.spawn(run_accepted_child_registration_pump(std::move(accepted.second), tx, controls, registry, shutdown,
                                                         forced));
  }
  // Registers an interface directly, without the pump, to set up a server or an ID that is already
  // taken. The ASSERT in here returns from this helper only; the calling test carries on after a
  // failure.
  void register_now(OwnedInterfaceHandle handle, RoleRegistrationParts parts) {
    SingleRegistrationSpec spec{SingleRegistrationSpec::WithRole{std::move(handle), std::move(parts)}, std::nullopt};
    auto out = run(run_single_registration_worker(tx, controls, registry, std::move(spec)));
    rt.run_until_idle();
    ASSERT_TRUE(out) << out.error().message();
  }
  // A fake child of `parent`, as a server would hand it over.
  interface::InterfaceHandle child(std::uint64_t id, std::optional<std::uint64_t> parent) {
    auto h = make_handle(id).handle;
    h.parent_interface_id = parent;
    // Recognisable values: if 12,345 and 777 turn up in the actor, the handle's own settings were
    // kept.
    h.bitrate = 12'345;
    h.packet_capacity.wire_mtu = 777;
    return h;
  }
  bool hand_over(interface::InterfaceHandle h) { return static_cast<bool>(accepted.first.try_send(std::move(h))); }
};

// IDs come from one shared counter: the server draws 1, so the three connections get 2, 3 and 4.
TEST_F(AcceptedPump, ConnectionsToATcpServerBecomeChildrenWithTheServersSettingsAndCloseOneByOne) {
  start_actor();
  const std::uint64_t server_id = interface::next_interface_id(ids);
  EXPECT_EQ(server_id, 1u);
  // Port 0 lets the system pick a free port, so the real address has to be read from the listening
  // log record below.
  InterfaceConfig config{InterfaceConfig::TcpServer{interface::TcpServerConfig("gw", "127.0.0.1", 0)}};
  auto spawned = run(spawn_interface_with_ferrox_startup_options(config, server_id, tx, ids, accepted.first, nullptr,
                                                                 "/tmp", {}, rt.clock()));
  ASSERT_TRUE(spawned) << spawned.error();
  ASSERT_EQ(spawned->size(), 1u);
  EXPECT_EQ((*spawned)[0].handle.interface_id, server_id);
  EXPECT_FALSE((*spawned)[0].driver);
  auto listening = sink.find("TCP server listening");
  ASSERT_TRUE(listening);
  const auto addr = platform::SocketAddr::parse(*listening->field("addr")).value();

  RoleRegistrationParts server;
  server.ifac_key = key_for("mesh");
  server.ifac_size = 16;
  server.network_name = "mesh";
  server.ingress_overrides.ic_burst_freq = 2.5;
  // The parts are passed as a copy, which leaves `server` intact for the comparisons with each
  // child's metadata.
  register_now(std::move((*spawned)[0]), server);
  auto pump = start_pump();

  // Keeps the client streams alive; letting one go out of scope would close its connection and
  // take the child down.
  std::vector<platform::TcpStream> peers;
  for (int i = 0; i < 3; ++i) {
    auto s = run(platform::TcpStream::connect(addr));
    ASSERT_TRUE(s) << s.error().message();
    peers.push_back(std::move(*s));
  }
  // Four is the server plus its three children.
  ASSERT_TRUE(rt.run_until([&] { return actor->interfaces.size() == 4; }, 1s));
  rt.run_until_idle();
  for (std::uint64_t id : {2u, 3u, 4u}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(actor->interfaces.contains(id));
    auto meta = controls.get(id);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->role, transport::InterfaceRole::normal);
    EXPECT_EQ(meta->ifac_key, server.ifac_key);
    EXPECT_EQ(meta->ifac_size, 16u);
    EXPECT_EQ(meta->network_name, "mesh");
    EXPECT_EQ(meta->ingress_overrides.ic_burst_freq, 2.5);
    EXPECT_EQ(registry.record(id)->state, InterfaceRecordState::Online);
  }

  // The second connection belongs to child 3, so only that ID may vanish.
  peers[1].close();
  ASSERT_TRUE(rt.run_until([&] { return !actor->interfaces.contains(3); }, 1s));
  rt.run_until_idle();
  // The child whose peer closed leaves the registry and the control map too, at once.
  EXPECT_FALSE(registry.record(3).has_value());
  EXPECT_FALSE(controls.get(3).has_value());
  EXPECT_EQ(registry.record(2)->state, InterfaceRecordState::Online);
  EXPECT_TRUE(controls.get(4).has_value());
  EXPECT_TRUE(actor->interfaces.contains(2));
  EXPECT_TRUE(actor->interfaces.contains(4));
  EXPECT_TRUE(actor->interfaces.contains(server_id));
  EXPECT_FALSE(pump.is_finished());
  EXPECT_EQ(sink.count("failed to register accepted child interface"), 0u);
}

TEST_F(AcceptedPump, ATriggeredSignalStopsEveryWaitingChildWithoutRegisteringIt) {
  start_actor();
  auto a = child(10, std::nullopt);
  auto b = child(11, std::nullopt);
  // Taken before the move, since the flag must still be readable once the handle has gone to the
  // pump.
  auto online_a = a.online;
  ASSERT_TRUE(hand_over(std::move(a)));
  ASSERT_TRUE(hand_over(std::move(b)));
  shutdown.trigger();
  auto pump = start_pump();
  rt.run_until_idle();
  EXPECT_TRUE(pump.is_finished());
  EXPECT_FALSE(online_a->load());
  EXPECT_FALSE(task_running(10));
  EXPECT_FALSE(task_running(11));
  EXPECT_EQ(registry.record_count(), 0u);
  EXPECT_FALSE(actor->interfaces.contains(10));
  EXPECT_TRUE(accepted.first.is_closed());  // later hand-overs fail, so accept loops stop
}

// Both refusals log the same warning, but only the draining one ends the pump: 5 is refused and 6
// still registers, whereas 7 is refused and 8 is never tried.
TEST_F(AcceptedPump, ADuplicateIsSkippedButARefusalForDrainingStopsTheRest) {
  start_actor();
  register_now(make_handle(5), {});
  auto pump = start_pump();
  ASSERT_TRUE(hand_over(child(5, std::nullopt)));
  ASSERT_TRUE(hand_over(child(6, std::nullopt)));
  rt.run_until_idle();
  auto warn = sink.find("failed to register accepted child interface");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->field("error"), "duplicate interface ID 5");
  EXPECT_TRUE(actor->interfaces.contains(6));
  EXPECT_EQ(registry.record(6)->state, InterfaceRecordState::Online);

  // Draining begins before the pump sees any signal.
  auto drain = registry.begin_drain();
  ASSERT_TRUE(drain);
  ASSERT_TRUE(hand_over(child(7, std::nullopt)));
  ASSERT_TRUE(hand_over(child(8, std::nullopt)));
  rt.run_until_idle();
  // One warning for the duplicate 5 and one for 7; child 8 is stopped without a warning of its
  // own.
  EXPECT_EQ(sink.count("failed to register accepted child interface"), 2u);
  EXPECT_TRUE(pump.is_finished());
  EXPECT_FALSE(task_running(7));
  EXPECT_FALSE(task_running(8));
  EXPECT_FALSE(registry.record(8));
  EXPECT_FALSE(actor->interfaces.contains(8));
  bool saw_draining = false;
  // The message alone would also match the duplicate's record, so the error text has to pick out
  // the draining refusal.
  for (const auto& r : sink.records()) {
    if (r.message == "failed to register accepted child interface" &&
        r.field("error") == "runtime is draining; interface 7 was not admitted")
      saw_draining = true;
  }
  EXPECT_TRUE(saw_draining);
}

TEST_F(AcceptedPump, OnlyClientsOfTheSharedInstanceTakeTheForcedBitrate) {
  start_actor();
  InterfaceControlMetadata shared;
  shared.role = transport::InterfaceRole::shared_server;
  // The parents exist only in the control map, not in the actor or registry, so the role recorded
  // here is what decides how a child is treated.
  controls.insert(1, shared);
  controls.insert(2, InterfaceControlMetadata{});
  auto pump = start_pump(2'000'000);
  ASSERT_TRUE(hand_over(child(20, 1)));
  ASSERT_TRUE(hand_over(child(21, 2)));
  ASSERT_TRUE(hand_over(child(22, 99)));  // unknown parent: a plain child
  rt.run_until_idle();
  ASSERT_TRUE(actor->interfaces.contains(20));
  EXPECT_EQ(controls.get(20)->role, transport::InterfaceRole::local_client);
  EXPECT_EQ(actor->interfaces.at(20).bitrate, std::optional<std::uint64_t>(2'000'000));
  // The forced rate also changes the MTU: 2,048 replaces the handle's 777, while children 21 and
  // 22 keep both of their own values.
  EXPECT_EQ(actor->interfaces.at(20).hardware_mtu, 2'048u);
  for (std::uint64_t id : {21u, 22u}) {
    ASSERT_TRUE(actor->interfaces.contains(id));
    EXPECT_EQ(controls.get(id)->role, transport::InterfaceRole::normal);
    EXPECT_EQ(actor->interfaces.at(id).bitrate, std::optional<std::uint64_t>(12'345));
    EXPECT_EQ(actor->interfaces.at(id).hardware_mtu, 777u);
  }
  EXPECT_FALSE(pump.is_finished());
}

// A child's task that takes 5 s (virtual) to wind down once stopped, like one finishing a write.
asio::awaitable<void> slow_to_stop(std::shared_ptr<bool> stopped, std::shared_ptr<platform::Notify> never,
                                   const platform::Clock& clock) {
  // C++ forbids co_await inside a catch handler, so the handler only sets this flag and the slow
  // wind-down runs after it.
  bool cancelled = false;
  try {
    co_await never->notified();
  } catch (...) {  // the stop unwinding the wait
    cancelled = true;
  }
  if (!cancelled) co_return;
  // The coroutine's cancellation state stays set after the stop; without this reset the next
  // co_await would throw at once and the sleep would never run.
  co_await asio::this_coro::reset_cancellation_state();
  co_await platform::sleep(5s, clock);
  *stopped = true;
}

// Tearing an accepted child down stops the child's own task and waits for its end, so nothing of
// the connection outlives its registration; and a child whose task ends on its own is torn down.
TEST_F(AcceptedPump, TeardownWaitsForTheChildsOwnTask) {
  start_actor();
  auto pump = start_pump();
  auto stopped = std::make_shared<bool>(false);
  auto fake = std::make_unique<cvn::test::FakeInterface>(30, tx);
  auto h = cvn::test::handle_from_fake(*fake, rt.spawn(slow_to_stop(stopped, never, rt.clock())));
  // Moving the unique_ptr keeps the fake at the same address, and the fixture's map keeps it alive
  // past this scope.
  fakes[30] = std::move(fake);
  ASSERT_TRUE(hand_over(std::move(h)));
  ASSERT_TRUE(rt.run_until([&] { return registered_with_actor(30); }));
  rt.run_until_idle();
  // Must not return before the 5 virtual seconds are over; `stopped` turns true only after that
  // sleep.
  run(teardown_interface(tx, controls, registry, 30));
  EXPECT_TRUE(*stopped) << "the teardown returned while the child's task was still running";
  EXPECT_FALSE(registry.record(30).has_value());
  EXPECT_FALSE(controls.get(30).has_value());
  EXPECT_EQ(sink.count("failed to register accepted child interface"), 0u);
}

TEST_F(AcceptedPump, EndsOnItsOwnWhenEverySenderIsGone) {
  start_actor();
  auto pump = start_pump();
  rt.run_until_idle();
  // An empty channel is not an end: the pump keeps waiting while a sender exists.
  EXPECT_FALSE(pump.is_finished());
  { auto gone = std::move(accepted.first); }
  rt.run_until_idle();
  EXPECT_TRUE(pump.is_finished());
  // Shows that the closed channel alone ended the pump, not the shutdown signal.
  EXPECT_FALSE(shutdown.is_triggered());
}

}  // namespace
}  // namespace cvn::node::accepted_pump_test
