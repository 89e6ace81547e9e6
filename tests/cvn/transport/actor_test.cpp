/*
 * Drives the transport actor in two ways: by handing messages straight to its handler, and by
 * running its loop on a runtime with virtual time. Fake interfaces supply registrations and
 * events, either stamped with their owner or bare, and the checks read the actor's tables, byte
 * counters and captured log records. Without the loop, a message has taken effect when
 * handle_message returns. With it, queued messages wait until the runtime runs until idle or its
 * time is advanced. Starting the loop moves the actor away, so handles to it are taken first.
 */
#include "cvn/transport/actor/actor.hpp"

#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/support.hpp"
#include "cvn/test/transport.hpp"
#include "cvn/transport/transport.hpp"
#include "cvn/wire/header.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace cvn::transport::actor_test {
namespace {

using namespace std::chrono_literals;
using cvn::test::FakeInterface;
namespace log = platform::log;

// Must match the logged text exactly. Some tests expect a count of zero, and those would keep
// passing without proving anything if the wording changed in one place only.
constexpr std::string_view kRefused = "unowned interface event refused";

// The owner rule and registration, driven by calling the actor directly (no loop running).
class OwnerRuleTest : public testing::Test {
 protected:
  // Declaration order matters for these members: the actor is created with the clock, and the
  // reference below points into created.
  platform::ManualClock clock{1'700'000'000.0};
  TransportActor::Created created = TransportActor::create_with_capacity(16, 1000, clock);
  TransportActor& actor = *created.actor;
  log::MemorySink sink{log::Level::Trace};

  // Each call makes a separate owner even when the id repeats, which is how the tests play an old
  // and a new owner of one interface.
  FakeInterface make(std::uint64_t id, FakeInterface::Options o = {}) { return FakeInterface(id, created.sender, o); }
  // Throws if the interface is not in the table, so a check through rx also proves that its entry
  // exists.
  std::uint64_t rx(std::uint64_t id) { return actor.interfaces.at(id).rx_bytes->load(); }
  static Bytes packet(std::size_t n) { return Bytes(n, 0x01); }
};

TEST_F(OwnerRuleTest, BareInboundIsRefusedAndTheStampedOneIsProcessed) {
  auto iface = make(5);
  actor.handle_message(iface.registration());
  ASSERT_TRUE(iface.owner().is_registered());

  actor.handle_message(iface.bare_inbound(packet(10)));
  EXPECT_EQ(sink.count(kRefused), 1u);
  ASSERT_TRUE(sink.find(kRefused).has_value());
  EXPECT_EQ(sink.find(kRefused)->level, log::Level::Debug);
  EXPECT_EQ(rx(5), 0u);

  // The same ten bytes are counted once they carry the stamp, so the refusal above was about the
  // missing owner and not about the packet.
  actor.handle_message(iface.inbound(packet(10)));
  EXPECT_EQ(rx(5), 10u);
  EXPECT_EQ(sink.count(kRefused), 1u);
}

TEST_F(OwnerRuleTest, EveryBareInterfaceOnlyMessageIsRefused) {
  auto iface = make(5);
  actor.handle_message(iface.registration());
  // Interface 5 is registered and correctly named where the message has an id, so the missing
  // stamp is the reason for refusing each of the four.
  std::vector<TransportMessage> bare;
  bare.emplace_back(iface.bare_inbound(packet(3)));
  bare.emplace_back(TransportMessage::DeregisterInterface{5});
  bare.emplace_back(TransportMessage::SharedConnectionLost{});
  bare.emplace_back(TransportMessage::SharedConnectionRestored{5});
  for (auto& m : bare) actor.handle_message(std::move(m));
  EXPECT_EQ(sink.count(kRefused), 4u);
  EXPECT_TRUE(actor.interfaces.contains(5));  // the bare deregistration did nothing
  EXPECT_EQ(rx(5), 0u);
}

TEST_F(OwnerRuleTest, StaleAndForeignEventsAreDroppedSilently) {
  auto old_owner = make(5);
  actor.handle_message(old_owner.registration());
  auto other = make(6);
  actor.handle_message(other.registration());
  auto unregistered = make(9);
  auto replacement = make(5);  // a later owner of the same interface id
  actor.handle_message(replacement.registration());
  ASSERT_TRUE(old_owner.owner().registration()->is_closed());  // replaced, hence closed
  ASSERT_TRUE(replacement.owner().is_registered());

  // The old owner of interface 5, an interface that never registered, and a packet that names
  // interface 6 but is stamped by interface 5.
  actor.handle_message(old_owner.inbound(packet(7)));
  // Interface 9 has no entry in the table, so there is nothing its stamp could match.
  actor.handle_message(unregistered.inbound(packet(7)));
  // The stamp is that of the current owner of 5, but the packet inside claims 6. Neither counter
  // may move, or one interface could feed traffic in another's name.
  actor.handle_message(replacement.sender().event(other.bare_inbound(packet(7))));
  EXPECT_EQ(rx(5), 0u);
  EXPECT_EQ(rx(6), 0u);

  // A generation that is not the registration's current one.
  auto stale = replacement.inbound(packet(7));
  // Only the generation is altered, so this event fails on that check alone; owner and payload are
  // still right.
  std::get<TransportMessage::InterfaceEvent>(stale.value).generation = 1;
  actor.handle_message(std::move(stale));
  EXPECT_EQ(rx(5), 0u);

  // Messages an interface may not send even with a valid stamp.
  actor.handle_message(replacement.sender().event(replacement.registration()));
  // An event wrapped in another event is dropped even though both stamps belong to the current
  // owner.
  actor.handle_message(replacement.sender().event(replacement.inbound(packet(7))));
  actor.handle_message(replacement.sender().event(TransportMessage::DeregisterInterface{6}));
  EXPECT_TRUE(actor.interfaces.contains(6));
  EXPECT_EQ(rx(5), 0u);

  // After all those drops the real owner still gets its 7 bytes counted, so none of them damaged
  // the registration.
  actor.handle_message(replacement.inbound(packet(7)));
  EXPECT_EQ(rx(5), 7u);
  EXPECT_EQ(sink.count(kRefused), 0u);  // only bare events are logged
}

TEST_F(OwnerRuleTest, ClosedRegistrationsFeedNothing) {
  auto iface = make(5);
  actor.handle_message(iface.registration());
  // With a valid stamp the deregistration removes the entry and closes the registration. Closing
  // is final: mark_registered fails from then on.
  actor.handle_message(iface.sender().event(TransportMessage::DeregisterInterface{5}));
  EXPECT_FALSE(actor.interfaces.contains(5));
  EXPECT_TRUE(iface.owner().registration()->is_closed());
  EXPECT_FALSE(iface.owner().mark_registered());

  // Registering again with the same, now closed, registration is refused.
  actor.handle_message(iface.registration());
  EXPECT_FALSE(actor.interfaces.contains(5));

  // An entry still in the table whose registration was closed from outside.
  auto second = make(6);
  actor.handle_message(second.registration());
  // The entry stays in the table, so a lookup by id is not enough; the event must also be dropped
  // because its registration is closed.
  second.owner().registration()->close();
  actor.handle_message(second.inbound(packet(4)));
  EXPECT_EQ(rx(6), 0u);
}

// Creation decides which owner wins, not arrival: older was made first and registers last, yet it
// loses and is closed.
TEST_F(OwnerRuleTest, RegistrationKeepsTheNewestOwner) {
  auto older = make(5);
  auto newer = make(5);
  actor.handle_message(newer.registration());
  actor.handle_message(older.registration());  // loses to the holder
  EXPECT_TRUE(older.owner().registration()->is_closed());
  EXPECT_FALSE(newer.owner().registration()->is_closed());
  EXPECT_EQ(actor.interfaces.at(5).owner.owner_id(), newer.owner().owner_id());

  actor.handle_message(newer.registration());  // the same registration again changes nothing
  EXPECT_TRUE(newer.owner().is_registered());
  // Neither the losing registration nor the repeated one was logged as a new registration.
  EXPECT_EQ(sink.count("registering interface"), 1u);
}

TEST_F(OwnerRuleTest, RefusedRegistrationsAreClosed) {
  auto bad_code = make(5, {.ifac_size = 65});
  actor.handle_message(bad_code.registration());
  EXPECT_FALSE(actor.interfaces.contains(5));
  // A refused registration is closed as well, so its owner can see that it was turned down and
  // cannot use it again.
  EXPECT_TRUE(bad_code.owner().registration()->is_closed());

  // The online flag is already false when the registration is handled, so the interface never
  // enters the table.
  auto offline = make(6, {.role = InterfaceRole::local_client, .online = std::make_shared<std::atomic<bool>>(false)});
  actor.handle_message(offline.registration());
  EXPECT_FALSE(actor.interfaces.contains(6));
  EXPECT_TRUE(offline.owner().registration()->is_closed());
  EXPECT_EQ(sink.count("skipping registration for interface already marked offline"), 1u);
}

TEST_F(OwnerRuleTest, ReplacingAnInterfaceDropsWhatWasLearntThroughIt) {
  auto first = make(5);
  actor.handle_message(first.registration());
  wire::DestHash d1(std::array<std::uint8_t, 16>{1});
  wire::DestHash d2(std::array<std::uint8_t, 16>{2});
  // The expiry of 2e9 lies beyond the clock's start at 1.7e9, so the entries cannot go by ageing
  // and only the replacement can remove them.
  actor.path_table.insert(d1, PathEntry{.expires = 2e9, .interface_id = 5});
  actor.path_table.insert(d2, PathEntry{.expires = 2e9, .interface_id = 6});
  // Interface 5 is on just one side of this link, and that is enough for the link to be dropped.
  actor.link_table.insert(wire::LinkId(std::array<std::uint8_t, 16>{3}),
                          LinkEntry{.next_hop_interface = 5, .received_on_interface = 6});

  auto second = make(5);
  actor.handle_message(second.registration());
  EXPECT_FALSE(actor.path_table.has_path(d1));
  // The path through interface 6 is untouched: the removal goes by interface id and does not clear
  // the table.
  EXPECT_TRUE(actor.path_table.has_path(d2));
  EXPECT_EQ(actor.link_table.size(), 0u);
}

TEST_F(OwnerRuleTest, DeregisteringVoidsTunnelsAndDropsPaths) {
  auto iface = make(5);
  actor.handle_message(iface.registration());
  wire::DestHash via_tunnel(std::array<std::uint8_t, 16>{7});
  // The same destination is put in the tunnel and in the path table, so that deregistering has to
  // deal with both copies.
  TunnelEntry tunnel{.tunnel_id = TunnelId{9}, .interface_id = 5, .expires = 2e9};
  tunnel.paths.emplace(via_tunnel, TunnelPath{});
  actor.tunnel_table.insert(std::move(tunnel));
  actor.path_table.insert(via_tunnel, PathEntry{.expires = 2e9, .interface_id = 5});

  actor.handle_message(iface.sender().event(TransportMessage::DeregisterInterface{5}));
  // The tunnel entry survives with interface id 0, which marks it as having no interface.
  EXPECT_EQ(actor.tunnel_table.get_mut(TunnelId{9})->interface_id, 0u);
  EXPECT_EQ(actor.tunnel_table.get_mut(TunnelId{9})->paths.size(), 1u);  // kept for a reconnection
  // The path leaves the routing table even though the tunnel keeps its own copy.
  EXPECT_FALSE(actor.path_table.get(via_tunnel));
  EXPECT_TRUE(actor.routing_state_dirty);
  EXPECT_EQ(sink.count("voided tunnel interface"), 1u);
  EXPECT_EQ(sink.count("dropped paths via deregistered interface"), 0u);  // the tunnel already took it
}

TEST_F(OwnerRuleTest, LosingTheSharedInstancePeerClearsLearntState) {
  auto peer = make(5, {.role = InterfaceRole::shared_instance_peer});
  actor.handle_message(peer.registration());
  wire::DestHash d(std::array<std::uint8_t, 16>{1});
  // The path runs through interface 8, not 5. It still goes, because losing the shared instance
  // clears the whole table and not just the peer's paths.
  actor.path_table.insert(d, PathEntry{.expires = 2e9, .interface_id = 8});
  actor.announce_table.insert(d, AnnounceEntry{});
  actor.local.addresses.insert(d);

  actor.handle_message(peer.sender().event(TransportMessage::DeregisterInterface{5}));
  EXPECT_EQ(actor.path_table.size(), 0u);
  EXPECT_EQ(actor.announce_table.size(), 0u);
  EXPECT_TRUE(actor.local.addresses.contains(d));  // local registrations stay
  // The actor is still a client of the shared instance; just the connection is marked as down.
  EXPECT_TRUE(actor.shared_instance_client);
  EXPECT_FALSE(actor.shared_connection_up);
}

TEST(TransportActorDeathTest, ZeroCapacityIsAProgrammingError) {
  // The call runs in a child process, so its abort does not end the test program.
  EXPECT_DEATH(TransportActor::create_with_capacity(0, 1000), "");
}

// The run loop on the deterministic runtime: virtual time, one thread, seeded choices.
class RunLoopTest : public testing::Test {
 protected:
  // The runtime comes first because the actor is created with its clock.
  platform::Runtime rt{platform::Runtime::Deterministic{.seed = 11}};
  log::MemorySink sink{log::Level::Debug};
  TransportActor::Created created = TransportActor::create_with_capacity(16, 1000, rt.clock());
  // Shared with the actor, so the save counters can still be read after start() has moved the
  // actor away.
  std::shared_ptr<SaveCoordination> saves = created.actor->save_coordination();

