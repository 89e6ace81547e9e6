// Waiters on bounded channels, semaphores and mutexes are served in arrival order, one per freed slot,
// and sync objects destroyed under a parked waiter leave nothing behind that touches them.
#include "cvn/platform/channel.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/sync.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cvn::platform::fair_waking_test {
namespace {

TEST(FairWaking, ParkedSendersGetSlotsInArrivalOrderAheadOfTrySend) {
  Runtime rt(Runtime::Deterministic{.seed = 1});
  auto [tx, rx] = mpsc::channel<int>(1).value();
  (void)tx.try_send(0);
  std::vector<JoinHandle<void>> senders;
  for (int i = 1; i <= 5; ++i) {
    senders.push_back(rt.spawn([](mpsc::Sender<int> tx, int i) -> asio::awaitable<void> {
      (void)co_await tx.send(i);
    }(tx, i)));
    rt.run_until_idle();  // each parks before the next arrives
  }
  std::vector<int> got;
  for (int round = 0; round < 6; ++round) {
    got.push_back(rx.try_recv().value());
    // The freed slot already belongs to the first parked sender: a try_send cannot take it.
    if (round < 5) {
      auto overtaker = tx.try_send(100);
      EXPECT_FALSE(overtaker.has_value());
      if (!overtaker) {
        EXPECT_TRUE(overtaker.error().is_full());
      }
    }
    rt.run_until_idle();
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  for (auto& s : senders) EXPECT_TRUE(s.is_finished());
}

// A freed slot wakes one parked sender, not all of them.
TEST(FairWaking, OneWakePerFreedSlot) {
  Runtime rt(Runtime::Deterministic{.seed = 1});
  auto [tx, rx] = mpsc::channel<int>(1).value();
  (void)tx.try_send(0);
  constexpr int kSenders = 64;
  for (int i = 0; i < kSenders; ++i)
    rt.spawn([](mpsc::Sender<int> tx, int i) -> asio::awaitable<void> { (void)co_await tx.send(i); }(tx, i)).detach();
  rt.run_until_idle();
  for (int i = 0; i < kSenders; ++i) {
    ASSERT_TRUE(rx.try_recv().has_value());
    auto handlers = rt.run_until_idle();
    EXPECT_LE(handlers, 8u) << "slot " << i << " woke " << handlers << " handlers";
  }
}

TEST(FairWaking, SemaphoreServesWaitersInOrderAndPassesOnACancelledGrant) {
  Runtime rt(Runtime::Deterministic{.seed = 1});
  Semaphore sem(0);
  std::vector<std::string> order;
  auto waiter = [&](std::string name, std::size_t n) {
    auto h = rt.spawn([](Semaphore& s, std::vector<std::string>& order, std::string name, std::size_t n) -> asio::awaitable<void> {
      auto p = co_await s.acquire(n);
      order.push_back(name);
      p.forget();
    }(sem, order, name, n));
    rt.run_until_idle();
    return h;
  };
  auto a = waiter("a", 1);
  auto b = waiter("b", 2);  // needs two: holds the ones behind it back until it has them
  auto c = waiter("c", 1);
  auto d = waiter("d", 1);
  sem.add_permits(1);
  rt.run_until_idle();
  EXPECT_EQ(order, (std::vector<std::string>{"a"}));
  sem.add_permits(1);
  rt.run_until_idle();
  EXPECT_EQ(order, (std::vector<std::string>{"a"}));
  EXPECT_FALSE(sem.try_acquire().has_value()) << "try_acquire overtook a parked waiter";
  sem.add_permits(1);
  rt.run_until_idle();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
  // c is aborted after its permit was granted but before it ran: the permit goes on to d.
  c.abort();
  sem.add_permits(1);
  rt.run_until_idle();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_TRUE(c.is_finished());
  EXPECT_EQ(sem.available_permits(), 0u);
}

TEST(FairWaking, AsyncMutexHandsOverInArrivalOrder) {
  Runtime rt(Runtime::Deterministic{.seed = 1});
  AsyncMutex<std::vector<int>> m;
  auto held = m.try_lock();
  ASSERT_TRUE(held.has_value());
  for (int i = 0; i < 4; ++i) {
    rt.spawn([](AsyncMutex<std::vector<int>>& m, int i) -> asio::awaitable<void> {
      auto g = co_await m.lock();
      g->push_back(i);
    }(m, i)).detach();
    rt.run_until_idle();
  }
  held.reset();
  EXPECT_FALSE(m.try_lock().has_value()) << "try_lock overtook a parked waiter";
  rt.run_until_idle();
  auto g = m.try_lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(**g, (std::vector<int>{0, 1, 2, 3}));
}

// Destroying a sync object with a task parked on it, then aborting that task, must not touch the
// destroyed object (the abort arrives first, the wake of the destruction second).
TEST(FairWaking, DestroyedSyncObjectWithParkedWaiterIsNeverTouchedAgain) {
  struct Case {
    const char* name;
    std::function<JoinHandle<void>(Runtime&, std::shared_ptr<void>&)> park;
  };
  const Case cases[] = {
      {"Notify",
       [](Runtime& rt, std::shared_ptr<void>& keep) {
         auto n = std::make_shared<Notify>();
         keep = n;
         return rt.spawn([](Notify& n) -> asio::awaitable<void> { co_await n.notified(); }(*n));
       }},
      {"Semaphore",
       [](Runtime& rt, std::shared_ptr<void>& keep) {
         auto s = std::make_shared<Semaphore>(0);
         keep = s;
         return rt.spawn([](Semaphore& s) -> asio::awaitable<void> { (void)co_await s.acquire(); }(*s));
       }},
      {"AsyncMutex",
       [](Runtime& rt, std::shared_ptr<void>& keep) {
         using M = AsyncMutex<int>;
         auto m = std::make_shared<M>(0);
         keep = m;
         // The holder's guard is never released (as if the holder vanished), so the waiter stays parked.
         alignas(M::Guard) static unsigned char holder[sizeof(M::Guard)];
         new (holder) M::Guard(std::move(*m->try_lock()));
         return rt.spawn([](M& m) -> asio::awaitable<void> { (void)co_await m.lock(); }(*m));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt(Runtime::Deterministic{.seed = 1});
    std::shared_ptr<void> object;
    auto h = c.park(rt, object);
    rt.run_until_idle();
    ASSERT_FALSE(h.is_finished());
    h.abort();
    object.reset();
    rt.run_until_idle();
    EXPECT_TRUE(h.is_finished());
  }
}

TEST(Watch, SendDestroysTheOldValueOutsideTheLock) {
  // A value whose destructor reads the channel it lived in.
  struct Reader {
    std::function<void()> on_destroy;
    ~Reader() {
      if (on_destroy) on_destroy();
    }
  };
  auto [tx, rx] = watch::channel(std::make_shared<Reader>());
  int seen_in_destructor = 0;
  {
    auto first = tx.borrow();
    first->on_destroy = [&, r = &rx] {
      (void)r->has_changed();  // takes the channel's lock
      ++seen_in_destructor;
    };
  }
  ASSERT_TRUE(tx.send(std::make_shared<Reader>()).has_value());
  EXPECT_EQ(seen_in_destructor, 1);
}

TEST(Mpsc, RingShrinksAfterABurst) {
  detail::Ring<int> ring;
  for (int i = 0; i < 100000; ++i) ring.push(i);
  EXPECT_GE(ring.slot_count(), 100000u);
  for (int i = 0; i < 100000; ++i) ASSERT_EQ(ring.pop(), i);
  EXPECT_LE(ring.slot_count(), 32u);
  // Still a working ring after shrinking, across the wrap.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 40; ++i) ring.push(i);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(ring.pop(), i);
  }
}

}  // namespace
}  // namespace cvn::platform::fair_waking_test
