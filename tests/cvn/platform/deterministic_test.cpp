// The test mode of the runtime: the test's thread runs every task, virtual time moves from deadline to
// deadline, and a seed fixes every random choice.
#include "cvn/platform/channel.hpp"
#include "cvn/platform/net.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/select.hpp"
#include "cvn/platform/sync.hpp"
#include "cvn/platform/timer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace cvn::platform::deterministic_test {
namespace {

using namespace std::chrono_literals;

TEST(DeterministicRuntime, RunUntilIdleRunsEveryReadyTaskOnTheTestThread) {
  Runtime rt(Runtime::Deterministic{.seed = 1});
  // Ten items have to pass through four slots, so producer and consumer must wake each other
  // several times. One run_until_idle() covers all of these handovers, and the consumer's loop
  // ends when the finished producer's sender is gone.
  auto [tx, rx] = mpsc::channel<int>(4).value();
  std::vector<int> got;
  auto consumer = rt.spawn([](mpsc::Receiver<int> rx, std::vector<int>& got) -> asio::awaitable<void> {
    while (auto v = co_await rx.recv()) got.push_back(*v);
  }(std::move(rx), got));
  auto producer = rt.spawn([](mpsc::Sender<int> tx) -> asio::awaitable<void> {
    for (int i = 0; i < 10; ++i) (void)co_await tx.send(i);
  }(std::move(tx)));
  EXPECT_EQ(rt.live_tasks(), 2u);
  rt.run_until_idle();
  EXPECT_TRUE(producer.is_finished());
  EXPECT_TRUE(consumer.is_finished());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(DeterministicRuntime, AdvanceStepsDeadlineByDeadline) {
  Runtime rt(Runtime::Deterministic{.seed = 1});
  auto& clock = rt.manual_clock();
  const Instant t0 = clock.now();
  std::vector<std::pair<int, Duration>> fired;
  // Each sleeper, once woken, arms a second sleep: advance must see deadlines made while it steps.
  for (int i : {3, 1, 2}) {
    rt.spawn([](int i, const Clock& c, Instant t0, std::vector<std::pair<int, Duration>>& out) -> asio::awaitable<void> {
      co_await sleep(std::chrono::seconds(i), c);
      out.emplace_back(i, c.now() - t0);
      co_await sleep(std::chrono::milliseconds(500), c);
      // 10 + i marks the second wake of sleeper i, so 11 is sleeper 1 waking again at 1 s + 500
      // ms.
      out.emplace_back(10 + i, c.now() - t0);
    }(i, clock, t0, fired)).detach();
  }
  rt.run_until_idle();
  EXPECT_TRUE(fired.empty());
  // Sleeper 1 wakes at 1 s and arms a deadline at 1.5 s, which falls inside this same advance and
  // fires before sleeper 2 at 2 s. A deadline exactly at the end counts; sleeper 2's next one, at
  // 2.5 s, has to wait for the following advance.
  rt.advance(2s);
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[0], std::make_pair(1, Duration(1s)));
  EXPECT_EQ(fired[1], std::make_pair(11, Duration(1500ms)));
  EXPECT_EQ(fired[2], std::make_pair(2, Duration(2s)));
  EXPECT_EQ(clock.now() - t0, Duration(2s));
  rt.advance(10s);
  ASSERT_EQ(fired.size(), 6u);
  EXPECT_EQ(fired[3], std::make_pair(12, Duration(2500ms)));
  EXPECT_EQ(fired[4], std::make_pair(3, Duration(3s)));
  EXPECT_EQ(fired[5], std::make_pair(13, Duration(3500ms)));
  EXPECT_EQ(rt.live_tasks(), 0u);
}

TEST(DeterministicRuntime, RunUntilStopsWhenThePredicateHoldsOrAtTheVirtualLimit) {
  Runtime rt(Runtime::Deterministic{.seed = 1});
  auto& clock = rt.manual_clock();
  const Instant t0 = clock.now();
  int ticks = 0;
  auto h = rt.spawn([](const Clock& c, int& ticks) -> asio::awaitable<void> {
    Interval iv(100ms, MissedTickBehavior::Burst, c);
    for (;;) {
      co_await iv.tick();
      ++ticks;
    }
  }(clock, ticks));
  EXPECT_TRUE(rt.run_until([&] { return ticks == 5; }, 10s));
  // The first tick comes at once, so the fifth falls at 400 ms and not 500 ms. The clock stops
  // there, far short of the 10 s limit.
  EXPECT_EQ(clock.now() - t0, Duration(400ms));
  EXPECT_FALSE(rt.run_until([] { return false; }, 1s));
  EXPECT_EQ(clock.now() - t0, Duration(1400ms));
  // The predicate never holds, so the full second passes, from 400 ms to 1400 ms. That adds ten
  // ticks, at 500 ms up to and including 1400 ms, to the first five.
  EXPECT_EQ(ticks, 15);
  // The loop has no end of its own, so the task must be aborted. The runtime is then run once more
  // so that the abort can take effect.
  h.abort();
  rt.run_until_idle();
  EXPECT_TRUE(h.is_finished());
}

TEST(DeterministicRuntime, BlockOnMovesVirtualTimeAndTimeoutElapses) {
  Runtime rt(Runtime::Deterministic{.seed = 1});
  const Clock& clock = rt.clock();
  const Instant t0 = clock.now();
  auto r = rt.block_on([](const Clock& c) -> asio::awaitable<std::expected<void, Elapsed>> {
    // Nothing notifies `never`, so the timer alone can end this. With no task ready, block_on
    // moves the clock on to that deadline, and the 30 s pass without real waiting.
    Notify never;
    co_return co_await timeout(30s, never.notified(), c);
  }(clock));
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(clock.now() - t0, Duration(30s));
  // A task nothing can wake is reported instead of hanging the test.
  EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> {
    // No timer is armed here either, so there is no deadline to move to and block_on throws.
    Notify never;
    co_await never.notified();
  }()),
               std::runtime_error);
}

