// Stamps against an independent Python workblock, the searches' limits and edge cases, the
// discovery stamper, and background jobs on a real blocking pool.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cvn/crypto/random.hpp"
#include "cvn/crypto/sha.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/support.hpp"
#include "epistra/message/deferred_stamp.hpp"
#include "epistra/message/discovery_stamper.hpp"
#include "epistra/message/stamper.hpp"

namespace epistra::message::stamper_test {
namespace {

namespace hex = cvn::platform::hex;

// Rounds far beyond any memory: a search that built this workblock would not come back.
constexpr std::uint32_t kUnbuildableRounds = std::numeric_limits<std::uint32_t>::max();

std::array<std::uint8_t, 32> random32() {
  std::array<std::uint8_t, 32> out{};
  cvn::crypto::fill_random(out);
  return out;
}

TEST(StampCrossCheck, PythonWorkblockGivesTheSameValues) {
  for (std::uint32_t rounds : {3000u, 1000u, 130u, 25u, 20u}) {
    SCOPED_TRACE(rounds);
    const auto material = random32();
    // Random stamps (mostly value 0 to 3) and one found at cost 6, so a higher value is compared too.
    std::atomic<bool> never{false};
    auto found = generate_stamp_cancellable(material, 6, rounds, never);
    ASSERT_TRUE(found);
    std::vector<Stamp> stamps{random32(), random32(), random32(), found->stamp};
    std::string args = hex::encode(material) + " " + std::to_string(rounds);
    for (const auto& s : stamps) args += " " + hex::encode(s);
    auto py = cvn::test::run_python("epistra_message_crosscheck.py", "stamps " + args);
    ASSERT_EQ(py.exit_code, 0) << py.output;

    const Bytes block = stamp_workblock(material, rounds);
    ASSERT_EQ(block.size(), rounds * 256u);
    std::istringstream lines(py.output);
    std::string digest;
    lines >> digest;
    EXPECT_EQ(digest, hex::encode(cvn::crypto::sha256(block)));
    cvn::crypto::Sha256Stream base;
    base.update(block);
    for (const auto& s : stamps) {
      unsigned expected = 0;
      lines >> expected;
      EXPECT_EQ(stamp_value(block, s), expected);
      EXPECT_EQ(stamp_value_from_base(base, s), expected);
    }
    EXPECT_GE(stamp_value(block, found->stamp), 6u);
    EXPECT_EQ(found->value, stamp_value(block, found->stamp));
  }
}

TEST(GenerateStamp, CostZeroFlagAndCostLimit) {
  const auto material = random32();
  std::atomic<bool> clear{false}, set{true};
  auto zero = generate_stamp_cancellable(material, 0, kUnbuildableRounds, clear);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->stamp, Stamp{});
  EXPECT_EQ(zero->value, 0u);
  EXPECT_FALSE(generate_stamp_cancellable(material, 0, kUnbuildableRounds, set));
  EXPECT_FALSE(generate_stamp_cancellable(material, 58, kUnbuildableRounds, clear));
  EXPECT_FALSE(generate_stamp_cancellable(material, 255, kUnbuildableRounds, clear));
  EXPECT_FALSE(generate_stamp_cancellable(material, 8, 20, set));
}

TEST(GenerateStamp, FoundStampValidatesAtItsValue) {
  const auto id = random32();
  std::atomic<bool> never{false};
  auto found = generate_stamp_cancellable(id, 10, kMessageStampRounds, never);
  ASSERT_TRUE(found);
  EXPECT_GE(found->value, 10u);
  EXPECT_TRUE(validate_stamp(id, found->stamp, 10, kMessageStampRounds));
  EXPECT_TRUE(validate_stamp(id, found->stamp, static_cast<std::uint8_t>(found->value), kMessageStampRounds));
  EXPECT_FALSE(validate_stamp(id, found->stamp, static_cast<std::uint8_t>(found->value + 1), kMessageStampRounds));
  EXPECT_TRUE(validate_stamp(id, Bytes(5, 0), 0, kMessageStampRounds));  // cost 0 asks nothing
}

TEST(ValidateStamp, RelayEntriesAndPeeringKeys) {
  EXPECT_FALSE(validate_pn_stamp(Bytes(144, 0x01), 0));
  const Bytes entry = cvn::crypto::random_bytes(145);
  auto checked = validate_pn_stamp(entry, 0);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->payload, Bytes(entry.begin(), entry.begin() + 113));
  EXPECT_EQ(checked->transient_id, cvn::crypto::sha256(checked->payload));
  EXPECT_TRUE(std::equal(checked->stamp.begin(), checked->stamp.end(), entry.end() - 32));
  EXPECT_EQ(checked->value, stamp_value(stamp_workblock(checked->transient_id, kRelayStampRounds), checked->stamp));

