/*
 * Follows the records of an interface registry through reservation, commit, shutdown claim,
 * abandonment and the final drain. The tests of single features run on a deterministic runtime, so
 * they decide when spawned tasks run and when time passes; the stress run at the end mixes the
 * same calls at random on eight threads. A record is addressed by id plus generation, and a stale
 * pair must not claim its successor. Ownership travels with the calls: a reservation takes a task,
 * a refusal hands it back, and a shutdown claim takes it out of the record. A drain can close once
 * claims, waiting owners, abandoned records and spawn permits are settled.
 */
#include "cvn/node/interface_registry.hpp"

#include "cvn/platform/log.hpp"
#include "cvn/platform/sync.hpp"
#include "cvn/platform/timer.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace cvn::node::interface_registry_test {
namespace {

using namespace std::chrono_literals;
using platform::JoinHandle;
using platform::Runtime;
using State = InterfaceRecordState;

// The signal is taken by value, so it lives in the coroutine frame and the caller's copy may go
// away first.
asio::awaitable<void> wait_forever(platform::ShutdownSignal never) { co_await never.wait(); }

// A driver task that ends when told to stop, or one that ignores the request.
asio::awaitable<void> driver_loop(platform::mpsc::Receiver<std::monostate> stop, bool obeys,
                                  platform::ShutdownSignal never) {
  // Both branches keep the receiver alive, because the parameter belongs to the frame. A
  // disobedient driver therefore looks like a running task with an open stop channel, not like one
  // that has gone.
  if (obeys) (void)co_await stop.recv();
  else co_await never.wait();
}

OnlineFlag online() { return std::make_shared<std::atomic<bool>>(true); }

// Interface tasks for the tests: idle ones, and ones that own a radio-modem driver.
struct Tasks {
  // Held by reference, so the runtime must be declared before this object and outlive it.
  Runtime& rt;
  // The tests pass a default-constructed signal here and nothing triggers it, which keeps idle
  // tasks running until they are aborted or the runtime ends.
  platform::ShutdownSignal never;

  InterfaceTask idle() { return rt.spawn(wait_forever(never)); }
  // The task holds the receiving end and the returned handle the sending end of the same stop
  // channel, so a stop request made through the handle reaches exactly this task.
  std::pair<InterfaceTask, FerroxDriverHandle> with_driver(bool obeys = true) {
    auto [driver, stop] = FerroxDriverHandle::create();
    return {rt.spawn(driver_loop(std::move(stop), obeys, never)), std::move(driver)};
  }
};

// Reports failure by throwing because gtest's ASSERT macros need a function that returns void, and
// this one returns the registration. An exception still fails the calling test.
InterfaceRegistration reserve(const InterfaceRegistry& reg, Tasks& tasks, std::uint64_t id) {
  auto r = reg.reserve_with_online(id, InterfaceKind::Standard, tasks.idle(), std::nullopt, online());
  if (!r) throw std::runtime_error("reservation refused");
  return std::move(*r);
}

std::uint64_t commit_online(const InterfaceRegistry& reg, Tasks& tasks, std::uint64_t id) {
  auto r = reserve(reg, tasks, id);
  // Read before the commit, which consumes the registration.
  auto g = r.generation();
  if (!std::move(r).commit()) throw std::runtime_error("commit refused");
  return g;
}

TEST(InterfaceRegistry, ReservationRefusals) {
  Runtime rt(Runtime::Deterministic{.seed = 1});
  Tasks tasks{rt, {}};
  InterfaceRegistry reg;
  // Keeps id 7 occupied for the duplicate case below. Id 1 stays free, so the driver cases there
  // can fail on the driver rule alone.
  auto held = reserve(reg, tasks, 7);
  EXPECT_EQ(held.generation(), 1u);

  struct Case {
    const char* name;
    std::uint64_t id;
    InterfaceKind kind;
    bool driver;
    RegistryRejection reason;
  };
  const Case cases[] = {
      {"ferrox without driver", 1, InterfaceKind::Ferrox, false, RegistryRejection::InconsistentExactDriver},
      {"standard with driver", 1, InterfaceKind::Standard, true, RegistryRejection::InconsistentExactDriver},
      {"multi with driver", 1, InterfaceKind::FerroxMulti, true, RegistryRejection::InconsistentExactDriver},
      {"duplicate id", 7, InterfaceKind::Standard, false, RegistryRejection::DuplicateId},
  };
  for (const auto& c : cases) {
    std::optional<FerroxDriverHandle> driver;
    // The receiving half is discarded at once. The check under test looks at whether a driver is
    // present for the kind, so no task has to listen.
    if (c.driver) driver = FerroxDriverHandle::create().first;
    auto r = reg.reserve_with_online(c.id, c.kind, tasks.idle(), driver, online());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().reason, c.reason) << c.name;
    // A refusal must not swallow what was passed in: the task comes back with the error, and so
    // does the driver if there was one.
    EXPECT_TRUE(r.error().rejected.has_task()) << c.name;
    EXPECT_EQ(r.error().rejected.has_driver(), c.driver) << c.name;
  }
  // The inconsistent ones drew no generation; the duplicate wasted one.
  auto next = reserve(reg, tasks, 8);
  // Generation 1 went to the held reservation and 2 to the refused duplicate, which leaves 3 for
  // this one.
  EXPECT_EQ(next.generation(), 3u);

