// Tunnels on a manual clock: synthesis requests and tunnel ids, paths learnt through a tunnel that
// outlive its interface and return on the next one, the restore rules, voiding and expiry.
#include "announce_node.hpp"

#include "cvn/crypto/sha.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/transport/tunnel.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace cvn::transport::tunnel_test {
namespace {

using testing::Announcer;
using testing::Node;
using InterfaceHash = std::array<std::uint8_t, 32>;

const wire::DestHash kTunnelSynthesis =
    identity::Destination::hash_from_name_and_identity("cvntransport.tunnel.synthesize", std::nullopt);

// The request a peer sends to make a tunnel of the interface named by `interface_hash`: its public
// key, the interface hash, a random hash and its signature over those 112 bytes.
Bytes synthesis_payload(const identity::Identity& peer, const InterfaceHash& interface_hash, std::uint8_t random) {
  const auto key = peer.get_public_key();
  Bytes payload(key.begin(), key.end());
  payload.insert(payload.end(), interface_hash.begin(), interface_hash.end());
  payload.insert(payload.end(), 16, random);
  const auto signature = peer.sign(payload).value();
  payload.insert(payload.end(), signature.begin(), signature.end());
  return payload;
}

Bytes synthesis_packet(ByteSpan payload) {
  wire::PacketHeader h;
  h.packet_type = wire::PacketType::Data;
  h.destination_type = 2;
  h.destination_hash = kTunnelSynthesis.bytes;
  Bytes raw = h.pack();
  raw.insert(raw.end(), payload.begin(), payload.end());
  return raw;
}

TunnelId expected_id(const identity::Identity& peer, const InterfaceHash& interface_hash) {
  const auto key = peer.get_public_key();
  Bytes joined(key.begin(), key.end());
  joined.insert(joined.end(), interface_hash.begin(), interface_hash.end());
  return crypto::sha256(joined);
}

wire::DestHash dest(std::uint8_t b) {
  std::array<std::uint8_t, 16> a{};
  a.fill(b);
  return wire::DestHash(a);
}

// A random blob whose emission time (bytes 5-9) is `emitted`.
RandomBlob blob_emitted(std::uint64_t emitted) {
  RandomBlob b{};
  for (int i = 9; i >= 5; --i) {
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(emitted);
    emitted >>= 8;
  }
  return b;
}

TEST(TunnelSynthesis, RequestsMakeOneTunnelPerPeerAndInterfaceHash) {
  Node n;
  n.add(1);
  const identity::Identity peer = identity::Identity::generate();
  const identity::Identity other = identity::Identity::generate();
  const InterfaceHash lan{0x11}, wan{0x22};
  const double t0 = n.clock.now_f64();

  struct Case {
    const char* name;
    Bytes payload;
    std::optional<TunnelId> made;  // the tunnel that must exist afterwards, none: nothing changes
  };
  Bytes short_one = synthesis_payload(peer, lan, 1);
  short_one.pop_back();
  Bytes long_one = synthesis_payload(peer, lan, 2);
  long_one.insert(long_one.end(), 24, 0xEE);  // bytes past 176 are not looked at
  Bytes forged = synthesis_payload(peer, lan, 3);
  forged[70] ^= 1;  // the signed interface hash changed after signing
  Bytes bad_key = synthesis_payload(peer, lan, 4);
  std::fill(bad_key.begin() + 32, bad_key.begin() + 64, 0xFF);
  const std::vector<Case> cases{
      {"175 bytes", short_one, std::nullopt},
      {"forged signature", forged, std::nullopt},
      {"unusable signing key", bad_key, std::nullopt},
      {"200 bytes", long_one, expected_id(peer, lan)},
      {"the same peer and interface again", synthesis_payload(peer, lan, 5), expected_id(peer, lan)},
      {"another interface hash", synthesis_payload(peer, wan, 6), expected_id(peer, wan)},
      {"another peer", synthesis_payload(other, lan, 7), expected_id(other, lan)},
  };
  std::size_t tunnels = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    n.actor.routing_state_dirty = false;
    n.clock.advance_secs(1);
    n.receive(1, synthesis_packet(c.payload));
    if (!c.made) {
      EXPECT_EQ(n.actor.tunnel_table.size(), tunnels);
      EXPECT_FALSE(n.actor.routing_state_dirty);
      continue;
    }
    const TunnelEntry* tunnel = n.actor.tunnel_table.get_mut(*c.made);
    ASSERT_NE(tunnel, nullptr);
    tunnels = n.actor.tunnel_table.size();
    EXPECT_EQ(tunnel->interface_id, 1u);
    EXPECT_EQ(tunnel->expires, n.clock.now_f64() + 28'800.0) << "pushed out by every synthesis";
    EXPECT_TRUE(n.actor.routing_state_dirty);
  }
  EXPECT_EQ(tunnels, 3u) << "the repeated request reused its tunnel";
  EXPECT_EQ(n.actor.tunnel_table.get_mut(expected_id(peer, lan))->expires, t0 + 5 + 28'800.0);
  EXPECT_EQ(n.sink.count("tunnel synthesis data too short or malformed"), 1u);
  EXPECT_EQ(n.sink.count("tunnel synthesis signature verification failed"), 2u);
}

// The road the tunnel exists for: paths learnt over interface 1 leave the path table with it,
// stay in the tunnel, and come back on interface 2 when the same peer synthesizes the tunnel there.
TEST(TunnelSynthesis, LearntPathsSurviveTheInterfaceAndReturnOnTheNextOne) {
  Node n;
  n.add(1);
  const identity::Identity peer = identity::Identity::generate();
  const InterfaceHash link{0x5A};
  const TunnelId id = expected_id(peer, link);
  n.receive(1, synthesis_packet(synthesis_payload(peer, link, 1)));
  ASSERT_NE(n.actor.tunnel_table.get_mut(id), nullptr);

  const Announcer near, far;
  n.clock.advance_secs(1);
  n.receive(1, near.packet(n.wall()));
  n.receive(1, far.packet(n.wall(), 2, std::array<std::uint8_t, 16>{0x7E}));
  const PathEntry learnt_far = *n.actor.path_table.get(far.dest);
  ASSERT_EQ(learnt_far.hops, 3u);
  ASSERT_EQ(n.actor.tunnel_table.get_mut(id)->paths.size(), 2u);
  const double tunnel_expiry = n.actor.tunnel_table.get_mut(id)->expires;
  EXPECT_EQ(tunnel_expiry, n.clock.now_f64() + 28'800.0) << "a learnt path keeps the tunnel alive";

  n.clock.advance_secs(10);
  n.actor.deregister_interface_with_link_reason(1, LinkEndpointTerminalReason::InterfaceRemoved);
  EXPECT_EQ(n.actor.path_table.size(), 0u);
  const TunnelEntry& voided = *n.actor.tunnel_table.get_mut(id);
  EXPECT_EQ(voided.interface_id, 0u);
  EXPECT_EQ(voided.paths.size(), 2u);
  EXPECT_EQ(voided.expires, tunnel_expiry);

  // Five minutes pass (the maintenance pass keeps the voided tunnel's paths meanwhile); someone
  // starts waiting for one of the paths; then the peer comes back on interface 2.
  for (int i = 0; i < 1200; ++i) {
    n.clock.advance_secs(0.25);
    n.actor.on_tick();
  }
  ASSERT_EQ(n.actor.tunnel_table.get_mut(id)->paths.size(), 2u);
  auto [reply, answer] = platform::oneshot::channel<bool>();
  n.actor.handle_message(TransportMessage::AwaitPath{far.dest, std::move(reply)});
  EXPECT_FALSE(answer.try_recv().has_value());
  n.clock.advance_secs(5);
  n.add(2);
  n.sink.clear();
  n.receive(2, synthesis_packet(synthesis_payload(peer, link, 2)));
  const double t_back = n.clock.now_f64();

  EXPECT_EQ(n.actor.tunnel_table.get_mut(id)->interface_id, 2u);
  for (const Announcer* a : {&near, &far}) {
    const PathEntry* path = n.actor.path_table.get_live(a->dest);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->interface_id, 2u);
    EXPECT_EQ(path->timestamp, t_back);
  }
  const PathEntry& back = *n.actor.path_table.get(far.dest);
  EXPECT_EQ(back.hops, learnt_far.hops);
  EXPECT_EQ(back.next_hop, learnt_far.next_hop);
  EXPECT_EQ(back.expires, learnt_far.expires) << "a restored path keeps the lifetime it was learnt with";
  EXPECT_EQ(back.random_blobs, learnt_far.random_blobs);
  EXPECT_EQ(back.packet_hash, learnt_far.packet_hash);
  EXPECT_EQ(answer.try_recv(), true) << "the waiter hears of the restored path";
  EXPECT_EQ(n.sink.count("restored tunnel path"), 2u);
  EXPECT_EQ(n.actor.handle_query(TransportQuery::GetNextHopInterfaceId{far.dest}).get_if<TransportQueryResponse::Count>()->value,
            2u);
}

// Anyone who saw a synthesis request can send it again, on any interface and at any time; with a
// byte appended it passes the duplicate filter. A copy (a random hash the tunnel was attached with)
// moves nothing, wherever the tunnel is; a request with a new random hash comes from the key holder
// and takes the tunnel, also from an interface that is still registered.
TEST(TunnelSynthesis, ACopyOfARequestMovesNothingAndAFreshOneTakesTheTunnelOver) {
  Node n;
  n.add(1);
  n.add(2);
  n.add(3);
  const identity::Identity peer = identity::Identity::generate();
  const InterfaceHash link{0x5B};
  const TunnelId id = expected_id(peer, link);
  const auto copy_of = [](Bytes request, std::uint8_t extra) {
    request.push_back(extra);
    return request;
  };
  const Bytes request = synthesis_packet(synthesis_payload(peer, link, 1));
  n.receive(1, request);
  const Announcer near;
  n.clock.advance_secs(1);
  n.receive(1, near.packet(n.wall()));
  ASSERT_EQ(n.actor.path_table.get(near.dest)->interface_id, 1u);
  const double expires = n.actor.tunnel_table.get_mut(id)->expires;
  const auto attached = [&] { return n.actor.tunnel_table.get_mut(id)->interface_id; };
  const auto near_via = [&]() -> std::optional<std::uint64_t> {
    const PathEntry* path = n.actor.path_table.get(near.dest);
    return path == nullptr ? std::nullopt : std::optional(path->interface_id);
  };

  for (std::uint8_t extra = 0; extra < 12; ++extra) n.receive(2, copy_of(request, extra));
  EXPECT_EQ(near_via(), 1u);
  EXPECT_EQ(attached(), 1u);
  EXPECT_EQ(n.actor.tunnel_table.get_mut_by_interface(2), nullptr);
  EXPECT_EQ(n.sink.count("tunnel synthesis ignored: a copy of an earlier request"), 8u)
      << "the first 8; the next at the 16th";
  n.clock.advance_secs(1);
  n.receive(1, copy_of(request, 0xFF));
  EXPECT_EQ(n.actor.tunnel_table.get_mut(id)->expires, expires) << "a copy on its own interface refreshes nothing";
  EXPECT_EQ(n.actor.peer_warnings.count(1, PeerWarning::TunnelSynthesisReplayed), 1u);

  // The interface goes: a copy does not pick up the detached tunnel; the key holder's new request does.
  n.actor.deregister_interface_with_link_reason(1, LinkEndpointTerminalReason::InterfaceRemoved);
  ASSERT_EQ(attached(), 0u);
  n.receive(2, copy_of(request, 0xFE));
  EXPECT_EQ(attached(), 0u);
  EXPECT_EQ(near_via(), std::nullopt);
  const Bytes fresh = synthesis_packet(synthesis_payload(peer, link, 2));
  n.receive(2, fresh);
  EXPECT_EQ(attached(), 2u);
  EXPECT_EQ(near_via(), 2u);

  // The key holder reconnects on 3 while its connection on 2 is still registered: its new request
  // takes the tunnel over, and a copy of the request on 2 does not take it back.
  n.clock.advance_secs(1);
  n.receive(3, synthesis_packet(synthesis_payload(peer, link, 3)));
  EXPECT_EQ(attached(), 3u);
  EXPECT_EQ(near_via(), 3u);
  EXPECT_EQ(n.actor.tunnel_table.get_mut(id)->expires, n.clock.now_f64() + 28'800.0);
  EXPECT_EQ(n.actor.tunnel_table.get_mut_by_interface(2), nullptr);
  EXPECT_EQ(n.actor.tunnel_table.get_mut_by_interface(3), n.actor.tunnel_table.get_mut(id));
  n.receive(2, copy_of(fresh, 0x01));
  EXPECT_EQ(attached(), 3u);
  EXPECT_EQ(near_via(), 3u);
}

// A copy of a request stays known past the tunnel's own memory of 64 and past the tunnel itself:
// after 64 newer requests of the key holder it does not take the tunnel back, and after the tunnel
// was dropped to make room it does not make the tunnel anew; the key holder's next request does.
TEST(TunnelSynthesis, ACopyStaysKnownBeyondTheTunnelsMemoryAndItsLife) {
  Node n;
  n.add(1);
  n.add(2);
  const identity::Identity peer = identity::Identity::generate();
  const InterfaceHash link{0x6C};
  const TunnelId id = expected_id(peer, link);
  const Bytes first = synthesis_packet(synthesis_payload(peer, link, 1));
  n.receive(1, first);
  for (std::uint8_t r = 2; r < 2 + kMaxTunnelRandomHashes; ++r) {
    n.clock.advance_secs(1);
    n.receive(1, synthesis_packet(synthesis_payload(peer, link, r)));
  }
  ASSERT_FALSE(n.actor.tunnel_table.get_mut(id)->has_seen(TunnelRandomHash{})) << "a hash never sent";
  Bytes copy = first;
  copy.push_back(0x01);  // past the duplicate filter
  n.receive(2, copy);
  EXPECT_EQ(n.actor.tunnel_table.get_mut(id)->interface_id, 1u) << "a forgotten copy took the tunnel";

  // Tunnels of other keys fill the table; this one, closest to expiry, makes room.
  for (std::uint32_t i = 0; i < kMaxTunnels; ++i) {
    TunnelId other{};
    std::memcpy(other.data(), &i, sizeof i);
    other[31] = 0xAA;
    (void)n.actor.tunnel_table.insert(TunnelEntry{{}, other, 1, n.clock.now_f64() + 40'000.0});
  }
  ASSERT_EQ(n.actor.tunnel_table.get_mut(id), nullptr);
  copy.push_back(0x02);
  n.receive(2, copy);
  EXPECT_EQ(n.actor.tunnel_table.get_mut(id), nullptr) << "a copy made the dropped tunnel anew";
  EXPECT_EQ(n.actor.peer_warnings.count(2, PeerWarning::TunnelSynthesisReplayed), 2u);
  n.receive(2, synthesis_packet(synthesis_payload(peer, link, 0xF0)));
  ASSERT_NE(n.actor.tunnel_table.get_mut(id), nullptr);
  EXPECT_EQ(n.actor.tunnel_table.get_mut(id)->interface_id, 2u);
}

// The table's memory of requests holds its bound however many keys sign requests; the oldest go
// first, and a tunnel still held keeps its own newest 64 through the flood.
TEST(TunnelSynthesis, TheTablesMemoryOfRequestsStaysWithinItsBound) {
  TunnelTable table;
  const TunnelId kept{0x01};
  (void)table.insert(TunnelEntry{{}, kept, 1, 100.0});
  const auto hash = [](std::uint32_t i) {
    TunnelRandomHash h{};
    std::memcpy(h.data(), &i, sizeof i);
    return h;
  };
  table.note_synthesis(kept, hash(7));
  for (std::uint32_t i = 0; i < kMaxRememberedSyntheses + 500; ++i) {
    TunnelId flooder{0x02};
    std::memcpy(flooder.data() + 1, &i, sizeof i);
    table.note_synthesis(flooder, hash(i));
  }
  EXPECT_EQ(table.remembered_syntheses(), kMaxRememberedSyntheses);
  EXPECT_EQ(kMaxRememberedSyntheses, 16'384u);
  TunnelId oldest{0x02};
  std::uint32_t zero = 0;
  std::memcpy(oldest.data() + 1, &zero, sizeof zero);
  EXPECT_FALSE(table.seen_synthesis(oldest, hash(0)));
  TunnelId newest{0x02};
  const std::uint32_t last = kMaxRememberedSyntheses + 499;
  std::memcpy(newest.data() + 1, &last, sizeof last);
  EXPECT_TRUE(table.seen_synthesis(newest, hash(last)));
  EXPECT_TRUE(table.seen_synthesis(kept, hash(7))) << "the tunnel's own memory";
}

wire::DestHash numbered_dest(std::uint32_t i) {
  std::array<std::uint8_t, 16> a{0xD0};
  std::memcpy(a.data() + 4, &i, sizeof i);
  return wire::DestHash(a);
}

// A peer may send new requests for its tunnel on the interface the tunnel already runs on, as
// often as it likes: each refreshes the tunnel and puts back none of its stored paths, so a request
// costs the same whether the tunnel holds one path or a thousand.
TEST(TunnelSynthesis, RequestsOnTheTunnelsOwnInterfaceRestoreNothing) {
  Node n;
  n.add(1);
  n.add(2);
  const identity::Identity peer = identity::Identity::generate();
  const InterfaceHash link{0x5C};
  const TunnelId id = expected_id(peer, link);
  TunnelEntry tunnel{.tunnel_id = id, .interface_id = 0, .expires = 2e9};
  for (std::uint32_t i = 0; i < 1000; ++i) tunnel.paths.emplace(numbered_dest(i), TunnelPath{.expires = 2e9});
  n.actor.tunnel_table.insert(std::move(tunnel));

  n.receive(1, synthesis_packet(synthesis_payload(peer, link, 1)));
  EXPECT_EQ(n.sink.count("restored tunnel path"), 1000u) << "attaching puts the stored paths back";
  n.sink.clear();
  for (std::uint8_t r = 2; r < 22; ++r) {
    n.clock.advance_secs(1);
    n.receive(1, synthesis_packet(synthesis_payload(peer, link, r)));
    ASSERT_EQ(n.actor.tunnel_table.get_mut(id)->expires, n.clock.now_f64() + 28'800.0);
  }
  EXPECT_EQ(n.sink.count("restored tunnel path"), 0u);
  EXPECT_EQ(n.sink.count("tunnel synthesis request validated"), 20u);

  n.receive(2, synthesis_packet(synthesis_payload(peer, link, 30)));
  EXPECT_EQ(n.sink.count("restored tunnel path"), 1000u) << "moving to another interface puts them back";
  EXPECT_EQ(n.actor.path_table.get(numbered_dest(0))->interface_id, 2u);
}

// Paths learnt over a tunnel's interface stay in the tunnel for hours, whatever the path table does
// meanwhile: each tunnel keeps at most its bound (its oldest learnt path makes room), and all
// tunnels together at most theirs, past which a tunnel only trades its own paths.
TEST(TunnelPaths, AnnounceFloodsStayWithinThePerTunnelAndTotalBounds) {
  EXPECT_EQ(kMaxTunnelPaths, 1024u);
  EXPECT_EQ(kMaxTunnelPathsTotal, constants::kMaxPaths);
  Node n;
  n.add(1);
  n.add(2);
  n.add(3);
  n.actor.tunnel_table = TunnelTable(8, 12);
  const identity::Identity peer = identity::Identity::generate();
  for (std::uint8_t i = 1; i <= 3; ++i) {
    n.receive(i, synthesis_packet(synthesis_payload(peer, InterfaceHash{i}, i)));
  }
  const auto paths_of = [&](std::uint8_t i) -> const TunnelEntry& {
    return *n.actor.tunnel_table.get_mut(expected_id(peer, InterfaceHash{i}));
  };
  std::vector<Announcer> flood(20);
  for (const Announcer& a : flood) {
    n.clock.advance_secs(1);
    n.receive(1, a.packet(n.wall()));
  }
  EXPECT_EQ(paths_of(1).paths.size(), 8u);
  for (std::size_t i = 0; i < flood.size(); ++i) {
    EXPECT_EQ(paths_of(1).paths.contains(flood[i].dest), i >= 12) << "the newest 8 stay, " << i;
  }
  EXPECT_NE(n.actor.path_table.get(flood[0].dest), nullptr) << "the path itself is still learnt";

  std::vector<Announcer> second(6);
  for (const Announcer& a : second) {
    n.clock.advance_secs(1);
    n.receive(2, a.packet(n.wall()));
  }
  EXPECT_EQ(paths_of(2).paths.size(), 4u) << "the total of 12 reached, the tunnel trades its own oldest";
  EXPECT_TRUE(paths_of(2).paths.contains(second.back().dest));
  EXPECT_EQ(n.actor.tunnel_table.path_count(), 12u);

  const Announcer third;
  n.receive(3, third.packet(n.wall()));
  EXPECT_TRUE(paths_of(3).paths.empty()) << "nothing of its own to give up";
  EXPECT_EQ(n.actor.tunnel_table.path_count(), 12u);
  EXPECT_EQ(n.actor.peer_warnings.count(0, PeerWarning::TunnelPathsFull), 12u + 2u + 1u);
  EXPECT_EQ(n.sink.count("tunnel paths full: the tunnel's oldest path dropped") +
                n.sink.count("tunnel paths full: path not kept in the tunnel"),
            8u)
      << "15 written as the first 8";

  // Culling and restoring keep the count with the tunnels.
  n.actor.deregister_interface_with_link_reason(1, LinkEndpointTerminalReason::InterfaceRemoved);
  EXPECT_EQ(n.actor.tunnel_table.cull_expired_batch(50, 3e9), 3u);
  EXPECT_EQ(n.actor.tunnel_table.path_count(), 0u);
}

TEST(TunnelSynthesis, OneIdentityNamingEverMoreInterfacesLeavesAtMostTheBound) {
  Node n;
  n.add(1);
  const identity::Identity peer = identity::Identity::generate();
  const auto interface_hash = [](std::uint32_t i) {
    InterfaceHash h{};
    std::memcpy(h.data(), &i, sizeof i);
    return h;
  };
  constexpr std::uint32_t kSyntheses = 5000;
  for (std::uint32_t i = 0; i < kSyntheses; ++i) {
    n.clock.advance_secs(0.01);
    n.receive(1, synthesis_packet(synthesis_payload(peer, interface_hash(i), 1)));
  }
  EXPECT_EQ(n.actor.tunnel_table.size(), kMaxTunnels);
  EXPECT_EQ(kMaxTunnels, 4096u);
  // The tunnels closest to expiry, the earliest made, went first.
  EXPECT_EQ(n.actor.tunnel_table.get_mut(expected_id(peer, interface_hash(kSyntheses - kMaxTunnels - 1))), nullptr);
  EXPECT_NE(n.actor.tunnel_table.get_mut(expected_id(peer, interface_hash(kSyntheses - kMaxTunnels))), nullptr);
  EXPECT_EQ(n.actor.tunnel_table.tunnels_via(1).size(), kMaxTunnels);
  // 904 tunnels made room: the first 8 warnings, then the 16th, 32nd ... 512th.
  EXPECT_EQ(n.sink.count("tunnel table full: the tunnel closest to expiry dropped"), 14u);
}

TEST(TunnelRestore, RulesAgainstTheEntryAlreadyInThePathTable) {
  struct Case {
    const char* name;
    std::optional<PathEntry> existing;  // in the path table before the restore
    TunnelPath stored;
    bool restored;
    const char* refusal;  // the debug text when it is not restored
  };
  constexpr double kNow = 1'700'000'000.0;
  const auto path = [](std::uint8_t hops, double expires, std::uint64_t emitted) {
    PathEntry p;
    p.hops = hops;
    p.expires = expires;
    p.interface_id = 7;
    p.random_blobs = {blob_emitted(emitted)};
    return p;
  };
  const auto tunnel_path = [](std::uint8_t hops, double expires, std::uint64_t emitted) {
    TunnelPath p;
    p.hops = hops;
    p.expires = expires;
    p.random_blobs = {blob_emitted(emitted)};
    return p;
  };
  const std::vector<Case> cases{
      {"live path with fewer hops stays", path(2, kNow + 100, 10), tunnel_path(3, kNow + 100, 50), false,
       "did not restore tunnel path: newer path with fewer hops exists"},
      {"equal emission times favour the tunnel", path(3, kNow + 100, 50), tunnel_path(3, kNow + 200, 50), true, ""},
      {"live path with equal hops but newer emission stays", path(3, kNow + 100, 51), tunnel_path(3, kNow + 200, 50),
       false, "did not restore tunnel path: existing path is more recent"},
      {"expired path with fewer hops is compared by age", path(1, kNow - 1, 10), tunnel_path(4, kNow + 200, 20), true,
       ""},
      {"expired path that is newer still wins", path(1, kNow - 1, 30), tunnel_path(4, kNow + 200, 20), false,
       "did not restore tunnel path: existing path is more recent"},
      {"no entry, stored copy live", std::nullopt, tunnel_path(2, kNow + 1, 5), true, ""},
      {"no entry, stored copy expired", std::nullopt, tunnel_path(2, kNow, 5), false,
       "did not restore tunnel path: expired"},
      {"expired copy onto an expired entry", path(2, kNow - 5, 5), tunnel_path(2, kNow - 1, 5), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node n;
    n.add(2);
    ASSERT_EQ(n.clock.now_f64(), kNow);
    const TunnelId id{0x42};
    TunnelEntry tunnel{.tunnel_id = id, .interface_id = 0, .expires = kNow + 1000};
    tunnel.paths.emplace(dest(1), c.stored);
    n.actor.tunnel_table.insert(std::move(tunnel));
    if (c.existing) n.actor.path_table.insert(dest(1), *c.existing);
    n.actor.routing_state_dirty = false;

    n.actor.synthesize_tunnel_from_request(id, TunnelRandomHash{0x01}, 2);
    const PathEntry* after = n.actor.path_table.get(dest(1));
    const TunnelEntry& kept = *n.actor.tunnel_table.get_mut(id);
    EXPECT_TRUE(n.actor.routing_state_dirty);
    if (c.restored) {
      ASSERT_NE(after, nullptr);
      EXPECT_EQ(after->interface_id, 2u);
      EXPECT_EQ(after->hops, c.stored.hops);
      EXPECT_EQ(after->expires, c.stored.expires);
      EXPECT_EQ(after->timestamp, kNow);
      EXPECT_EQ(n.actor.path_table.get_live(dest(1)) != nullptr, c.stored.expires >= kNow);
      EXPECT_TRUE(kept.paths.contains(dest(1)));
      EXPECT_EQ(n.sink.count("restored tunnel path"), 1u);
    } else {
      if (c.existing) {
        ASSERT_NE(after, nullptr);
        EXPECT_EQ(after->interface_id, 7u) << "the entry in the table is untouched";
      } else {
        EXPECT_EQ(after, nullptr);
      }
      EXPECT_FALSE(kept.paths.contains(dest(1))) << "a path that lost is dropped from the tunnel";
      EXPECT_EQ(n.sink.count(c.refusal), 1u);
      EXPECT_EQ(n.sink.count("removed deprecated path from tunnel"), 1u);
    }
  }
}

TEST(TunnelVoiding, RemovesTheTunnelsDestinationsWhereverTheyPointAndAsksLocalOnesToAnnounce) {
  Node n;
  n.add(1);
  n.add(2);
  auto [quiet_msg, quiet_events] = destination_registration(dest(3), "fixture.app", 1).value();
  n.actor.handle_message(std::move(quiet_msg));
  auto [full_msg, full_events] = destination_registration(dest(4), "fixture.app", 1).value();
  n.actor.handle_message(std::move(full_msg));
  ASSERT_TRUE(n.actor.local.senders.at(dest(4)).try_send(DestinationEvent{DestinationEvent::AnnounceRequested{}}));

  TunnelEntry tunnel{.tunnel_id = TunnelId{0x33}, .interface_id = 1, .expires = 2e9};
  for (std::uint8_t d : {1, 2, 3, 4}) tunnel.paths.emplace(dest(d), TunnelPath{.expires = 2e9});
  n.actor.tunnel_table.insert(std::move(tunnel));
  n.actor.path_table.insert(dest(1), PathEntry{.expires = 2e9, .interface_id = 1});
  n.actor.path_table.insert(dest(2), PathEntry{.expires = 2e9, .interface_id = 2});  // moved on since
  n.actor.path_table.insert(dest(5), PathEntry{.expires = 2e9, .interface_id = 2});  // not the tunnel's
  n.actor.path_table.states()[dest(2)] = PathState::Unresponsive;

  n.actor.deregister_interface_with_link_reason(1, LinkEndpointTerminalReason::InterfaceRemoved);
  EXPECT_EQ(n.actor.path_table.get(dest(1)), nullptr);
  EXPECT_EQ(n.actor.path_table.get(dest(2)), nullptr);
  EXPECT_EQ(n.actor.path_table.get_state(dest(2)), PathState::Unknown);
  EXPECT_NE(n.actor.path_table.get(dest(5)), nullptr);
  EXPECT_EQ(n.actor.tunnel_table.get_mut(TunnelId{0x33})->paths.size(), 4u);

  auto asked = quiet_events.try_recv();
  ASSERT_TRUE(asked.has_value());
  EXPECT_TRUE(std::holds_alternative<DestinationEvent::AnnounceRequested>(asked->value));
  EXPECT_EQ(n.actor.destination_event_drops, 1u) << "the full channel of dest 4";
  const auto warning = n.sink.find("failed to send re-announce after tunnel void (channel full)");
  ASSERT_TRUE(warning.has_value());
  EXPECT_EQ(warning->field("dest"), dest(4).to_hex());
  EXPECT_EQ(warning->field("drops"), "1");
  EXPECT_EQ(warning->field("err"), destination_send_error_text(true));
}

TEST(TunnelTableCull, ATunnelGoesAtTheInstantItExpiresAndAtMostFiftyPerPass) {
  TunnelTable t;
  for (std::uint8_t i = 0; i < 60; ++i) t.insert(TunnelEntry{.tunnel_id = TunnelId{i}, .expires = 100.0});
  t.insert(TunnelEntry{.tunnel_id = TunnelId{0xF0}, .expires = 100.5});
  EXPECT_EQ(t.cull_expired_batch(50, 99.9), 0u);
  EXPECT_EQ(t.cull_expired_batch(50, 100.0), 50u) << "now equal to the expiry culls";
  EXPECT_EQ(t.cull_expired_batch(50, 100.0), 10u);
  EXPECT_EQ(t.size(), 1u);
  EXPECT_NE(t.get_mut(TunnelId{0xF0}), nullptr);
}

}  // namespace
}  // namespace cvn::transport::tunnel_test