  // Moves the actor out of created, so it can be called once per test, and handles from
  // created.actor have to be obtained before it.
  platform::JoinHandle<void> start() { return rt.spawn(TransportActor::run(std::move(created.actor))); }
  std::uint64_t stopped() const { return sink.count("transport actor stopped"); }

  // Gives the same bytes on each call, which lets a test compare the packet's size with what a
  // receiver counted.
  static Bytes announce_packet() {
    wire::PacketHeader h;
    h.packet_type = wire::PacketType::Announce;
    Bytes b = h.pack();
    b.resize(b.size() + 167, 0x42);
    return b;
  }
};

TEST_F(RunLoopTest, ShutdownWithEverySideChannelFullRunsOneShutdownStep) {
  auto& actor = *created.actor;
  auto dispatch = actor.announce_dispatch_handle();
  std::vector<platform::oneshot::Receiver<AnnounceDispatchResult>> dispatch_replies;
  // The loop has not started, so nothing drains the queue and dispatching goes on until it is full
  // at 256. The replies are kept so that their channels stay open.
  while (auto r = dispatch.try_dispatch(announce_packet(), std::nullopt, 60s, rt.clock())) {
    dispatch_replies.push_back(std::move(*r));
  }
  ASSERT_EQ(dispatch_replies.size(), 256u);
  ASSERT_TRUE(actor.persist_sender().try_send(PersistRequest{}));
  auto recovery = actor.path_recovery_sender();
  std::vector<platform::oneshot::Receiver<PathRecoveryOutcome>> recovery_replies;
  // Each request carries its own reply channel. The try_send that fails marks the queue as full,
  // and the receiver made for it is dropped.
  for (;;) {
    auto [tx, rx] = platform::oneshot::channel<PathRecoveryOutcome>();
    if (!recovery.try_send(PathRecoveryRequest{wire::DestHash{}, std::move(tx), std::nullopt, false})) break;
    recovery_replies.push_back(std::move(rx));
  }
  ASSERT_EQ(recovery_replies.size(), 64u);
  auto endpoints = actor.link_endpoint_dispatch_handle();
  // Holding life_rx keeps the lifecycle channel open while the bindings are queued.
  auto [life_tx, life_rx] = platform::mpsc::unbounded_channel<LinkEndpointLifecycleEvent>();
  std::vector<LinkEndpointDispatchBindReceipt> binds;
  while (auto r = endpoints.try_bind(LinkEndpointBinding{}, life_tx)) binds.push_back(std::move(*r));
  ASSERT_EQ(binds.size(), 64u);
  // Sent before the loop starts, so on its first pass the shutdown competes with the full side
  // queues.
  ASSERT_TRUE(created.sender.try_send(TransportMessage::Shutdown{}));

  auto h = start();
  rt.run_until_idle();
  EXPECT_TRUE(h.is_finished());
  // One record shows that the shutdown step did not run again for the other inputs that were
  // ready.
  EXPECT_EQ(stopped(), 1u);
  EXPECT_EQ(sink.find("transport actor stopped")->field("reason"), "shutdown message");
  // Everyone still holding a sender now sees the actor gone.
  EXPECT_TRUE(dispatch.sender().is_closed());
  EXPECT_TRUE(recovery.is_closed());
  EXPECT_TRUE(created.sender.is_closed());
  EXPECT_FALSE(dispatch.try_dispatch(announce_packet(), std::nullopt, 60s, rt.clock()).has_value());
}

TEST_F(RunLoopTest, DroppingEveryMainSenderEndsTheLoop) {
  auto dispatch = created.actor->announce_dispatch_handle();
  ASSERT_TRUE(created.actor->persist_sender().try_send(PersistRequest{}));
  { auto last = std::move(created.sender); }
  // The last main sender was destroyed by the scope above. A dispatch handle is still held and a
  // persist request is waiting, and neither may keep the loop alive.
  auto h = start();
  rt.run_until_idle();
  EXPECT_TRUE(h.is_finished());
  EXPECT_EQ(stopped(), 1u);
  EXPECT_EQ(sink.find("transport actor stopped")->field("reason"), "main channel closed");
  EXPECT_TRUE(dispatch.sender().is_closed());
}

TEST_F(RunLoopTest, NoInputIsLostWhenAnotherWins) {
  auto& actor = *created.actor;
  // A queue of 64 has room for the 48 announcements sent below (4 rounds of 12), which are not
  // collected until the end.
  FakeInterface iface(5, created.sender, {.queue_capacity = 64});
  // The registration is queued before the loop starts and handled on the first run, so the owner
  // is checked only after that.
  ASSERT_TRUE(cvn::test::register_with_actor(created.sender, iface));
  auto recovery = actor.path_recovery_sender();
  auto dispatch = actor.announce_dispatch_handle();
  auto h = start();
  rt.run_until_idle();
  ASSERT_TRUE(iface.owner().is_registered());

  // Keep every input busy at once, well past one pass: all of it must be served.
  std::vector<platform::oneshot::Receiver<PathRecoveryOutcome>> recovered;
  std::vector<platform::oneshot::Receiver<AnnounceDispatchResult>> dispatched;
  std::size_t sent_bytes = 0;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 12; ++i) {
      // Twelve messages per round fit the main channel's capacity of 16, so try_send has to
      // succeed. Their sizes of 1 to 12 add up to 78 bytes a round, 312 in total.
      ASSERT_TRUE(created.sender.try_send(iface.inbound(Bytes(static_cast<std::size_t>(i + 1), 0x01))));
      sent_bytes += static_cast<std::size_t>(i + 1);
      auto [tx, rx] = platform::oneshot::channel<PathRecoveryOutcome>();
      ASSERT_TRUE(recovery.try_send(PathRecoveryRequest{wire::DestHash{}, std::move(tx), std::nullopt, false}));
      recovered.push_back(std::move(rx));
      dispatched.push_back(dispatch.try_dispatch(announce_packet(), 5, 60s, rt.clock()).value());
    }
    // Advancing by 250 ms drains the queues and brings a timer tick into the same competition.
    rt.advance(250ms);
  }
  rt.run_until_idle();
  // A reply of whatever outcome will do: the point is that no request was dropped unanswered.
  for (auto& r : recovered) EXPECT_TRUE(r.try_recv().has_value());
  for (auto& r : dispatched) EXPECT_EQ(r.try_recv().value(), AnnounceDispatchResult::Admitted);
  // Each admitted announcement must also have gone out, so 48 packets are waiting on the
  // interface.
  EXPECT_EQ(iface.take_sent().size(), dispatched.size());
  EXPECT_EQ(iface.rx_bytes(), sent_bytes);
  ASSERT_TRUE(created.sender.try_send(TransportMessage::Shutdown{}));
  rt.run_until_idle();
  EXPECT_TRUE(h.is_finished());
}

