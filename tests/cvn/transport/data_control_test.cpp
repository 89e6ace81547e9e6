// Data packets for the transport's control destinations and plain broadcasts: path requests
// (payload fields, the 120 s duplicate window, local destinations, answers from the path table
// with their delays), cache requests and the relay of plain broadcasts for local clients.
#include "announce_node.hpp"

#include "cvn/crypto/sha.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/test/support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <string>
#include <vector>

namespace cvn::transport::data_control_test {
namespace {

using cvn::test::FakeInterface;
using testing::Announcer;
using testing::Node;
using Id16 = std::array<std::uint8_t, 16>;

// Hashed from the name alone, with no identity, so the address is the same for every node and the
// tests need no key to send to it.
const wire::DestHash kPathRequest =
    identity::Destination::hash_from_name_and_identity("cvntransport.path.request", std::nullopt);

// Packs a data header and appends the payload unchanged. The defaults fit path requests and plain
// broadcasts; cache requests pass destination type 0 and their own context. The packed header
// takes 19 bytes, which the tag test relies on when it cuts the expected tag out of the raw
// packet.
Bytes control_packet(const wire::DestHash& dest, ByteSpan payload, std::uint8_t destination_type = 2,
                     wire::PacketContext context = wire::PacketContext::None) {
  wire::PacketHeader h;
  h.packet_type = wire::PacketType::Data;
  h.destination_type = destination_type;
  h.context = context;
  h.destination_hash = dest.bytes;
  Bytes raw = h.pack();
  raw.insert(raw.end(), payload.begin(), payload.end());
  return raw;
}

// The payload is the 16-byte requested hash, then bytes counting up from `fill` + 16 until
// `length` is reached. Requests with the same `fill` therefore share their leading bytes: lengths
// 60 and 61 agree in the first 60 and carry the same tag, yet are different packets. A length of
// 16 gives the bare hash.
Bytes path_request(const wire::DestHash& requested, std::size_t length, std::uint8_t fill = 0x30) {
  Bytes p(requested.bytes.begin(), requested.bytes.end());
  for (std::size_t i = 16; i < length; ++i) p.push_back(static_cast<std::uint8_t>(fill + i));
  return control_packet(kPathRequest, p);
}

TEST(PathRequests, TagsRequesterIdsAndTheDuplicateWindow) {
  Node n;
  n.add(1);
  Announcer local;
  auto [message, events] = destination_registration(local.dest, "fixture.app", 16).value();
  // The actor has to take the registration before the first request, or the destination would not
  // count as local and `events` would stay empty.
  n.actor.handle_message(std::move(message));

  struct Case {
    const char* name;
    std::size_t length;
    // Half-open offsets into the payload, not into the packet.
    std::size_t tag_from, tag_to;  // payload bytes that make the tag
  };
  // Up to 32 bytes, what follows the hash is the tag; beyond that, bytes 16-31 name the requester
  // and the tag starts at 32, cut to 16 bytes. The three tags differ (0x40, then 0x50, then 0x50
  // to 0x5f), so no case falls into the duplicate window of the one before.
  for (const Case& c : std::vector<Case>{{"17 bytes: one tag byte, no requester", 17, 16, 17},
                                         {"33 bytes: requester and one tag byte", 33, 32, 33},
                                         {"60 bytes: tag from bytes 32-47 only", 60, 32, 48}}) {
    SCOPED_TRACE(c.name);
    const Bytes request = path_request(local.dest, c.length);
    n.receive(1, request);
    auto event = events.try_recv();
    ASSERT_TRUE(event.has_value());
    const AnnounceRequest& asked = std::get<DestinationEvent::AnnounceRequested>(event->value).request;
    EXPECT_EQ(asked.attached_interface, 1u);
    EXPECT_TRUE(asked.path_response);
    // Skips the 19 header bytes: for the 33-byte case the tag is the single packet byte 51.
    const Bytes expected(request.begin() + 19 + static_cast<std::ptrdiff_t>(c.tag_from),
                         request.begin() + 19 + static_cast<std::ptrdiff_t>(c.tag_to));
    EXPECT_EQ(asked.tag, expected);
  }
  EXPECT_EQ(n.sink.count("answering path request — destination is local"), 3u);

  // The same tag again: within 120 s ignored, then answered and its time renewed. The packets differ
  // after byte 48, so the duplicate filter lets them through.
  n.sink.clear();
  // The clock has stood still since the 60-byte request, so this is 119.9 s after that tag was
  // last answered. The request ignored here must not renew the time, or the one at 120 s would be
  // ignored too.
  n.clock.advance_secs(119.9);
  n.receive(1, path_request(local.dest, 61));
  EXPECT_FALSE(events.try_recv().has_value());
  EXPECT_EQ(n.sink.count("ignoring duplicate path request"), 1u);
  n.clock.advance_secs(0.1);
  n.receive(1, path_request(local.dest, 62));
  EXPECT_TRUE(events.try_recv().has_value());
  n.clock.advance_secs(60);
  n.receive(1, path_request(local.dest, 63));
  // This is 180 s after the first answer but 60 s after the second, so a window still counted from
  // the first would have let it through.
  EXPECT_FALSE(events.try_recv().has_value()) << "the window counts from the renewed time";

  // A tagless request never reaches the destination.
  n.receive(1, path_request(local.dest, 16));
  // Sixteen bytes hold the requested hash and nothing to use as a tag.
  EXPECT_FALSE(events.try_recv().has_value());
  EXPECT_EQ(n.sink.count("ignoring tagless path request"), 1u);
}

TEST(PathRequests, ALocalDestinationWithoutAChannelStillFiresItsWaiters) {
  Node n;
  n.add(1);
  Announcer local;
  // Putting the address straight into the set, with no registration message, makes the destination
  // local while leaving it without an event channel. The waiter is then the one sign that the
  // request was handled.
  n.actor.local.addresses.insert(local.dest);
  auto [tx, rx] = platform::oneshot::channel<bool>();
  n.actor.local.path_waiters[local.dest].push_back(PathWaiter{std::move(tx), n.clock.now_f64()});
  n.receive(1, path_request(local.dest, 20));
  auto answer = rx.try_recv();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(*answer);
}

// A transport node that knows a path to `far`, two hops away on interface 2, for the tests of
// answers given on behalf of a remote destination.
struct KnownPath : ::testing::Test {
  // Declared before the node, so it is destroyed after it and the storage directory outlives its
  // user.
  test::TempDir dir;
  Node n;
  Announcer far;
  Id16 next_hop{0x44};
  void SetUp() override {
    // Storage must be set before the announce arrives, because the announce is cached on arrival
    // and the cache request test replays it from there.
    n.actor.storage_path = dir.path();
    n.actor.transport_enabled = true;
    n.add(2);
    // Learnt (and cached) from a relayed announce: two hops, through `next_hop`.
    n.receive(2, far.packet(n.wall(), 1, next_hop));
    ASSERT_NE(n.actor.path_table.get(far.dest), nullptr);
  }
};

// Each request must leave an entry in the announce table, due after a delay that depends on the
// interface it came in on: 0.4 s normally, 1.5 s more for a roaming one, none for a local client.
TEST_F(KnownPath, AnswersAreQueuedWithTheDelayOfTheRequestersSide) {
  FakeInterface::Options roaming;
  roaming.mode = InterfaceMode::Roaming;
  FakeInterface::Options client;
  client.role = InterfaceRole::local_client;
  n.add(1);
  n.add(3, roaming);
  n.add(4, client);
  struct Case {
    const char* name;
    std::uint64_t from;
    double delay;
  };
  std::uint8_t fill = 0;
  for (const Case& c : std::vector<Case>{{"ordinary interface", 1, 0.4}, {"roaming interface", 3, 1.9}, {"local client", 4, 0.0}}) {
    SCOPED_TRACE(c.name);
    n.actor.announce_table.clear();
    // A new fill gives each case its own tag and requester. The tag is payload byte 32, so it runs
    // 0x40, 0x60, 0x80; with one fill, the second request would be dropped as a duplicate.
    fill = static_cast<std::uint8_t>(fill + 0x20);
    n.receive(c.from, path_request(far.dest, 33, fill));
    const AnnounceEntry* queued = n.actor.announce_table.get(far.dest);
    ASSERT_NE(queued, nullptr);
    EXPECT_TRUE(queued->path_response);
    EXPECT_EQ(queued->attached_interface, c.from);
    // The hop count comes from the learnt path and not from the request: the announce arrived with
    // 1 and was stored as 2.
    EXPECT_EQ(queued->hops, 2);
    EXPECT_NEAR(queued->retransmit_at - n.clock.now_f64(), c.delay, 1e-6);
    Id16 requester{};
    // Payload bytes 16-31, so 0x30 to 0x3f in the first case.
    for (std::size_t i = 0; i < 16; ++i) requester[i] = static_cast<std::uint8_t>(fill + 16 + i);
    EXPECT_EQ(queued->received_from, requester);
  }

  // The requester being our own next hop gets no answer.
  n.actor.announce_table.clear();
  // Built by hand because the requester field must equal `next_hop`. The tag 0x01 has not been
  // used above, so the duplicate window cannot be what stops the answer.
  Bytes from_next_hop(far.dest.bytes.begin(), far.dest.bytes.end());
  from_next_hop.insert(from_next_hop.end(), next_hop.begin(), next_hop.end());
  from_next_hop.push_back(0x01);
  n.receive(1, control_packet(kPathRequest, from_next_hop));
  EXPECT_EQ(n.actor.announce_table.get(far.dest), nullptr);
  EXPECT_EQ(n.sink.count("not answering path request — requester is our next hop"), 1u);
}

TEST_F(KnownPath, CacheRequestsNeedAWholePacketHashAndATransportNodeToAnswer) {
  const wire::PacketHash hash = *n.actor.path_table.get(far.dest)->packet_hash;
  // One byte short and one byte over: the hash is cut in the first case and padded with a zero in
  // the second, and neither may be used as a hash.
  for (std::size_t length : {std::size_t{31}, std::size_t{33}}) {
    Bytes payload(hash.begin(), hash.end());
    payload.resize(length, 0);
    n.receive(2, control_packet(far.dest, payload, 0, wire::PacketContext::CacheRequest));
  }
  EXPECT_EQ(n.sink.count("cache request: payload is not 32 bytes (expected packet hash), ignoring"), 2u);

  n.actor.transport_enabled = false;
  // The hit below is logged even with transport off, so the unchanged counter is what shows that
  // nothing was queued.
  const std::size_t queued = n.actor.queued_announces;
  n.receive(2, control_packet(far.dest, hash, 0, wire::PacketContext::CacheRequest));
  EXPECT_EQ(n.sink.count("cache request hit — replaying cached announce"), 1u);
  EXPECT_EQ(n.actor.queued_announces, queued) << "nothing is sent without transport";
}

// A replayed cache request skips the duplicate filter, so its cost must not grow with the paths
// known. Compared as a ratio of two runs in this process, never against a fixed time.
TEST(CacheRequests, AReplayedRequestCostsTheSameAtAHundredAndAHundredThousandPaths) {
  // Returns the nanoseconds for 200 identical requests against a table of `paths` entries, taking
  // the fastest of three rounds so that a pause of the machine in one round does not count.
  const auto cost = [](std::size_t paths) {
    Node n;
    n.add(1);
    for (std::size_t i = 0; i < paths; ++i) {
      std::array<std::uint8_t, 16> d{};
      // The index fills the leading bytes and makes each destination distinct; the marker goes in
      // the last byte, clear of the index, so the table really reaches the wanted size.
      std::memcpy(d.data(), &i, sizeof i);
      d[15] = 0xC7;
      PathEntry e = PathEntry::create(std::nullopt, 2, 1, InterfaceMode::Full, n.clock);
      e.packet_hash = crypto::full_hash(ByteSpan(d));
      n.actor.path_table.insert(wire::DestHash(d), std::move(e));
    }
    // The requested hash belongs to none of the entries, so a search through the table would have
    // to go to its end for each request.
    const Bytes request = control_packet(wire::DestHash(std::array<std::uint8_t, 16>{0x5E}), wire::PacketHash{0xEE}, 0,
                                         wire::PacketContext::CacheRequest);
    platform::log::set_level(platform::log::Level::Info);  // the misses' trace lines are not what is measured
    std::chrono::nanoseconds best = std::chrono::nanoseconds::max();
    for (int round = 0; round < 3; ++round) {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < 200; ++i) n.receive(1, request);
      best = std::min(best, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start));
    }
    return static_cast<double>(best.count());
  };
  const double small = cost(100);
  const double large = cost(100'000);
  // A walk of the table makes this about a thousand; a look-up leaves it near one.
  EXPECT_LT(large / small, 10.0) << "100 paths: " << small << " ns, 100,000 paths: " << large << " ns";
}

// Interfaces 1 and 3 are local clients and 2 is the network, so one packet from each side shows
// both relay rules.
TEST(PlainBroadcasts, FromALocalClientTheyGoEverywhereElseAndStillReachTheDestination) {
  Node n;
  FakeInterface::Options client;
  client.role = InterfaceRole::local_client;
  auto& a = n.add(1, client);
  auto& b = n.add(2);
  auto& c = n.add(3, client);
  Announcer plain;
  auto [message, events] = destination_registration(plain.dest, "fixture.app", 4).value();
  n.actor.handle_message(std::move(message));

  n.receive(1, control_packet(plain.dest, Bytes(10, 1)));
  // The sender gets no copy of its own packet. Taking the sent packets also empties the list, so
  // the counts further down cover the second broadcast alone.
  EXPECT_TRUE(a.take_sent().empty());
  EXPECT_EQ(b.take_sent().size(), 1u);
  EXPECT_EQ(c.take_sent().size(), 1u);
  EXPECT_TRUE(events.try_recv().has_value()) << "and delivered here as well";

  // From the network, only the local clients get a copy.
  n.receive(2, control_packet(plain.dest, Bytes(10, 2)));
  EXPECT_EQ(a.take_sent().size(), 1u);
  EXPECT_TRUE(b.take_sent().empty());
  EXPECT_EQ(c.take_sent().size(), 1u);
  EXPECT_TRUE(events.try_recv().has_value());
}

}  // namespace
}  // namespace cvn::transport::data_control_test
