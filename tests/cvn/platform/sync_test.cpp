/*
 * Exercises the notification, shutdown, semaphore, mutex and read-write lock primitives through
 * coroutines spawned on a test runtime. Tests that must observe a parked task use the
 * deterministic runtime: spawn, run until idle, assert that nothing finished, change the state,
 * then run until idle again. Contention tests use real worker threads and judge only totals and
 * bounds, since the interleaving differs from run to run. State reaches a spawned lambda through
 * parameters, and what is passed by reference has to outlive the task.
 */
#include "cvn/platform/sync.hpp"

#include "cvn/test/runtime.hpp"
#include "cvn/platform/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <memory>
#include <vector>

namespace cvn::platform::sync_test {
namespace {

using cvn::test::small_runtime;

TEST(Notify, KeepsOnePermit) {
  Notify n;
  EXPECT_FALSE(n.try_take());
  n.notify_one();
  // The second call finds a permit already stored and adds nothing, so one take succeeds and the
  // next fails.
  n.notify_one();
  EXPECT_TRUE(n.try_take());
  EXPECT_FALSE(n.try_take());
}

TEST(Notify, NotifyWaitersWakesParkedWaitersAndStoresNothing) {
  Runtime rt(Runtime::Deterministic{.seed = 1});
  Notify n;
  int woken = 0;
  std::vector<JoinHandle<void>> hs;
  for (int i = 0; i < 3; ++i) {
    // The closure is a temporary that dies at the end of this statement, while the coroutine runs
    // later. Parameters are kept in the coroutine frame; captures would dangle.
    hs.push_back(rt.spawn([](Notify& nn, int& w) -> asio::awaitable<void> {
      co_await nn.notified();
      ++w;
    }(n, woken)));
  }
  rt.run_until_idle();  // all three are parked now
  EXPECT_EQ(woken, 0);
  n.notify_waiters();
  rt.run_until_idle();
  EXPECT_EQ(woken, 3);
  for (auto& h : hs) EXPECT_TRUE(h.is_finished());
  EXPECT_FALSE(n.try_take());
}

TEST(Notify, WakesWaiterFromAnotherThread) {
  Runtime rt(small_runtime());
  Notify n;
  std::thread t([&n] { n.notify_one(); });
  // Joining first puts the notification before the wait, so block_on completes on the stored
  // permit. If the permit were lost, this test would hang.
  t.join();
  rt.block_on(n.notified());
}

TEST(ShutdownSignal, LevelTriggeredAndShared) {
  Runtime rt(small_runtime());
  ShutdownSignal s;
  auto copy = s;
  auto h = rt.spawn([](ShutdownSignal sig) -> asio::awaitable<void> { co_await sig.wait(); }(copy));
  EXPECT_FALSE(s.is_triggered());
  // The task may or may not have parked by now. Either order must complete, because the triggered
  // state persists and is shared by the copies.
  s.trigger();
  EXPECT_TRUE(copy.is_triggered());
  ASSERT_TRUE(h.join_blocking().has_value());
  rt.block_on(s.wait());  // already triggered: completes at once
}

// Concurrent triggers race on the flag; exactly one of them may write the debug line, and every
// trigger still wakes the waiters parked at that moment.
TEST(ShutdownSignal, OnlyTheFirstOfConcurrentTriggersLogs) {
  // The sink has to exist before the first trigger, and at Debug level, or the line counted below
  // would not be captured.
  log::MemorySink sink(log::Level::Debug);
  Runtime rt(Runtime::Deterministic{.seed = 3});
  ShutdownSignal s;
  auto before = s;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([copy = s]() mutable { copy.trigger(); });
  for (auto& t : threads) t.join();
  // A ninth trigger, certain to come after the flag is set, must add no second line.
  s.trigger();
  EXPECT_EQ(sink.count("shutdown triggered, notifying waiters"), 1u);
  ShutdownSignal after = s;
  EXPECT_TRUE(before.is_triggered());
  EXPECT_TRUE(after.is_triggered());
  auto waiter = rt.spawn(after.wait());
  rt.run_until_idle();
  EXPECT_TRUE(waiter.is_finished());
}

// A waiter parked before the trigger is woken by it; one that arrives later completes at once.
TEST(ShutdownSignal, ParkedAndLateWaitersComplete) {
  Runtime rt(Runtime::Deterministic{.seed = 4});
  ShutdownSignal s;
  auto parked = rt.spawn(s.wait());
  rt.run_until_idle();
  EXPECT_FALSE(parked.is_finished());
  s.trigger();
  rt.run_until_idle();
  EXPECT_TRUE(parked.is_finished());
  auto late = rt.spawn(s.wait());
  rt.run_until_idle();
  EXPECT_TRUE(late.is_finished());
}

TEST(Semaphore, PermitsTryAcquireAndOwned) {
  auto sem = std::make_shared<Semaphore>(2);
  auto a = sem->try_acquire();
  ASSERT_TRUE(a.has_value());
  // One of two permits is left, so a request for two fails. It must not keep the one it could have
  // had: the owned acquire below still gets it.
  EXPECT_FALSE(sem->try_acquire(2).has_value());
  auto b = Semaphore::try_acquire_owned(sem);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(sem->available_permits(), 0u);
  a.reset();
  EXPECT_EQ(sem->available_permits(), 1u);
  b.reset();
  EXPECT_EQ(sem->available_permits(), 2u);
  auto c = sem->try_acquire();
  // A forgotten permit is not handed back when its holder goes away, so the total drops from 2 to
  // 1 for good; adding 3 then gives 4.
  c->forget();
  c.reset();
  EXPECT_EQ(sem->available_permits(), 1u);
  sem->add_permits(3);
  EXPECT_EQ(sem->available_permits(), 4u);
}

TEST(Semaphore, BoundsConcurrency) {
  Runtime rt(Runtime::Options{.worker_threads = 4, .blocking_threads = 1});
  auto sem = std::make_shared<Semaphore>(2);
  std::atomic<int> inside{0}, peak{0};
  std::vector<JoinHandle<void>> hs;
  for (int i = 0; i < 16; ++i) {
    hs.push_back(rt.spawn([](std::shared_ptr<Semaphore> s, std::atomic<int>& in, std::atomic<int>& pk) -> asio::awaitable<void> {
      for (int k = 0; k < 50; ++k) {
        auto p = co_await Semaphore::acquire_owned(s);
        int now = ++in;
        int prev = pk.load();
        // Raises the peak to at least this task's count. A failed exchange reloads prev, so the
        // loop ends once another task has recorded a value as high.
        while (now > prev && !pk.compare_exchange_weak(prev, now)) {}
        // Reposting while the permit is held lets other tasks run in between, which gives an
        // excess holder the chance to show up in the count.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        // The count drops before p is destroyed at the end of the loop body. In the reverse order
        // a new holder could be counted next to this one and push the peak past 2.
        --in;
      }
    }(sem, inside, peak)));
  }
  for (auto& h : hs) ASSERT_TRUE(h.join_blocking().has_value());
  EXPECT_LE(peak.load(), 2);
  EXPECT_EQ(sem->available_permits(), 2u);
}

TEST(AsyncMutex, ExcludesAcrossAwaitPoints) {
  Runtime rt(Runtime::Options{.worker_threads = 4, .blocking_threads = 1});
  AsyncMutex<long> m(0);
  std::vector<JoinHandle<void>> hs;
  for (int i = 0; i < 8; ++i) {
    hs.push_back(rt.spawn([](AsyncMutex<long>& mu) -> asio::awaitable<void> {
      for (int k = 0; k < 200; ++k) {
        auto g = co_await mu.lock();
        long v = *g;
        // Suspending between the read and the write of the value opens the window in which a
        // second holder would read the same v.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        *g = v + 1;  // lost updates would show if two tasks held the lock
      }
    }(m)));
  }
  for (auto& h : hs) ASSERT_TRUE(h.join_blocking().has_value());
  auto g = m.try_lock();
  ASSERT_TRUE(g.has_value());
  // 8 tasks times 200 increments gives 1600. The guard stays alive, so the try_lock after it has
  // to fail.
  EXPECT_EQ(**g, 1600);
  EXPECT_FALSE(m.try_lock().has_value());
}

// The "/get" pool's barrier: readers never wait, a writer waits for those in and shuts out new ones.
TEST(AsyncRwLock, WriterWaitsForReadersAndShutsOutNewOnes) {
  Runtime rt(Runtime::Deterministic{.seed = 1});
  AsyncRwLock lock;
  auto first = lock.try_read();
  auto second = lock.try_read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(lock.readers(), 2u);
  EXPECT_FALSE(lock.try_write().has_value());

  bool written = false;
  auto writer = rt.spawn([](AsyncRwLock l, bool& done) -> asio::awaitable<void> {
    auto guard = co_await l.write();
    done = true;
  }(lock, written));
  rt.run_until_idle();
  EXPECT_FALSE(written);
  EXPECT_FALSE(lock.try_read().has_value()) << "a queued writer holds back new readers";

  first.reset();
  rt.run_until_idle();
  EXPECT_FALSE(written) << "one reader is still in";
  second.reset();
  rt.run_until_idle();
  EXPECT_TRUE(written);
  ASSERT_TRUE(writer.is_finished());
  EXPECT_EQ(lock.readers(), 0u);
  // The writer's guard was a local of its coroutine, so the finished task has already released the
  // lock.
  EXPECT_TRUE(lock.try_read().has_value());
}

TEST(AsyncRwLock, HeldWriteRefusesReadersUntilReleased) {
  Runtime rt(Runtime::Deterministic{.seed = 1});
  AsyncRwLock lock;
  auto write = lock.try_write();
  ASSERT_TRUE(write.has_value());
  EXPECT_FALSE(lock.try_read().has_value());
  EXPECT_FALSE(lock.try_write().has_value());
  bool read = false;
  auto reader = rt.spawn([](AsyncRwLock l, bool& done) -> asio::awaitable<void> {
    auto guard = co_await l.read();
    done = true;
  }(lock, read));
  rt.run_until_idle();
  EXPECT_FALSE(read);
  write.reset();
  rt.run_until_idle();
  EXPECT_TRUE(read);
  EXPECT_TRUE(lock.try_write().has_value());
}

// Aborting a queued writer must also undo its hold on new readers, while the reader that was in
// all along keeps its place.
TEST(AsyncRwLock, CancelledWriteTakesNothingAndLetsReadersBackIn) {
  Runtime rt(Runtime::Deterministic{.seed = 1});
  AsyncRwLock lock;
  auto reader = lock.try_read();
  ASSERT_TRUE(reader.has_value());
  auto writer = rt.spawn([](AsyncRwLock l) -> asio::awaitable<void> { auto guard = co_await l.write(); }(lock));
  rt.run_until_idle();
  EXPECT_FALSE(lock.try_read().has_value());
  writer.abort();
  // The abort needs another run to unwind the parked coroutine before its result can be inspected.
  rt.run_until_idle();
  ASSERT_TRUE(writer.is_finished());
  EXPECT_TRUE(writer.join_blocking().error().is_cancelled());
  auto again = lock.try_read();
  EXPECT_TRUE(again.has_value());
  EXPECT_EQ(lock.readers(), 2u);
  reader.reset();
  again.reset();
  EXPECT_TRUE(lock.try_write().has_value());
}

// A read guard moved into a blocking job holds the writer until the job has ended (run under TSan too).
TEST(AsyncRwLock, ReadGuardMovesIntoBlockingJobs) {
  Runtime rt(small_runtime());
  AsyncRwLock lock;
  std::latch go(1);
  std::atomic<int> finished{0};
  std::vector<JoinHandle<void>> jobs;
  for (int i = 0; i < 2; ++i) {
    auto guard = lock.try_read();
    ASSERT_TRUE(guard.has_value());
    // The guard is taken before the job is submitted, so both reads are held when the writer is
    // spawned, even if no job has started.
    jobs.push_back(rt.spawn_blocking([g = std::move(*guard), &go, &finished]() mutable {
      go.wait();
      finished.fetch_add(1);
      // Moving the guard into a local releases it as the body ends, not whenever the closure is
      // destroyed. The increment comes first, so a writer that gets in reads 2.
      auto released = std::move(g);
    }));
  }
  auto writer = rt.spawn([](AsyncRwLock l, std::atomic<int>& f) -> asio::awaitable<int> {
    auto guard = co_await l.write();
    co_return f.load();
  }(lock, finished));
  EXPECT_FALSE(writer.is_finished());
  go.count_down();
  auto seen = writer.join_blocking();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, 2);
  for (auto& job : jobs) EXPECT_TRUE(job.join_blocking().has_value());
}

}  // namespace
}  // namespace cvn::platform::sync_test