TEST(DeterministicRuntime, SpawnBlockingRunsInline) {
  Runtime rt(Runtime::Deterministic{.seed = 1});
  auto h = rt.spawn_blocking([] { return 7; });
  rt.run_until_idle();
  ASSERT_TRUE(h.is_finished());
  EXPECT_EQ(h.join_blocking().value(), 7);
}

// Returns, for each of 64 rounds, the index of the source that won the select. It builds its own
// runtime on each call, so two calls share no random state.
std::vector<std::size_t> random_start_trace(std::uint64_t seed) {
  Runtime rt(Runtime::Deterministic{.seed = seed});
  return rt.block_on([]() -> asio::awaitable<std::vector<std::size_t>> {
    // Unbounded channels, because each round adds three items and takes one: 128 are left over at
    // the end, and a full channel would stall the loop.
    auto [tx1, rx1] = mpsc::unbounded_channel<int>();
    auto [tx2, rx2] = mpsc::unbounded_channel<int>();
    auto [tx3, rx3] = mpsc::unbounded_channel<int>();
    std::vector<std::size_t> trace;
    Selector sel(SelectOrder::RandomStart);
    for (int i = 0; i < 64; ++i) {
      (void)tx1.send(i), (void)tx2.send(i), (void)tx3.send(i);
      // All three sources are ready in every round, so readiness cannot decide the winner; only
      // the random starting point does.
      trace.push_back((co_await sel(rx1, rx2, rx3)).index());
    }
    co_return trace;
  }());
}

TEST(DeterministicRuntime, SelectRandomStartFollowsTheSeed) {
  EXPECT_EQ(random_start_trace(42), random_start_trace(42));
  // Both seeds are fixed, so this comparison does not vary from run to run.
  EXPECT_NE(random_start_trace(42), random_start_trace(43));
}

TEST(DeterministicRuntime, LoopbackTcpWorksWithoutThreads) {
  Runtime rt(Runtime::Deterministic{.seed = 1});
  auto got = rt.block_on([]() -> asio::awaitable<std::string> {
    // Port 0 lets the system pick a free port, so parallel test runs do not collide. The number
    // has to be read before the listener is moved into the server task.
    auto bound = co_await TcpListener::bind("127.0.0.1", 0);
    // The ASSERT_ macros leave with a plain return, which a coroutine may not contain, so failures
    // inside this body are recorded with ADD_FAILURE.
    if (!bound) ADD_FAILURE() << bound.error().message();
    auto listener = std::move(bound).value();
    auto port = listener.local_port();
    auto server = spawn([](TcpListener l) -> asio::awaitable<void> {
      auto accepted = co_await l.accept();
      if (!accepted) ADD_FAILURE() << "accept: " << accepted.error().message();
      auto s = std::move(accepted).value();
      std::string hello = "hello";
      (void)co_await s.write_all(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
    }(std::move(listener)));
    auto connected = co_await TcpStream::connect("127.0.0.1", port);
    if (!connected) ADD_FAILURE() << "connect: " << connected.error().message();
    auto c = std::move(connected).value();
    std::string out;
    std::uint8_t buf[16];
    // TCP keeps no message boundaries, so "hello" may arrive in pieces. The loop collects until a
    // read of 0 bytes, which comes when the server's coroutine ends and its stream is closed.
    for (;;) {
      auto r = co_await c.read(buf);
      if (!r) ADD_FAILURE() << "read: " << r.error().message();
      auto n = r.value();
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(buf), n);
    }
    (void)co_await server.join();
    co_return out;
  }());
  EXPECT_EQ(got, "hello");
}

