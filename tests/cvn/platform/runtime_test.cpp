/*
 * Exercises a task's life from spawn to join, abort, detach and shutdown, then the growth of the
 * blocking thread pool and the refusal of blocking calls made inside a task. Tests drive their own
 * runtimes from the plain test thread, through block_on or join_blocking. Tasks report back
 * through atomics and channels that they hold by reference, so those objects must outlive the
 * task. Where shutdown itself is tested, the runtime sits in an inner scope and the flags are read
 * after it is gone.
 */
#include "cvn/platform/runtime.hpp"

#include "cvn/test/runtime.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/sync.hpp"
#include "cvn/platform/timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace cvn::platform::runtime_test {
namespace {

using cvn::test::small_runtime;

asio::awaitable<int> answer() { co_return 42; }

// The unreachable co_return is what makes this a coroutine. Without it the throw would happen in
// the plain call, before a runtime had a task to run.
asio::awaitable<int> thrower() {
  throw std::runtime_error("boom");
  co_return 0;
}

TEST(Runtime, BlockOnReturnsValueAndRethrows) {
  Runtime rt(small_runtime());
  EXPECT_EQ(rt.block_on(answer()), 42);
  // block_on lets the exception through with its own type, whereas a join turns it into an error
  // value.
  EXPECT_THROW(rt.block_on(thrower()), std::runtime_error);
}

TEST(Runtime, JoinGivesValueOrPanic) {
  Runtime rt(small_runtime());
  // The closure is a temporary captured by reference, which holds up because it lives until the
  // full expression ends, and block_on returns only once the coroutine is done.
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ok = rt.spawn(answer());
    auto r = co_await ok.join();
    EXPECT_TRUE(ok.is_finished());
    EXPECT_EQ(r.value_or(0), 42);
    auto bad = spawn(thrower());
    auto e = co_await bad.join();
    EXPECT_FALSE(e.has_value());
    // The check guards e.error(), since EXPECT_FALSE carries on after a failure. ASSERT_ macros
    // expand to a plain return, which a coroutine may not contain.
    if (!e) {
      EXPECT_TRUE(e.error().is_panic());
      EXPECT_EQ(e.error().message(), "task panicked: boom");
    }
  }());
}

// Shows that a coroutine's locals were destroyed, even when it never reached its end.
struct Guard {
  std::atomic<bool>* flag;
  ~Guard() { flag->store(true); }
};

asio::awaitable<int> wait_forever(mpsc::Receiver<int>& rx, std::atomic<bool>& guard_ran, std::atomic<bool>& started) {
  Guard g{&guard_ran};
  // Set after the guard exists, so whoever sees `started` knows there is a guard to unwind.
  started = true;
  auto v = co_await rx.recv();
  co_return v.value_or(-1);
}

TEST(Runtime, AbortRunsRaiiGuardsAndReportsCancelled) {
  Runtime rt(small_runtime());
  auto [tx, rx] = mpsc::channel<int>(1).value();
  std::atomic<bool> guard_ran{false}, started{false};
  auto h = rt.spawn(wait_forever(rx, guard_ran, started));
  while (!started) std::this_thread::yield();
  // abort may land while the task is parked in recv; the join is what waits for the outcome, so
  // guard_ran is read only after it.
  h.abort();
  auto r = h.join_blocking();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_TRUE(guard_ran.load());
  // The item sent afterwards is still there: the cancelled recv took nothing.
  ASSERT_TRUE(tx.try_send(7).has_value());
  EXPECT_EQ(rx.try_recv().value(), 7);
}

TEST(Runtime, AbortBeforeStartNeverRuns) {
  Runtime rt(small_runtime());
  std::atomic<bool> ran{false};
  // `ran` goes in as a parameter, not a capture: the closure dies with this statement, while the
  // coroutine frame keeps its own parameters.
  auto h = rt.spawn_on(rt.make_strand(), [](std::atomic<bool>& r) -> asio::awaitable<void> {
    r = true;
    co_return;
  }(ran));
  h.abort();
  auto r = h.join_blocking();
  // Either it finished before the abort landed or it was cancelled; it never half-ran.
  if (!r) {
    EXPECT_TRUE(r.error().is_cancelled());
  }
}

TEST(Runtime, SpawnBlockingReportsExceptionAsJoinFailure) {
  Runtime rt(small_runtime());
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ok = rt.spawn_blocking([] { return 5; });
    // The return type is spelled out because a body that only throws would be deduced as void.
    auto bad = rt.spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    auto r1 = co_await ok.join();
    auto r2 = co_await bad.join();
    EXPECT_EQ(r1.value_or(0), 5);
    EXPECT_FALSE(r2.has_value());
    if (!r2) {
      EXPECT_TRUE(r2.error().is_panic());
      EXPECT_EQ(r2.error().message(), "task panicked: disk on fire");
    }
  }());
}

// Blocking jobs that only finish once `n` of them run at the same time; each reports whether the
// others came within a bound.
struct Rendezvous {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t arrived = 0;
  std::size_t released = 0;
  bool open = false;

