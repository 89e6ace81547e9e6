// The router's inbound bookkeeping, configuration lists, relay peer table, periodic jobs and saved
// state, on a manual wall clock; the saved state is loaded back by a forked child process.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cvn/crypto/ed25519.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/support.hpp"
#include "values.hpp"
#include "epistra/message/router.hpp"

namespace epistra::message::router_state_test {
namespace {

using admission::AdmissionRecord;
using admission::DurableDisposition;
using test_values::filled_hash;
using cvn::Bytes;
namespace fs = std::filesystem;

constexpr double kT0 = 1'700'000'000.0;

TransientId filled_id(std::uint8_t b) {
  TransientId id{};
  id.fill(b);
  return id;
}

// The router reads its time from clock_, so set_wall in a test moves both the times it records and
// its expiry checks. clock_ is declared before router_ and is therefore built first and destroyed
// last, as the router depends on it.
class RouterState : public ::testing::Test {
 protected:
  RouterState() : clock_(kT0), key_(cvn::crypto::Ed25519PrivateKey::generate()), router_(RouterConfig{}, clock_) {}

  // A signed message to `to`; `ticket` puts a reply ticket into field 12.
  EpMessage message(std::uint8_t to, std::size_t content = 4, std::optional<Ticket> ticket = std::nullopt) {
    // The source is always 0x33, so a ticket in the message is learned under that hash. Tests get
    // different messages by varying `to` or `content`, which sets the length of the body.
    auto d = EpMessageDraft::create_with_limits(filled_hash(to), filled_hash(0x33), Bytes{'t'}, Bytes(content, 'c'),
                                                kMethodDirect, kDefaultMaxBytes, kDefaultMaxFields, clock_);
    EXPECT_TRUE(d) << d.error().message();
    if (ticket) {
      EXPECT_TRUE(d->set_msgpack_field(kTicketFieldId, ticket->encode_field()));
    }
    auto s = sign(std::move(*d), key_);
    EXPECT_TRUE(s) << s.error().message();
    auto m = SignedEpMessage::finalize(std::move(*s), RecipientStamp::none());
    EXPECT_TRUE(m) << m.error().message();
    return std::move(*m);
  }
  // The record names a message twice: by its message id, and by a transient id, 0x70 unless given.
  // The two are unrelated here, so the tests can tell which of them a table has taken.
  AdmissionRecord record(const EpMessage& m, DurableDisposition disposition, std::uint8_t transient = 0x70) {
    AdmissionRecord r;
    r.scope.transient_id = filled_id(transient);
    r.message_id = m.message_id();
    r.disposition = disposition;
    return r;
  }
  // An attempt time of 1.0 marks the peer as tried. Zero makes it count as untried, and rotation
  // holds back when too many peers are untried.
  EpmPeer peer(std::uint8_t b, double last_sync_attempt = 1.0) {
    EpmPeer p(filled_hash(b), clock_);
    p.last_sync_attempt = last_sync_attempt;
    return p;
  }
  AutopeerAnnounce announce(std::uint8_t b, double timebase, std::optional<std::uint8_t> peering_cost = std::nullopt,
                            std::optional<std::uint8_t> hops = std::nullopt) {
    AutopeerAnnounce a;
    a.destination_hash = filled_hash(b);
    a.timebase = timebase;
    a.peering_cost = peering_cost;
    a.hops = hops;
    return a;
  }
  void fill_peers(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) router_.peers.emplace(filled_hash(static_cast<std::uint8_t>(0x80 + i)),
                                                              peer(static_cast<std::uint8_t>(0x80 + i)));
  }

