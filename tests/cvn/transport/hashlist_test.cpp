// The duplicate filter: the two-generation rotation, agreement with a reference set over a long
// run, hashes that share a probe run, and loading from storage.
#include "cvn/transport/hashlist.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace cvn::transport::hashlist_test {
namespace {

wire::PacketHash h(std::uint64_t i) {
  wire::PacketHash p{};
  std::memcpy(p.data() + 8, &i, sizeof i);  // leading word zero: all these share one home slot
  p[31] = 1;
  return p;
}

wire::PacketHash random_hash(std::mt19937_64& rng) {
  wire::PacketHash p{};
  for (std::size_t i = 0; i < p.size(); i += 8) {
    const std::uint64_t w = rng();
    std::memcpy(p.data() + i, &w, 8);
  }
  return p;
}

TEST(PacketHashlist, RotatesAtHalfItsMaximum) {
  PacketHashlist list(4);
  const auto a = h(1), b = h(2), c = h(3), d = h(4), e = h(5);
  EXPECT_TRUE(list.insert(a));
  EXPECT_TRUE(list.insert(b));
  EXPECT_EQ(list.current_size(), 2u);
  EXPECT_TRUE(list.insert(c));  // current {a, b} reached 2: it becomes previous
  EXPECT_EQ(list.previous_size(), 2u);
  EXPECT_EQ(list.current_size(), 1u);
  EXPECT_FALSE(list.insert(a)) << "still remembered in the previous generation";
  EXPECT_TRUE(list.insert(d));
  EXPECT_TRUE(list.insert(e));  // previous {c, d}, current {e}
  EXPECT_TRUE(list.insert(a)) << "forgotten after two rotations";
  EXPECT_FALSE(list.insert(e));
}

TEST(PacketHashlist, AgreesWithAReferenceModelOverManyRotations) {
  // Hashes drawn from a small pool repeat often; a quarter share one leading word, so the probe
  // runs wrap around the table end.
  for (std::uint64_t maximum : {0ull, 1ull, 2ull, 7ull, 1000ull}) {
    SCOPED_TRACE(maximum);
    PacketHashlist list(maximum);
    std::set<wire::PacketHash> current, previous;
    std::mt19937_64 rng(maximum + 17);
    std::vector<wire::PacketHash> pool;
    for (int i = 0; i < 3000; ++i) pool.push_back(i % 4 == 0 ? h(i) : random_hash(rng));
    pool.push_back(wire::PacketHash{});  // the all-zero hash is a hash like any other
    for (int step = 0; step < 30000; ++step) {
      const auto& x = pool[rng() % pool.size()];
      bool expected = !current.contains(x) && !previous.contains(x);
      if (expected) {
        if (current.size() >= maximum / 2) previous = std::exchange(current, {});
        current.insert(x);
      }
      ASSERT_EQ(list.insert(x), expected) << "step " << step;
      ASSERT_EQ(list.current_size(), current.size());
      ASSERT_EQ(list.previous_size(), previous.size());
    }
    for (const auto& x : pool) ASSERT_EQ(list.contains(x), current.contains(x) || previous.contains(x));
  }
}

// A lightly used node holds a few thousand hashes in a filter sized for two million: the filter's
// resident memory must follow what it holds, not whole huge pages for each random slot written.
// Only the filter's own pages are counted, so what the rest of the process (or a sanitizer's
// runtime) does meanwhile cannot move the figure.
TEST(PacketHashlist, ResidentMemoryGrowsWithTheHashesHeld) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  std::mt19937_64 rng(7);
  PacketHashlist list(2'000'000);  // two generations of about 43 MiB each
  EXPECT_EQ(list.resident_bytes(), 0u) << "nothing is backed before the first hash";
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(list.insert(random_hash(rng)));
  const std::size_t holding = list.resident_bytes();
  // 2000 hashes touch at most 4000 small pages of the two arrays (under 16 MiB).
  EXPECT_GT(holding, 0u);
  EXPECT_LT(holding, 16 * kMiB);