  // During and after a drain the phase is reported before the id; the driver check comes first.
  auto drain = reg.begin_drain();
  ASSERT_TRUE(drain);
  // Id 7 is still held here, so a duplicate would also be a valid reason; the expected answer
  // shows that the phase is checked first.
  auto during = reg.reserve_with_online(7, InterfaceKind::Standard, tasks.idle(), std::nullopt, online());
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().reason, RegistryRejection::Draining);
  std::move(held).release();
  std::move(next).release();
  // The list is empty because no record was online when the drain began, so it claimed no
  // shutdowns. Both reservations had to be released first, since a live one keeps the registry
  // from closing.
  ASSERT_TRUE(reg.try_finish_drain({}));
  for (auto [kind, driver, reason] :
       {std::tuple{InterfaceKind::Standard, false, RegistryRejection::Closed},
        std::tuple{InterfaceKind::Ferrox, false, RegistryRejection::InconsistentExactDriver}}) {
    auto r = reg.reserve_with_online(7, kind, tasks.idle(), std::nullopt, online());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason, reason);
  }
  auto permit = reg.acquire_spawn_permit();
  ASSERT_FALSE(permit);
  EXPECT_EQ(permit.error(), RegistryAdmission::Closed);
}

TEST(InterfaceRegistry, ReservingAgainAfterReleaseGetsANewGeneration) {
  Runtime rt(Runtime::Deterministic{.seed = 1});
  Tasks tasks{rt, {}};
  InterfaceRegistry reg;
  auto first = reserve(reg, tasks, 3);
  const auto g1 = first.generation();
  std::move(first).release();
  EXPECT_FALSE(reg.record(3));
  auto second = reserve(reg, tasks, 3);
  // The id alone cannot tell the two owners apart. A late call that still carries the first
  // generation must not hit the second record.
  EXPECT_NE(second.generation(), g1);
  ASSERT_TRUE(std::move(second).commit());
  auto view = reg.record(3);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->state, State::Online);
  EXPECT_TRUE(view->has_task);
}

// A commit is refused, and the registration handed back unchanged, whenever its record is no
// longer a clean pending reservation.
TEST(InterfaceRegistry, CommitIsRefusedOnceTheReservationWasDisturbed) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing; registry, id
    // and generation arrive as arguments.
    void (*disturb)(const InterfaceRegistry&, std::uint64_t id, std::uint64_t generation);
    // The state does not tell the whole story: an abandoned reservation stays Pending, and its
    // separate abandoned mark is what blocks the commit.
    State after;
  };
  const Case cases[] = {
      {"teardown by id", [](const InterfaceRegistry& r, std::uint64_t id, std::uint64_t) { (void)r.begin_shutdown(id); },
       State::CancelRequested},
      {"drain", [](const InterfaceRegistry& r, std::uint64_t, std::uint64_t) { (void)r.begin_drain(); },
       State::CancelRequested},
      {"abandoned", [](const InterfaceRegistry& r, std::uint64_t id, std::uint64_t g) { r.mark_abandoned_pending(id, g); },
       State::Pending},
  };
  for (const auto& c : cases) {
    Runtime rt(Runtime::Deterministic{.seed = 1});
    Tasks tasks{rt, {}};
    // A new registry for each case, because a drain cannot be taken back and would refuse the
    // reservation of the case that follows it.
    InterfaceRegistry reg;
    auto r = reserve(reg, tasks, 5);
    const auto g = r.generation();
    c.disturb(reg, 5, g);
    auto refused = std::move(r).commit();
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().id(), 5u) << c.name;
    EXPECT_EQ(refused.error().generation(), g) << c.name;
    auto view = reg.record(5);
    ASSERT_TRUE(view) << c.name;
    EXPECT_EQ(view->state, c.after) << c.name;
    // The record receives the task on commit. After a refusal the task is still with the
    // registration that was handed back.
    EXPECT_FALSE(view->has_task) << c.name;
    // The returned registration is still the owner, so releasing it removes the record as it would
    // have before the attempt.
    std::move(refused.error()).release();
    EXPECT_FALSE(reg.record(5)) << c.name;
  }
}

