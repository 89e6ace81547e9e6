// Path entries' lifetimes and refresh, forced expiry and the culls with the responsiveness states
// they take along, and the announce table's one pending entry per destination.
#include "cvn/platform/clock.hpp"
#include "cvn/transport/announce.hpp"
#include "cvn/transport/path_table.hpp"

#include <gtest/gtest.h>

#include <set>

namespace cvn::transport::path_table_test {
namespace {

// The low byte goes first and the high byte second, so any two different numbers give different
// hashes: 1000 is 0x03E8 and starts 0xE8, 0x03. The constant third byte keeps dest(0) from being
// the all-zero hash.
wire::DestHash dest(std::uint16_t i) {
  return wire::DestHash(std::array<std::uint8_t, 16>{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 0xd});
}

TEST(PathEntry, LifetimeByModeAndRefreshKeepsTheSpan) {
  platform::ManualClock clock(1000.0);
  // An access point's path lives one day, a roaming one six hours, the other two modes a week. The
  // clock stands still while the entries are made, so exact comparison of the doubles holds.
  for (const auto& [mode, life] : std::vector<std::pair<InterfaceMode, double>>{{InterfaceMode::AccessPoint, 86'400.0},
                                                                               {InterfaceMode::Roaming, 21'600.0},
                                                                               {InterfaceMode::Boundary, 604'800.0},
                                                                               {InterfaceMode::Full, 604'800.0}}) {
    const PathEntry e = PathEntry::create(std::nullopt, 3, 7, mode, clock);
    EXPECT_EQ(e.timestamp, 1000.0);
    EXPECT_EQ(e.expires, 1000.0 + life) << to_string(mode);
    EXPECT_TRUE(e.random_blobs.empty());
    EXPECT_FALSE(e.packet_hash.has_value());
  }

  PathEntry e = PathEntry::create(std::array<std::uint8_t, 16>{9}, 2, 7, InterfaceMode::AccessPoint, clock);
  clock.set_wall(5000.0);
  // touch moves the whole span instead of looking the mode up again: the old expires less the old
  // timestamp is 87,400 - 1000 = 86,400, and that is added to the new time.
  e.touch(clock);
  EXPECT_EQ(e.timestamp, 5000.0);
  EXPECT_EQ(e.expires, 91'400.0);  // 1000 .. 87,400 becomes 5000 .. 91,400

  e.expires = 0.0;  // what a forced expiry leaves: the span is gone, a week replaces it
  e.touch(clock);
  // The entry was made for an access point, yet it gets a week and not its former day. Once
  // expires is zeroed, the entry has nothing left to derive the shorter life from.
  EXPECT_EQ(e.expires, 5000.0 + 604'800.0);

  // The limit itself still counts as live, and the culls below keep to the same rule. An entry is
  // expired only when now is strictly greater than expires.
  clock.set_wall(e.expires);
  EXPECT_FALSE(e.is_expired(clock)) << "live while now <= expires";
  clock.set_wall(e.expires + 0.001);
  EXPECT_TRUE(e.is_expired(clock));

  e.random_blobs.push_back(RandomBlob{1, 2, 3});
  EXPECT_TRUE(e.has_random_blob(RandomBlob{1, 2, 3}));
  EXPECT_FALSE(e.has_random_blob(RandomBlob{1, 2, 4}));
}

TEST(PathTable, ExpireCullsTheTableAndTheStatesItOrphans) {
  platform::ManualClock clock(1000.0);
  PathTable t(clock);
  // A Full entry made at 1000 would live until 605,800, so only the forced expiry can be what
  // removes it.
  t.insert(dest(1), PathEntry::create(std::nullopt, 1, 5, InterfaceMode::Full, clock));
  t.insert(dest(2), PathEntry{.expires = 999.0, .interface_id = 5});  // already expired
  t.insert(dest(3), PathEntry{.expires = 1000.0, .interface_id = 5});  // expires exactly now: live
  t.states()[dest(1)] = PathState::Unresponsive;
  t.states()[dest(2)] = PathState::Responsive;

  // A miss returns false and runs no cull either: dest(2) has already expired and still counts
  // among the three.
  EXPECT_FALSE(t.expire(dest(9)));
  EXPECT_EQ(t.size(), 3u) << "no entry: nothing changes";

  // Forcing one entry out culls the table in the same call, so the caller needs no separate cull
  // to get rid of dest(1) or of the stale dest(2).
  EXPECT_TRUE(t.expire(dest(1)));
  EXPECT_EQ(t.get_live(dest(1)), nullptr);
  EXPECT_EQ(t.get(dest(2)), nullptr) << "the whole table is culled";
  EXPECT_NE(t.get(dest(3)), nullptr) << "expires == now is not culled";
  EXPECT_EQ(t.get_state(dest(1)), PathState::Unknown);
  EXPECT_TRUE(t.states().empty());

  t.insert(dest(4), PathEntry{.expires = 5000.0, .interface_id = 5});
  t.states()[dest(4)] = PathState::Unresponsive;
  // Inserting over an existing destination also discards its state. Otherwise the new path would
  // inherit the Unresponsive verdict earned by the old one.
  t.insert(dest(4), PathEntry{.expires = 6000.0, .interface_id = 5});
  EXPECT_EQ(t.get_state(dest(4)), PathState::Unknown) << "a new entry starts Unknown";
}

TEST(PathTable, BatchCullRemovesAtMostItsLimit) {
  platform::ManualClock clock(10'000.0);
  PathTable t(clock);
  for (std::uint16_t i = 0; i < 250; ++i) {
    t.insert(dest(i), PathEntry{.expires = 100.0, .interface_id = 1});
    t.states()[dest(i)] = PathState::Responsive;
  }
  // This key lies outside the loop's 0 to 249, so it is a 251st entry, live at 10,000 and without
  // a state. That is why the sizes below differ by one: 151 entries against 150 states.
  t.insert(dest(1000), PathEntry{.expires = 20'000.0, .interface_id = 1});
  EXPECT_EQ(t.cull_expired_batch(0), 0u);
  EXPECT_EQ(t.cull_expired_batch(100), 100u);
  EXPECT_EQ(t.size(), 151u);
  EXPECT_EQ(t.states().size(), 150u) << "states leave with their entries";
  EXPECT_EQ(t.cull_expired_batch(100), 100u);
  // Two batches of 100 leave 50 of the 250 expired entries, so the last batch returns fewer than
  // its limit and stops short of the live entry.
  EXPECT_EQ(t.cull_expired_batch(100), 50u);
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.hops_to(dest(1000)), 0);
}

TEST(PathTable, BatchCullFollowsRefreshesReplacementsAndRemovals) {
  platform::ManualClock clock(1000.0);
  PathTable t(clock);
  t.insert(dest(1), PathEntry{.expires = 2000.0, .interface_id = 1});
  t.insert(dest(2), PathEntry{.expires = 2000.0, .interface_id = 1});
  t.insert(dest(3), PathEntry{.expires = 5000.0, .interface_id = 1});
  // The expiry is written through the pointer, with no call that tells the table about it. A cull
  // must therefore go by the entry's present expires and not by the 2000 it was inserted with.
  t.get_live_mut(dest(2))->expires = 4000.0;                           // refreshed in place
  t.insert(dest(3), PathEntry{.expires = 1500.0, .interface_id = 1});  // replaced by a shorter life
  ASSERT_TRUE(t.remove(dest(1)).has_value());
  t.insert(dest(1), PathEntry{.expires = 3000.0, .interface_id = 1});  // back, living longer
  // Many replacements of one destination leave one live entry behind.
  for (int i = 0; i < 500; ++i) t.insert(dest(9), PathEntry{.expires = 1100.0 + i, .interface_id = 2});

  struct Step {
    double at;
    std::size_t culled;
    std::size_t left;
  };
  // The entries now end at 1500 (dest 3), 1599 (dest 9), 3000 (dest 1) and 4000 (dest 2). The
  // steps stand on and just after these times. By 3000 the replaced expiry of 2000 has passed for
  // both dest 1 and dest 2, and still nothing goes.
  for (const Step& s : {Step{1500.0, 0, 4}, Step{1501.0, 1, 3}, Step{1599.0, 0, 3}, Step{1600.0, 1, 2},
                        Step{3000.0, 0, 2}, Step{3001.0, 1, 1}, Step{4001.0, 1, 0}}) {
    clock.set_wall(s.at);
    EXPECT_EQ(t.cull_expired_batch(100), s.culled) << "at " << s.at;
    EXPECT_EQ(t.size(), s.left) << "at " << s.at;
  }
}

TEST(PathTable, DeadInterfaceCullSeesEveryWayAnEntryMoved) {
  platform::ManualClock clock(1000.0);
  PathTable t(clock);
  const std::array<std::uint8_t, 16> relay{0xaa};
  t.insert(dest(1), PathEntry{.expires = 5000.0, .interface_id = 1});
  t.insert(dest(1), PathEntry{.expires = 5000.0, .interface_id = 2});  // moved to interface 2
  t.insert(dest(2), PathEntry{.expires = 5000.0, .interface_id = 3});
  // Replacing an entry on its own interface must not count it twice, or the final cull on
  // interface 3 would not come to one.
  t.insert(dest(2), PathEntry{.expires = 5000.0, .interface_id = 3});  // same interface again
  t.insert(dest(3), PathEntry{.expires = 5000.0, .interface_id = 3, .next_hop = relay});
  t.insert(dest(4), PathEntry{.expires = 5000.0, .interface_id = 3});
  EXPECT_EQ(t.drop_all_via_next_hop(relay), 1u);
  ASSERT_TRUE(t.remove(dest(4)).has_value());
  // The set names the interfaces that are still alive. After the two removals only dest(1) on 2
  // and dest(2) on 3 remain, so nothing is dead yet.
  EXPECT_EQ(t.cull_dead_interfaces(std::set<std::uint64_t>{2, 3}), 0u);
  EXPECT_EQ(t.cull_dead_interfaces(std::set<std::uint64_t>{3}), 1u) << "the entry that moved to 2";
  EXPECT_EQ(t.cull_dead_interfaces(std::set<std::uint64_t>{}), 1u) << "one entry left on 3";
  EXPECT_EQ(t.size(), 0u);
  t.insert(dest(5), PathEntry{.expires = 5000.0, .interface_id = 3});
  EXPECT_EQ(t.drop_all_via(3), 1u);
  t.insert(dest(6), PathEntry{.expires = 5000.0, .interface_id = 3});
  EXPECT_EQ(t.cull_dead_interfaces(std::set<std::uint64_t>{}), 1u) << "counted again after a drop";
}

TEST(PathTable, DroppingByNextHopAndCullingDeadInterfaces) {
  platform::ManualClock clock(1000.0);
  PathTable t(clock);
  const std::array<std::uint8_t, 16> relay{0xaa};
  t.insert(dest(1), PathEntry{.expires = 5000.0, .interface_id = 1, .next_hop = relay});
  t.insert(dest(2), PathEntry{.expires = 5000.0, .interface_id = 2, .next_hop = relay});
  t.insert(dest(3), PathEntry{.expires = 5000.0, .interface_id = 2});
  t.insert(dest(4), PathEntry{.expires = 5000.0, .interface_id = 3});
  t.states()[dest(1)] = PathState::Responsive;
  t.states()[dest(3)] = PathState::Unresponsive;

  EXPECT_EQ(t.drop_all_via_next_hop(relay), 2u);
  // The state of dest(1) has outlived its entry. The next cull removes it together with that of
  // dest(3), although only dest(3) is counted as culled.
  EXPECT_EQ(t.states().size(), 2u) << "states stay until a cull";

  EXPECT_EQ(t.cull_dead_interfaces(std::set<std::uint64_t>{3}), 1u);
  EXPECT_EQ(t.size(), 1u);
  EXPECT_TRUE(t.states().empty());
  EXPECT_EQ(t.cull_dead_interfaces(std::set<std::uint64_t>{}), 1u);
  EXPECT_EQ(t.size(), 0u);
}

TEST(PathTable, PacketHashLookUpFollowsEveryWayAnEntryLeaves) {
  platform::ManualClock clock(1000.0);
  PathTable t(clock);
  // Inserts a path whose packet hash is built from h, with the optional arguments choosing which
  // of the removals below will hit it.
  const auto hashed = [&](std::uint16_t i, std::uint8_t h, std::uint64_t interface_id = 1,
                          std::optional<std::array<std::uint8_t, 16>> next_hop = std::nullopt,
                          std::optional<double> expires = std::nullopt) {
    PathEntry e = PathEntry::create(next_hop, 1, interface_id, InterfaceMode::Full, clock);
    if (expires) e.expires = *expires;
    e.packet_hash = wire::PacketHash{h};
    t.insert(dest(i), std::move(e));
  };
  // Copies the destination out of the returned pointer, so that a miss and a hit can both be
  // compared as optionals.
  const auto holder = [&](std::uint8_t h) -> std::optional<wire::DestHash> {
    const wire::DestHash* d = t.find_by_packet_hash(wire::PacketHash{h});
    return d == nullptr ? std::nullopt : std::optional(*d);
  };
  hashed(1, 0x11);
  hashed(2, 0x22, 2);
  hashed(3, 0x33, 1, std::array<std::uint8_t, 16>{7});
  hashed(4, 0x44);
  t.insert(dest(5), PathEntry::create(std::nullopt, 1, 1, InterfaceMode::Full, clock));  // no announce held
  EXPECT_EQ(holder(0x11), dest(1));
  EXPECT_EQ(holder(0x22), dest(2));

  hashed(1, 0x12);  // a newer announce replaces the entry
  // The hash of the replaced entry must stop resolving at once, or a look-up would lead from an
  // old announce to a path that no longer came from it.
  EXPECT_EQ(holder(0x11), std::nullopt);
  EXPECT_EQ(holder(0x12), dest(1));
  (void)t.remove(dest(1));
  EXPECT_EQ(holder(0x12), std::nullopt);
  EXPECT_EQ(t.drop_all_via(2), 1u);
  EXPECT_EQ(holder(0x22), std::nullopt);
  EXPECT_EQ(t.drop_all_via_next_hop(std::array<std::uint8_t, 16>{7}), 1u);
  EXPECT_EQ(holder(0x33), std::nullopt);
  EXPECT_EQ(holder(0x44), dest(4));
  EXPECT_TRUE(t.expire(dest(4)));
  EXPECT_EQ(holder(0x44), std::nullopt);

  // Half a second of life is overtaken by the one-second advance. dest(5) has a week, so the batch
  // finds exactly one.
  hashed(6, 0x66, 1, std::nullopt, 1000.5);
  clock.advance_secs(1.0);
  EXPECT_EQ(t.cull_expired_batch(10), 1u);
  EXPECT_EQ(holder(0x66), std::nullopt);
  hashed(7, 0x77, 9);
  EXPECT_EQ(t.cull_dead_interfaces(std::set<std::uint64_t>{1}), 1u);
  EXPECT_EQ(holder(0x77), std::nullopt);
}

TEST(AnnounceTable, OnePendingEntryPerDestination) {
  AnnounceTable t;
  AnnounceEntry first;
  first.packet = Bytes{1};
  first.retries = 1;
  AnnounceEntry second;
  second.packet = Bytes{2};
  t.insert(dest(1), std::move(first));
  // The second insert replaces the whole entry and merges nothing, so retries falls from 1 back to
  // 0.
  t.insert(dest(1), std::move(second));
  ASSERT_NE(t.get(dest(1)), nullptr);
  EXPECT_EQ(t.get(dest(1))->packet, Bytes{2});
  EXPECT_EQ(t.get(dest(1))->retries, 0);
  t.get_mut(dest(1))->retries = 2;
  // remove hands the entry back with the change made through get_mut, which shows that get_mut
  // gave access to the stored entry itself. A second remove finds nothing and returns an empty
  // optional.
  EXPECT_EQ(t.remove(dest(1))->retries, 2);
  EXPECT_EQ(t.get(dest(1)), nullptr);
  EXPECT_FALSE(t.remove(dest(1)).has_value());
}

}  // namespace
}  // namespace cvn::transport::path_table_test
