/*
 * Checks intervals, sleeps and timeouts against exact instants, mostly on a manual clock that
 * moves only when told to. Instants are turned into offsets from a recorded start, so expected
 * schedules can be written as plain numbers. The interval tests come in two forms: one polls due
 * ticks directly after moving the clock, the other awaits them in a task on the deterministic
 * runtime and records when each arrived. The last test mixes virtual time with a real loopback
 * socket.
 */
#include "cvn/platform/timer.hpp"

#include "cvn/test/runtime.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/net.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace cvn::platform::timer_test {
namespace {

using namespace std::chrono_literals;
using cvn::test::small_runtime;

long ms_since(Instant t, Instant start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count());
}

// Offsets (ms from the start) of every tick due now.
std::vector<long> due_ticks(Interval& iv, Instant start) {
  // Draining ends because a manual clock stands still during the loop: once the next tick lies
  // after now, try_tick returns nothing.
  std::vector<long> out;
  while (auto t = iv.try_tick()) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(*t - start).count());
  return out;
}

// Reads the schedule without taking a tick, so it can be called between drains without disturbing
// them.
long next_ms(const Interval& iv, Instant start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(iv.next_tick() - start).count();
}

// One row of the table: how long the clock jumps after the first tick, the ticks then due, and the
// tick scheduled after those, all in milliseconds from the start.
struct MissedCase {
  MissedTickBehavior behavior;
  std::chrono::milliseconds stall;
  std::vector<long> ticks_after_stall;
  long next_after_stall;
};

std::string missed_case_name(const ::testing::TestParamInfo<MissedCase>& info) {
  // Indexed by the enum's numeric value, so the order must match the enumerators or cases run
  // under the wrong label. A name comes out as "BurstAfter1000ms", and the stall keeps names
  // unique within a behavior.
  static const char* const names[] = {"Burst", "Delay", "Skip"};
  return std::string(names[static_cast<int>(info.param.behavior)]) + "After" + std::to_string(info.param.stall.count()) +
         "ms";
}

class IntervalMissed : public ::testing::TestWithParam<MissedCase> {};

// Takes the first tick, stalls, drains, then moves on to the predicted tick. With Delay and 1100
// ms, the drain gives 250 and the next tick is 1350; advancing 1350 - 1100 = 250 ms makes it due,
// and 1600 follows.
TEST_P(IntervalMissed, OnManualClock) {
  const auto& c = GetParam();
  ManualClock clock;
  Instant start = clock.now();
  Interval iv(250ms, c.behavior, clock);
  EXPECT_EQ(due_ticks(iv, start), std::vector<long>{0});  // the first tick is immediate
  clock.advance(c.stall);
  EXPECT_EQ(due_ticks(iv, start), c.ticks_after_stall);
  EXPECT_EQ(next_ms(iv, start), c.next_after_stall);
  // Lands exactly on the next tick, so it is taken on time and all three behaviors must continue
  // one plain period later.
  clock.advance(std::chrono::milliseconds(c.next_after_stall) - c.stall);
  EXPECT_EQ(due_ticks(iv, start), std::vector<long>{c.next_after_stall});
  EXPECT_EQ(next_ms(iv, start), c.next_after_stall + 250);
}

// At 1000 ms every behavior predicts 1250, so that stall separates them only by the ticks drained.
// At 1100 ms Delay counts from the late take (1100 + 250 = 1350), while Skip stays on the grid at
// 1250. At 400 ms just one tick was missed, so Burst and Skip agree on 500 and Delay gives 650.
INSTANTIATE_TEST_SUITE_P(
    Behaviors, IntervalMissed,
    ::testing::Values(
        // burst: the four missed ticks back to back, then the original schedule
        MissedCase{MissedTickBehavior::Burst, 1000ms, {250, 500, 750, 1000}, 1250},
        MissedCase{MissedTickBehavior::Burst, 1100ms, {250, 500, 750, 1000}, 1250},
        MissedCase{MissedTickBehavior::Burst, 400ms, {250}, 500},
        // delay: one late tick, the next one period after it was taken, however late it was
        MissedCase{MissedTickBehavior::Delay, 1000ms, {250}, 1250},
        MissedCase{MissedTickBehavior::Delay, 1100ms, {250}, 1350},
        MissedCase{MissedTickBehavior::Delay, 400ms, {250}, 650},
        // skip: one late tick, the next on the next multiple of the period from the start
        MissedCase{MissedTickBehavior::Skip, 1000ms, {250}, 1250},
        MissedCase{MissedTickBehavior::Skip, 1100ms, {250}, 1250},
        MissedCase{MissedTickBehavior::Skip, 400ms, {250}, 500}),
    missed_case_name);

