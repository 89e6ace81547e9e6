// Announce processing on one actor: what each check refuses and with which event, the replay and
// freshness rules against a known path, the rate limits (the per-interface example and the growing
// penalty), rebroadcast scheduling, and delivery to announce handlers.
#include "announce_node.hpp"

#include "cvn/platform/hex.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <tuple>
#include <string>
#include <vector>

namespace cvn::transport::announce_test {
namespace {

using testing::Announcer;
using testing::Node;
namespace log = platform::log;

// The tests find and count events by exact message text, so these must match the actor's wording.
// If a message is reworded, a check for zero events still passes and proves nothing.
constexpr std::string_view kIgnored = "ignoring replayed or stale announce";
constexpr std::string_view kLearnt = "path learned from announce";

// `raw` with its header fields changed and its payload as it was.
Bytes reheader(const Bytes& raw, const std::function<void(wire::PacketHeader&)>& change) {
  // `length` is the size of the header as it was read. The payload is copied from there on, so the
  // new header may be longer, as when a transport id is added, without touching a payload byte.
  auto [header, length] = wire::PacketHeader::unpack(raw).value();
  change(header);
  Bytes out = header.pack();
  out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(length), raw.end());
  return out;
}

// An announce with 1 hop on the wire is stored at 2, because the receiving node adds its own hop.
// The next hop is the transport id from the header.
TEST(AnnounceProcessing, RelayedAnnounceIsLearntThroughItsTransportNode) {
  Node n;
  n.add(5);
  Announcer a;
  const std::array<std::uint8_t, 16> relay{0x7A, 0x7B};
  const Bytes raw = a.packet(n.wall(), 1, relay);
  n.receive(5, raw);

  const PathEntry* path = n.actor.path_table.get(a.dest);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->hops, 2);
  EXPECT_EQ(path->next_hop, relay);
  EXPECT_EQ(path->interface_id, 5u);
  // The transport id makes this a Header2 packet, and the hash has to be taken for that layout.
  EXPECT_EQ(path->packet_hash, wire::hash::packet_hash(raw, wire::HeaderType::Header2));
  EXPECT_EQ(path->random_blobs.size(), 1u);
  auto learnt = n.sink.find(kLearnt);
  ASSERT_TRUE(learnt);
  EXPECT_EQ(learnt->field("next_hop"), platform::hex::encode(relay));
  EXPECT_EQ(learnt->field("hops"), "2");

  const RecentAnnounce& recent = n.actor.recent_announces.at(a.dest);
  EXPECT_EQ(recent.hops, 2);
  EXPECT_EQ(recent.public_key, a.id.get_public_key());
  EXPECT_FALSE(recent.retained);
  EXPECT_FALSE(recent.last_used);
  EXPECT_TRUE(n.actor.routing_state_dirty);
}

