/*
 * Drives interface teardown on the fixture's runtime and checks what it leaves in four places: the
 * controls table, the registry's records, the actor's interface map and the captured log lines.
 * Most tests start the actor, register an interface with register_now() and keep the generation it
 * returns, since an exact teardown is given both id and generation. The teardown is then run to
 * its end with run(), or spawned so that the test can look at the state while it is parked. Time
 * is the runtime's own clock, so waits are checked to the nanosecond.
 */
#include "registration_fixture.hpp"

#include "cvn/platform/timer.hpp"
#include "cvn/node/teardown.hpp"

#include <chrono>

namespace cvn::node::teardown_test {
namespace {

using namespace std::chrono_literals;
using test_support::RegistrationFixture;
using transport::TransportMessage;
namespace log = platform::log;

class Teardown : public RegistrationFixture {
 public:
  // Registers `handle` through the whole transaction; its committed generation.
  std::uint64_t register_now(OwnedInterfaceHandle handle, InterfaceKind kind = InterfaceKind::Standard) {
    RoleRegistrationParts parts;
    parts.kind = kind;
    SingleRegistrationSpec spec{SingleRegistrationSpec::WithRole{std::move(handle), std::move(parts)}, std::nullopt};
    // run() takes the worker to its result; the idle run after it lets tasks that the registration
    // left ready go on before the test looks at any state.
    auto out = run(run_single_registration_worker(tx, controls, registry, std::move(spec)));
    rt.run_until_idle();
    // The message is built only when the expectation fails, so error() is not touched on success.
    // The 0 returned after a failure lets the calling test carry on and report its own mismatches.
    EXPECT_TRUE(out) << out.error().message();
    return out ? (*out)[0].generation : 0;
  }
};

TEST_F(Teardown, ExactTeardownStopsAndForgetsBeforeTellingTheActorAndRemovesTheRecordLast) {
  start_actor();
  auto handle = make_handle(7);
  // The handle is moved into the registration on the next line, so the online flag has to be taken
  // from it first.
  auto online = handle.handle.online;
  const std::uint64_t generation = register_now(std::move(handle));
  ASSERT_TRUE(registered_with_actor(7));

  // The deregistration goes through a one-slot channel the test holds full, so the sequence can be
  // seen stopped just before the actor is told.
  auto relay = platform::mpsc::channel<TransportMessage>(1).value();
  ASSERT_TRUE(relay.first.try_send(TransportMessage::Tick{}));
  auto teardown = rt.spawn(teardown_interface_exact_transaction(7, generation, relay.first, controls, registry));
  rt.run_until_idle();

  auto stopping = sink.find("stopping owned interface");
  ASSERT_TRUE(stopping);
  EXPECT_EQ(stopping->field("kind"), "Standard");
  // With the send parked on the full relay, the local half is already over: flag cleared, task
  // ended, control entry gone. The record is still there as ShuttingDown, and the actor still
  // lists the interface because no message has reached it.
  EXPECT_FALSE(online->load());
  EXPECT_FALSE(task_running(7));
  EXPECT_FALSE(controls.contains(7));
  EXPECT_EQ(registry.record(7)->state, InterfaceRecordState::ShuttingDown);
  EXPECT_TRUE(actor->interfaces.contains(7));
  EXPECT_EQ(sink.count("interface deregistered"), 0u);

  ASSERT_TRUE(relay.second.try_recv());  // the tick: room for the deregistration
  rt.run_until_idle();
  // Nothing forwards the relay, so the test carries the message over to the actor's own channel by
  // hand. Only then can the actor drop the interface.
  auto deregister = relay.second.try_recv();
  ASSERT_TRUE(deregister);
  ASSERT_TRUE(tx.try_send(std::move(*deregister)));  // stamped with the interface's own owner
  rt.run_until_idle();
  EXPECT_TRUE(teardown.is_finished());
  EXPECT_FALSE(registry.record(7));
  EXPECT_FALSE(actor->interfaces.contains(7));
  auto done = sink.find("interface deregistered");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->field("id"), "7");
}

TEST_F(Teardown, ExactTeardownLeavesOtherGenerationsAndPendingRegistrationsAlone) {
  start_actor();
  const std::uint64_t generation = register_now(make_handle(7));
  // No record has this generation, so the call has to return with the record, the control entry
  // and the task as they were.
  run(teardown_interface_exact_transaction(7, generation + 100, tx, controls, registry));
  EXPECT_EQ(registry.record(7)->state, InterfaceRecordState::Online);
  EXPECT_TRUE(controls.contains(7));
  EXPECT_TRUE(task_running(7));

  // The reservation is held here uncommitted, so id and generation both match and only the Pending
  // state keeps the teardown off. The commit below would fail if the reservation had been taken
  // away.
  auto pending = registry.reserve_with_online(8, InterfaceKind::Standard, rt.spawn(idle_task(nullptr, never)),
                                              std::nullopt, nullptr);
  ASSERT_TRUE(pending);
  run(teardown_interface_exact_transaction(8, pending->generation(), tx, controls, registry));
  EXPECT_EQ(registry.record(8)->state, InterfaceRecordState::Pending);
  EXPECT_TRUE(std::move(*pending).commit().has_value());  // and it goes on
  EXPECT_EQ(sink.count("stopping owned interface"), 0u);
}

TEST_F(Teardown, TeardownByIdOfAPendingRegistrationWaitsForItsRollback) {
  // No actor runs in this test, so nothing empties the channel and the registration stays parked
  // in its send, with its record Pending.
  ASSERT_EQ(fill_channel(), kChannel);  // the registration's send has to wait
  SingleRegistrationSpec spec{SingleRegistrationSpec::WithRole{make_handle(7), {}}, std::nullopt};
  auto requester = rt.spawn(run_single_registration_worker(tx, controls, registry, std::move(spec)));
  rt.run_until_idle();
  ASSERT_EQ(registry.record(7)->state, InterfaceRecordState::Pending);

  auto teardown = rt.spawn(teardown_interface(tx, controls, registry, 7));
  rt.run_until_idle();
  EXPECT_TRUE(teardown.is_finished());
  auto line = sink.find("interface registration is pending; waiting for cancellation rollback");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->field("id"), "7");
  ASSERT_TRUE(requester.is_finished());
  // Two results are nested: `out` tells whether the task itself ended normally, `*out` is the
  // registration's own outcome, which must be the error.
  auto out = requester.join_blocking();
  ASSERT_TRUE(out);
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error().message(), "interface 7 lost its runtime reservation");
  EXPECT_EQ(registry.record_count(), 0u);
  EXPECT_EQ(controls.size(), 0u);
  EXPECT_FALSE(task_running(7));
  // The length is unchanged, so the cancelled registration left no message behind for an actor to
  // act on later.
  EXPECT_EQ(tx.len(), kChannel);
}