  // Two rotations forget every hash, and their memory with them.
  list.rotate();
  list.rotate();
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(list.resident_bytes(), 0u);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(list.insert(random_hash(rng)));
  EXPECT_LE(list.resident_bytes(), 20 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
}

// The flags the kernel shows for the mapping that starts at `start` ("VmFlags" in smaps).
std::string mapping_flags(const void* start) {
  std::ifstream smaps("/proc/self/smaps");
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "%lx-", reinterpret_cast<unsigned long>(start));
  std::string line;
  bool in_mapping = false;
  while (std::getline(smaps, line)) {
    if (line.starts_with(prefix)) in_mapping = true;
    if (in_mapping && line.starts_with("VmFlags:")) return line;
  }
  return {};
}

// With transparent huge pages set to "always", a mapping without advice gets huge pages wherever a
// slot is written; the filter's mapping asks for small ones.
TEST(PacketHashlist, TheFilterMappingAsksForSmallPages) {
  std::ifstream thp("/sys/kernel/mm/transparent_hugepage/enabled");
  if (!thp) GTEST_SKIP() << "this kernel has no transparent huge pages";
  LazyZeroedRegion region(8u << 20);
  const std::string flags = mapping_flags(region.data());
  ASSERT_FALSE(flags.empty()) << "the mapping is listed";
  EXPECT_NE((flags + " ").find(" nh "), std::string::npos) << flags;
}

TEST(PacketHashlist, LoadFromStorageFillsAnEmptyFilterAndAddsToAFilledOne) {
  PacketHashlist list(6);
  // At start-up the current generation becomes exactly the stored hashes.
  std::vector<wire::PacketHash> stored = {h(100), h(100), h(101)};
  list.load_from(stored);
  EXPECT_EQ(list.current_size(), 2u);
  EXPECT_EQ(list.previous_size(), 0u);
  EXPECT_FALSE(list.insert(h(101)));
  EXPECT_EQ(list.maximum(), 6u);

  // A late load keeps what the filter saw meanwhile, in both generations, and grows the current
  // generation past its usual room when the hashes need it.
  list.clear();
  for (std::uint64_t i = 0; i < 5; ++i) list.insert(h(i));
  ASSERT_GT(list.previous_size(), 0u);
  const std::size_t previous = list.previous_size();
  const std::size_t current = list.current_size();
  std::vector<wire::PacketHash> late = {h(1), h(300), h(301), h(302), h(303)};
  list.load_from(late);
  EXPECT_EQ(list.previous_size(), previous);
  EXPECT_EQ(list.current_size(), current + 4);
  for (std::uint64_t i = 0; i < 5; ++i) EXPECT_TRUE(list.contains(h(i)));
  for (const auto& x : late) EXPECT_TRUE(list.contains(x));
  EXPECT_FALSE(list.insert(h(302)));

  // A stored list longer than one generation (saved under a larger maximum) is kept whole, then
  // retired by the rotations as usual.
  std::vector<wire::PacketHash> big;
  for (std::uint64_t i = 200; i < 250; ++i) big.push_back(h(i));
  list.clear();
  list.load_from(big);
  EXPECT_EQ(list.size(), 50u);
  for (const auto& x : big) ASSERT_TRUE(list.contains(x));
  EXPECT_TRUE(list.insert(h(1)));  // rotates: the 50 become the previous generation
  EXPECT_EQ(list.previous_size(), 50u);
  for (std::uint64_t i = 2; i < 6; ++i) list.insert(h(i));
  EXPECT_FALSE(list.contains(h(200)));
  EXPECT_LE(list.size(), 6u);

  list.clear();
  EXPECT_EQ(list.size(), 0u);
  EXPECT_TRUE(list.insert(h(3)));
}

}  // namespace
}  // namespace cvn::transport::hashlist_test
