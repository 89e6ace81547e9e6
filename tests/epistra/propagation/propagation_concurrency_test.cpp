// One shared node used at once, as the daemon does: four "/get" workers planning under the
// node's mutex and serving outside it, maintenance retiring outside it, admissions published
// outside it and indexed under it, and offers selected outside it. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cvn/platform/hex.hpp"
#include "cvn/platform/msgpack.hpp"
#include "relay_fixture.hpp"

namespace epistra::propagation::propagation_concurrency_test {
namespace {

namespace hex = cvn::platform::hex;
namespace mp = cvn::platform::msgpack;
using namespace relay_fixture;
using message::TransientId;

constexpr double kNow = 1'800'000'000.0;

TEST(SharedNode, ServingMaintenanceAdmissionsAndOffersRunTogether) {
  RelayDir dir;
  cvn::platform::ManualClock clock(kNow);
  ASSERT_TRUE(open_relay(dir, clock).has_value());
  std::vector<std::vector<Stored>> waiting(4);
  for (std::uint8_t w = 0; w < 4; ++w) {
    for (int i = 0; i < 4; ++i) waiting[w].push_back(publish(dir, destination(0x10 + w), 200 + 10 * i, kNow));
  }
  // Old enough for maintenance to retire while the rest runs.
  std::vector<Stored> expiring;
  for (int i = 0; i < 3; ++i) expiring.push_back(publish(dir, destination(0x30), 150, kNow - 3'000'000));
  auto opened = open_relay(dir, clock);
  ASSERT_TRUE(opened.has_value());
  SharedPropagationNode shared(std::move(*opened));

  std::atomic<std::uint64_t> served{0};
  std::vector<std::thread> threads;
  for (std::uint8_t w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      const auto me = destination(0x10 + w);
      for (int round = 0; round < 6; ++round) {
        mp::Writer body;
        body.array_header(2).array_header(2).bin(waiting[w][0].transient_id).bin(waiting[w][1].transient_id);
        if (round == 5) {
          body.array_header(1).bin(waiting[w][0].transient_id);
        } else {
          body.nil();
        }
        auto action = shared.with([&](PropagationNode& node) {
          (void)node.handle_get_request_bounded(cvn::Bytes{0x92, 0xc0, 0xc0}, me, 10'000);
          return node.handle_get_request_bounded(body.bytes(), me, 10'000);
        });
        served += std::move(action).into_response_with_served_count_bounded(10'000).second;
      }
    });
  }
  threads.emplace_back([&] {
    for (int round = 0; round < 3; ++round) {
      auto plan = shared.with([](PropagationNode& node) { return node.plan_maintenance(); });
      EXPECT_TRUE(plan.persist().has_value());
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 3; ++i) {
      const auto admitted = publish(dir, destination(0x40), 120, kNow);
      const std::string index = dir.objects() + "/" + hex::encode(admitted.transient_id) + ".active";
      EXPECT_TRUE(shared.with([&](PropagationNode& node) { return node.load_indexed_object(index); }).has_value());
    }
  });
  threads.emplace_back([&] {
    for (int round = 0; round < 6; ++round) {
      const auto offer = shared.prepare_sync_offer(destination(0x5E));
      EXPECT_FALSE(offer.transient_ids.empty());
      shared.with([](PropagationNode& node) { node.complete_sync(destination(0x5E)); });
    }
  });
  for (auto& t : threads) t.join();

  // Each worker got its two messages in the first five rounds and one in the last.
  EXPECT_EQ(served.load(), 4U * (5 * 2 + 1));
  shared.with([&](PropagationNode& node) {
    node.reap_retired();
    for (const auto& e : expiring) EXPECT_FALSE(node.contains(e.transient_id));
    for (const auto& w : waiting) {
      EXPECT_FALSE(node.contains(w[0].transient_id));
      EXPECT_TRUE(node.contains(w[1].transient_id));
    }
    EXPECT_EQ(node.message_count(), 4U * 3 + 3);
  });
}

}  // namespace
}  // namespace epistra::propagation::propagation_concurrency_test