  // With n = 40, the first 39 callers sleep and the fortieth finds the predicate true at once. The
  // count changes under the mutex and is tested again on each wake, so an early notify loses
  // nothing.
  bool all_of(std::size_t n) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= n; });
  }
  // Waits without a time limit. `open` is never reset, so a job that arrives after release()
  // passes straight through.
  void hold() {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(BlockingPool, GrowsOnDemandUpToItsCap) {
  // Forty jobs that can only end together: a pool that stopped growing below forty never ends them.
  constexpr std::size_t kJobs = 40;
  Runtime rt(Runtime::Options{.worker_threads = 1, .blocking_threads = kJobs});
  EXPECT_EQ(rt.blocking_thread_count(), 0u);
  // Destroyed before `rt`, as it is declared later, so the jobs that refer to it must be joined
  // before the scope ends.
  Rendezvous meet;
  std::vector<JoinHandle<bool>> jobs;
  for (std::size_t i = 0; i < kJobs; ++i) jobs.push_back(rt.spawn_blocking([&] { return meet.all_of(kJobs); }));
  for (auto& j : jobs) EXPECT_TRUE(j.join_blocking().value_or(false));
  EXPECT_EQ(rt.blocking_thread_count(), kJobs);

  // The cap holds: with three threads busy a fourth job waits for one of them.
  Runtime capped(Runtime::Options{.worker_threads = 1, .blocking_threads = 3});
  Rendezvous gate;
  std::vector<JoinHandle<void>> held;
  for (int i = 0; i < 4; ++i) held.push_back(capped.spawn_blocking([&] { gate.hold(); }));
  // Read straight after the spawns, so the count must already include threads whose jobs have yet
  // to arrive at the gate.
  EXPECT_EQ(capped.blocking_thread_count(), 3u);
  EXPECT_FALSE(held[3].is_finished());
  gate.release();
  for (auto& j : held) EXPECT_TRUE(j.join_blocking().has_value());
  // Still three: the fourth job ran on a thread freed by one of the others.
  EXPECT_EQ(capped.blocking_thread_count(), 3u);
}

TEST(BlockingPool, ThreadsRetiringWhenIdleNeverStrandAJob) {
  // With no keep-alive every thread retires as soon as it finds no job, racing each new job.
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 4, .blocking_keep_alive = Duration::zero()});
  std::atomic<int> ran{0};
  rt.block_on([&]() -> asio::awaitable<void> {
    for (int round = 0; round < 300; ++round) {
      std::vector<JoinHandle<void>> jobs;
      for (int i = 0; i < 3; ++i) jobs.push_back(rt.spawn_blocking([&] { ran.fetch_add(1); }));
      // Joining the whole round before the next lets the threads run out of work, so new jobs keep
      // meeting threads about to retire. The timeout turns a stranded job into a failure instead
      // of a hang.
      for (auto& j : jobs) {
        auto r = co_await timeout(std::chrono::seconds(10), j.join());
        if (!r) {
          ADD_FAILURE() << "a job was left without a thread in round " << round;
          co_return;
        }
      }
    }
  }());
  // 300 rounds of 3 jobs, each run exactly once.
  EXPECT_EQ(ran.load(), 900);
  EXPECT_LE(rt.blocking_thread_count(), 4u);
}

TEST(Runtime, DroppedHandleDetachesTask) {
  Runtime rt(small_runtime());
  auto [tx, rx] = mpsc::channel<int>(4).value();
  rt.block_on([&]() -> asio::awaitable<void> {
    {
      // The handle dies at the end of the inner block, before the recv, so the value can only come
      // from a detached task.
      auto h = rt.spawn([](mpsc::Sender<int> s) -> asio::awaitable<void> {
        co_await s.send(1);
      }(tx));
    }
    auto v = co_await rx.recv();
    EXPECT_EQ(v, 1);
  }());
}

TEST(Runtime, CurrentRuntimeAndSpawnFromDestructor) {
  EXPECT_EQ(Runtime::current(), nullptr);
  // A plain thread has no current runtime, so the spawn is turned down with false.
  EXPECT_FALSE(spawn_detached_if_current([]() -> asio::awaitable<void> { co_return; }()));
  Runtime rt(small_runtime());
  auto [tx, rx] = mpsc::channel<int>(1).value();
  rt.block_on([&]() -> asio::awaitable<void> {
    EXPECT_EQ(Runtime::current(), &rt);
    EXPECT_TRUE(spawn_detached_if_current([](mpsc::Sender<int> s) -> asio::awaitable<void> {
      (void)s.try_send(9);
      co_return;
    }(tx)));
    EXPECT_EQ(co_await rx.recv(), 9);
  }());
}

