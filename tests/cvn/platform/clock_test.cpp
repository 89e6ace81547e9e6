/*
 * Checks that the manual clock moves its monotonic and wall time together and tells its listeners,
 * and that duration arithmetic stops at its limits instead of wrapping.
 */
#include "cvn/platform/clock.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace clock_test {

using namespace cvn::platform;
using namespace std::chrono_literals;

TEST(ManualClock, MovesOnlyWhenAdvancedAndKeepsWallInStep) {
  ManualClock clock(1000.0);
  auto t0 = clock.now();
  EXPECT_EQ(clock.now(), t0);
  int notified = 0;
  auto id = clock.add_listener([&] { ++notified; });
  clock.advance(1500ms);
  EXPECT_EQ(clock.now() - t0, 1500ms);
  EXPECT_DOUBLE_EQ(clock.now_f64(), 1001.5);
  EXPECT_EQ(notified, 1);
  clock.remove_listener(id);
  clock.advance(1s);
  // The clock moved a second time, but the removed listener was not called again.
  EXPECT_EQ(notified, 1);
}

TEST(Durations, SecondsConversionSaturates) {
  struct Case { double secs; Duration want; };
  const Case cases[] = {
      {0.0, Duration::zero()},
      {-1.0, Duration::zero()},
      {std::nan(""), Duration::zero()},
      {1.5, 1500ms},
      {1e300, Duration::max()},
      {std::numeric_limits<double>::infinity(), Duration::max()},
  };
  // Negative and NaN input becomes zero; values too large for the type, infinity included, become
  // the maximum.
  for (const auto& c : cases) EXPECT_EQ(duration_from_secs_f64(c.secs), c.want) << c.secs;
}

TEST(Durations, ArithmeticSaturatesInsteadOfOverflowing) {
  EXPECT_EQ(saturating_add(Duration::max(), 1ns), Duration::max());
  // Half the maximum times 3 is about 1.5 times the maximum, so the product is capped.
  EXPECT_EQ(saturating_mul(Duration::max() / 2, 3), Duration::max());
  EXPECT_EQ(saturating_mul(1s, 3), 3s);
  Instant t{};
  EXPECT_EQ(saturating_add(t + 1h, Duration::max()), Instant::max());
  // The first argument is the later instant. Given the other way round, the result is zero and not
  // -1 s.
  EXPECT_EQ(saturating_since(t, t + 1s), Duration::zero());
  EXPECT_EQ(saturating_since(t + 2s, t), 2s);
}

}  // namespace clock_test
