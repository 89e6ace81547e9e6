/*
 * Pins down the edge rules of the time and jitter helpers, the published blackhole snapshot and
 * the path and tunnel tables, with no packet sent. Tests that depend on time run on a ManualClock
 * and set the wall time by hand, so an expiry is checked just before and just at or after its
 * moment. The blackhole test goes through an actor, since the snapshot is a published copy of the
 * actor's table and has to be published again once time has moved. The other tests work on bare
 * tables and values.
 */
#include "cvn/platform/clock.hpp"
#include "cvn/transport/actor/actor.hpp"
#include "cvn/transport/actor/path_recovery.hpp"
#include "cvn/transport/blackhole.hpp"
#include "cvn/transport/constants.hpp"
#include "cvn/transport/path_table.hpp"
#include "cvn/transport/transport.hpp"
#include "cvn/transport/tunnel.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace cvn::transport::tables_test {
namespace {

// The value fills the first byte and the other fifteen are zero, so dest(1) and ident(1) hold the
// same bytes under two types.
wire::DestHash dest(std::uint8_t b) { return wire::DestHash(std::array<std::uint8_t, 16>{b}); }
wire::IdentityHash ident(std::uint8_t b) { return wire::IdentityHash(std::array<std::uint8_t, 16>{b}); }

TEST(TransportHelpers, NowIsZeroBeforeTheEpoch) {
  platform::ManualClock clock(-5.0);
  EXPECT_EQ(now_f64(clock), 0.0);
  clock.set_wall(123.25);
  EXPECT_EQ(now_f64(clock), 123.25);
}

TEST(TransportHelpers, RandWindowStaysBelowHalfASecond) {
  double lo = 1.0;
  double hi = 0.0;
  // With an even spread, one draw in fifty falls below 0.01 and one in fifty above 0.49, so 20,000
  // draws practically cannot miss either end.
  for (int i = 0; i < 20000; ++i) {
    double v = rand_window();
    ASSERT_GE(v, 0.0);
    ASSERT_LT(v, 0.5);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  EXPECT_LT(lo, 0.01);  // spread over the window, not stuck at one value
  EXPECT_GT(hi, 0.49);
}

TEST(TransportHelpers, RandWindowRepeatsAfterTheSameSeed) {
  auto draw = [](std::uint64_t seed) {
    // The generator keeps its state between calls, so a draw made elsewhere between this seeding
    // and the eight below would shift the sequence.
    seed_rand_window(seed);
    std::array<double, 8> v{};
    for (auto& x : v) x = rand_window();
    return v;
  };
  const auto first = draw(7);
  EXPECT_EQ(draw(7), first);
  EXPECT_NE(draw(8), first);
}

TEST(TransportHelpers, PathTimebaseIsTheNewestEmissionTime) {
  // The time sits in bytes 5 to 9, most significant first, and the largest one wins: 5 and 7 give
  // 7. Were the 0xff bytes counted, the first blob would win.
  std::vector<RandomBlob> blobs = {RandomBlob{0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 5},
                                   RandomBlob{0, 0, 0, 0, 0, 0, 0, 0, 0, 7}};
  EXPECT_EQ(path_timebase_from_random_blobs(blobs), 7u);  // bytes 0-4 do not count
  EXPECT_EQ(path_timebase_from_random_blobs({}), 0u);
  std::vector<RandomBlob> big = {RandomBlob{0, 0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0x05}};
  EXPECT_EQ(path_timebase_from_random_blobs(big), 0x0102030405ull);
}

TEST(InterfaceModeText, NamesAndValues) {
  EXPECT_EQ(to_string(InterfaceMode::Gateway), "Gateway");
  EXPECT_EQ(static_cast<int>(InterfaceMode::AccessPoint), 3);
  EXPECT_EQ(interface_mode_from_u8(6), InterfaceMode::Internal);
  EXPECT_FALSE(interface_mode_from_u8(7).has_value());
}

TEST(BlackholeSnapshot, HoldsTheEntriesInForce) {
  platform::ManualClock clock(100.0);
  auto created = TransportActor::create_with_capacity(4, 100, clock);
  auto& actor = *created.actor;
  // The 50.0 is a lifetime in seconds, not a wall time: added at 100, the entry is in force at
  // 149.9 and over at exactly 150. An entry without a lifetime stays in force.
  actor.blackhole_table.add_with_reason_label(ident(1), 50.0, BlackholeReason::Manual, std::nullopt);
  actor.blackhole_table.add_with_reason_label(ident(2), std::nullopt, BlackholeReason::RateLimit, "noisy");
  // Fetched once, before the first publish; later publishes show through this same handle.
  auto snapshot = actor.blackhole_snapshot();

  clock.set_wall(149.9);
  actor.publish_blackhole_snapshot();
  EXPECT_TRUE(snapshot->contains(ident(1)));
  EXPECT_TRUE(snapshot->contains(ident(2)));
  EXPECT_TRUE(actor.blackhole_table.is_blackholed(ident(1)));

  clock.set_wall(150.0);
  actor.publish_blackhole_snapshot();
  EXPECT_FALSE(snapshot->contains(ident(1)));
  EXPECT_TRUE(snapshot->contains(ident(2)));
  EXPECT_FALSE(actor.blackhole_table.is_blackholed(ident(1)));

  EXPECT_EQ(actor.blackhole_table.clear_system_entries(), 1u);  // only the rate-limit entry
  // Expiry did not erase the entry: it no longer blocks, yet it is still stored, so the first
  // removal finds it.
  EXPECT_TRUE(actor.blackhole_table.remove(ident(1)));
  EXPECT_FALSE(actor.blackhole_table.remove(ident(1)));
}

TEST(PathTable, LiveEntriesStatesAndRemovalByInterface) {
  platform::ManualClock clock(1000.0);
  PathTable t(clock);
  t.insert(dest(1), PathEntry{.expires = 1000.0, .interface_id = 5, .hops = 2});
  t.insert(dest(2), PathEntry{.expires = 2000.0, .interface_id = 6, .hops = 3});
  t.states()[dest(1)] = PathState::Responsive;
  EXPECT_TRUE(t.has_path(dest(1)));  // live while now <= expires
  EXPECT_EQ(t.hops_to(dest(1)), 2);
  clock.set_wall(1000.5);
  EXPECT_FALSE(t.has_path(dest(1)));
  // An expired entry is hidden from has_path and hops_to but still stored, so a caller of get has
  // to check the expiry itself.
  EXPECT_NE(t.get(dest(1)), nullptr);
  EXPECT_FALSE(t.hops_to(dest(1)).has_value());

  EXPECT_EQ(t.drop_all_via(5), 1u);
  EXPECT_EQ(t.get_state(dest(1)), PathState::Responsive);  // states stay until a cull
  t.insert(dest(1), PathEntry{.expires = 3000.0, .interface_id = 7});
  EXPECT_EQ(t.get_state(dest(1)), PathState::Unknown);  // a new entry clears the state
  EXPECT_TRUE(t.remove(dest(2)).has_value());
  EXPECT_FALSE(t.remove(dest(2)).has_value());
  t.clear();
  EXPECT_EQ(t.size(), 0u);
}

TEST(TunnelTable, VoidingKeepsPathsAndDetachesTheInterface) {
  TunnelTable t;
  TunnelEntry a{.tunnel_id = TunnelId{1}, .interface_id = 5};
  a.paths.emplace(dest(1), TunnelPath{});
  t.insert(std::move(a));
  t.insert(TunnelEntry{.tunnel_id = TunnelId{2}, .interface_id = 6});
  EXPECT_EQ(t.tunnels_via(5), std::vector<TunnelId>{TunnelId{1}});
  EXPECT_EQ(t.get_mut_by_interface(6)->tunnel_id, TunnelId{2});
  // The tunnel stays findable by its id; what goes is its tie to interface 5, so the paths are
  // still there if the tunnel turns up on another interface.
  t.void_interface(TunnelId{1});
  EXPECT_TRUE(t.tunnels_via(5).empty());
  EXPECT_EQ(t.get_mut(TunnelId{1})->paths.size(), 1u);
}

TEST(RouteVersion, MatchRules) {
  PathEntry base{.timestamp = 10.0, .interface_id = 5, .hops = 2};
  auto with_blob = base;
  with_blob.random_blobs.push_back(RandomBlob{1});
  auto later_blob = with_blob;
  later_blob.timestamp = 20.0;
  auto newer_announce = with_blob;
  newer_announce.random_blobs.push_back(RandomBlob{2});
  auto later_plain = base;
  later_plain.timestamp = 20.0;
  auto hashed = base;
  hashed.packet_hash = wire::PacketHash{3};
  auto hashed_later = hashed;
  hashed_later.timestamp = 30.0;

  // The strongest evidence present decides: a blob first, then a packet hash, then the timestamp.
  // Hence 10 against 20 matches with equal blobs and differs without them.
  auto v = [](const PathEntry& e) { return RouteVersion::from_path(e); };
  EXPECT_TRUE(v(with_blob).matches(v(later_blob)));       // a blob makes the timestamp irrelevant
  EXPECT_TRUE(v(hashed).matches(v(hashed_later)));        // so does a packet hash
  EXPECT_FALSE(v(base).matches(v(later_plain)));          // neither: the timestamp decides
  EXPECT_TRUE(v(base).matches(v(base)));
  EXPECT_FALSE(v(with_blob).matches(v(newer_announce)));  // a newer announce is a new route
  EXPECT_TRUE(route_versions_match(std::nullopt, std::nullopt));
  EXPECT_FALSE(route_versions_match(std::nullopt, v(base)));
}

}  // namespace
}  // namespace cvn::transport::tables_test
