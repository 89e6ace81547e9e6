// The relay message index: culling by weight and by age, and the caches' clean-up, at exact instants
// of a manual clock.
#include <gtest/gtest.h>

#include <set>

#include "cvn/platform/clock.hpp"
#include "epistra/message/propagation.hpp"

namespace epistra::message::propagation_test {
namespace {

using cvn::platform::ManualClock;

constexpr double kNow = 1'700'000'000.0;
constexpr double kDay = 86'400.0;

// Both ids are filled with the one byte `id`, so a single number names an entry in the tables
// below. A negative age puts `received` after kNow.
PropagationEntry aged(std::uint8_t id, std::uint64_t size, double age_days, std::uint8_t destination = 0) {
  PropagationEntry e;
  e.transient_id.fill(id);
  e.secondary_id = e.transient_id;
  e.destination_hash.fill(destination);
  e.size = size;
  e.received = kNow - age_days * kDay;
  return e;
}

std::set<std::uint8_t> held(const PropagationStore& store) {
  std::set<std::uint8_t> out;
  for (const auto& [id, entry] : store.entries) out.insert(id[0]);
  return out;
}

TEST(RelayIndex, CullByWeightTakesTheHeaviestUntilTheExcessIsGone) {
  ManualClock clock(kNow);
  struct Case {
    const char* name;
    std::int64_t below_total;  // the limit is the total minus this
    bool prioritise_old;
    std::set<std::uint8_t> kept;
  } cases[] = {
      {"limit at the total", 0, false, {1, 2, 3}},
      {"one byte less: only the heaviest, 8 days and 100 bytes (200) before 1 day and 150 (150)", 1, false, {2, 3}},
      {"an excess of 101 takes the two heaviest", 101, false, {3}},
      {"prioritised, the old entry weighs 20 and stays", 1, true, {1, 3}},
      {"limit above the total", -5, false, {1, 2, 3}},
      {"limit 0 removes everything", 350, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PropagationStore store;
    // The weight is the size times the age in days over four, with that factor held at 1 or more:
    // 100 bytes at 8 days weigh 100 * 2 = 200. A prioritised destination takes this to a tenth,
    // 20, and then entry 2 with 150 is the heaviest.
    store.insert_admitted(aged(1, 100, 8.0, 9));  // weight 200
    store.insert_admitted(aged(2, 150, 1.0));     // weight 150
    store.insert_admitted(aged(3, 100, 0.0));     // weight 100
    if (c.prioritise_old) store.prioritised_destinations.insert(aged(1, 0, 0, 9).destination_hash);
    ASSERT_EQ(store.total_bytes, 350u);
    // An excess of 101 means a limit of 249: dropping entry 1 leaves 250, still one byte over, so
    // entry 2 goes as well and 100 bytes remain.
    store.cull_by_weight(static_cast<std::uint64_t>(350 - c.below_total), clock);
    EXPECT_EQ(held(store), c.kept);
    std::uint64_t sum = 0;
    for (const auto& [id, entry] : store.entries) sum += entry.size;
    EXPECT_EQ(store.total_bytes, sum);
  }
  PropagationStore store;
  EXPECT_EQ(store.culling_weight(aged(1, 100, 2.0), kNow), 100.0);   // younger than four days: factor 1
  EXPECT_EQ(store.culling_weight(aged(1, 100, 12.0), kNow), 300.0);
  EXPECT_EQ(store.culling_weight(aged(1, 100, -3.0), kNow), 100.0);  // received in the future
}

TEST(RelayIndex, AgesAtTheirLimitStayAndTotalsNeverWrap) {
  ManualClock clock(kNow);
  PropagationStore store;
  constexpr std::uint64_t kMaxAge = 2'592'000;
  PropagationEntry exact = aged(1, 10, 0.0);
  exact.received = kNow - static_cast<double>(kMaxAge);
  PropagationEntry older = aged(2, 20, 0.0);
  // One second past the limit is removed, exactly thirty days stays. Whole seconds of this size
  // are exact in a double, so rounding does not blur the boundary.
  older.received = kNow - static_cast<double>(kMaxAge) - 1.0;
  store.insert_admitted(exact);
  store.insert_admitted(older);
  store.insert_admitted(aged(3, 30, 1.0));
  store.cull_expired(kMaxAge, clock);
  EXPECT_EQ(held(store), (std::set<std::uint8_t>{1, 3}));
  EXPECT_EQ(store.total_bytes, 40u);

  // A removal larger than the running total leaves 0.
  store.total_bytes = 5;
  // Entries 1 and 3 still hold 40 bytes and both are older than zero seconds. Taking 40 from an
  // unsigned 5 would wrap to a huge number, so the subtraction has to stop at 0.
  store.cull_expired(0, clock);
  EXPECT_TRUE(store.entries.empty());
  EXPECT_EQ(store.total_bytes, 0u);

  std::array<std::uint8_t, 32> kept{}, dropped{}, fresh{};
  kept.fill(1);
  dropped.fill(2);
  fresh.fill(3);
  // Both caches get the same three ids: one exactly 180 days old (15,552,000 s), one a second
  // older and one new. Only the second is past the limit.
  for (auto* cache : {&store.local_deliveries, &store.locally_processed}) {
    (*cache)[kept] = kNow - 15'552'000.0;
    (*cache)[dropped] = kNow - 15'552'001.0;
    (*cache)[fresh] = kNow;
  }
  store.clean_transient_caches(kNow);
  for (const auto* cache : {&store.local_deliveries, &store.locally_processed}) {
    EXPECT_EQ(cache->size(), 2u);
    EXPECT_TRUE(cache->contains(kept));
    EXPECT_FALSE(cache->contains(dropped));
  }
}

}  // namespace
}  // namespace epistra::message::propagation_test