TEST(InterfaceRegistry, BatchCommitIsAllOrNothing) {
  Runtime rt(Runtime::Deterministic{.seed = 1});
  Tasks tasks{rt, {}};
  InterfaceRegistry reg;
  EXPECT_TRUE(reg.commit_batch({}));

  std::vector<InterfaceRegistration> batch;
  for (std::uint64_t id : {1, 2, 3}) batch.push_back(reserve(reg, tasks, id));
  // Takes the record away beneath the second registration, whose handle stays in the batch. One
  // stale member among three is enough to refuse the whole batch.
  reg.remove_exact(2, batch[1].generation());
  auto refused = reg.commit_batch(std::move(batch));
  ASSERT_FALSE(refused);
  // All three come back, in the order they went in; the indices used below rely on that.
  ASSERT_EQ(refused.error().size(), 3u);
  EXPECT_EQ(reg.record(1)->state, State::Pending);
  EXPECT_EQ(reg.record(3)->state, State::Pending);

  // A registration of another registry spoils the batch as well.
  InterfaceRegistry other;
  std::vector<InterfaceRegistration> mixed;
  mixed.push_back(std::move(refused.error()[0]));
  mixed.push_back(reserve(other, tasks, 9));
  auto spoiled = reg.commit_batch(std::move(mixed));
  ASSERT_FALSE(spoiled);

  // Ids 1 and 3 have now been through one or two refused batches and must still commit, which
  // proves that a refusal leaves no trace on the healthy members.
  std::vector<InterfaceRegistration> good;
  good.push_back(std::move(spoiled.error()[0]));
  good.push_back(std::move(refused.error()[2]));
  ASSERT_TRUE(reg.commit_batch(std::move(good)));
  EXPECT_EQ(reg.record(1)->state, State::Online);
  EXPECT_EQ(reg.record(3)->state, State::Online);
  EXPECT_TRUE(reg.record(3)->has_task);
}

TEST(InterfaceRegistry, ShutdownClaims) {
  Runtime rt(Runtime::Deterministic{.seed = 1});
  Tasks tasks{rt, {}};
  InterfaceRegistry reg;
  const auto g1 = commit_online(reg, tasks, 1);
  auto pending = reserve(reg, tasks, 2);

  // The exact form: a stale generation or a pending record is not online and nothing changes.
  EXPECT_TRUE(std::holds_alternative<shutdown_claim::NotOnline>(reg.begin_shutdown_exact(1, g1 + 100)));
  EXPECT_TRUE(std::holds_alternative<shutdown_claim::NotOnline>(reg.begin_shutdown_exact(2, pending.generation())));
  EXPECT_EQ(reg.record(2)->state, State::Pending);

  auto claim = reg.begin_shutdown_exact(1, g1);
  ASSERT_TRUE(std::holds_alternative<shutdown_claim::Begun>(claim));
  // A reference into the variant, so the claim variable has to stay alive and unmoved until the
  // shutdown is finished.
  auto& begun = std::get<shutdown_claim::Begun>(claim).shutdown;
  EXPECT_EQ(begun.registered_generation(), g1);
  EXPECT_TRUE(begun.has_task());
  // The task has moved from the record into the claim. That makes the claimant the one party able
  // to stop it, and later claims get InProgress.
  EXPECT_FALSE(reg.record(1)->has_task);
  EXPECT_EQ(reg.record(1)->state, State::ShuttingDown);
  EXPECT_TRUE(std::holds_alternative<shutdown_claim::InProgress>(reg.begin_shutdown_exact(1, g1)));
  EXPECT_TRUE(std::holds_alternative<shutdown_claim::InProgress>(reg.begin_shutdown(1)));

  // By id: a pending record is asked to cancel; an unknown id gets a placeholder claim.
  auto cancel = reg.begin_shutdown(2);
  ASSERT_TRUE(std::holds_alternative<shutdown_claim::CancelRequested>(cancel));
  EXPECT_EQ(std::get<shutdown_claim::CancelRequested>(cancel).generation, pending.generation());
  // Nothing is registered under 40, yet the claim creates a record in ShuttingDown. It occupies
  // the id until finish removes it, and has neither a generation nor a task to stop.
  auto placeholder = reg.begin_shutdown(40);
  ASSERT_TRUE(std::holds_alternative<shutdown_claim::Begun>(placeholder));
  auto& ph = std::get<shutdown_claim::Begun>(placeholder).shutdown;
  EXPECT_FALSE(ph.registered_generation());
  EXPECT_FALSE(ph.has_task());
  EXPECT_EQ(reg.record(40)->state, State::ShuttingDown);
  std::move(ph).finish();
  EXPECT_FALSE(reg.record(40));

  // Stopping comes before finish, because finish removes the record and frees the id for a new
  // owner while the old task might still be running.
  rt.block_on(begun.stop_task_and_wait());
  std::move(begun).finish();
  EXPECT_FALSE(reg.record(1));
  std::move(pending).release();

  (void)reg.begin_drain();
  // Once draining, an unknown id no longer gets a placeholder, since that would add a record the
  // drain has not listed.
  EXPECT_TRUE(std::holds_alternative<shutdown_claim::RegistryClosed>(reg.begin_shutdown(41)));
}