// Each row prepares a node and one packet, then expects exactly one event and no path. The
// announcer is shared by the rows, but the node is new for each, so a blackhole entry or key
// planted by one row cannot affect the next.
TEST(AnnounceProcessing, RefusalsAndTheirEvents) {
  Announcer a;
  struct Case {
    const char* name;
    std::function<Bytes(Node&)> make;
    std::string event;
  };
  // 127 on the wire becomes 128 on arrival, which is past the limit. The two plain packets carry 0
  // and 100 payload bytes: an absent payload and one too short to unpack end in different events.
  const std::vector<Case> cases = {
      {"127 hops on the wire", [&](Node& n) { return a.packet(n.wall(), 127); }, "announce exceeded hop limit"},
      {"own destination",
       [&](Node& n) {
         n.actor.local.addresses.insert(a.dest);
         return a.packet(n.wall());
       },
       "dropping own announce"},
      {"no payload", [&](Node&) { return testing::plain_packet(a.dest, wire::PacketType::Announce, 0, 0, 0); },
       "announce missing payload, dropping"},
      {"short payload", [&](Node&) { return testing::plain_packet(a.dest, wire::PacketType::Announce, 0, 0, 100); },
       "announce unpack failed, dropping"},
      {"signature broken",
       [&](Node& n) {
         Bytes raw = a.packet(n.wall());
         // Index 103 lies after 19 header bytes, the 64-byte key and two fields of 10 bytes, which
         // puts it in the signature. The length stays right, so the packet unpacks and fails at
         // the signature check.
         raw[19 + 64 + 10 + 10] ^= 1;
         return raw;
       },
       "announce validation failed, dropping"},
      {"blackholed identity",
       [&](Node& n) {
         n.actor.blackhole_table.add_with_reason_label(a.id.hash(), std::nullopt, BlackholeReason::Manual, std::nullopt);
         return a.packet(n.wall());
       },
       "announce from blackholed identity, dropping"},
      {"another key already known for the destination",
       [&](Node& n) {
         // The announce itself is properly signed. It is refused because this planted record holds
         // another public key for the same destination, and it reports the same event as a bad
         // signature.
         RecentAnnounce earlier;
         earlier.destination = a.dest;
         earlier.public_key = identity::Identity::generate().get_public_key();
         n.actor.recent_announces.emplace(a.dest, earlier);
         return a.packet(n.wall());
       },
       "announce validation failed, dropping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node n;
    n.add(5);
    const Bytes raw = c.make(n);
    n.sink.clear();
    n.receive(5, raw);
    EXPECT_EQ(n.sink.count(c.event), 1u);
    EXPECT_EQ(n.actor.path_table.get(a.dest), nullptr);
    EXPECT_EQ(n.sink.count(kLearnt), 0u);
  }
}

// The replay rule, from a path learnt at 2 hops with one blob emitted at T.
// A peer sending garbage must not be able to fill the log: the warnings it causes are written
// for the first 8, then at powers of two, counted per interface and per kind.
TEST(AnnounceProcessing, WarningsAPeerCausesAreThinnedPerInterfaceAndKind) {
  Node n;
  n.add(1);
  n.add(2);
  Announcer a;
  // The counter overwrites the first four payload bytes, just after the 19-byte header. The
  // payload stays at 100 bytes, so each packet fails at the same step.
  const auto short_announce = [&](std::uint32_t i) {
    Bytes raw = testing::plain_packet(a.dest, wire::PacketType::Announce, 0, 0, 100);
    std::memcpy(raw.data() + 19, &i, sizeof i);  // distinct, so the duplicate filter lets each through
    return raw;
  };
  const auto forged_announce = [&](std::uint32_t i) {
    Bytes raw = a.packet(n.wall() + i);
    raw[19 + 64 + 10 + 10] ^= 1;
    return raw;
  };
  // Three bytes are no header; the first byte keeps its access-code flag clear.
  for (std::uint32_t i = 0; i < 1000; ++i) n.receive(1, Bytes(3, static_cast<std::uint8_t>(i & 0x7F)));
  // Interface 2 starts after interface 1 has sent 1000. With a shared count these would be numbers
  // 1001 to 1005, none of them a power of two, and nothing would be written.
  for (std::uint32_t i = 0; i < 5; ++i) n.receive(2, Bytes(2, static_cast<std::uint8_t>(i)));
  for (std::uint32_t i = 0; i < 100; ++i) n.receive(1, short_announce(i));
  for (std::uint32_t i = 0; i < 20; ++i) n.receive(1, forged_announce(i));

  // 1000 on interface 1: 8, then 16 ... 512; 5 on interface 2, all written.
  EXPECT_EQ(n.sink.count("inbound packet dropped: header parse failed"), 14u + 5u);
  EXPECT_EQ(n.sink.count("announce unpack failed, dropping"), 11u) << "100: 8, then 16, 32 and 64";
  EXPECT_EQ(n.sink.count("announce validation failed, dropping"), 9u) << "20: 8, then 16";
  // Records come in the order they were written, so the last match leaves its count in `highest`.
  // The next power of two after 512 is 1024, which 1000 packets do not reach.
  const auto last = n.sink.records();
  std::string highest;
  for (const auto& r : last) {
    if (r.message == "inbound packet dropped: header parse failed" && r.field("interface_id") == "1") {
      highest = r.field("count").value_or("");
    }
  }
  EXPECT_EQ(highest, "512");
  EXPECT_EQ(n.actor.peer_warnings.count(1, PeerWarning::HeaderUnparsable), 1000u) << "every one is counted";

  // A new registration under the id starts its counts afresh.
  n.actor.deregister_interface_with_link_reason(2, LinkEndpointTerminalReason::InterfaceRemoved);
  n.add(2);
  n.sink.clear();
  // A count that went on from 5 would write 6, 7 and 8 and hold back 9 to 13, giving 3 lines.
  // Getting 8 shows that it began again at 1.
  for (std::uint32_t i = 0; i < 8; ++i) n.receive(2, Bytes(2, static_cast<std::uint8_t>(i)));
  EXPECT_EQ(n.sink.count("inbound packet dropped: header parse failed"), 8u);
}

// The known path has 2 hops and one blob emitted at T. A new blob emitted later is taken at each
// hop count tried. An unresponsive path also takes more hops at the same emission time, even with
// a known blob. An expired path takes an older blob, but not a known one.
TEST(AnnounceProcessing, ReplayAndFreshnessAgainstTheKnownPath) {
  struct Case {
    const char* name;
    std::uint8_t wire_hops;  // arrives with one more
    int emitted;             // relative to T
    // When set, the first packet is sent again and `emitted` is not read, so the emission time is
    // T whatever the row says.
    bool same_blob;
    bool unresponsive;
    bool expired;
    bool learnt;
  };
  const std::vector<Case> cases = {
      {"same copy again", 1, 0, true, false, false, false},
      {"fewer hops, new blob, newer", 0, 1, false, false, false, true},
      {"equal hops, new blob, newer", 1, 1, false, false, false, true},
      {"equal hops, new blob, same time", 1, 0, false, false, false, false},
      {"more hops, new blob, newer", 3, 1, false, false, false, true},
      {"more hops, new blob, same time", 3, 0, false, false, false, false},
      {"more hops, same time, path unresponsive", 3, 0, false, true, false, true},
      {"more hops, known blob, path unresponsive", 3, 0, true, true, false, true},
      {"more hops, older, path unresponsive", 3, -1, false, true, false, false},
      {"more hops, older, path expired", 3, -1, false, false, true, true},
      {"more hops, known blob, path expired", 3, -1, true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node n;
    n.add(5);
    Announcer a;
    const std::uint64_t t = n.wall();
    const Bytes first = a.packet(t, 1);
    n.receive(5, first);
    ASSERT_NE(n.actor.path_table.get(a.dest), nullptr);
    n.clock.advance_secs(1);
    if (c.unresponsive) n.actor.path_table.states()[a.dest] = PathState::Unresponsive;
    // Expiry does not remove the entry: in the last row the lookup below still finds the expired
    // path with its 2 hops.
    if (c.expired) n.clock.advance_secs(constants::kPathLifetimeSecs + 1);
    // `t` is unsigned and `emitted` can be -1, so the sum is made in signed arithmetic and then
    // converted back.
    Bytes next = c.same_blob ? first : a.packet(static_cast<std::uint64_t>(static_cast<std::int64_t>(t) + c.emitted), 1);
    // Byte 1 is the hop count, which the signature does not cover, so it can be overwritten
    // without signing again. A row with 3 here is stored at 4 hops when learnt.
    next[1] = c.wire_hops;
    n.sink.clear();
    n.receive(5, next);
    EXPECT_EQ(n.sink.count(kLearnt), c.learnt ? 1u : 0u);
    auto ignored = n.sink.find(kIgnored);
    EXPECT_EQ(ignored.has_value(), !c.learnt);
    if (ignored) {
      // Stale announces and suppressed routes share one event, and this field tells them apart.
      EXPECT_EQ(ignored->field("suppressed"), "false");
    }
    const PathEntry* path = n.actor.path_table.get(a.dest);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->hops, c.learnt ? c.wire_hops + 1 : 2);
    if (c.learnt) {
      EXPECT_EQ(path->random_blobs.size(), c.same_blob ? 1u : 2u) << "blobs carry over from the known path";
      EXPECT_EQ(n.actor.path_table.get_state(a.dest), PathState::Unknown) << "a new path resets the state";
    }
  }
}

// An announce whose signature was found good comes back from other neighbours with only its hop
// count or transport header changed: its signature is not checked again, and it is taken as it
// was the first time. A change to any byte the signature covers, or to how they are read, is
// checked afresh and refused.
TEST(AnnounceProcessing, OnlyTheExactBytesCheckedBeforeSkipTheSignatureCheck) {
  constexpr std::string_view kChecking = "announce: verifying signature";
  constexpr std::string_view kRefused = "announce validation failed, dropping";
  const std::array<std::uint8_t, 16> relay{0x7A};
  Announcer a;
  Announcer other;
  struct Case {
    const char* name;
    std::function<Bytes(const Bytes&)> change;
    bool checked;
  };
  const std::vector<Case> cases = {
      {"the same bytes relayed further",
       [&](const Bytes& raw) {
         return reheader(raw, [&](wire::PacketHeader& h) {
           h.hops = 3;
           h.transport_id = relay;
           h.transport_type = 1;
         });
       },
       false},
      {"one signature bit flipped",
       [](const Bytes& raw) {
         Bytes out = raw;
         out[19 + 64 + 10 + 10] ^= 1;
         return out;
       },
       true},
      {"application data added", [](const Bytes& raw) {
         Bytes out = raw;
         out.push_back(0x01);
         return out;
       },
       true},
      {"read as carrying a ratchet",
       [&](const Bytes& raw) { return reheader(raw, [](wire::PacketHeader& h) { h.context_flag = true; }); }, true},
      {"another destination's header",
       [&](const Bytes& raw) { return reheader(raw, [&](wire::PacketHeader& h) { h.destination_hash = other.dest.bytes; }); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node n;
    n.add(5);
    n.add(6);
    // The 40 bytes of application data keep the payload long enough for the row that sets
    // `context_flag`. Part of the payload is then read as a ratchet, and the packet must still
    // unpack to reach the signature check that the row expects.
    const Bytes first = a.packet(n.wall(), 1, std::nullopt, wire::PacketContext::None, Bytes(40, 0x5A));
    n.receive(5, first);
    EXPECT_EQ(n.sink.count(kChecking), 1u);
    ASSERT_NE(n.actor.path_table.get(a.dest), nullptr);
    // A known copy at more hops is taken only from an unresponsive path: so the copy that skips
    // the check is seen to be taken, not merely ignored as a replay.
    n.actor.path_table.states()[a.dest] = PathState::Unresponsive;
    n.sink.clear();
    // The copy arrives on interface 6 and the first packet on 5, so the interface of the path
    // shows which of the two made it.
    n.receive(6, c.change(first));
    EXPECT_EQ(n.sink.count(kChecking), c.checked ? 1u : 0u);
    EXPECT_EQ(n.sink.count(kRefused), c.checked ? 1u : 0u);
    EXPECT_EQ(n.sink.count(kLearnt), c.checked ? 0u : 1u);
    const PathEntry* path = n.actor.path_table.get(a.dest);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->interface_id, c.checked ? 5u : 6u);
    EXPECT_EQ(n.actor.path_table.get(other.dest), nullptr);
  }
}

// Skipping the signature check skips nothing after it: a known announce relayed again is still
// refused for its identity or its key. An announce refused by the check is never taken as checked.
TEST(AnnounceProcessing, AnAnnounceCheckedBeforeStillMeetsTheLaterRefusals) {
  constexpr std::string_view kChecking = "announce: verifying signature";
  Announcer a;
  // Changing the hop count alone leaves the signed bytes as they were. The copy arrives at 4 hops
  // with a known blob, which a path in its normal state would ignore, so the path is made
  // unresponsive below to let the later refusals show.
  auto relayed = [](const Bytes& raw) { return reheader(raw, [](wire::PacketHeader& h) { h.hops = 3; }); };
  struct Case {
    const char* name;
    std::function<void(Node&)> change;
    std::string event;
  };
  const std::vector<Case> cases = {
      {"identity blackholed since",
       [&](Node& n) {
         n.actor.blackhole_table.add_with_reason_label(a.id.hash(), std::nullopt, BlackholeReason::Manual, std::nullopt);
       },
       "announce from blackholed identity, dropping"},
      {"another key known for the destination since",
       [&](Node& n) {
         // The first announce made this record, so the change has to come after it: `at` throws
         // when there is no entry.
         n.actor.recent_announces.at(a.dest).public_key = identity::Identity::generate().get_public_key();
       },
       "announce validation failed, dropping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node n;
    n.add(5);
    n.add(6);
    const Bytes first = a.packet(n.wall());
    n.receive(5, first);
    ASSERT_NE(n.actor.path_table.get(a.dest), nullptr);
    n.actor.path_table.states()[a.dest] = PathState::Unresponsive;
    c.change(n);
    n.sink.clear();
    n.receive(6, relayed(first));
    EXPECT_EQ(n.sink.count(kChecking), 0u);
    // In the key row this is the validation event although no signature was checked, because a
    // mismatch with the known key ends in the same message.
    EXPECT_EQ(n.sink.count(c.event), 1u);
    EXPECT_EQ(n.sink.count(kLearnt), 0u);
    EXPECT_EQ(n.actor.path_table.get(a.dest)->interface_id, 5u);
  }

  Node n;
  n.add(5);
  n.add(6);
  Bytes forged = a.packet(n.wall());
  forged[19 + 64 + 10 + 10] ^= 1;
  n.receive(5, forged);
  n.receive(6, relayed(forged));
  EXPECT_EQ(n.sink.count(kChecking), 2u);
  EXPECT_EQ(n.sink.count("announce validation failed, dropping"), 2u);
  EXPECT_EQ(n.actor.path_table.get(a.dest), nullptr);
}

TEST(AnnounceProcessing, SuppressedRouteIgnoresAnnouncesUntilItsTimePasses) {
  Node n;
  n.add(5);
  n.add(6);
  Announcer a;
  ASSERT_TRUE(n.actor.suppress_path_interface(a.dest, 5, 30.0));
  // A duration has to be finite and above zero. The announce taken on interface 6 below also shows
  // that these refused calls left no suppression behind.
  for (double bad : {0.0, -1.0, std::nan(""), static_cast<double>(INFINITY)}) EXPECT_FALSE(n.actor.suppress_path_interface(a.dest, 6, bad));
  n.receive(5, a.packet(n.wall()));
  EXPECT_EQ(n.sink.find(kIgnored)->field("suppressed"), "true");
  EXPECT_EQ(n.actor.path_table.get(a.dest), nullptr);
  n.receive(6, a.packet(n.wall() + 1));
  EXPECT_EQ(n.actor.path_table.get(a.dest)->interface_id, 6u) << "only that interface is suppressed";

  // At exactly 30 s the suppression is already over. The look itself erases the entry, so the
  // check for an empty table has to follow it.
  n.clock.advance_secs(30);
  EXPECT_FALSE(n.actor.is_path_interface_suppressed(a.dest, 5, n.clock.now_f64()));
  EXPECT_TRUE(n.actor.path_interface_suppressions.empty()) << "an expired entry goes at its first look";
}

// Announces arrive at 0, 1 and 2 s against a target of 10 s. The grace of 1 lets the second
// through. The third is blocked until 71 s: the last accepted time 1, plus the target 10, plus the
// penalty 60.
TEST(AnnounceProcessing, PerInterfaceRateLimitWithholdsOnlyTheRebroadcast) {
  Node n;
  n.actor.transport_enabled = true;
  n.add(5);
  n.entry(5).announce_rate_target = 10.0;
  n.entry(5).announce_rate_grace = 1;
  n.entry(5).announce_rate_penalty = 60.0;
  Announcer a;
  const double t0 = n.clock.now_f64();
  std::vector<bool> scheduled;
  for (int i = 0; i < 3; ++i) {
    // The table is emptied before each announce, so an entry found afterwards was scheduled by
    // this one and not by an earlier one.
    n.actor.announce_table.clear();
    n.receive(5, a.packet(n.wall()));
    scheduled.push_back(n.actor.announce_table.get(a.dest) != nullptr);
    EXPECT_EQ(n.actor.path_table.get(a.dest)->random_blobs.size(), static_cast<std::size_t>(i + 1))
        << "every fresh announce is learnt";
    n.clock.advance_secs(1);
  }
  EXPECT_EQ(scheduled, (std::vector<bool>{true, true, false}));
  const RateEntry* rate = n.actor.rate_table.get(a.dest);
  ASSERT_NE(rate, nullptr);
  EXPECT_EQ(rate->violations, 3u);
  EXPECT_DOUBLE_EQ(rate->blocked_until, t0 + 71.0);
  // The blocked announce at 2 s did not move `last`, so sending while blocked does not lengthen
  // the block.
  EXPECT_DOUBLE_EQ(rate->last, t0 + 1.0);
  EXPECT_EQ(n.sink.count("announce blocked by per-interface rate limit"), 1u);

  // Blocked until 71 s. Later announces at least the target apart forgive one violation each and
  // pass again once no more than the grace are left.
  for (const auto& [at, withheld, violations] :
       std::vector<std::tuple<double, bool, std::uint32_t>>{{70.9, true, 3}, {71.5, true, 2}, {82.0, false, 1}}) {
    // At 71.5 s the block is over and 3 violations fall to 2, still above the grace of 1, so the
    // rebroadcast is withheld. At 82 s they fall to 1 and it passes.
    SCOPED_TRACE(at);
    n.actor.announce_table.clear();
    n.clock.set_wall(t0 + at);
    // `wall` cuts to whole seconds, giving emission times 70, 71 and 82 s after the start. Each is
    // newer than the one before, so the freshness rule does not interfere.
    n.receive(5, a.packet(n.wall()));
    EXPECT_EQ(n.actor.announce_table.get(a.dest) == nullptr, withheld);
    EXPECT_EQ(n.actor.rate_table.get(a.dest)->violations, violations);
  }
}

// Two violations cost nothing. From the third on the block is 60 s, doubled for each further one:
// the eighth gives 60 * 32 = 1920 s. The ninth would give 3840 s and is held at 3600, the cap that
// also applies to the fortieth.
TEST(AnnounceProcessing, RecordAloneBlocksLongerWithEachViolation) {
  const std::vector<std::pair<std::uint32_t, double>> cases = {
      {1, 0.0}, {2, 0.0}, {3, 60.0}, {4, 120.0}, {5, 240.0}, {8, 1920.0}, {9, 3600.0}, {40, 3600.0}};
  for (const auto& [violation, penalty] : cases) {
    SCOPED_TRACE(violation);
    RateTable table;
    const wire::DestHash d(std::array<std::uint8_t, 16>{1});
    table.entry(d).violations = violation - 1;
    table.record(d, 100.0);
    table.record(d, 100.5);  // two per second
    const RateEntry& e = *table.get(d);
    EXPECT_EQ(e.violations, violation);
    EXPECT_DOUBLE_EQ(e.blocked_until, penalty == 0.0 ? 0.0 : 100.5 + penalty);
    if (penalty > 0.0) {
      table.record(d, 101.0);
      EXPECT_EQ(table.get(d)->timestamps.size(), 2u) << "a blocked destination is not counted";
      EXPECT_TRUE(table.check_interface_rate(d, 100, 1.0, 0.0, 101.0));
    }
  }
}

// The stored packet differs from the received one: its transport id is this node's, and its hop
// count is 3, the 2 on the wire plus one. `received_from` keeps the relay's id.
TEST(AnnounceProcessing, RebroadcastIsScheduledAsThisNodesTransportAnnounce) {
  Node n;
  n.actor.transport_enabled = true;
  const wire::IdentityHash ours(std::array<std::uint8_t, 16>{0x0C, 0x0D});
  n.actor.effective_transport_id = ours;
  n.add(5);
  Announcer a, b;
  const std::array<std::uint8_t, 16> relay{0x7A};
  n.receive(5, a.packet(n.wall(), 2, relay));
  const AnnounceEntry* e = n.actor.announce_table.get(a.dest);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->received_on, 5u);
  EXPECT_EQ(e->received_from, relay);
  EXPECT_EQ(e->hops, 3);
  EXPECT_EQ(e->retries, 0);
  EXPECT_GE(e->retransmit_at, n.clock.now_f64());
  EXPECT_LT(e->retransmit_at, n.clock.now_f64() + 0.5);
  auto header = wire::PacketHeader::unpack(e->packet).value().first;
  EXPECT_EQ(header.transport_id, ours.bytes);
  EXPECT_EQ(header.hops, 3);
  EXPECT_EQ(header.context, wire::PacketContext::None);

  n.receive(5, b.packet(n.wall(), 0, std::nullopt, wire::PacketContext::PathResponse));
  EXPECT_NE(n.actor.path_table.get(b.dest), nullptr);
  EXPECT_EQ(n.actor.announce_table.get(b.dest), nullptr) << "a path response is never rebroadcast";
  EXPECT_TRUE(n.actor.recent_announces.at(b.dest).is_path_response);
}

// A local client may hang up right after handing its announce over, taking the path to it along:
// the announce is on the network interface before any pass of the actor runs, and the entry is
// still due, so the next retransmission pass sends it once more.
TEST(AnnounceProcessing, LocalClientAnnounceLeavesInTheTurnItArrives) {
  Node n;
  cvn::test::FakeInterface& network = n.add(5);
  cvn::test::FakeInterface::Options client;
  client.role = InterfaceRole::local_client;
  cvn::test::FakeInterface& local = n.add(6, client);
  Announcer a;
  // No tick runs between this call and the counts below, so the copy on interface 5 was sent from
  // within the receive itself.
  n.receive(6, a.packet(n.wall()));

  // `take_sent` also empties what it returns, so each call counts the announces sent since the
  // call before.
  const auto announced_on = [&](cvn::test::FakeInterface& iface) {
    std::size_t count = 0;
    for (const SharedBytes& p : iface.take_sent()) {
      auto h = wire::PacketHeader::unpack(*p);
      if (h && h->first.packet_type == wire::PacketType::Announce && h->first.dest_hash() == a.dest) ++count;
    }
    return count;
  };
  EXPECT_EQ(announced_on(network), 1u);
  EXPECT_EQ(announced_on(local), 0u) << "not echoed to the client it came from";
  const AnnounceEntry* e = n.actor.announce_table.get(a.dest);
  ASSERT_NE(e, nullptr);
  // The immediate send already counts as the first try, so one more pass is enough to retire the
  // entry.
  EXPECT_EQ(e->retries, 1);
  EXPECT_LE(e->retransmit_at, n.clock.now_f64());

  n.clock.advance_secs(1.0);
  n.actor.on_tick();
  EXPECT_EQ(announced_on(network), 1u) << "the retransmission pass sends it again";
  EXPECT_EQ(n.actor.announce_table.get(a.dest), nullptr) << "and retires the entry";
}

TEST(AnnounceProcessing, HandlersGetMatchingAnnouncesAndCountWhatTheyMiss) {
  Node n;
  n.add(5);
  Announcer a;
  auto make = [](std::size_t capacity) { return platform::mpsc::channel<AnnounceHandlerEvent>(capacity).value(); };
  auto all = make(1);
  auto filtered = make(4);
  auto other_name = make(4);
  auto closed = make(4);
  n.actor.handle_message(TransportMessage::RegisterAnnounceHandler{std::nullopt, all.first, true});
  n.actor.handle_message(TransportMessage::RegisterAnnounceHandler{a.name, filtered.first, false});
  n.actor.handle_message(TransportMessage::RegisterAnnounceHandler{"another.app", other_name.first, true});
  n.actor.handle_message(TransportMessage::RegisterAnnounceHandler{std::nullopt, closed.first, true});
  { auto gone = std::move(closed.second); }
  // The handler with the closed channel still counts here. The actor notices when it tries to
  // deliver, and the number falls to 3 after the first announce.
  ASSERT_EQ(n.actor.local.announce_handlers.size(), 4u);

  const Bytes raw = a.packet(n.wall(), 1, std::nullopt, wire::PacketContext::None, Bytes{1, 2, 3});
  n.receive(5, raw);
  auto got = filtered.second.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->destination, a.dest);
  EXPECT_EQ(got->identity, a.id.hash());
  EXPECT_EQ(got->packet_hash, wire::hash::packet_hash(raw, wire::HeaderType::Header1));
  EXPECT_EQ(got->public_key, a.id.get_public_key());
  EXPECT_EQ(got->app_data, (Bytes{1, 2, 3}));
  EXPECT_EQ(got->hops, 2);
  EXPECT_FALSE(got->is_path_response);
  EXPECT_FALSE(other_name.second.try_recv()) << "the name filter does not match";
  // This also empties the single slot. Otherwise both later announces would overflow it and the
  // drop count would be 2.
  ASSERT_TRUE(all.second.try_recv());
  EXPECT_EQ(n.actor.local.announce_handlers.size(), 3u) << "a closed channel is dropped after delivery";

  // Two more: the one-slot channel overflows once; path responses skip the filtered handler.
  n.receive(5, a.packet(n.wall() + 1, 0));
  n.receive(5, a.packet(n.wall() + 2, 0, std::nullopt, wire::PacketContext::PathResponse));
  // The closed handler was last in the list, so index 0 is still the one-slot handler. The
  // announce at +1 fills its slot, and the path response at +2 finds it full and is dropped and
  // counted.
  EXPECT_EQ(n.actor.local.announce_handlers[0].dropped->load(), 1u);
  ASSERT_TRUE(filtered.second.try_recv());
  EXPECT_FALSE(filtered.second.try_recv()) << "no path responses for this handler";
}

// Every new destination leaves a record of its announce, and a peer makes destinations at will:
// past the bound the record received longest ago goes, except those the operator retained, and a
// destination announcing again counts from its newest announce.
TEST(RecentAnnounces, AFloodOfNewDestinationsStopsAtTheBound) {
  EXPECT_EQ(kMaxRecentAnnounces, constants::kMaxPaths);
  Node n;
  n.add(1);
  // Lowering this actor's own bound to 10 makes 30 destinations enough to pass it.
  n.actor.max_recent_announces = 10;
  std::vector<Announcer> flood(30);
  for (std::size_t i = 0; i < flood.size(); ++i) {
    n.clock.advance_secs(1);
    n.receive(1, flood[i].packet(n.wall()));
    if (i == 0) n.actor.recent_announces.at(flood[0].dest).retained = true;
    // The record of `flood[1]` went at i == 10, being the oldest one not retained. This announce
    // adds it again and pushes out `flood[17]`. Destinations 26 to 29 then push out 18 to 21,
    // which leaves 0, 1 and 22 to 29.
    if (i == 25) n.receive(1, flood[1].packet(n.wall()));  // announces again, newer
  }
  EXPECT_EQ(n.actor.recent_announces.size(), 10u);
  EXPECT_TRUE(n.actor.recent_announces.contains(flood[0].dest)) << "retained";
  EXPECT_TRUE(n.actor.recent_announces.contains(flood[1].dest)) << "refreshed late";
  for (std::size_t i = 2; i < flood.size(); ++i) {
    EXPECT_EQ(n.actor.recent_announces.contains(flood[i].dest), i >= 22) << i;
  }
  // The warning is counted under id 0 although the flood came in on interface 1. Destinations 10
  // to 29 cause 20 drops, and the second announce of `flood[1]` one more.
  EXPECT_EQ(n.actor.peer_warnings.count(0, PeerWarning::RecentAnnouncesFull), 21u);
  // 21 dropped: the first 8, then the 16th.
  EXPECT_EQ(n.sink.count("recent announces full: the one received longest ago dropped"), 9u);
  EXPECT_LE(n.actor.recent_announce_order.size(), 2 * n.actor.recent_announces.size() + 1024);
}

}  // namespace
}  // namespace cvn::transport::announce_test
