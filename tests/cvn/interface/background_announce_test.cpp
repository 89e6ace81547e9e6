// A slow interface's spawn taking its background announce slot, and the text a refusal gives it.
#include <gtest/gtest.h>

#include <vector>

#include "cvn/interface/background_announce.hpp"

namespace cvn::interface::background_announce_test {
namespace {

// Drives register_queue into two refusals, a sender registered twice and a registry already full,
// and pins the exact error text of each. The first registration counts toward the limit reached
// later, so the steps build on one another.
TEST(BackgroundAnnounceRegistration, RefusalsCarryTheirReason) {
  auto [tx, rx] = platform::mpsc::channel<SharedBytes>(4).value();
  auto slot = background_announce::register_queue(tx);
  ASSERT_TRUE(slot.has_value()) << slot.error();
  auto again = background_announce::register_queue(tx);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "background announce registration failed: Duplicate");

  // Keeps both channel ends and the returned slot of each registration alive until the capacity
  // check.
  std::vector<platform::mpsc::Sender<SharedBytes>> senders;
  std::vector<platform::mpsc::Receiver<SharedBytes>> receivers;
  std::vector<transport::BackgroundAnnounceReceiver> slots;
  // The extra one is `slot` from above: with a limit of 8, this loop would add 7.
  while (slots.size() + 1 < transport::kMaxBackgroundRegistrations) {
    auto [t, r] = platform::mpsc::channel<SharedBytes>(1).value();
    slots.push_back(background_announce::register_queue(t).value());
    senders.push_back(std::move(t));
    receivers.push_back(std::move(r));
  }
  // A fresh channel, so the refusal cannot be for a duplicate.
  auto [full_tx, full_rx] = platform::mpsc::channel<SharedBytes>(1).value();
  auto full = background_announce::register_queue(full_tx);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), "background announce registration failed: Capacity");
}

}  // namespace
}  // namespace cvn::interface::background_announce_test