TEST_F(Teardown, TeardownByIdOfAnUnknownId) {
  start_actor();
  // Metadata of an interface the registry does not know, registered with the actor directly.
  cvn::test::FakeInterface stray(9, tx);
  ASSERT_TRUE(cvn::test::register_with_actor(tx, stray));
  rt.run_until_idle();
  ASSERT_TRUE(actor->interfaces.contains(9));
  // Only the controls table and the actor know id 9. The teardown still has to clear both without
  // a registry record to start from.
  InterfaceControlMetadata meta;
  meta.owner = stray.owner();
  meta.generation = 12345;
  controls.insert(9, meta);

  run(teardown_interface(tx, controls, registry, 9));
  rt.run_until_idle();
  EXPECT_FALSE(controls.contains(9));
  EXPECT_FALSE(actor->interfaces.contains(9));
  EXPECT_EQ(registry.record_count(), 0u);  // the placeholder is gone
  EXPECT_EQ(sink.count("interface deregistered"), 1u);

  // While the runtime drains, the drain owns it.
  sink.clear();
  // From here a teardown by id only logs and returns. The sink was cleared first, so the zero
  // counts below speak of this call alone.
  ASSERT_TRUE(registry.begin_drain());
  run(teardown_interface(tx, controls, registry, 10));
  auto line = sink.find("runtime drain already owns interface teardown");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->field("id"), "10");
  EXPECT_EQ(sink.count("stopping owned interface"), 0u);
  EXPECT_EQ(sink.count("interface deregistered"), 0u);
}