TEST(InterfaceRegistry, DrainListsEveryRecordAndClosesOnlyWhenEverythingIsSettled) {
  Runtime rt(Runtime::Deterministic{.seed = 1});
  Tasks tasks{rt, {}};
  InterfaceRegistry reg;
  // The test keeps its own copy of the flag to see that the drain itself switches the interface
  // offline, before anyone handles the returned shutdowns.
  auto flag = online();
  auto reserved = reg.reserve_with_online(1, InterfaceKind::Standard, tasks.idle(), std::nullopt, flag);
  ASSERT_TRUE(reserved);
  ASSERT_TRUE(std::move(*reserved).commit());
  auto pending = reserve(reg, tasks, 2);
  auto abandoned = reserve(reg, tasks, 3);
  reg.mark_abandoned_pending(3, abandoned.generation());
  commit_online(reg, tasks, 4);
  auto tearing = reg.begin_shutdown(4);
  auto acquired = reg.acquire_spawn_permit();
  ASSERT_TRUE(acquired);
  // Wrapped in an optional so that the permit can be destroyed at a chosen moment further down.
  std::optional<InterfaceSpawnPermit> permit(std::move(*acquired));

  // Four records in four situations: 1 is online and becomes a shutdown claim, 2 is pending and 4
  // is being torn down, so both are waited for, and 3 is already abandoned.
  auto drain = reg.begin_drain();
  ASSERT_TRUE(drain);
  EXPECT_FALSE(flag->load());
  ASSERT_EQ(drain->shutdowns.size(), 1u);
  EXPECT_EQ(drain->shutdowns[0].id(), 1u);
  std::vector<std::uint64_t> waiting;
  for (auto [id, g] : drain->waiting) waiting.push_back(id);
  // Sorted so that the comparison does not depend on the order in which the registry lists its
  // records.
  std::sort(waiting.begin(), waiting.end());
  EXPECT_EQ(waiting, (std::vector<std::uint64_t>{2, 4}));
  ASSERT_EQ(drain->abandoned.size(), 1u);
  EXPECT_EQ(drain->abandoned[0].first, 3u);
  EXPECT_EQ(reg.record(3)->state, State::Abandoned);
  EXPECT_EQ(reg.begin_drain().error(), DrainRefusal::AlreadyDraining);
  EXPECT_EQ(reg.acquire_spawn_permit().error(), RegistryAdmission::Draining);

  std::move(pending).release();
  std::move(std::get<shutdown_claim::Begun>(tearing).shutdown).finish();
  reg.remove_exact(3, abandoned.generation());
  // Record 1 is never finished through its claim. Naming its id and generation here lets the
  // closing call settle it, as the record count of zero at the end confirms.
  const std::vector<InterfaceGeneration> pairs{{1, drain->shutdowns[0].generation()}};
  EXPECT_FALSE(reg.try_finish_drain(pairs));  // the spawn permit is still out

  // Dropping the permit wakes a waiter that retries the close.
  bool closed = false;
  // The lambda object dies at the end of this statement while the coroutine lives on, so
  // everything is passed as a parameter and kept in the frame; a capture would dangle. The
  // registry copy shares its state with the original.
  auto closer = rt.spawn([](InterfaceRegistry r, std::vector<InterfaceGeneration> p, bool& done) -> asio::awaitable<void> {
    for (;;) {
      // The epoch is taken before the attempt. If the permit goes between a failed attempt and the
      // wait, the epoch has moved past the one seen and the wake-up is not lost.
      auto seen = r.notifier().epoch();
      if (r.try_finish_drain(p)) break;
      co_await platform::detail::async_wait(r.notifier(), seen);
    }
    done = true;
  }(reg, pairs, closed));
  rt.run_until_idle();
  EXPECT_FALSE(closed);
  permit.reset();
  rt.run_until_idle();
  EXPECT_TRUE(closed);
  EXPECT_EQ(reg.phase(), RegistryPhase::Closed);
  EXPECT_EQ(reg.record_count(), 0u);
  EXPECT_EQ(reg.begin_drain().error(), DrainRefusal::AlreadyClosed);
}

