/*
 * Checks how the runtime stops: interfaces get a bounded time to end, what they held is cleared,
 * and the registry then closes for good. The drain can begin through the shutdown signal and its
 * watcher, through a direct start, or through the guard around the transport actor when that actor
 * ends or throws. These paths meet in one coordinator, whose copies share state with the tasks
 * that hold them. Time moves by hand, so a deadline can be checked one nanosecond early and again
 * when due.
 */
#include "registration_fixture.hpp"

#include "cvn/interface/traits.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/node/accepted_pump.hpp"
#include "cvn/node/shutdown.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>

namespace cvn::node::shutdown_test {
namespace {

using namespace std::chrono_literals;
using test_support::RegistrationFixture;

constexpr std::string_view kDriverLate = "exact Ferrox driver did not stop before the runtime drain deadline; aborting task";

// The coroutines take shared objects by value, so a copy lives in the task's frame; whatever they
// take by pointer must outlive the task.
class Drain : public RegistrationFixture {
 public:
  platform::ShutdownSignal shutdown;
  SharedTransportCompletion completion = std::make_shared<TransportCompletion>();
  // Built from shutdown and completion, so it must stay declared after both: members are
  // initialised in declaration order.
  RuntimeShutdownCoordinator coordinator{shutdown, tx, completion, controls, registry};

  // The guard is a local of this coroutine, so it is destroyed whether run returns or throws, and
  // that is what starts the drain.
  static asio::awaitable<void> guarded_actor(std::unique_ptr<transport::TransportActor> a,
                                             SharedTransportCompletion c, RuntimeShutdownCoordinator coord) {
    TransportActorCompletionGuard guard(std::move(c), std::move(coord));
    co_await transport::TransportActor::run(std::move(a));
  }
  // The exception leaves while the guard is alive, so the guard is destroyed during unwinding and
  // can tell this end from a plain return.
  static asio::awaitable<void> failing_actor(SharedTransportCompletion c, RuntimeShutdownCoordinator coord,
                                            const platform::Clock* clock) {
    TransportActorCompletionGuard guard(std::move(c), std::move(coord));
    co_await platform::sleep(1s, *clock);
    throw std::runtime_error("actor broke");
  }
  static asio::awaitable<void> record_end(RuntimeShutdownCoordinator coord, const platform::Clock* clock,
                                          std::optional<platform::Instant>* at) {
    co_await coord.wait();
    *at = clock->now();
  }