TEST_F(Teardown, ActorGoneLeavesTheIdAsATombstone) {
  start_actor();
  const std::uint64_t generation = register_now(make_handle(7));
  // The actor goes after the registration is complete, so the interface is live but its
  // deregistration has no one to receive it.
  stop_actor();

  run(teardown_interface_exact_transaction(7, generation, tx, controls, registry));
  rt.run_until_idle();
  auto warn = sink.find("transport closed before interface deregistration; retaining ID tombstone");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->field("id"), "7");
  EXPECT_FALSE(task_running(7));
  EXPECT_FALSE(controls.contains(7));
  ASSERT_TRUE(registry.record(7));
  // The local stop went through as usual; what differs is that the record is kept, as Abandoned,
  // instead of being removed.
  EXPECT_EQ(registry.record(7)->state, InterfaceRecordState::Abandoned);
  EXPECT_EQ(sink.count("interface deregistered"), 0u);

  // A later exact teardown of the same registration only waits, until its caller's limit.
  const auto start = rt.clock().now();
  auto limited = run(platform::timeout(5s, teardown_interface_exact_transaction(7, generation, tx, controls, registry),
                                       rt.clock()));
  EXPECT_FALSE(limited);
  // Exactly the limit has passed, so the timeout ended the wait and not a teardown that returned
  // by itself.
  EXPECT_EQ(rt.clock().now() - start, 5s);
  EXPECT_TRUE(registry.record(7));
}

TEST_F(Teardown, RadioModemDriverThatIgnoresTheStopIsAbortedTenSecondsLater) {
  start_actor();
  const std::uint64_t generation = register_now(make_driver_handle(5, /*cooperative=*/false), InterfaceKind::Ferrox);
  ASSERT_EQ(registry.record(5)->kind, InterfaceKind::Ferrox);

  const auto requested = rt.clock().now();
  auto teardown = rt.spawn(teardown_interface_exact_transaction(5, generation, tx, controls, registry));
  rt.run_until_idle();
  EXPECT_EQ(sink.find("stopping owned interface")->field("kind"), "Ferrox");
  // One nanosecond short of the grace time the driver must still be running with no warning
  // logged. The next advance of 1 ns lands on 10 s exactly, and that instant already counts as
  // expired.
  rt.advance(10s - 1ns);
  EXPECT_TRUE(task_running(5));
  EXPECT_EQ(sink.count("exact Ferrox driver did not stop before the bounded join deadline; aborting task"), 0u);

  rt.advance(1ns);
  EXPECT_EQ(rt.clock().now() - requested, 10s);
  EXPECT_FALSE(task_running(5));
  auto warn = sink.find("exact Ferrox driver did not stop before the bounded join deadline; aborting task");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->field("interface_id"), "5");
  EXPECT_EQ(warn->field("grace_ms"), "10000");
  // After the abort the teardown takes its normal course: the actor is told and the record goes.
  rt.run_until_idle();
  EXPECT_TRUE(teardown.is_finished());
  EXPECT_FALSE(registry.record(5));
  EXPECT_FALSE(actor->interfaces.contains(5));
}

TEST_F(Teardown, RadioModemDriverThatHonoursTheStopEndsAtOnce) {
  start_actor();
  const std::uint64_t generation = register_now(make_driver_handle(5, /*cooperative=*/true), InterfaceKind::Ferrox);
  const auto requested = rt.clock().now();
  run(teardown_interface_exact_transaction(5, generation, tx, controls, registry));
  // No virtual time has passed, so the teardown ended with the driver instead of sitting out the
  // ten seconds.
  EXPECT_EQ(rt.clock().now(), requested);
  EXPECT_FALSE(task_running(5));
  EXPECT_FALSE(registry.record(5));
  EXPECT_EQ(sink.count("exact Ferrox driver did not stop before the bounded join deadline; aborting task"), 0u);
}

}  // namespace
}  // namespace cvn::node::teardown_test