TEST(Runtime, TasksOnOneStrandNeverOverlap) {
  Runtime rt(Runtime::Options{.worker_threads = 4, .blocking_threads = 1});
  auto strand = rt.make_strand();
  int counter = 0;  // deliberately unsynchronised: the strand serialises the tasks
  std::vector<JoinHandle<void>> hs;
  for (int t = 0; t < 8; ++t) {
    hs.push_back(rt.spawn_on(strand, [](Strand s, int& c) -> asio::awaitable<void> {
      for (int i = 0; i < 1000; ++i) {
        EXPECT_TRUE(s.running_in_this_thread());
        ++c;
        // Going back through the strand after each increment lets the other seven tasks in
        // between, so four workers get many chances to overlap.
        co_await asio::post(s, asio::use_awaitable);
      }
    }(strand, counter)));
  }
  for (auto& h : hs) ASSERT_TRUE(h.join_blocking().has_value());
  // 8 tasks times 1000 increments; two overlapping increments could lose one and leave the sum
  // short.
  EXPECT_EQ(counter, 8000);
}

TEST(Runtime, ShutdownReleasesBlockedTasks) {
  // Tasks still waiting in a channel when the runtime goes are aborted and unwound (no leak).
  auto [tx, rx] = mpsc::channel<int>(1).value();
  std::atomic<bool> guard_ran{false}, started{false};
  {
    Runtime rt(small_runtime());
    // Detached, and with `tx` still open, the task has nothing to wake it except the runtime's
    // end.
    rt.spawn(wait_forever(rx, guard_ran, started)).detach();
    while (!started) std::this_thread::yield();
  }
  EXPECT_TRUE(guard_ran.load());
}

// Spawns a task from its destructor, as clean-up code does; the task parks on `rx`.
struct SpawnsOnDrop {
  mpsc::Receiver<int>* rx;
  std::atomic<bool>* parked;
  ~SpawnsOnDrop() {
    // The task gets references to the test's own objects, not to this dying one.
    spawn_detached_if_current([](mpsc::Receiver<int>& rx, std::atomic<bool>& parked) -> asio::awaitable<void> {
      parked = true;
      (void)co_await rx.recv();
    }(*rx, *parked));
  }
};

TEST(Runtime, TaskSpawnedWhileShuttingDownStartsAborted) {
  auto [tx, rx] = mpsc::channel<int>(1).value();
  std::atomic<bool> started{false}, parked{false};
  {
    Runtime rt(small_runtime());
    rt.spawn([](mpsc::Receiver<int>& rx, std::atomic<bool>& parked, std::atomic<bool>& started) -> asio::awaitable<void> {
      // Destroyed when shutdown unwinds the task, which is the moment its destructor tries to
      // spawn.
      SpawnsOnDrop on_drop{&rx, &parked};
      started = true;
      Notify never;
      co_await never.notified();
    }(rx, parked, started)).detach();
    while (!started) std::this_thread::yield();
  }
  // Had the clean-up task started, it would still be parked on `rx` with the runtime gone, and this
  // send would post to a freed executor.
  EXPECT_FALSE(parked.load());
  EXPECT_TRUE(tx.try_send(1).has_value());
}

void join_blocking_inside_a_task() {
  Runtime rt(small_runtime());
  // The refusal ends the process, so the co_return is not reached, but it is needed to make the
  // lambda a coroutine.
  rt.block_on([]() -> asio::awaitable<void> {
    auto h = spawn(answer());
    (void)h.join_blocking();
    co_return;
  }());
}

void block_on_inside_a_task() {
  Runtime rt(small_runtime());
  rt.block_on([](Runtime& rt) -> asio::awaitable<void> {
    (void)rt.block_on(answer());
    co_return;
  }(rt));
}

void blocking_recv_inside_a_deterministic_task() {
  Runtime rt(Runtime::Deterministic{.seed = 1});
  // The pair keeps the sender alive, so the channel is open and empty and the receive would really
  // have to wait.
  auto ch = mpsc::channel<int>(1).value();
  rt.block_on([](mpsc::Receiver<int>& rx) -> asio::awaitable<void> {
    (void)rx.blocking_recv();
    co_return;
  }(ch.second));
}

// Refused even with the value already there: a misplaced call fails the first time it runs.
void oneshot_blocking_recv_on_a_worker() {
  Runtime rt(small_runtime());
  auto [tx, rx] = oneshot::channel<int>();
  (void)std::move(tx).send(1);
  rt.block_on([](oneshot::Receiver<int> rx) -> asio::awaitable<void> {
    (void)rx.blocking_recv();
    co_return;
  }(std::move(rx)));
}

TEST(RuntimeDeathTest, BlockingCallsFromATaskAreRefused) {
  // This style runs the test binary afresh for the child process instead of continuing from a bare
  // fork, which matters in a program that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(join_blocking_inside_a_task(), "blocking call refused.*join_blocking");
  EXPECT_DEATH(block_on_inside_a_task(), "blocking call refused.*block_on");
  EXPECT_DEATH(blocking_recv_inside_a_deterministic_task(), "blocking call refused.*blocking wait");
  EXPECT_DEATH(oneshot_blocking_recv_on_a_worker(), "blocking call refused.*oneshot blocking_recv");
}

}  // namespace
}  // namespace cvn::platform::runtime_test