TEST_F(RunLoopTest, GracePeriodEndsThreeSecondsAfterTheFirstRegistration) {
  auto& clock = rt.manual_clock();
  constexpr std::string_view kGrace = "startup grace period complete, cache cleaning enabled";
  auto h = start();
  rt.run_until_idle();  // the first tick runs at once
  // Ticks follow every 250 ms from here. Registering at 100 ms, between two ticks, makes the grace
  // period run out at 3100 ms, so the end shows only at the next tick and tells registration time
  // apart from start time.
  const auto t0 = clock.now();
  FakeInterface iface(5, created.sender);
  rt.advance(100ms);
  ASSERT_TRUE(cvn::test::register_with_actor(created.sender, iface));
  rt.run_until_idle();  // registered at t0 + 100 ms
  rt.advance(3149ms);   // up to t0 + 3249 ms: the tick at t0 + 3000 ms is too early
  EXPECT_EQ(sink.count(kGrace), 0u);
  rt.advance(1ms);  // the tick at t0 + 3250 ms, the first one 3 s after the registration, ends it
  EXPECT_EQ(sink.count(kGrace), 1u);
  EXPECT_EQ(clock.now() - t0, 3250ms);
  // Four further ticks must not announce the end of the grace period again.
  rt.advance(1s);
  EXPECT_EQ(sink.count(kGrace), 1u);
  ASSERT_TRUE(created.sender.try_send(TransportMessage::Shutdown{}));
  rt.run_until_idle();
  EXPECT_TRUE(h.is_finished());
}