TEST(InterfaceRegistry, CancelWaitersSeeOnlyDisturbances) {
  Runtime rt(Runtime::Deterministic{.seed = 1});
  Tasks tasks{rt, {}};
  InterfaceRegistry reg;
  // An empty list contains nothing that could be disturbed, so this waiter must still be pending
  // at the end of the test.
  auto never = rt.spawn(reg.wait_for_any_cancel_requested({}));
  auto a = reserve(reg, tasks, 1);
  auto b = reserve(reg, tasks, 2);
  auto on_a = rt.spawn(reg.wait_for_any_cancel_requested({{1, a.generation()}}));
  auto on_b = rt.spawn(reg.wait_for_any_cancel_requested({{2, b.generation()}}));
  auto owner_b = rt.spawn(reg.wait_until_not_owner(2, b.generation()));
  rt.run_until_idle();
  // Going online keeps the same generation and counts as normal progress, so the waiter on this
  // record must sleep on.
  ASSERT_TRUE(std::move(a).commit());
  (void)commit_online(reg, tasks, 3);  // unrelated changes
  rt.run_until_idle();
  EXPECT_FALSE(on_a.is_finished());

  auto g1 = reg.record(1)->generation;
  (void)reg.begin_shutdown(2);  // pending -> cancel requested
  rt.run_until_idle();
  EXPECT_TRUE(on_b.is_finished());
  // A cancel request does not end ownership. The waiter for the owner continues until the
  // registration is really released.
  EXPECT_FALSE(owner_b.is_finished());
  std::move(b).release();
  rt.run_until_idle();
  EXPECT_TRUE(owner_b.is_finished());

  // A record that disappears counts as a disturbance too, even though no cancel was requested for
  // it.
  reg.remove_exact(1, g1);
  rt.run_until_idle();
  EXPECT_TRUE(on_a.is_finished());
  EXPECT_FALSE(never.is_finished());
}

// An owner that goes away unfinished: its driver is asked to stop and gets 10 s before the task is
// aborted; only then is the record marked abandoned.
TEST(InterfaceRegistry, DroppedRegistrationStopsItsDriverBeforeTheRecordIsAbandoned) {
  platform::log::MemorySink sink(platform::log::Level::Warn);
  Runtime rt(Runtime::Deterministic{.seed = 1});
  Tasks tasks{rt, {}};
  // The registry gets the runtime's clock, so the grace period follows the advance calls below and
  // needs no real waiting.
  InterfaceRegistry reg(rt.clock());
  auto [task, driver] = tasks.with_driver(/*obeys=*/false);
  // A second handle to the same driver, kept to observe the stop request after the registration
  // has taken the other one.
  auto watched = driver;
  auto r = reg.reserve_with_online(6, InterfaceKind::Ferrox, std::move(task), driver, online());
  ASSERT_TRUE(r);
  auto g = r->generation();
  // The parameter is destroyed inside a running coroutine, so the registration finds a runtime on
  // which its cleanup can wait. Dropping it directly in the test body would take the path without
  // a runtime.
  rt.block_on([]([[maybe_unused]] InterfaceRegistration dropped) -> asio::awaitable<void> { co_return; }(std::move(*r)));
  EXPECT_TRUE(watched.shutdown_requested());

  // At 9 s the cleanup is still waiting; the further second reaches the limit of 10 s, which the
  // warning reports as 10000 ms.
  rt.advance(9s);
  EXPECT_FALSE(reg.record(6)->abandoned);
  EXPECT_EQ(sink.count("exact Ferrox driver did not stop before the bounded join deadline; aborting task"), 0u);
  rt.advance(1s);
  auto warning = sink.find("exact Ferrox driver did not stop before the bounded join deadline; aborting task");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->field("interface_id"), "6");
  EXPECT_EQ(warning->field("grace_ms"), "10000");
  auto view = reg.record(6);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->generation, g);
  EXPECT_TRUE(view->abandoned);
  EXPECT_EQ(view->state, State::Pending);  // still open: the id stays taken until a drain
  auto again = reg.reserve_with_online(6, InterfaceKind::Standard, tasks.idle(), std::nullopt, online());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().reason, RegistryRejection::DuplicateId);
}