// Cases carry their own handlers: swapping the order of the cases cannot swap the branches.
TEST(SelectCases, HandlerBelongsToItsSource) {
  Runtime rt(Runtime::Deterministic{.seed = 1});
  rt.block_on([]() -> asio::awaitable<void> {
    // Both senders live until the end of this coroutine, so no receive can end empty and the
    // handlers may dereference `*v`.
    auto [tx_a, rx_a] = mpsc::channel<int>(4).value();
    auto [tx_b, rx_b] = mpsc::channel<int>(4).value();
    (void)tx_b.try_send(2);
    // Only b has an item, so b's handler must run although a is listed first. The second select
    // swaps the cases and must still pick b's handler.
    auto a_first = co_await select(on(rx_a, [](std::optional<int> v) { return std::string("a") + std::to_string(*v); }),
                                   on(rx_b, [](std::optional<int> v) { return std::string("b") + std::to_string(*v); }));
    EXPECT_EQ(a_first, "b2");
    (void)tx_b.try_send(3);
    auto b_first = co_await select(on(rx_b, [](std::optional<int> v) { return std::string("b") + std::to_string(*v); }),
                                   on(rx_a, [](std::optional<int> v) { return std::string("a") + std::to_string(*v); }));
    EXPECT_EQ(b_first, "b3");
    // An awaitable handler is awaited; void handlers make a void select.
    int seen = 0;
    (void)tx_a.try_send(5);
    co_await select(on(rx_b, [&](std::optional<int>) { seen = -1; }),
                    on(rx_a, [&](std::optional<int> v) -> asio::awaitable<void> {
                      seen = *v;
                      co_return;
                    }));
    EXPECT_EQ(seen, 5);
  }());
}

TEST(SelectCases, FreeSlotAndJoinHandleAreSources) {
  Runtime rt(Runtime::Deterministic{.seed = 1});
  rt.block_on([]() -> asio::awaitable<void> {
    const Clock& clock = Runtime::current()->clock();
    // The one slot is filled right away, so a free slot appears only when the drainer takes the
    // item after its first sleep.
    auto [tx, rx] = mpsc::channel<int>(1).value();
    (void)tx.try_send(1);
    // The receiver and clock are passed by reference. They outlive the drainer because the second
    // select below sees it finish before this coroutine ends.
    auto drainer = spawn([](mpsc::Receiver<int>& rx, const Clock& c) -> asio::awaitable<int> {
      co_await sleep(1s, c);
      auto v = co_await rx.recv();
      co_await sleep(1s, c);
      co_return *v;
    }(rx, clock));
    // The source is made once and used in both selects, so it must work again after it has already
    // given out a permit.
    auto slot = tx.free_slot();
    // The slot frees after 1 s; the drainer ends after 2 s.
    auto first = co_await select(on(slot, [](std::expected<mpsc::Permit<int>, ReserveError> p) {
                                   EXPECT_TRUE(p.has_value());
                                   // Sending 2 fills the slot again, and the drainer receives only
                                   // once. In the second select the slot can therefore not become
                                   // free, which leaves the drainer as the only source that can
                                   // win.
                                   if (p) p->send(2);
                                   return 1;
                                 }),
                                 on(drainer, [](JoinResult<int>) { return 2; }));
    EXPECT_EQ(first, 1);
    auto second = co_await select(on(slot, [](std::expected<mpsc::Permit<int>, ReserveError>) { return 1; }),
                                  on(drainer, [](JoinResult<int> r) {
                                    // The drainer took its item before 2 was sent, so its result
                                    // is the first item, 1.
                                    EXPECT_EQ(r.value(), 1);
                                    return 2;
                                  }));
    EXPECT_EQ(second, 2);
  }());
}

}  // namespace
}  // namespace cvn::platform::deterministic_test