TEST(Interval, OnTimeTicksKeepSchedule) {
  ManualClock clock;
  Instant start = clock.now();
  // The clock is not moved here, so each interval starts at the same instant and owes just the
  // tick at 0.
  for (auto b : {MissedTickBehavior::Burst, MissedTickBehavior::Delay, MissedTickBehavior::Skip}) {
    Interval iv(start, 100ms, b, clock);
    EXPECT_EQ(due_ticks(iv, start), std::vector<long>{0});
  }
  Interval iv(100ms, MissedTickBehavior::Delay, clock);
  (void)iv.try_tick();
  clock.advance(100ms);  // taken exactly when due: not late, no shift
  EXPECT_EQ(due_ticks(iv, start), std::vector<long>{100});
  EXPECT_EQ(next_ms(iv, start), 200);
}

TEST(Timer, SleepAndIntervalOnManualClockFireOnAdvance) {
  Runtime rt(Runtime::Deterministic{.seed = 1});
  auto& clock = rt.manual_clock();
  Instant start = clock.now();
  std::vector<std::pair<long, long>> got;  // (tick, now) in ms from the start
  auto h = rt.spawn([](ManualClock& c, Instant s, std::vector<std::pair<long, long>>& got) -> asio::awaitable<void> {
    Interval iv(s, 250ms, MissedTickBehavior::Burst, c);
    for (int i = 0; i < 3; ++i) {
      auto t = co_await iv.tick();
      got.emplace_back(ms_since(t, s), ms_since(c.now(), s));
    }
    co_await sleep_until(s + 1s, c);
  }(clock, start, got));
  // One advance crosses the deadlines at 250 and 500. The recorded pairs show that the clock stops
  // at each on the way; a single jump would record 999 as the arrival time of both.
  rt.advance(999ms);
  EXPECT_FALSE(h.is_finished());
  // Completes the 1 s that sleep_until waits for, which shows that the sleep ends at its deadline
  // and not a millisecond early.
  rt.advance(1ms);
  EXPECT_TRUE(h.is_finished());
  EXPECT_EQ(got, (std::vector<std::pair<long, long>>{{0, 0}, {250, 250}, {500, 500}}));
}

// Ticks delivered to a task that was busy (in a 1100 ms sleep) after the first tick: which ticks
// arrive, and at which virtual instant.
struct LateTickCase {
  MissedTickBehavior behavior;
  std::vector<std::pair<long, long>> ticks;  // (scheduled, delivered) in ms from the start
};

std::string late_case_name(const ::testing::TestParamInfo<LateTickCase>& info) {
  // Same order as the enumerators, as above. The name alone is enough here, since each behavior
  // has one case.
  static const char* const names[] = {"Burst", "Delay", "Skip"};
  return names[static_cast<int>(info.param.behavior)];
}

class IntervalLateTask : public ::testing::TestWithParam<LateTickCase> {};