  // Owns the registration and returns at once, so it is dropped inside a task without having been
  // finished.
  static asio::awaitable<void> give_up(InterfaceRegistration registration) {
    (void)registration;
    co_return;
  }
  static asio::awaitable<void> start_from_task(RuntimeShutdownCoordinator coord) {
    coord.start();
    co_return;
  }
  // Must not suspend between the send and the start: an actor given a turn there could send the
  // request before the drain began.
  static asio::awaitable<void> request_then_start(transport::TransportMessageSender tx, wire::DestHash destination,
                                                  RuntimeShutdownCoordinator coord) {
    EXPECT_TRUE(tx.try_send(transport::TransportMessage::RequestPath{destination}));
    coord.start();
    co_return;
  }
  // An interface task that writes out what its queue holds, as a real interface does, until aborted.
  static asio::awaitable<void> writer_task(std::shared_ptr<int> token, platform::mpsc::Receiver<SharedBytes> queue,
                                           std::vector<Bytes>* written) {
    while (auto packet = co_await queue.recv()) written->push_back(**packet);
    (void)token;
  }
  // Makes a handle whose packets are really consumed, by pointing its outbound queue at the
  // channel the task reads. The vector behind written must outlive the task, which holds only a
  // pointer to it.
  OwnedInterfaceHandle make_writing_handle(std::uint64_t id, std::vector<Bytes>* written) {
    auto token = std::make_shared<int>(0);
    alive[id] = token;
    auto [queue_tx, queue_rx] = platform::mpsc::channel<SharedBytes>(8).value();
    auto fake = std::make_unique<cvn::test::FakeInterface>(id, tx);
    auto h = cvn::test::handle_from_fake(*fake, rt.spawn(writer_task(token, std::move(queue_rx), written)));
    h.outbound_queue = std::move(queue_tx);
    fakes[id] = std::move(fake);
    return OwnedInterfaceHandle{std::move(h), std::nullopt};
  }
  // Moves the actor out of the fixture, so a test can call this once.
  void start_guarded_actor() { actor_task = rt.spawn(guarded_actor(std::move(created.actor), completion, coordinator)); }
  // Runs the worker to its end, then lets other ready tasks settle. A failed assertion here
  // returns from this helper only, not from the calling test.
  void register_now(OwnedInterfaceHandle handle, InterfaceKind kind) {
    RoleRegistrationParts parts;
    parts.kind = kind;
    SingleRegistrationSpec spec{SingleRegistrationSpec::WithRole{std::move(handle), std::move(parts)}, std::nullopt};
    auto out = run(run_single_registration_worker(tx, controls, registry, std::move(spec)));
    rt.run_until_idle();
    ASSERT_TRUE(out) << out.error().message();
  }
};

// Both drivers ignore the request to stop, so the deadline has to end them. One shared grace ends
// the drain 10 s after the trigger; one grace after the other would take 20 s.
TEST_F(Drain, TwoRadioDriversThatIgnoreTheStopShareOneTenSecondGraceAndTheRegistryCloses) {
  start_guarded_actor();
  auto five = make_driver_handle(5, /*cooperative=*/false);
  auto six = make_driver_handle(6, /*cooperative=*/false);
  // Copied out before the handles are moved into the registration, so the test can still read the
  // stop flag.
  const FerroxDriverHandle driver5 = *five.driver;
  const FerroxDriverHandle driver6 = *six.driver;
  register_now(std::move(five), InterfaceKind::Ferrox);
  register_now(std::move(six), InterfaceKind::Ferrox);
  register_now(make_handle(7), InterfaceKind::Standard);
  ASSERT_EQ(controls.size(), 3u);

  auto [accepted_tx, accepted_rx] = interface::make_accepted_channel();
  coordinator.install_accepted_child_pump(rt.spawn(
      run_accepted_child_registration_pump(std::move(accepted_rx), tx, controls, registry, shutdown, std::nullopt)));
  auto watcher = rt.spawn(run_shutdown_watcher(shutdown, coordinator));
  std::optional<platform::Instant> ended;
  auto waiter = rt.spawn(record_end(coordinator, &rt.clock(), &ended));
  rt.run_until_idle();
  EXPECT_FALSE(coordinator.started());  // waiting starts nothing
  EXPECT_FALSE(ended);

  const platform::Instant began = rt.clock().now();
  shutdown.trigger();
  // A second trigger must neither start another drain nor extend the deadline; the exact end time
  // and the count of late lines depend on that.
  shutdown.trigger();
  rt.run_until_idle();
  EXPECT_TRUE(watcher.is_finished());
  EXPECT_TRUE(coordinator.started());
  EXPECT_TRUE(driver5.shutdown_requested());
  EXPECT_TRUE(driver6.shutdown_requested());
  EXPECT_TRUE(accepted_tx.is_closed());  // the pump ended first
  EXPECT_FALSE(registry.acquire_spawn_permit());

  rt.advance(10s - 1ns);
  EXPECT_TRUE(task_running(5));
  EXPECT_TRUE(task_running(6));
  EXPECT_EQ(sink.count(kDriverLate), 0u);
  EXPECT_FALSE(coordinator.finished());

  rt.advance(1ns);
  rt.run_until_idle();
  EXPECT_FALSE(task_running(5));
  EXPECT_FALSE(task_running(6));
  EXPECT_FALSE(task_running(7));
  std::vector<std::string> named;
  for (const auto& r : sink.records()) {
    if (r.message == kDriverLate) named.push_back(*r.field("interface_id"));
  }
  // Sorted because the order in which the two late drivers are reported does not matter.
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named, (std::vector<std::string>{"5", "6"}));
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended - began, 10s);
  EXPECT_TRUE(coordinator.finished());
  EXPECT_TRUE(completion->is_completed());
  EXPECT_TRUE(actor_task->is_finished());
  EXPECT_EQ(registry.phase(), RegistryPhase::Closed);
  EXPECT_EQ(registry.record_count(), 0u);
  EXPECT_EQ(controls.size(), 0u);
  auto refused = registry.reserve_with_online(9, InterfaceKind::Standard, rt.spawn(idle_task(nullptr, never)),
                                              std::nullopt, std::make_shared<std::atomic<bool>>(true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, RegistryRejection::Closed);
  EXPECT_EQ(registry.acquire_spawn_permit().error(), RegistryAdmission::Closed);

  // Asking again changes nothing and returns at once.
  run(coordinator.start_and_wait());
  // Long enough for a second grace to run out: a repeated drain could add to the two late lines
  // already logged.
  rt.advance(20s);
  EXPECT_EQ(sink.count(kDriverLate), 2u);
  EXPECT_TRUE(waiter.is_finished());
}

// What the actor was asked to send just before the stop (here a path request, in the field a link's
// close) leaves through the interfaces before they stop; an interface that takes nothing from its
// queue holds the drain for the egress grace and no longer.
TEST_F(Drain, PacketsQueuedInTheActorLeaveBeforeTheInterfacesStopWithinTheEgressGrace) {
  start_guarded_actor();
  std::vector<Bytes> written;
  register_now(make_writing_handle(7, &written), InterfaceKind::Standard);
  register_now(make_handle(8), InterfaceKind::Standard);  // never reads its queue
  std::optional<platform::Instant> ended;
  auto waiter = rt.spawn(record_end(coordinator, &rt.clock(), &ended));
  rt.run_until_idle();
  ASSERT_TRUE(written.empty());

  std::array<std::uint8_t, 16> far{};
  far.fill(0x5D);
  const platform::Instant began = rt.clock().now();
  // Queued, then the drain started in the same step: the actor has not run yet.
  run(request_then_start(tx, wire::DestHash(far), coordinator));
  rt.run_until_idle();
  EXPECT_EQ(written.size(), 1u) << "the path request left before the interface stopped";
  EXPECT_TRUE(task_running(8));
  // Interface 8 never empties its queue, which keeps the drain open up to the last nanosecond of
  // the grace.
  rt.advance(kDrainEgressGrace - 1ns);
  EXPECT_TRUE(task_running(8));
  EXPECT_FALSE(coordinator.finished());
  rt.advance(1ns);
  rt.run_until_idle();
  EXPECT_FALSE(task_running(7));
  EXPECT_FALSE(task_running(8));
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended - began, kDrainEgressGrace);
  EXPECT_EQ(registry.phase(), RegistryPhase::Closed);
}