// A driver that obeys ends its task within the grace; no warning, and a drain-time drop ends Abandoned.
TEST(InterfaceRegistry, DroppedClaimDuringDrainEndsAbandoned) {
  platform::log::MemorySink sink(platform::log::Level::Warn);
  Runtime rt(Runtime::Deterministic{.seed = 1});
  Tasks tasks{rt, {}};
  InterfaceRegistry reg(rt.clock());
  auto [task, driver] = tasks.with_driver(/*obeys=*/true);
  auto r = reg.reserve_with_online(8, InterfaceKind::Ferrox, std::move(task), driver, online());
  ASSERT_TRUE(r);
  ASSERT_TRUE(std::move(*r).commit());
  auto claim = reg.begin_shutdown(8);
  ASSERT_TRUE(std::holds_alternative<shutdown_claim::Begun>(claim));
  auto drain = reg.begin_drain();
  ASSERT_TRUE(drain);
  // The claim is dropped after the drain began, and that phase decides the outcome: the record
  // ends in state Abandoned, while a drop in an open registry sets the mark and leaves the state.
  rt.block_on([]([[maybe_unused]] InterfaceShutdown dropped) -> asio::awaitable<void> { co_return; }(
      std::move(std::get<shutdown_claim::Begun>(claim).shutdown)));
  // Time is not advanced. The driver ends as soon as it is asked, so the cleanup completes without
  // reaching its deadline.
  rt.run_until_idle();
  EXPECT_EQ(reg.record(8)->state, State::Abandoned);
  EXPECT_EQ(sink.records().size(), 0u);
}

// Without a runtime (process teardown) nothing can wait: the driver is told to stop and the record
// stays as it was.
TEST(InterfaceRegistry, DroppedRegistrationWithoutRuntimeLeavesTheRecord) {
  Runtime rt(Runtime::Deterministic{.seed = 1});
  Tasks tasks{rt, {}};
  InterfaceRegistry reg;
  auto [task, driver] = tasks.with_driver();
  {
    // The registration lives in this block and is destroyed at its end, outside block_on, so there
    // is no current runtime to carry a cleanup task.
    auto r = reg.reserve_with_online(2, InterfaceKind::Ferrox, std::move(task), driver, online());
    ASSERT_TRUE(r);
  }
  EXPECT_TRUE(driver.shutdown_requested());
  EXPECT_EQ(reg.record(2)->state, State::Pending);
  EXPECT_FALSE(reg.record(2)->abandoned);
}

// --- stress ---------------------------------------------------------------------------------

struct Shared {
  InterfaceRegistry reg;
  Tasks tasks;
  std::mutex mu;
  std::vector<JoinHandle<void>> waiters;
  std::optional<InterfaceDrain> drain;
  std::atomic<std::size_t> commits{0};
};