TEST_P(IntervalLateTask, TicksArriveAtExactVirtualInstants) {
  const auto& c = GetParam();
  Runtime rt(Runtime::Deterministic{.seed = 1});
  auto& clock = rt.manual_clock();
  Instant start = clock.now();
  std::vector<std::pair<long, long>> got;
  auto h = rt.spawn([](ManualClock& clk, Instant s, MissedTickBehavior b,
                       std::vector<std::pair<long, long>>& got) -> asio::awaitable<void> {
    Interval iv(s, 250ms, b, clk);
    for (std::size_t i = 0; i < 7; ++i) {
      auto t = co_await iv.tick();
      got.emplace_back(ms_since(t, s), ms_since(clk.now(), s));
      // Only the first round sleeps, so the task is away from 0 to 1100 ms and the ticks due at
      // 250, 500, 750 and 1000 go by untaken.
      if (i == 0) co_await sleep(1100ms, clk);
    }
  }(clock, start, c.behavior, got));
  // Stops as soon as the task is done. The longest script ends at 2350 ms, well inside the 10 s
  // limit, so reaching the limit means a tick never came.
  EXPECT_TRUE(rt.run_until([&] { return h.is_finished(); }, 10s));
  EXPECT_EQ(got, c.ticks);
}

// Burst delivers the four missed ticks at 1100 with their old scheduled times and is back on time
// at 1250. Delay and Skip deliver only 250 late; Delay then runs from 1350, Skip from 1250.
INSTANTIATE_TEST_SUITE_P(
    Behaviors, IntervalLateTask,
    ::testing::Values(
        LateTickCase{MissedTickBehavior::Burst,
                     {{0, 0}, {250, 1100}, {500, 1100}, {750, 1100}, {1000, 1100}, {1250, 1250}, {1500, 1500}}},
        LateTickCase{MissedTickBehavior::Delay,
                     {{0, 0}, {250, 1100}, {1350, 1350}, {1600, 1600}, {1850, 1850}, {2100, 2100}, {2350, 2350}}},
        LateTickCase{MissedTickBehavior::Skip,
                     {{0, 0}, {250, 1100}, {1250, 1250}, {1500, 1500}, {1750, 1750}, {2000, 2000}, {2250, 2250}}}),
    late_case_name);

// 1,000 timers at random deadlines fire in deadline order, each at its exact virtual instant, and the
// same seed gives the same trace.
std::vector<std::pair<int, long>> thousand_timers(std::uint64_t seed) {
  Runtime rt(Runtime::Deterministic{.seed = seed});
  auto& clock = rt.manual_clock();
  Instant start = clock.now();
  // The deadlines and the runtime take the same seed, so one number fixes the whole run.
  std::mt19937_64 rng(seed);
  std::vector<std::pair<int, long>> trace;  // (timer, fired at in us)
  std::vector<long> deadline_us(1000);
  for (int i = 0; i < 1000; ++i) {
    // The remainder is at most 59,999,999 us, so the 61 s advance below passes every deadline.
    deadline_us[i] = static_cast<long>(rng() % 60'000'000);  // within a virtual minute, us resolution
    // The task writes to a local of this function through a reference, so it has to finish before
    // the return; the size check after the advance confirms that all did.
    rt.spawn([](ManualClock& c, Instant s, int i, long d, std::vector<std::pair<int, long>>& trace) -> asio::awaitable<void> {
      co_await sleep_until(s + std::chrono::microseconds(d), c);
      trace.emplace_back(i, std::chrono::duration_cast<std::chrono::microseconds>(c.now() - s).count());
    }(clock, start, i, deadline_us[i], trace)).detach();
  }
  rt.advance(61s);
  EXPECT_EQ(trace.size(), 1000u);
  for (std::size_t k = 0; k < trace.size(); ++k) {
    EXPECT_EQ(trace[k].second, deadline_us[trace[k].first]) << "timer " << trace[k].first;
    if (k > 0) {
      // Two timers may draw the same microsecond, so equal neighbors are allowed.
      EXPECT_LE(trace[k - 1].second, trace[k].second) << "out of deadline order at " << k;
    }
  }
  return trace;
}

TEST(Timer, ThousandTimersFireInDeadlineOrderAtExactInstants) {
  auto first = thousand_timers(7);
  EXPECT_EQ(first, thousand_timers(7));
  // A different seed must change the trace; otherwise the equality above would also hold for a
  // function that ignored its seed.
  EXPECT_NE(first, thousand_timers(8));
}

TEST(Timer, RealClockSleepCompletes) {
  Runtime rt(small_runtime());
  auto before = std::chrono::steady_clock::now();
  rt.block_on(sleep(2ms));
  // Only the lower bound is checked, because a loaded machine may wake the sleeper arbitrarily
  // late.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 2ms);
}