  cvn::platform::ManualClock clock_;
  cvn::crypto::Ed25519PrivateKey key_;
  EpmRouter router_;
  cvn::test::TempDir dir_;
};

// --- inbound ----------------------------------------------------------------------------------------

TEST_F(RouterState, ReservationsAreOneTableAndStaleAbortsKeepTheNewerOne) {
  const EpMessage m = message(0x51);
  auto first = router_.reserve_inbound(m);
  ASSERT_TRUE(first);
  EXPECT_FALSE(router_.reserve_inbound(m));
  router_.abort_inbound(*first);
  auto second = router_.reserve_inbound(m);
  ASSERT_TRUE(second);
  // The number tells two reservations of one id apart. Without a new one for the second, the late
  // abort below would match it and release a claim that is still in use.
  EXPECT_GT(second->number, first->number);
  router_.abort_inbound(*first);  // stale
  EXPECT_FALSE(router_.reserve_inbound(m));
  EXPECT_FALSE(router_.commit_inbound(*first, m, record(m, DurableDisposition::Committed), nullptr));
  EXPECT_TRUE(router_.commit_inbound(*second, m, record(m, DurableDisposition::Committed), nullptr));
  EXPECT_TRUE(router_.inbound_reservations.empty());
}

TEST_F(RouterState, CommitsThatDoNotMatchReturnFalseAndKeepTheReservation) {
  const EpMessage m = message(0x51);
  const EpMessage other = message(0x52);
  auto r = router_.reserve_inbound(m);
  ASSERT_TRUE(r);
  AdmissionRecord foreign = record(m, DurableDisposition::Committed);
  foreign.message_id = other.message_id();
  struct Case {
    const char* name;
    InboundReservation reservation;
    const EpMessage* message;
    AdmissionRecord record;
  };
  const Case cases[] = {
      {"record names another message", *r, &m, foreign},
      {"message differs from the reservation", *r, &other, record(other, DurableDisposition::Committed)},
      {"another reservation number", {r->message_id, r->number + 1}, &m, record(m, DurableDisposition::Committed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(router_.commit_inbound(c.reservation, *c.message, c.record, nullptr));
    // The cases share one reservation, so a refusal that used it up would make at() throw. A
    // refused commit records no delivery either.
    EXPECT_EQ(router_.inbound_reservations.at(m.message_id()), r->number);
    EXPECT_TRUE(router_.relay_index.local_deliveries.empty());
  }
}

TEST_F(RouterState, CommitDeliversOnceAndRecordsTheTransientIdEveryTime) {
  int delivered = 0;
  router_.inbound_delivery_callback = [&](const EpMessage&) { ++delivered; };
  const EpMessage m = message(0x51);
  ASSERT_TRUE(router_.deliver_inbound(m, false));
  auto r = router_.reserve_inbound(m);
  ASSERT_TRUE(r);
  clock_.set_wall(kT0 + 5);
  // False here means that the message was not handed over, since it had been delivered already.
  // The commit still took effect: it recorded the transient id, renewed the message id from kT0 to
  // kT0 + 5 and released the reservation. A caller cannot read false alone as a commit that
  // changed nothing.
  EXPECT_FALSE(router_.commit_inbound(*r, m, record(m, DurableDisposition::Committed, 0x71), nullptr));
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(router_.relay_index.local_deliveries.at(filled_id(0x71)), kT0 + 5);
  EXPECT_EQ(router_.relay_index.locally_processed.at(filled_id(0x71)), kT0 + 5);
  EXPECT_EQ(router_.relay_index.local_deliveries.at(m.message_id()), kT0 + 5);
  EXPECT_FALSE(router_.relay_index.locally_processed.contains(m.message_id()));
  EXPECT_TRUE(router_.inbound_reservations.empty());
}

TEST_F(RouterState, TicketsAreLearnedOnlyFromTheReceivedImageOfAVisibleAdmission) {
  const Ticket offered{TicketToken{7, 7, 7}, filled_hash(0), kT0 + 1000.0};
  struct Case {
    DurableDisposition disposition;
    enum { None, Same, Other } received;
    bool learned;
    bool delivered;
  };
  // The disposition counts, not only the router's own memory: a Duplicate is not delivered even by
  // a router that has never seen the message, yet its ticket is still learned. Learning needs two
  // things, a Committed or Duplicate record and a received image equal to the admitted message.
  const Case cases[] = {
      {DurableDisposition::Committed, Case::Same, true, true},
      {DurableDisposition::Duplicate, Case::Same, true, false},
      {DurableDisposition::Duplicate, Case::Other, false, false},
      {DurableDisposition::Committed, Case::None, false, true},
      {DurableDisposition::PolicyDiscard, Case::Same, false, false},
      {DurableDisposition::UserDeleted, Case::Same, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << to_string(c.disposition) << " received " << c.received);
    EpmRouter router(RouterConfig{}, clock_);
    const EpMessage m = message(0x51, 4, offered);
    // Same sender, same ticket, another wire image.
    const EpMessage other = message(0x51, 5, offered);
    // Null stands for a commit without a received image: the message is delivered, but its ticket
    // is not learned.
    const EpMessage* received = c.received == Case::None ? nullptr : c.received == Case::Same ? &m : &other;
    auto r = router.reserve_inbound(m);
    ASSERT_TRUE(r);
    EXPECT_EQ(router.commit_inbound(*r, m, record(m, c.disposition), received), c.delivered);
    EXPECT_EQ(router.ticket_store.outbound().contains(filled_hash(0x33)), c.learned);
    // PolicyDiscard and UserDeleted records are marked as processed too, although nothing is
    // delivered for them.
    EXPECT_TRUE(router.relay_index.locally_processed.contains(filled_id(0x70)));
  }
}

TEST_F(RouterState, DirectDeliveryRefusesDuplicatesUnlessAllowedAndContainsAThrowingCallback) {
  int calls = 0;
  // The exception must not leave deliver_inbound. The call still returns true and the id stays
  // recorded, so a failing owner does not get the message again unless duplicates are allowed.
  router_.inbound_delivery_callback = [&](const EpMessage&) {
    ++calls;
    throw std::runtime_error("owner failure");
  };
  const EpMessage m = message(0x51);
  EXPECT_TRUE(router_.deliver_inbound(m, false));
  EXPECT_FALSE(router_.deliver_inbound(m, false));
  EXPECT_TRUE(router_.deliver_inbound(m, true));
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(router_.relay_index.local_deliveries.contains(m.message_id()));
}

TEST_F(RouterState, AForgottenDeliveryIsDeliveredAgainAndLeavesOthersRecorded) {
  const EpMessage first = message(0x54);
  const EpMessage second = message(0x55);
  ASSERT_TRUE(router_.deliver_inbound(first, false));
  ASSERT_TRUE(router_.deliver_inbound(second, false));
  EXPECT_TRUE(router_.forget_inbound_delivery(first.message_id()));
  EXPECT_FALSE(router_.forget_inbound_delivery(first.message_id()));
  EXPECT_TRUE(router_.deliver_inbound(first, false));
  EXPECT_FALSE(router_.deliver_inbound(second, false));
}

TEST_F(RouterState, ReservationFloodStopsAtTheBound) {
  // The table is filled directly, with the counter copied into the first bytes of the id to keep
  // the ids distinct. The loop goes by the table's size, so it ends exactly at the bound.
  for (std::uint64_t i = 0; router_.inbound_reservations.size() < kMaxInboundReservations; ++i) {
    MessageId id{};
    std::memcpy(id.data(), &i, sizeof i);
    router_.inbound_reservations.emplace(id, i + 1);
  }
  const EpMessage m = message(0x51);
  EXPECT_FALSE(router_.reserve_inbound(m));
  EXPECT_EQ(router_.inbound_reservations.size(), kMaxInboundReservations);
  router_.inbound_reservations.erase(router_.inbound_reservations.begin());
  EXPECT_TRUE(router_.reserve_inbound(m));
}

TEST_F(RouterState, FullDeliveryCacheForgetsItsOldestEighth) {
  auto& cache = router_.relay_index.local_deliveries;
  cache.reserve(kMaxDeliveryCacheEntries);
  // Entry i recorded at i seconds; the oldest eighth are the lowest numbers.
  for (std::uint32_t i = 0; i < kMaxDeliveryCacheEntries; ++i) {
    TransientId id{};
    std::memcpy(id.data(), &i, sizeof i);
    cache.emplace(id, static_cast<double>(i));
  }
  const EpMessage known = message(0x52);
  cache.emplace(known.message_id(), 1.0e9);
  cache.erase(TransientId{});  // entry 0, so the table is exactly full with `known`
  ASSERT_EQ(cache.size(), kMaxDeliveryCacheEntries);
  // A known id renews without making room.
  EXPECT_TRUE(router_.deliver_inbound(known, true));
  // Renewing adds no entry, so a trim here would throw away an eighth of the history for nothing.
  EXPECT_EQ(cache.size(), kMaxDeliveryCacheEntries);

  const EpMessage m = message(0x51);
  EXPECT_TRUE(router_.deliver_inbound(m, false));
  // With a bound of 16, keep would be 14: ids 1 to 15 and `known` fill the table, 1 and 2 are
  // dropped, and the new message makes 15 entries. The oldest left is then 3, which is 16 - 14 +
  // 1.
  const std::size_t keep = kMaxDeliveryCacheEntries - kMaxDeliveryCacheEntries / 8;
  EXPECT_EQ(cache.size(), keep + 1);
  EXPECT_TRUE(cache.contains(m.message_id()));
  EXPECT_TRUE(cache.contains(known.message_id()));
  const auto oldest = std::ranges::min_element(cache, {}, [](const auto& e) { return e.second; });
  EXPECT_EQ(oldest->second, static_cast<double>(kMaxDeliveryCacheEntries - keep + 1));
  // The new id has to survive the trim that made room for it, or the same message would be
  // delivered twice.
  EXPECT_FALSE(router_.deliver_inbound(m, false));
}

TEST(RouterStateBound, AFullCacheOfTheLongestIdsFitsAStateFile) {
  // Every id byte at 0x80 or above takes two bytes in the file, the longest form; each entry costs
  // the same, so a sample of them gives the size of a full cache.
  constexpr std::uint32_t kSample = 4096;
  persist::MessageTimes times;
  for (std::uint32_t i = 0; i < kSample; ++i) {
    TransientId id{};
    id.fill(0xff);
    // The first two bytes carry the counter in 7-bit halves with the top bit set, so the ids
    // differ and still keep the longest form. Number 300 gives 0x82 and 0xac. These 14 bits are
    // enough for 16,384 ids.
    for (int k = 0; k < 2; ++k) id[k] = static_cast<std::uint8_t>(0x80 | ((i >> (7 * (1 - k))) & 0x7f));
    times.emplace_hint(times.end(), id, kT0 + i);
  }
  ASSERT_EQ(times.size(), kSample);
  const std::size_t sample_bytes = persist::encode_message_times(times).size();
  const std::size_t map_header = 5;  // a map of more than 65,535 entries
  // A msgpack map of 4,096 entries has a 3-byte header, taken off here so that only the entries
  // are divided. The full cache is charged the 5-byte header instead.
  const std::size_t per_entry = (sample_bytes - 3) / kSample;
  EXPECT_EQ(per_entry, 76u);
  EXPECT_LE(map_header + per_entry * kMaxDeliveryCacheEntries, persist::kMaxStateFileBytes);
}

// A state file holding more delivered ids than the cache keeps loads only the newest of them.
TEST_F(RouterState, AnOversizedDeliveryFileLoadsOnlyTheNewestIds) {
  constexpr std::uint32_t kExtra = 5;
  // Ids as 32-byte bins, the shortest form a file can give them.
  cvn::platform::msgpack::Writer w;
  w.map_header(kMaxDeliveryCacheEntries + kExtra);
  for (std::uint32_t i = 0; i < kMaxDeliveryCacheEntries + kExtra; ++i) {
    TransientId id{};
    std::memcpy(id.data(), &i, sizeof i);
    // Number 0 is the newest, at kT0. With N as the bound, ids N to N + 4 are the five oldest and
    // are left out, so the oldest one kept is N - 1.
    w.bin(id).f64(kT0 - static_cast<double>(i));  // the highest numbers are the oldest
  }
  const std::string dir = dir_.path().string();
  const Bytes file = w.take();
  ASSERT_LE(file.size(), persist::kMaxStateFileBytes);
  // The stream is a temporary that closes at the end of this statement, so the bytes are written
  // out before load_state opens the file.
  std::ofstream(dir + "/" + std::string(persist::kLocalDeliveriesFile), std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  // Only one of the state files exists here; the others count as empty and do not fail the load.
  ASSERT_TRUE(router_.load_state(dir));
  const auto& cache = router_.relay_index.local_deliveries;
  EXPECT_EQ(cache.size(), kMaxDeliveryCacheEntries);
  const auto oldest = std::ranges::min_element(cache, {}, [](const auto& e) { return e.second; });
  EXPECT_EQ(oldest->second, kT0 - static_cast<double>(kMaxDeliveryCacheEntries - 1));
}

// --- configuration lists ----------------------------------------------------------------------------

TEST_F(RouterState, ConfigurationListsHoldEachHashOnceAndReachTheRelayIndex) {
  // The second round repeats the same hashes. The lists must not grow, while the priority level is
  // overwritten, from 1 to 2.
  for (int i = 0; i < 2; ++i) {
    router_.ignore_destination(filled_hash(1));
    router_.allow_control(filled_hash(2));
    router_.prioritise(filled_hash(3), static_cast<std::uint8_t>(i + 1));
  }
  EXPECT_EQ(router_.ignored_list, std::vector<Hash16>{filled_hash(1)});
  // The relay index has its own sets, and its culling weight goes by the prioritised one. A hash
  // put only into the router's list would have no effect there.
  EXPECT_TRUE(router_.relay_index.ignored_destinations.contains(filled_hash(1)));
  EXPECT_EQ(router_.control_allowed, std::vector<Hash16>{filled_hash(2)});
  EXPECT_EQ(router_.prioritised_levels.at(filled_hash(3)), 2);
  EXPECT_TRUE(router_.relay_index.prioritised_destinations.contains(filled_hash(3)));
}

// --- relay peers ------------------------------------------------------------------------------------

TEST_F(RouterState, FullPeerTableRefusesAddAndAutopeerOfAStaticNode) {
  // The default configuration has room for twenty peers. add_peer checks that bound, whereas tests
  // that write to `peers` directly go past the check.
  for (std::uint8_t i = 0; i < 20; ++i) EXPECT_TRUE(router_.add_peer(peer(static_cast<std::uint8_t>(0x80 + i))));
  EXPECT_FALSE(router_.add_peer(peer(0x10)));
  router_.static_peers.push_back(filled_hash(0x11));
  EXPECT_FALSE(router_.autopeer(announce(0x11, kT0)));
  EXPECT_EQ(router_.peers.size(), 20u);
  EXPECT_FALSE(router_.peers.contains(filled_hash(0x10)));
  EXPECT_FALSE(router_.peers.contains(filled_hash(0x11)));
  router_.remove_peer(filled_hash(0x80));
  EXPECT_TRUE(router_.autopeer(announce(0x11, kT0)));
  EXPECT_TRUE(router_.peers.at(filled_hash(0x11)).is_static);
  EXPECT_FALSE(router_.peers.at(filled_hash(0x11)).autopeered);
}

TEST_F(RouterState, AutopeerByPeeringCostAndDistance) {
  // remote_peering_cost_max 26 and autopeer_maxdepth 4, the defaults; stored timebases are 100.
  struct Case {
    const char* name;
    bool listed_static;  // in the static peer list
    bool held;           // in the table before the announce
    bool autopeer_on;
    double timebase;
    std::optional<std::uint8_t> cost;
    std::optional<std::uint8_t> hops;
    bool result;
    bool held_after;
  };
  // Removal and refresh treat the timebase differently. An announce at the stored 100 can still
  // remove a peer, one at 99 cannot, and a refresh needs more than 100. The static list lifts the
  // distance limit and the autopeer switch but not the cost limit, so cost 27 removes a static
  // peer as well.
  const Case cases[] = {
      {"cost 27 removes a peer", false, true, true, 200, 27, 1, false, false},
      {"cost 27 removes a static peer", true, true, true, 200, 27, 1, false, false},
      {"cost 27 at the same timebase removes", false, true, true, 100, 27, 1, false, false},
      {"cost 27 from an older announce keeps the peer", true, true, true, 99, 27, 1, false, true},
      {"cost 27 adds nothing", false, false, true, 200, 27, 1, false, false},
      {"cost 26 is taken", false, false, true, 200, 26, 1, true, true},
      {"cost 26 refreshes", false, true, true, 200, 26, 1, true, true},
      {"too far away removes", false, true, true, 200, 18, 5, false, false},
      {"too far away, older announce keeps", false, true, true, 99, 18, 5, false, true},
      {"at the depth refreshes", false, true, true, 200, 18, 4, true, true},
      {"no hop count refreshes", false, true, true, 200, std::nullopt, std::nullopt, true, true},
      {"static at any distance refreshes", true, true, true, 200, 18, 255, true, true},
      {"a refresh needs a newer timebase", false, true, true, 100, 18, 1, false, true},
      {"too far away is not added", false, false, true, 200, 18, 5, false, false},
      {"static is added at any distance", true, false, true, 200, 18, 255, true, true},
      {"autopeer off adds no one", false, false, false, 200, 18, 1, false, false},
      {"autopeer off ignores an automatic peer", false, true, false, 200, 18, 1, false, true},
      {"autopeer off still adds a static node", true, false, false, 200, 18, 9, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouterConfig config;
    config.autopeer = c.autopeer_on;
    EpmRouter router(config, clock_);
    if (c.listed_static) router.static_peers.push_back(filled_hash(0x21));
    if (c.held) {
      EpmPeer p = peer(0x21);
      p.peering_timebase = 100;
      // Set even for a peer on the static list, whose announce must turn it off again: the checks
      // below want autopeered to be the opposite of being listed.
      p.autopeered = true;
      router.peers.emplace(p.destination_hash, std::move(p));
    }
    EXPECT_EQ(router.autopeer(announce(0x21, c.timebase, c.cost, c.hops)), c.result);
    EXPECT_EQ(router.peers.contains(filled_hash(0x21)), c.held_after);
    // A true result means that the peer is held and carries the announce's timebase. After false
    // it may be gone or still held, which held_after tells.
    if (c.result) {
      const EpmPeer& p = router.peers.at(filled_hash(0x21));
      EXPECT_EQ(p.peering_timebase, c.timebase);
      EXPECT_EQ(p.is_static, c.listed_static);
      EXPECT_EQ(p.autopeered, !c.listed_static);
    }
  }
}

TEST_F(RouterState, APeerMarkedStaticRefreshesFromAfarUnlessItsAnnounceCostsTooMuch) {
  EpmPeer p = peer(0x21);
  p.is_static = true;  // configured by the owner, not in the router's static list
  p.peering_timebase = 100;
  router_.peers.emplace(p.destination_hash, std::move(p));
  // With autopeering off and 200 hops in between, only the peer's own is_static flag can let the
  // refresh through. The flag does not help against cost 27, one above the maximum.
  router_.config.autopeer = false;
  EXPECT_TRUE(router_.autopeer(announce(0x21, 200, 18, 200)));
  EXPECT_FALSE(router_.autopeer(announce(0x21, 300, 27, 1)));
  EXPECT_FALSE(router_.peers.contains(filled_hash(0x21)));
}

TEST_F(RouterState, RotationRemovesTheLowestRatiosBelowHalfWithinItsHeadroom) {
  // Ratios of the peers 0x80.. (second counter / first counter); the rest have never been offered.
  struct Case {
    const char* name;
    std::uint64_t max_peers;
    std::size_t peers;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> counters;  // peer 0x80 + i
    std::vector<std::uint8_t> removed;
    std::size_t untried = 0;
    std::vector<std::uint8_t> listed_static;
    std::vector<std::uint8_t> syncing;
  };
  // With room for 20 the headroom is 2, and with room for 5 it is 1. Rotation removes only what is
  // missing from it: 19 of 20 leaves one place free, so one peer goes; 18 leaves two, so none
  // does. A candidate needs a ratio below one half: 5 / 10 stays, and 3 / 10 outlasts 1 / 10 and 2
  // / 10 when two go.
  const Case cases[] = {
      {"19 of 20: one, the lowest", 20, 19, {{10, 3}, {10, 1}, {10, 2}}, {0x81}, 0, {}, {}},
      {"18 of 20: none", 20, 18, {{10, 1}}, {}, 0, {}, {}},
      {"20 of 20: two", 20, 20, {{10, 3}, {10, 1}, {10, 2}}, {0x81, 0x82}, 0, {}, {}},
      {"the lowest at one half: none", 20, 19, {{10, 5}, {10, 9}}, {}, 0, {}, {}},
      {"one untried peer still rotates", 20, 19, {{10, 1}}, {0x80}, 1, {}, {}},
      {"two untried peers stop it", 20, 19, {{10, 1}}, {}, 2, {}, {}},
      {"headroom 1 with 5 of 5", 5, 5, {{10, 3}, {10, 1}}, {0x81}, 0, {}, {}},
      {"headroom 1 with 4 of 5: none", 5, 4, {{10, 1}}, {}, 0, {}, {}},
      {"static and syncing peers are kept", 20, 19, {{10, 0}, {10, 1}, {10, 2}}, {0x82}, 0, {0x80}, {0x81}},
      {"one peer: none", 1, 1, {{10, 0}}, {}, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouterConfig config;
    config.max_peers = c.max_peers;
    EpmRouter router(config, clock_);
    for (std::size_t i = 0; i < c.peers; ++i) {
      const auto b = static_cast<std::uint8_t>(0x80 + i);
      // Untried peers are the last ones, never offered.
      EpmPeer p = peer(b, i + c.untried >= c.peers ? 0.0 : 1.0);
      if (i < c.counters.size()) std::tie(p.first_offer_counter, p.second_offer_counter) = c.counters[i];
      // A peer in the middle of a sync is passed over, and so is one on the static list. Neither
      // uses up the removal, which moves on to 0x82 at 2 / 10.
      if (std::ranges::find(c.syncing, b) != c.syncing.end()) p.syncing = true;
      router.peers.emplace(p.destination_hash, std::move(p));
    }
    for (std::uint8_t b : c.listed_static) router.static_peers.push_back(filled_hash(b));
    router.rotate_peers();
    // Collected by rising hash and not in the order of removal, so the expected lists must be in
    // rising order too.
    std::vector<std::uint8_t> removed;
    for (std::size_t i = 0; i < c.peers; ++i)
      if (!router.peers.contains(filled_hash(static_cast<std::uint8_t>(0x80 + i))))
        removed.push_back(static_cast<std::uint8_t>(0x80 + i));
    EXPECT_EQ(removed, c.removed);
  }
}

TEST_F(RouterState, DuePeersComeSortedByHashTheAliveOnesPreferred) {
  clock_.set_wall(kT0 + 100);
  struct Spec {
    std::uint8_t hash;
    bool alive;
    bool syncing;
    double next_sync_attempt;
    std::uint64_t processed_generation;
  };
  // The hashes are not in order here, so the sorting shows. 0x50 is due at exactly the current
  // time and is not taken, 0x40 is syncing and 0x60 has had generation 5. That leaves 0x10, 0x30
  // and, not alive, 0x20.
  const Spec specs[] = {
      {0x30, true, false, kT0, 0},      {0x10, true, false, 0.0, 4},        {0x20, false, false, 0.0, 0},
      {0x40, true, true, 0.0, 0},       {0x50, true, false, kT0 + 100, 0},  {0x60, true, false, 0.0, 5},
  };
  for (const Spec& s : specs) {
    EpmPeer p = peer(s.hash);
    p.alive = s.alive;
    p.syncing = s.syncing;
    p.next_sync_attempt = s.next_sync_attempt;
    p.processed_offer_generation = s.processed_generation;
    router_.peers.emplace(p.destination_hash, std::move(p));
  }
  auto hashes = [](const std::vector<OutboundOfferPolicy>& policies) {
    std::vector<DestinationHash> out;
    for (const auto& p : policies) out.push_back(p.destination_hash);
    return out;
  };
  // Not syncing, due strictly before now, generation 5 not yet offered; 0x20 is not alive.
  EXPECT_EQ(hashes(router_.sync_peer_policies_for_store(5)), (std::vector{filled_hash(0x10), filled_hash(0x30)}));
  // 0x40, 0x50 and 0x60 are still alive but not eligible. Peers that are not alive are used when
  // no eligible one is alive, so liveness is judged after the other conditions.
  router_.peers.at(filled_hash(0x10)).alive = false;
  router_.peers.at(filled_hash(0x30)).alive = false;
  EXPECT_EQ(hashes(router_.sync_peer_policies_for_store(5)),
            (std::vector{filled_hash(0x10), filled_hash(0x20), filled_hash(0x30)}));
  // No processed generation is below 0, so there is nothing to offer to anyone.
  EXPECT_TRUE(router_.sync_peer_policies_for_store(0).empty());
}

// --- periodic jobs ----------------------------------------------------------------------------------

TEST_F(RouterState, TicksWithinTheIntervalRunTheJobsOnce) {
  // The wait, more than 3.5 s and at most 3.75 s, counts from the last run and not from the last
  // tick. The tick at +7.25 comes 3.5 s after the run at +3.75 and does nothing. Quarter seconds
  // are exact in a double at this size, so the boundary is exact too.
  const double steps[][2] = {{kT0, 1}, {kT0 + 3.5, 1}, {kT0 + 3.75, 2}, {kT0 + 7.25, 2}, {kT0 + 7.5, 3}};
  for (const auto& step : steps) {
    clock_.set_wall(step[0]);
    router_.run_jobs_tick();
    EXPECT_EQ(router_.job_runs, static_cast<std::uint64_t>(step[1])) << "at +" << step[0] - kT0;
  }
  EXPECT_EQ(router_.last_job_run, kT0 + 7.5);
}

TEST_F(RouterState, JobsRunOnTheirRuns) {
  for (bool enable_node : {false, true}) {
    SCOPED_TRACE(enable_node ? "node" : "no node");
    RouterConfig config;
    config.enable_node = enable_node;
    config.max_peers = 20;
    EpmRouter router(config, clock_);
    // One tick every 4 s: run k happens at kT0 + 4 (k - 1).
    auto tick_to = [&](std::uint64_t run) {
      while (router.job_runs < run) {
        clock_.set_wall(kT0 + 4.0 * static_cast<double>(router.job_runs));
        router.run_jobs_tick();
      }
    };
    // A deadline passed by run 6; one later.
    router.deadlines[filled_hash(1)] = kT0 + 20;
    // Run 6 falls at kT0 + 20, so a deadline equal to the current time counts as passed, while the
    // one a second later stays.
    router.deadlines[filled_hash(2)] = kT0 + 21;
    // A cache id older than 180 days at run 60.
    router.relay_index.local_deliveries[filled_id(1)] = kT0 + 4 * 59 - kTransientCacheAge - 1;
    // A relayed message older than 30 days at run 120.
    router.relay_index.insert_admitted(
        PropagationEntry(filled_id(2), filled_id(2), filled_hash(9), 100, 0, cvn::platform::ManualClock(kT0 - 2'592'000)));
    // 19 of 20 peers, one with a ratio below one half.
    for (std::uint8_t i = 0; i < 19; ++i) router.peers.emplace(filled_hash(0x80 + i), peer(0x80 + i));
    router.peers.at(filled_hash(0x80)).first_offer_counter = 4;

    tick_to(5);
    EXPECT_EQ(router.deadlines.size(), 2u);
    tick_to(6);
    EXPECT_EQ(router.deadlines.size(), 1u);
    EXPECT_TRUE(router.deadlines.contains(filled_hash(2)));
    tick_to(59);
    // At run 59, kT0 + 232, the id is still 3 s inside the limit; at run 60, kT0 + 236, it is 1 s
    // past it.
    EXPECT_EQ(router.relay_index.local_deliveries.size(), 1u);
    tick_to(60);
    EXPECT_TRUE(router.relay_index.local_deliveries.empty());
    tick_to(119);
    // The message has been more than 30 days old since run 2, so it is the run number and not its
    // age that holds the cull back.
    EXPECT_EQ(router.relay_index.entries.size(), 1u);
    tick_to(120);
    // Relay culling and peer rotation need enable_node. The deadlines and the delivery cache above
    // are cleaned without it.
    EXPECT_EQ(router.relay_index.entries.size(), enable_node ? 0u : 1u);
    tick_to(335);
    EXPECT_TRUE(router.peers.contains(filled_hash(0x80)));
    tick_to(336);
    EXPECT_EQ(router.peers.contains(filled_hash(0x80)), !enable_node);
    EXPECT_EQ(router.peers.size(), enable_node ? 18u : 19u);
  }
}

TEST_F(RouterState, TheCullRunAlsoCullsByWeightWhenALimitIsSet) {
  RouterConfig config;
  config.enable_node = true;
  config.relay_storage_limit = 150;
  EpmRouter router(config, clock_);
  for (std::uint8_t i = 1; i <= 3; ++i)
    router.relay_index.insert_admitted(PropagationEntry(filled_id(i), filled_id(i), filled_hash(9), 100, 0, clock_));
  // The next tick is run 120, the culling run. All three messages are new, so age removes none of
  // them; the limit does. From 300 bytes the first removal leaves 200, still above 150, and the
  // second leaves 100.
  router.job_runs = 119;
  router.run_jobs_tick();
  EXPECT_EQ(router.job_runs, 120u);
  EXPECT_LE(router.relay_index.total_bytes, 150u);
  EXPECT_EQ(router.relay_index.entries.size(), 1u);
}

// --- state ------------------------------------------------------------------------------------------

// Every part of a snapshot in its file encoding, so two snapshots compare byte for byte.
Bytes snapshot_bytes(const RouterStateSnapshot& s) {
  Bytes out;
  for (const Bytes& part : {persist::encode_stamp_costs(s.stamp_costs), persist::encode_tickets(*s.tickets.snapshot),
                            persist::encode_message_times(s.local_deliveries),
                            persist::encode_message_times(s.locally_processed), persist::encode_node_stats(s.node_stats)}) {
    // The length in front of a part keeps bytes from moving into the next part and still comparing
    // equal. It is in the machine's own byte order, which will do between a process and its forked
    // child.
    const auto n = static_cast<std::uint32_t>(part.size());
    out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&n), reinterpret_cast<const std::uint8_t*>(&n) + 4);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// Loads `dir` into a fresh router in a forked child at the clock's time; the child's snapshot bytes,
// or nothing when its load failed.
std::optional<Bytes> load_in_child(const std::string& dir, double at) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  // The child leaves through _exit, so it does not return into the test runner, run the parent's
  // destructors or flush output buffers copied by the fork.
  if (child == 0) {
    ::close(fds[0]);
    cvn::platform::ManualClock clock(at);
    EpmRouter router(RouterConfig{}, clock);
    if (!router.load_state(dir)) ::_exit(3);
    const Bytes bytes = snapshot_bytes(router.state_snapshot());
    std::size_t off = 0;
    // write may take only part of the bytes, so the rest is sent in further calls.
    while (off < bytes.size()) {
      const ssize_t n = ::write(fds[1], bytes.data() + off, bytes.size() - off);
      if (n <= 0) ::_exit(4);
      off += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  Bytes got;
  std::uint8_t buf[4096];
  // Reading comes before waitpid: a child with more bytes than the pipe holds blocks in write
  // until they are read, and a parent already waiting would block with it. The end is reported
  // only because the parent has closed its own write end.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return got;
}

// A router with something in each part of the saved state. The constructor uses EXPECT because the
// ASSERT macros return from the function, which a constructor does not allow.
class RouterStateFilled : public RouterState {
 protected:
  RouterStateFilled() {
    EXPECT_TRUE(router_.set_stamp_cost(filled_hash(0x41), 12));
    // The second cost is recorded a second after the first, so one clock time can find the first
    // stale and the second not.
    clock_.set_wall(kT0 + 1);
    EXPECT_TRUE(router_.set_stamp_cost(filled_hash(0x42), 20));
    // An issued ticket is kept in the inbound table and a learned one in the outbound table, so
    // both are filled.
    EXPECT_TRUE(router_.ticket_store.issue_for(filled_hash(0x43), kTicketExpirySeconds, kT0));
    EXPECT_TRUE(router_.ticket_store.learn(filled_hash(0x44), Ticket{TicketToken{4}, filled_hash(0x44), kT0 + 5000}));
    router_.ticket_store.last_deliveries()[filled_hash(0x45)] = kT0;
    const EpMessage direct = message(0x51);
    EXPECT_TRUE(router_.deliver_inbound(direct, false));
    const EpMessage downloaded = message(0x52);
    auto r = router_.reserve_inbound(downloaded);
    // The commit adds the message id and the transient id to local_deliveries, and the transient
    // id to locally_processed. With the direct delivery above that makes 3 entries and 1.
    EXPECT_TRUE(r && router_.commit_inbound(*r, downloaded, record(downloaded, DurableDisposition::Committed), nullptr));
    router_.node_stats = {1, 2, 3, 4};
    dir_state_ = (dir_.path() / "state").string();
  }
  std::string dir_state_;
};

TEST_F(RouterStateFilled, SavedStateLoadsEqualInAnotherProcess) {
  ASSERT_TRUE(router_.save_state(dir_state_));
  const Bytes mine = snapshot_bytes(router_.state_snapshot());
  // Loading nine seconds after the save gives the same bytes, so loading must keep the stored
  // times and not stamp the entries with its own.
  auto theirs = load_in_child(dir_state_, kT0 + 10);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(*theirs, mine);
  // And here, member by member.
  EpmRouter loaded(RouterConfig{}, clock_);
  ASSERT_TRUE(loaded.load_state(dir_state_));
  const RouterStateSnapshot a = router_.state_snapshot();
  const RouterStateSnapshot b = loaded.state_snapshot();
  EXPECT_EQ(a.stamp_costs, b.stamp_costs);
  EXPECT_EQ(a.stamp_costs.size(), 2u);
  EXPECT_EQ(*a.tickets.snapshot, *b.tickets.snapshot);
  EXPECT_EQ(b.tickets.snapshot->outbound.size(), 1u);
  EXPECT_EQ(b.tickets.snapshot->inbound.size(), 1u);
  EXPECT_EQ(a.local_deliveries, b.local_deliveries);
  EXPECT_EQ(b.local_deliveries.size(), 3u);  // two messages and a transient id
  EXPECT_EQ(a.locally_processed, b.locally_processed);
  EXPECT_EQ(b.locally_processed.size(), 1u);
  EXPECT_EQ(b.node_stats, (PersistedNodeStats{1, 2, 3, 4}));
}

TEST_F(RouterStateFilled, ASnapshotIsDetachedFromItsRouter) {
  auto router = std::make_unique<EpmRouter>(RouterConfig{}, clock_);
  ASSERT_TRUE(router_.save_state(dir_state_));
  ASSERT_TRUE(router->load_state(dir_state_));
  const RouterStateSnapshot snapshot = router->state_snapshot();
  // From here on the router changes and is then destroyed. The snapshot must own what it saves:
  // the loaded copy has 3 deliveries, not 4 with message 0x53.
  EXPECT_TRUE(router->deliver_inbound(message(0x53), false));
  router->node_stats.unpeered_propagation_rx_bytes = 99;
  router.reset();
  const std::string other = (dir_.path() / "other").string();
  ASSERT_TRUE(snapshot.save_state(other));
  EpmRouter loaded(RouterConfig{}, clock_);
  ASSERT_TRUE(loaded.load_state(other));
  EXPECT_EQ(snapshot_bytes(loaded.state_snapshot()), snapshot_bytes(snapshot));
  EXPECT_EQ(loaded.relay_index.local_deliveries.size(), 3u);
}

TEST_F(RouterStateFilled, ASnapshotSavesOnTheBlockingPoolWhileItsRouterGoesOn) {
  cvn::platform::Runtime runtime(cvn::platform::Runtime::Options{1, 1});
  // The one blocking thread waits until the router has moved on, so the save surely runs after.
  std::promise<void> moved_on;
  auto blocker = runtime.spawn_blocking([f = moved_on.get_future()]() mutable { f.wait(); });
  const RouterStateSnapshot snapshot = router_.state_snapshot();
  const Bytes expected = snapshot_bytes(snapshot);
  // The task takes its own copies of the snapshot and the path. It returns only whether the save
  // succeeded, so the join result has two layers to check: that the task finished, and the bool it
  // gave back.
  auto saved = runtime.spawn_blocking([snapshot, dir = dir_state_] { return snapshot.save_state(dir).has_value(); });
  for (std::uint8_t b = 0x60; b < 0x68; ++b) EXPECT_TRUE(router_.deliver_inbound(message(b), false));
  router_.relay_index.local_deliveries.clear();
  router_.node_stats = {};
  // This has to come before the joins, as the waiting thread would otherwise keep both tasks from
  // finishing.
  moved_on.set_value();
  ASSERT_TRUE(blocker.join_blocking());
  auto result = saved.join_blocking();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EpmRouter loaded(RouterConfig{}, clock_);
  ASSERT_TRUE(loaded.load_state(dir_state_));
  EXPECT_EQ(snapshot_bytes(loaded.state_snapshot()), expected);
}

TEST_F(RouterStateFilled, CorruptTicketsKeepTheLoadedStampCostsAndLoadNoDeliveries) {
  ASSERT_TRUE(router_.save_state(dir_state_));
  {
    std::ofstream f(dir_state_ + "/available_tickets", std::ios::binary | std::ios::trunc);
    f << "\x93\x01";  // an array of three holding one element
  }
  EpmRouter loaded(RouterConfig{}, clock_);
  // This tells a part that was not reached from one that was loaded: the saved file holds
  // transient id 0x70, which would take the place of this entry.
  loaded.relay_index.locally_processed[filled_id(0x99)] = kT0;
  auto result = loaded.load_state(dir_state_);
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().message().empty());
  // A failed load is not rolled back. Stamp costs are read before tickets and tickets before
  // deliveries, and what was read before the failure remains.
  EXPECT_EQ(loaded.stamp_costs(), router_.stamp_costs());
  EXPECT_TRUE(loaded.ticket_store.outbound().empty());
  EXPECT_TRUE(loaded.relay_index.local_deliveries.empty());
  // Not reached either: what was there before stays.
  EXPECT_EQ(loaded.relay_index.locally_processed.size(), 1u);
  EXPECT_EQ(loaded.node_stats, PersistedNodeStats{});
}

TEST_F(RouterStateFilled, LoadingCullsStaleStampCostsAndTickets) {
  ASSERT_TRUE(router_.save_state(dir_state_));
  // The first cost was recorded at kT0, the second at kT0 + 1; the learned ticket expires at kT0 + 5000.
  clock_.set_wall(kT0 + kStampCostLifetime);
  EpmRouter loaded(RouterConfig{}, clock_);
  ASSERT_TRUE(loaded.load_state(dir_state_));
  // The first cost is now exactly kStampCostLifetime old and counts as stale, unlike relay
  // entries, which stay at their limit. The second is one second younger and is kept.
  EXPECT_FALSE(loaded.stamp_costs().contains(filled_hash(0x41)));
  EXPECT_TRUE(loaded.stamp_costs().contains(filled_hash(0x42)));
  EXPECT_TRUE(loaded.ticket_store.outbound().empty());
}

TEST_F(RouterState, AMissingDirectoryLoadsEmptyAndAnUnwritableOneFails) {
  // Set beforehand to show that loading replaces the state: missing files give empty tables and
  // zero counters, not what was in memory.
  router_.node_stats = {5, 5, 5, 5};
  router_.relay_index.local_deliveries[filled_id(1)] = kT0;
  ASSERT_TRUE(router_.load_state((dir_.path() / "absent").string()));
  EXPECT_EQ(snapshot_bytes(router_.state_snapshot()), snapshot_bytes(EpmRouter(RouterConfig{}, clock_).state_snapshot()));
  EXPECT_TRUE(router_.relay_index.local_deliveries.empty());

  // A directory cannot be made below a regular file, so the save fails whatever permissions the
  // user running the test has.
  const fs::path file = dir_.path() / "a-file";
  std::ofstream(file) << "x";
  EXPECT_FALSE(router_.save_state((file / "state").string()));
}

}  // namespace
}  // namespace epistra::message::router_state_test