// An unfinished reservation holds the drain open: it is marked for cancelling, but the drain waits
// for its owner to let go. The test advances no time, so the end comes from the drop and not from
// a deadline.
TEST_F(Drain, ARegistrationInProgressIsWaitedForAndCleanedUpWhenItGivesUp) {
  start_guarded_actor();
  auto pending = registry.reserve_with_online(12, InterfaceKind::Standard, rt.spawn(idle_task(nullptr, never)),
                                              std::nullopt, std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(pending);
  InterfaceControlMetadata meta;
  meta.generation = pending->generation();
  controls.insert(12, meta);

  run(start_from_task(coordinator));
  rt.run_until_idle();
  EXPECT_EQ(registry.record(12)->state, InterfaceRecordState::CancelRequested);
  EXPECT_FALSE(coordinator.finished());

  run(give_up(std::move(*pending)));  // the transaction gives up without finishing
  rt.run_until_idle();
  EXPECT_TRUE(coordinator.finished());
  EXPECT_FALSE(controls.contains(12));
  EXPECT_EQ(registry.record_count(), 0u);
  EXPECT_EQ(registry.phase(), RegistryPhase::Closed);
}

// The test never triggers the signal itself. The actor returns normally on the Shutdown message,
// and that end alone must trigger the signal and drain the runtime.
TEST_F(Drain, TheActorEndingOnItsOwnDrainsTheRuntime) {
  start_guarded_actor();
  register_now(make_handle(3), InterfaceKind::Standard);
  ASSERT_TRUE(tx.try_send(transport::TransportMessage::Shutdown{}));
  rt.run_until_idle();
  EXPECT_TRUE(sink.find("transport command channel closed; draining runtime ownership"));
  EXPECT_FALSE(sink.find("transport actor unwound; draining runtime ownership"));
  EXPECT_TRUE(shutdown.is_triggered());
  EXPECT_TRUE(coordinator.finished());
  EXPECT_FALSE(task_running(3));
  EXPECT_EQ(registry.phase(), RegistryPhase::Closed);
}

// failing_actor takes the place of the real actor and throws after 1 s, so the clock has to move
// before the drain can begin.
TEST_F(Drain, AnActorThatFailsIsReportedAndDrained) {
  actor_task = rt.spawn(failing_actor(completion, coordinator, &rt.clock()));
  rt.advance(1s);
  rt.run_until_idle();
  EXPECT_TRUE(sink.find("transport actor unwound; draining runtime ownership"));
  EXPECT_TRUE(shutdown.is_triggered());
  EXPECT_TRUE(coordinator.finished());
  EXPECT_EQ(registry.phase(), RegistryPhase::Closed);
}

// The signal has to keep its state, since the watcher first looks after the trigger. The watcher
// and both start_and_wait calls ask for the drain, and all three must return once it has finished.
TEST_F(Drain, ASignalTriggeredBeforeTheWatcherRunsStartsOneDrainThatEveryWaiterSees) {
  start_guarded_actor();
  shutdown.trigger();
  auto watcher = rt.spawn(run_shutdown_watcher(shutdown, coordinator));
  auto first = rt.spawn(coordinator.start_and_wait());
  auto second = rt.spawn(coordinator.start_and_wait());
  rt.run_until_idle();
  EXPECT_TRUE(watcher.is_finished());
  EXPECT_TRUE(first.is_finished());
  EXPECT_TRUE(second.is_finished());
  EXPECT_TRUE(coordinator.finished());
  EXPECT_TRUE(actor_task->is_finished());
  EXPECT_EQ(registry.phase(), RegistryPhase::Closed);
  // A late waiter returns at once.
  run(coordinator.wait());
}

}  // namespace
}  // namespace cvn::node::shutdown_test