TEST_F(RunLoopTest, ActiveFlagTransitionsSaveOnceAndResumeOnce) {
  constexpr std::string_view kResume = "transport actor resume — forcing maintenance pass";
  auto active = std::make_shared<std::atomic<bool>>(false);
  // The flag starts out false and has to be installed before start() moves the actor away.
  created.actor->set_active_flag(active);
  cvn::test::TempDir storage;  // saves count only with somewhere to write
  created.actor->initialize_storage(storage.path());
  auto h = start();
  rt.run_until_idle();  // the first tick finds the flag clear: one save
  EXPECT_EQ(saves->routing_save_generation.load(), 1u);
  rt.advance(1s);  // four more ticks with the flag still clear save nothing more
  EXPECT_EQ(saves->routing_save_generation.load(), 1u);
  EXPECT_EQ(sink.count(kResume), 0u);

  active->store(true);
  // One tick is enough to notice that the flag is set; the ticks after it see no change and do not
  // resume again.
  rt.advance(250ms);
  EXPECT_EQ(sink.count(kResume), 1u);
  rt.advance(1s);
  EXPECT_EQ(sink.count(kResume), 1u);
  // Resuming is not a reason to save, so the count stays where the first tick left it.
  EXPECT_EQ(saves->routing_save_generation.load(), 1u);

  ASSERT_TRUE(created.sender.try_send(TransportMessage::Shutdown{}));
  rt.run_until_idle();
  EXPECT_TRUE(h.is_finished());
  EXPECT_EQ(saves->routing_save_generation.load(), 2u);  // the shutdown step saved once
}

