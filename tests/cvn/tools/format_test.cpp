/*
 * Pins the text that the number formatters give for sizes, speeds, durations and frequencies, with
 * tables of inputs and exact strings. The rows sit on the edges: unit steps, rounding ties,
 * negative values, NaN, infinity and the largest integer. Sizes, speeds and frequencies choose the
 * unit before they round, while durations drop the fraction.
 */
#include "cvn/tools/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace cvn::tools::format::format_test {
namespace {

struct SizeCase {
  std::uint64_t n;
  std::string size;
  std::string speed;
};

// Prefixes step by 1000, not 1024, and values below 1000 have no decimals. The largest input, 2^64
// - 1, is about 18.447e18 and so gives 18.45 EB.
TEST(PrettySize, StepsPrefixesAndRoundsFromTheBinaryValue) {
  const std::vector<SizeCase> cases = {
      {0, "0 B", "0 bps"},
      {512, "512 B", "512 bps"},
      {999, "999 B", "999 bps"},
      {1000, "1.00 KB", "1.00 Kbps"},
      {1500, "1.50 KB", "1.50 Kbps"},
      {2400, "2.40 KB", "2.40 Kbps"},
      // Tested before rounding: just below a step shows 1000.00 with the smaller prefix.
      {999'999, "1000.00 KB", "1000.00 Kbps"},
      {1'000'000, "1.00 MB", "1.00 Mbps"},
      {12'000'000, "12.00 MB", "12.00 Mbps"},
      // 1.125 and 1.375 are exact halves: they go to the even digit.
      {1125, "1.12 KB", "1.12 Kbps"},
      {1375, "1.38 KB", "1.38 Kbps"},
      // 1.005 is stored slightly below, so it rounds down.
      {1005, "1.00 KB", "1.00 Kbps"},
      {1'000'000'000'000'000'000ULL, "1.00 EB", "1.00 Ebps"},
      {std::numeric_limits<std::uint64_t>::max(), "18.45 EB", "18.45 Ebps"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pretty_size(c.n), c.size) << c.n;
    EXPECT_EQ(pretty_speed(c.n), c.speed) << c.n;
  }
}

TEST(PrettyTime, ShowsTwoUnitsAndTruncates) {
  // 273600 is 3 * 86400 + 4 * 3600, so 3d 4h; units below the second one shown are dropped. Minus
  // zero is not below zero and NaN compares false, so neither is "unknown". The cap of 2^64 - 1
  // seconds is 213503982334601 days and 25215 seconds, or 7 hours.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0s"},
      {-0.0, "0s"},
      {42, "42s"},
      {59.9, "59s"},
      {60, "1m 0s"},
      {303, "5m 3s"},
      {3599, "59m 59s"},
      {3600, "1h 0m"},
      {8100, "2h 15m"},
      {86399, "23h 59m"},
      {86400, "1d 0h"},
      {273600, "3d 4h"},
      {-0.5, "unknown"},
      {-std::numeric_limits<double>::infinity(), "unknown"},
      {std::nan(""), "0s"},
      // Saturates at the largest count of seconds.
      {1e30, "213503982334601d 7h"},
      {std::numeric_limits<double>::infinity(), "213503982334601d 7h"},
  };
  for (const auto& [x, text] : cases) EXPECT_EQ(pretty_time(x), text) << x;
}

TEST(PrettyFrequency, PicksTheUnitByMagnitude) {
  // Hz has one decimal, the larger units three. A negative value lies below the steps and stays in
  // Hz.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0.0 Hz"},
      {0.25, "0.2 Hz"},  // exact half: to even
      {0.35, "0.3 Hz"},  // stored below 0.35
      {999.96, "1000.0 Hz"},
      {1000, "1.000 KHz"},
      {2'500'000, "2.500 MHz"},
      {1e9, "1.000 GHz"},
      {-3, "-3.0 Hz"},
      {std::nan(""), "NaN Hz"},
      {std::numeric_limits<double>::infinity(), "inf GHz"},
  };
  for (const auto& [x, text] : cases) EXPECT_EQ(pretty_frequency(x), text) << x;
}

TEST(Fixed, HalvesGoToTheEvenDigit) {
  EXPECT_EQ(fixed(0.125, 2), "0.12");
  EXPECT_EQ(fixed(0.375, 2), "0.38");
  EXPECT_EQ(fixed(2.5, 0), "2");
  EXPECT_EQ(fixed(3.5, 0), "4");
  // 1e300 has 301 digits before the point; the point and two decimals add 3.
  EXPECT_EQ(fixed(1e300, 2).size(), 301u + 3u);
}

}  // namespace
}  // namespace cvn::tools::format::format_test