asio::awaitable<void> yield_now() {
  // Posting queues the continuation and never resumes inline, so other work on the runtime gets a
  // turn.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// The shared state is held by reference, so the test must join the callers before it goes away. A
// fixed seed repeats the random numbers, though not the interleaving of the threads.
asio::awaitable<void> random_caller(Shared& sh, std::uint64_t seed, int calls) {
  std::mt19937_64 rng(seed);
  // The argument must not be zero; the container branches check for emptiness before they draw an
  // index.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::vector<InterfaceRegistration> regs;
  std::vector<InterfaceShutdown> claims;
  std::vector<InterfaceSpawnPermit> permits;
  std::vector<std::uint64_t> known;
  auto& reg = sh.reg;
  for (int i = 0; i < calls; ++i) {
    // Abandoned records keep their ids until the drain, so the id space must outlast the run;
    // it is still small enough for duplicates to happen.
    const std::uint64_t fresh = 1 + pick(8192);
    // Teardowns and waiters mostly aim at ids some caller reserved.
    const std::uint64_t id = (known.empty() || pick(4) == 0) ? fresh : known[pick(known.size())];
    // Sixteen equal slots, with several labels on one branch as weights: 3 in 16 calls reserve, 2
    // commit one registration, and the values 14 and 15 reach the default branch and start a
    // waiter.
    switch (pick(16)) {
      case 0:
      case 1:
      case 2: {
        const auto k = pick(4);
        const auto kind = k == 0 ? InterfaceKind::Ferrox : k == 1 ? InterfaceKind::FerroxMulti : InterfaceKind::Standard;
        std::optional<FerroxDriverHandle> driver;
        InterfaceTask task;
        // Besides the Ferrox kinds, one in sixteen of the others gets a driver too, which the
        // registry has to refuse.
        if (kind == InterfaceKind::Ferrox || pick(16) == 0) {
          auto [t, d] = sh.tasks.with_driver();
          task = std::move(t);
          driver = std::move(d);
        } else {
          task = sh.tasks.idle();
        }
        auto r = reg.reserve_with_online(fresh, kind, std::move(task), std::move(driver), online());
        if (r) {
          regs.push_back(std::move(*r));
          known.push_back(fresh);
        }
        break;
      }
      case 3:
      case 4:
        if (!regs.empty()) {
          auto at = pick(regs.size());
          // A commit consumes the element, so the empty slot is erased either way. On refusal the
          // registration returns in the error and goes back into the list, where a later call can
          // retry or release it.
          auto r = std::move(regs[at]).commit();
          regs.erase(regs.begin() + static_cast<std::ptrdiff_t>(at));
          if (r) sh.commits.fetch_add(1, std::memory_order_relaxed);
          else regs.push_back(std::move(r.error()));
        }
        break;
      case 5:
        if (!regs.empty()) {
          auto at = pick(regs.size());
          if (pick(8) != 0) std::move(regs[at]).release();
          // Erasing moves the later elements down, so a live registration in the middle is
          // overwritten by move assignment instead of being destroyed. Both ways of going away
          // have to give it up properly.
          regs.erase(regs.begin() + static_cast<std::ptrdiff_t>(at));  // else dropped: abandoned
        }
        break;
      case 6:
        if (regs.size() >= 2) {
          std::vector<InterfaceRegistration> batch;
          batch.push_back(std::move(regs.back()));
          regs.pop_back();
          batch.push_back(std::move(regs.back()));
          regs.pop_back();
          auto r = reg.commit_batch(std::move(batch));
          // The members of a refused batch are still owned and must be kept, otherwise they would
          // be dropped here as abandoned.
          if (!r) for (auto& m : r.error()) regs.push_back(std::move(m));
        }
        break;
      case 7:
      case 8: {
        auto claim = reg.begin_shutdown(id);
        if (auto* b = std::get_if<shutdown_claim::Begun>(&claim)) claims.push_back(std::move(b->shutdown));
        break;
      }
      case 9:
        if (auto view = reg.record(id)) {
          // Other threads may change the record after the view was taken. The generation ties the
          // claim to the record that was seen, so a successor under the same id is left alone.
          auto claim = reg.begin_shutdown_exact(id, view->generation);
          if (auto* b = std::get_if<shutdown_claim::Begun>(&claim)) claims.push_back(std::move(b->shutdown));
        }
        break;
      case 10:
      case 11:
        if (!claims.empty()) {
          auto at = pick(claims.size());
          claims[at].mark_offline();
          // One in eight claims stops its task and waits before finishing, six in eight finish
          // without waiting, and one in eight is dropped.
          const auto how = pick(8);
          if (how == 0) {
            co_await claims[at].stop_task_and_wait();
            std::move(claims[at]).finish();
          } else if (how != 7) {
            std::move(claims[at]).finish();
          }
          claims.erase(claims.begin() + static_cast<std::ptrdiff_t>(at));  // how == 7: dropped unfinished
        }
        break;
      case 12:
        if (pick(2) == 0) {
          if (auto p = reg.acquire_spawn_permit()) permits.push_back(std::move(*p));
        } else if (!permits.empty()) {
          // Destroying the permit gives it back, which can be the event a closing drain is waiting
          // for.
          permits.pop_back();
        }
        break;
      case 13:
        // Late in the run a caller may start the drain while the others still work.
        if (i > calls * 9 / 10 && pick(50) == 0) {
          if (auto d = reg.begin_drain()) {
            std::lock_guard lock(sh.mu);
            // The result owns the shutdown claims of the online records, so it is stored for the
            // final drain instead of being dropped here.
            sh.drain = std::move(*d);
          }
        }
        break;
      default:
        if (auto view = reg.record(id)) {
          auto w = pick(2) == 0 ? platform::spawn(reg.wait_until_not_owner(id, view->generation))
                                : platform::spawn(reg.wait_for_any_cancel_requested({{id, view->generation}}));
          std::lock_guard lock(sh.mu);
          sh.waiters.push_back(std::move(w));
        }
        break;
    }
    // Without this a caller could run long stretches without suspending and hold its worker
    // thread, leaving waiters and cleanup tasks little chance to mix in.
    if (i % 64 == 0) co_await yield_now();
  }
  // Whatever this caller still holds it gives up, half of it by simply going away.
  for (auto& r : regs) {
    // The rest is dropped when the frame ends, still on the runtime, so the cleanup for abandoned
    // records can run. Remaining permits are returned the same way.
    if (pick(2) == 0) std::move(r).release();
  }
  for (auto& c : claims) {
    if (pick(2) == 0) std::move(c).finish();
  }
}

// The drain as the runtime runs it, reduced to the registry's part.
asio::awaitable<void> drain_to_close(Shared& sh) {
  auto& reg = sh.reg;
  InterfaceDrain drain;
  if (auto d = reg.begin_drain()) {
    drain = std::move(*d);
  } else {
    std::lock_guard lock(sh.mu);
    // A refusal means that a caller began the drain. The callers have been joined by now, so its
    // result is already stored.
    drain = std::move(*sh.drain);
  }
  std::vector<InterfaceGeneration> pairs;
  for (auto& s : drain.shutdowns) {
    s.mark_offline();
    // Each task has ended before its pair is recorded, so the registry closes over interfaces that
    // no longer run.
    co_await s.stop_task_and_wait();
    pairs.emplace_back(s.id(), s.generation());
  }
  auto abandoned = drain.abandoned;
  for (auto [id, generation] : drain.waiting) {
    for (;;) {
      // The epoch is read before the record, so a change between the look and the wait still ends
      // the wait.
      auto seen = reg.notifier().epoch();
      auto view = reg.record(id);
      // A missing record or another generation means that the awaited owner has settled its part.
      if (!view || view->generation != generation) break;
      // The owner went away without finishing, so nobody else will remove this record and the
      // drain has to.
      if (view->state == State::Abandoned) {
        abandoned.emplace_back(id, generation);
        break;
      }
      co_await platform::detail::async_wait(reg.notifier(), seen);
    }
  }
  for (auto [id, generation] : abandoned) reg.remove_exact(id, generation);
  for (;;) {
    auto seen = reg.notifier().epoch();
    // Can fail while a permit is out or a record remains, so it is retried after each change.
    if (reg.try_finish_drain(pairs)) break;
    co_await platform::detail::async_wait(reg.notifier(), seen);
  }
}

TEST(InterfaceRegistryStress, RandomCallsFromEightThreadsEndClosedAndEmpty) {
  Runtime rt(Runtime::Options{.worker_threads = 8, .blocking_threads = 1});
  Shared sh{InterfaceRegistry(), Tasks{rt, {}}, {}, {}, {}, {}};
  std::vector<JoinHandle<void>> callers;
  for (std::uint64_t t = 0; t < 8; ++t) callers.push_back(rt.spawn(random_caller(sh, 1000 + t, 10'000)));
  // Joining first ensures that no caller touches the shared state any more and that none ended
  // with an exception.
  for (auto& c : callers) ASSERT_TRUE(c.join_blocking().has_value());
  // A low floor against roughly 10,000 attempts (2 in 16 of 80,000 calls); it catches a run in
  // which nearly everything was refused and little was tested.
  EXPECT_GT(sh.commits.load(), 1000u);
  {
    std::lock_guard lock(sh.mu);
    EXPECT_TRUE(sh.drain.has_value()) << "no caller started the drain";
  }

  // A drain that cannot finish would hang the test; fail it instead, well past any real need.
  auto finished = rt.block_on([](Shared& s) -> asio::awaitable<bool> {
    auto r = co_await platform::timeout(120s, drain_to_close(s));
    co_return r.has_value();
  }(sh));
  ASSERT_TRUE(finished) << "drain did not finish";
  EXPECT_EQ(sh.reg.phase(), RegistryPhase::Closed);
  EXPECT_EQ(sh.reg.record_count(), 0u);
  EXPECT_EQ(sh.reg.spawn_permit_count(), 0u);

  std::vector<JoinHandle<void>> waiters;
  {
    std::lock_guard lock(sh.mu);
    waiters = std::move(sh.waiters);
  }
  // About 10,000 calls reach the waiter branch, but those whose id has no record start nothing,
  // hence the loose bound.
  EXPECT_GT(waiters.size(), 1000u);
  auto all_done = rt.block_on([](std::vector<JoinHandle<void>>& ws) -> asio::awaitable<bool> {
    for (auto& w : ws) {
      auto r = co_await platform::timeout(120s, w.join());
      // An empty outer result is a timeout, an empty inner one a task that did not end normally.
      // With the registry closed and empty, no waiter has a record left to wait for.
      if (!r || !r->has_value()) co_return false;
    }
    co_return true;
  }(waiters));
  EXPECT_TRUE(all_done) << "a waiter is stuck";
}

}  // namespace
}  // namespace cvn::node::interface_registry_test