TEST_F(RunLoopTest, CrossWiredActorsCarryPacketsBetweenEachOther) {
  // The second actor uses the same runtime clock, so one advance of virtual time applies to both.
  auto other = TransportActor::create_with_capacity(16, 1000, rt.clock());
  FakeInterface a(1, created.sender);
  // Both interfaces use id 1 without conflict, because each actor keeps its own table.
  FakeInterface b(1, other.sender);
  cvn::test::CrossWiredPair wire_pair(a, b);
  auto dispatch = created.actor->announce_dispatch_handle();
  // Both registrations are queued before either loop runs, so the first run until idle admits them
  // ahead of the dispatch.
  ASSERT_TRUE(cvn::test::register_with_actor(created.sender, a));
  ASSERT_TRUE(cvn::test::register_with_actor(other.sender, b));
  auto ha = start();
  auto hb = rt.spawn(TransportActor::run(std::move(other.actor)));
  rt.run_until_idle();

  auto reply = dispatch.try_dispatch(announce_packet(), 1, 60s, rt.clock()).value();
  rt.run_until_idle();
  EXPECT_EQ(reply.try_recv().value(), AnnounceDispatchResult::Admitted);
  // Packets cross only when pumped: one waits at a and is handed to b, whose actor handles it on
  // the next run.
  EXPECT_EQ(wire_pair.pump(), 1u);
  rt.run_until_idle();
  EXPECT_EQ(b.rx_bytes(), announce_packet().size());  // arrived stamped by b, so the owner rule admitted it
  // Nothing is waiting in either direction, so the receiving actor did not send the packet back
  // over the link.
  EXPECT_EQ(wire_pair.pump(), 0u);

  ASSERT_TRUE(created.sender.try_send(TransportMessage::Shutdown{}));
  ASSERT_TRUE(other.sender.try_send(TransportMessage::Shutdown{}));
  rt.run_until_idle();
  EXPECT_TRUE(ha.is_finished() && hb.is_finished());
  // The sink captures records from both actors, hence two stops.
  EXPECT_EQ(stopped(), 2u);
}

}  // namespace
}  // namespace cvn::transport::actor_test