TEST(Timeout, ElapsesOnManualClockAndCancelsTheOperation) {
  Runtime rt(Runtime::Deterministic{.seed = 1});
  auto& clock = rt.manual_clock();
  // The sender stays in scope, so recv waits on an open, empty channel and only the timeout can
  // end the wait.
  auto [tx, rx] = mpsc::channel<int>(1).value();
  auto h = rt.spawn([](mpsc::Receiver<int>& r, ManualClock& c) -> asio::awaitable<bool> {
    auto res = co_await timeout(1s, r.recv(), c);
    co_return !res.has_value();
  }(rx, clock));
  rt.advance(999ms);
  EXPECT_FALSE(h.is_finished());
  rt.advance(1ms);
  ASSERT_TRUE(h.is_finished());
  auto r = h.join_blocking();
  // The join has a value: cancelling the inner recv does not cancel the task that awaited the
  // timeout.
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  // The cancelled recv took nothing.
  ASSERT_TRUE(tx.try_send(1).has_value());
  EXPECT_EQ(rx.try_recv().value(), 1);
}

TEST(Timeout, PassesValueAndException) {
  Runtime rt(small_runtime());
  // Nobody advances this clock, so the 1 s limit cannot pass and both outcomes come from the
  // operation itself.
  ManualClock clock;
  rt.block_on([](ManualClock& c) -> asio::awaitable<void> {
    auto v = co_await timeout(1s, []() -> asio::awaitable<int> { co_return 7; }(), c);
    EXPECT_EQ(v.value(), 7);
    bool threw = false;
    try {
      (void)co_await timeout(1s, []() -> asio::awaitable<void> {
        // The co_return after the throw is never reached, but it makes the lambda a coroutine.
        // Without it the exception would leave the call itself, before timeout had anything to
        // await.
        throw std::runtime_error("x");
        co_return;
      }(), c);
    } catch (const std::runtime_error&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
  }(clock));
}

}  // namespace
}  // namespace cvn::platform::timer_test

namespace cvn::platform::timer_test {
namespace {

// A read that has to wait for its bytes gets them (it is not reported as "would block"), and a
// read abandoned by a timeout reports Elapsed, not an I/O error value.
TEST(Timeout, TcpReadWaitsAndIsAbandonedAsElapsed) {
  Runtime rt(Runtime::Deterministic{.seed = 3});
  ManualClock& clock = rt.manual_clock();
  // Port 0 lets the system choose a free port, which is read back for the connect.
  auto listener = rt.block_on(TcpListener::bind("127.0.0.1", 0)).value();
  const auto port = listener.local_port();
  auto h = rt.spawn([](TcpListener& l, std::uint16_t port, ManualClock& c) -> asio::awaitable<std::string> {
    // The connection completes from the listen backlog, so one coroutine can connect first and
    // accept afterwards.
    auto client = (co_await TcpStream::connect("127.0.0.1", port)).value();
    auto server = (co_await l.accept()).value();
    std::array<std::uint8_t, 4> buf{};
    auto waited = co_await timeout(1s, server.read(buf), c);  // nothing sent yet: times out
    // Tests only the outer result. An I/O error delivered as the read's value would give "read"
    // and fail the comparison at the end.
    std::string out = waited ? "read" : "elapsed";
    // The writer refers to client, a local of this coroutine, so it is joined before the return.
    auto writer = spawn([](TcpStream& s) -> asio::awaitable<void> {
      const std::array<std::uint8_t, 2> b{7, 8};
      (void)co_await s.write_all(b);
    }(client));
    auto n = co_await server.read(buf);
    // Success adds the byte count, giving "elapsed 2" for the two bytes written; a failure adds
    // the error text, which then shows in the mismatch.
    out += n ? " " + std::to_string(*n) : " " + n.error().message();
    (void)co_await writer.join();
    co_return out;
  }(listener, port, clock));
  EXPECT_EQ(h.join_blocking().value(), "elapsed 2");
}

}  // namespace
}  // namespace cvn::platform::timer_test