  // An entry stamped at cost 6 for its transient id passes at 6 and fails above its value.
  Bytes stamped = cvn::crypto::random_bytes(200);
  std::atomic<bool> never{false};
  auto found = generate_stamp_cancellable(cvn::crypto::sha256(stamped), 6, kRelayStampRounds, never);
  ASSERT_TRUE(found);
  stamped.insert(stamped.end(), found->stamp.begin(), found->stamp.end());
  EXPECT_TRUE(validate_pn_stamp(stamped, 6));
  EXPECT_FALSE(validate_pn_stamp(stamped, static_cast<std::uint8_t>(found->value + 1)));

  const auto material = random32();
  auto key = generate_stamp_cancellable(material, 6, kPeeringKeyRounds, never);
  ASSERT_TRUE(key);
  EXPECT_TRUE(validate_peering_key(material, key->stamp, 6));
  EXPECT_FALSE(validate_peering_key(material, key->stamp, static_cast<std::uint8_t>(key->value + 1)));
}

TEST(DiscoveryStamper, GeneratesValuesAndChecks) {
  const EpistraDiscoveryStamper stamper;
  EXPECT_EQ(stamper.max_attempts(), 0u);
  const auto material = random32();
  auto stamp = stamper.generate(material, 8);
  ASSERT_TRUE(stamp);
  EXPECT_GE(stamper.value(material, *stamp), 8);
  EXPECT_EQ(stamper.value(material, *stamp), std::min(stamp_value(stamp_workblock(material, 20), *stamp), 255u));
  EXPECT_TRUE(stamper.valid(material, *stamp, 8));
  EXPECT_EQ(stamper.generate(material, 0), Stamp{});

  EXPECT_TRUE(stamper.valid(material, Bytes(5, 1), 0));
  EXPECT_FALSE(stamper.valid(material, Bytes(5, 1), 1));
  EXPECT_EQ(stamper.value(material, Bytes(31, 0)), 0);

  // One batch of candidates cannot reach cost 200: the search gives up.
  const EpistraDiscoveryStamper bounded(1000);
  EXPECT_FALSE(bounded.generate(material, 200));
}

// Background jobs on a real pool: each answer is awaited from the test's own thread.
class DeferredStamp : public ::testing::Test {
 protected:
  cvn::platform::Runtime runtime_{cvn::platform::Runtime::Options{1, 2}};
};

TEST_F(DeferredStamp, CostZeroAnswersFoundWithoutAWorkblock) {
  auto job = spawn_deferred_stamp_on(runtime_, random32(), 0, kUnbuildableRounds);
  job.cancel->store(true);  // cost 0 answers Found even so
  auto r = job.result.blocking_recv();
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->found());
  EXPECT_EQ(r->found()->value, 0u);
  EXPECT_EQ(r->found()->stamp, Stamp{});
}

// A clock whose first reading (a search noting its start, just after its look at the flag on entry)
// holds the search until the test lets it go, so the test can set the flag while the job runs.
class GateClock final : public cvn::platform::Clock {
 public:
  cvn::platform::Instant now() const override {
    std::unique_lock lock(mu_);
    if (!reached_) {
      reached_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    return std::chrono::steady_clock::now();
  }
  double now_f64() const override { return 1'700'000'000.0; }

  void wait_reached() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return reached_; });
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable bool reached_ = false;
  mutable bool released_ = false;
};

// A cost no search can reach must not pin a pool thread: it ends at once, and a cost that takes
// long ends once its flag is set while it searches.
TEST_F(DeferredStamp, UnreachableCostEndsAtOnceAndFlagEndsARunningSearch) {
  auto high = spawn_deferred_stamp_on(runtime_, random32(), 58, kUnbuildableRounds);
  auto answer = high.result.blocking_recv();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->cancelled());

  GateClock gate;
  auto long_job = spawn_deferred_stamp_on(runtime_, random32(), 40, kMessageStampRounds, gate);
  gate.wait_reached();  // past the entry check: the flag is now seen only by the candidate loop
  long_job.cancel->store(true);
  gate.release();
  auto cancelled = long_job.result.blocking_recv();
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->cancelled());

  // The pool is free again for the next job.
  const auto material = random32();
  auto next = spawn_deferred_stamp_on(runtime_, material, 4, kMessageStampRounds);
  auto found = next.result.blocking_recv();
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->found());
  EXPECT_TRUE(validate_stamp(material, found->found()->stamp, 4, kMessageStampRounds));
}

}  // namespace
}  // namespace epistra::message::stamper_test
