// The process's one budget of accepted connections: sized under the descriptor limit, a share
// kept for the control plane, places freed with their connections.
#include "cvn/platform/descriptor_budget.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdint>
#include <limits>
#include <list>
#include <vector>

namespace descriptor_budget_test {
namespace {

using cvn::platform::DescriptorBudget;
using cvn::platform::kDescriptorReserve;
using Claim = DescriptorBudget::Claim;

TEST(DescriptorBudget, PlacesLeaveTheReserveUnderAnyLimit) {
  struct Case {
    std::uint64_t soft_limit;
    std::size_t places;
  };
  const std::vector<Case> cases = {
      {0, 2},
      {3, 2},
      {100, 50},  // below twice the reserve: half the limit stays free
      {2 * kDescriptorReserve, kDescriptorReserve},
      {1024, 1024 - kDescriptorReserve},
      {std::numeric_limits<std::uint64_t>::max(), 1'000'000'000},
  };
  for (const auto& c : cases) EXPECT_EQ(DescriptorBudget::places_under(c.soft_limit), c.places) << c.soft_limit;
}

// Peers take places only while more than the control share is free; the control plane may take
// any; a place that goes is free again for either.
TEST(DescriptorBudget, PeersLeaveTheControlShareAndFreedPlacesReturn) {
  DescriptorBudget budget(10, 4);
  std::list<DescriptorBudget::Place> held;
  for (int i = 0; i < 6; ++i) {
    auto place = budget.take(Claim::Peer);
    ASSERT_TRUE(place.has_value()) << i;
    held.push_back(std::move(*place));
  }
  EXPECT_FALSE(budget.take(Claim::Peer).has_value()) << "the control share is not a peer's";
  for (int i = 0; i < 4; ++i) {
    auto place = budget.take(Claim::Control);
    ASSERT_TRUE(place.has_value()) << i;
    held.push_back(std::move(*place));
  }
  EXPECT_FALSE(budget.take(Claim::Control).has_value());
  EXPECT_EQ(budget.taken(), 10u);

  held.pop_front();  // a peer's connection ends
  EXPECT_EQ(budget.taken(), 9u);
  EXPECT_FALSE(budget.take(Claim::Peer).has_value()) << "the last free places are the control plane's";
  EXPECT_TRUE(budget.take(Claim::Control).has_value());
  for (int i = 0; i < 4; ++i) held.pop_back();  // the control connections end
  auto peer = budget.take(Claim::Peer);
  EXPECT_TRUE(peer.has_value());
  EXPECT_EQ(budget.taken(), 6u);
  EXPECT_FALSE(budget.take(Claim::Peer).has_value());
}

// The process's budget follows the limit in force, so a limit raised at start-up counts.
TEST(DescriptorBudget, TheProcessBudgetIsSizedUnderTheLimitInForce) {
  auto& budget = DescriptorBudget::process();
  EXPECT_EQ(&budget, &DescriptorBudget::process());
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_GE(before.rlim_max, 512u);
  rlimit lowered{512, before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const std::size_t under_512 = budget.places();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_EQ(under_512, 512 - kDescriptorReserve);
  EXPECT_EQ(budget.places(), DescriptorBudget::places_under(before.rlim_cur));
}

}  // namespace
}  // namespace descriptor_budget_test
