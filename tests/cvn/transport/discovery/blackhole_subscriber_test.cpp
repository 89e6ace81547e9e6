// The follow schedule: which sources are due, in what order, and what pruning keeps.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <vector>

#include "cvn/transport/discovery/blackhole_subscriber.hpp"

namespace cvn::transport::blackhole_subscriber_test {
namespace {

using namespace std::chrono_literals;
using namespace cvn::transport::discovery::blackhole_subscriber;

wire::IdentityHash src(std::uint8_t b) {
  std::array<std::uint8_t, 16> bytes{};
  bytes.fill(b);
  return wire::IdentityHash(bytes);
}

TEST(BlackholeSubscriberState, DueSourcesAreSortedDeduplicatedAndWaitTheirInterval) {
  SubscriberState state;
  EXPECT_EQ(state.interval, 3600s);
  state.interval = 120s + 500ms;
  const double now = 1'700'000'000.0;
  state.mark_updated(src(2), now - 120.5);   // just run out
  state.mark_updated(src(3), now - 120.4);   // still fresh by a fraction of a second
  state.mark_updated(src(4), now + 10.0);    // from a clock that has since gone back
  struct Row {
    const char* what;
    std::vector<wire::IdentityHash> sources;
    std::vector<wire::IdentityHash> due;
  };
  const std::vector<Row> rows = {
      {"never pulled is due at once", {src(9)}, {src(9)}},
      {"listed twice, out of order", {src(9), src(1), src(9)}, {src(1), src(9)}},
      {"interval boundary", {src(3), src(2)}, {src(2)}},
      {"a future last success is not due", {src(4)}, {}},
      {"none", {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(state.due_sources(row.sources, now), row.due);
  }
  // A success recorded again moves the source's time.
  state.mark_updated(src(2), now);
  EXPECT_TRUE(state.due_sources(std::vector{src(2)}, now).empty());
}

TEST(BlackholeSubscriberState, PruneForgetsUnfollowedSourcesAndCountsTheRest) {
  SubscriberState state;
  for (std::uint8_t b : {1, 2, 3}) state.mark_updated(src(b), 5.0);
  EXPECT_EQ(state.prune(std::vector{src(1), src(3), src(7)}), 2u);
  EXPECT_FALSE(state.last_updated.contains(src(2)));
  EXPECT_EQ(state.prune(std::vector<wire::IdentityHash>{}), 0u);
}

TEST(BlackholeSubscriberState, IntervalSecondsSaturateInsteadOfWrapping) {
  struct Row {
    double seconds;
    platform::Duration expected;
  };
  const std::vector<Row> rows = {
      {120.0, 120s},
      {0.25, 250ms},
      {-3.0, 0s},
      {std::numeric_limits<double>::quiet_NaN(), 0s},
      {std::numeric_limits<double>::infinity(), platform::Duration::max()},
      {1e300, platform::Duration::max()},
      {9.3e9, platform::Duration::max()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.seconds);
    EXPECT_EQ(interval_from_seconds(row.seconds), row.expected);
  }
  // A saturated interval never makes a pulled source due again.
  SubscriberState state;
  state.interval = platform::Duration::max();
  state.mark_updated(src(1), 0.5);
  EXPECT_TRUE(state.due_sources(std::vector{src(1)}, 4e9).empty());
}

}  // namespace
}  // namespace cvn::transport::blackhole_subscriber_test
