// A transit node T between an initiator side (interface 1) and a destination side (interface 2):
// link requests forwarded with their MTU signalling attenuated and a link-table entry made, link
// request proofs validating that entry, link traffic and proofs moved along it, data packets
// forwarded along known paths with a reverse entry for their proofs, and delivery proofs for
// receipts of this node. Paths are inserted by hand; real link ends run on the node's clock.
#include "announce_node.hpp"

#include "cvn/identity/destination.hpp"
#include "cvn/link/link.hpp"
#include "cvn/transport/link_transit.hpp"
#include "cvn/wire/link_signalling.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace cvn::transport::transit_test {
namespace {

using cvn::test::FakeInterface;
using testing::Announcer;
using testing::Node;

using Id16 = std::array<std::uint8_t, 16>;
constexpr std::uint8_t kLink = 3;

// Builds raw bytes without any sending path of the node. A transport id switches the packet to the
// two-address header, 35 bytes instead of 19, so giving or leaving out that argument decides
// whether the packet is addressed to a certain next hop. The payload is appended as it is, so
// malformed ones can be built too.
Bytes make_packet(wire::PacketType type, const Id16& dest, std::uint8_t destination_type, wire::PacketContext context,
                  std::uint8_t hops, ByteSpan payload, std::optional<Id16> transport_id = std::nullopt) {
  wire::PacketHeader h;
  h.packet_type = type;
  h.destination_type = destination_type;
  h.context = context;
  h.hops = hops;
  h.transport_id = transport_id;
  h.transport_type = transport_id ? 1 : 0;
  h.destination_hash = dest;
  Bytes raw = h.pack();
  raw.insert(raw.end(), payload.begin(), payload.end());
  return raw;
}

Bytes link_data(const wire::LinkId& link, ByteSpan payload, std::uint8_t hops = 0,
                wire::PacketContext context = wire::PacketContext::None) {
  return make_packet(wire::PacketType::Data, link.bytes, kLink, context, hops, payload);
}

// The span points into the packet's own buffer, so the caller has to keep the packet alive while
// using it. In the handshake test the forwarded request is used for the responder before `sent` is
// assigned again.
ByteSpan payload_of(const SharedBytes& packet) {
  auto parsed = wire::PacketHeader::unpack(*packet).value();
  return ByteSpan(*packet).subspan(parsed.second);
}

struct Transit {
  // The node has to be declared before the two interface references, because members are
  // initialised in declaration order and both references come from n.add().
  Node n;
  FakeInterface& a;  // towards link initiators and packet senders
  FakeInterface& b;  // towards the destination
  Announcer dest;
  Id16 tid{0x70, 0x71, 0x72};

  explicit Transit(FakeInterface::Options a_options = {}, FakeInterface::Options b_options = {})
      : a(n.add(1, std::move(a_options))), b(n.add(2, std::move(b_options))) {
    // Forwarding needs both settings: with transport off, or with a packet that names another
    // transport id, the node leaves transit packets alone. The data tests below check each
    // refusal.
    n.actor.transport_enabled = true;
    n.actor.effective_transport_id = wire::IdentityHash(tid);
    learn(dest, 2, 1);
  }
  // A live path by hand, with the destination's key as an announce would have left it.
  void learn(const Announcer& d, std::uint64_t interface_id, std::uint8_t hops,
             std::optional<Id16> next_hop = std::nullopt) {
    n.actor.path_table.insert(d.dest, PathEntry::create(next_hop, hops, interface_id, InterfaceMode::Full, n.clock));
    // The path is enough to get a link request forwarded, but the proof that comes back is checked
    // against this public key. Without the record the proof is refused, as the test of late and
    // mismatched proofs shows by taking it away.
    RecentAnnounce recent;
    recent.destination = d.dest;
    recent.public_key = d.id.get_public_key();
    n.actor.recent_announces.insert_or_assign(d.dest, recent);
  }
  // Identifies the registration that stands behind an interface number right now. Link entries
  // remember it beside the number, so that an entry made for an earlier registration does not send
  // through a later one that has the same number.
  LinkInterfaceOwner owner_of(std::uint64_t id) const {
    const InterfaceEntry& e = n.actor.interfaces.at(id);
    return LinkInterfaceOwner{e.owner.registration(), e.owner.owner_id(), e.generation()};
  }
  // A link request from the initiator side, addressed to T as its next hop.
  Bytes request(ByteSpan payload, std::uint8_t hops = 0) const {
    return make_packet(wire::PacketType::LinkRequest, dest.dest.bytes, 0, wire::PacketContext::None, hops, payload, tid);
  }
};

TEST(LinkTransit, HandshakeTrafficAndProofsCrossTheTransitNode) {
  Transit t;
  link::Link initiator = link::Link::new_initiator(t.dest.dest, 2, t.n.clock);
  const wire::LinkId link_id = initiator.link_id();
  const double t0 = t.n.clock.now_f64();

  // The request leaves for the destination as a Header1 packet with the received hop count; the
  // outbound interface cannot grow links, so its signalling trailer is gone.
  t.n.receive(1, t.request(initiator.handshake_payload()));
  auto sent = t.b.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  auto [forwarded_header, forwarded_len] = wire::PacketHeader::unpack(*sent[0]).value();
  EXPECT_EQ(forwarded_len, wire::kHeader1Size);
  EXPECT_EQ(forwarded_header.hops, 1);
  EXPECT_EQ(forwarded_header.packet_type, wire::PacketType::LinkRequest);
  // The initiator's payload was 67 bytes, a 64-byte request and a 3-byte signalling trailer. The
  // 64 bytes have to pass unchanged, since the responder works out the same link id from them.
  const ByteSpan forwarded_request = payload_of(sent[0]);
  ASSERT_EQ(forwarded_request.size(), 64u);
  EXPECT_TRUE(std::equal(forwarded_request.begin(), forwarded_request.end(), initiator.handshake_payload().begin()));

  const LinkEntry* entry = t.n.actor.link_table.get(link_id);
  ASSERT_NE(entry, nullptr) << "the transit entry is keyed by the id both link ends compute";
  EXPECT_EQ(entry->destination, t.dest.dest);
  EXPECT_EQ(entry->next_hop_interface, 2u);
  // Both hop fields are 1 here, but they mean different things: `hops` is the count the request
  // had on arrival, `remaining_hops` is the path's distance to the destination. HandEntry sets
  // them to 3 and 2 so that a mix-up would show.
  EXPECT_EQ(entry->received_on_interface, 1u);
  EXPECT_EQ(entry->remaining_hops, 1);
  EXPECT_EQ(entry->hops, 1);
  EXPECT_EQ(entry->mtu, 500u);
  EXPECT_EQ(entry->mode, 1);
  EXPECT_FALSE(entry->validated);
  // One remaining hop gives 6 seconds, with no airtime added for this interface. The timeout test
  // below works through the other cases.
  EXPECT_DOUBLE_EQ(entry->proof_timeout, t0 + 6.0);
  EXPECT_EQ(t.n.sink.count("link table relay entry created"), 1u);

  // The responder's proof travels back and validates the entry.
  auto signing = t.dest.id.get_signing_key();
  ASSERT_TRUE(signing.has_value());
  auto responder = link::Link::new_responder(forwarded_request, *signing, t.dest.dest, 1, t.n.clock).value();
  ASSERT_EQ(responder.link_id(), link_id);
  const Bytes proof =
      make_packet(wire::PacketType::Proof, link_id.bytes, kLink, wire::PacketContext::Lrproof, 0, responder.handshake_payload());
  // Two seconds of the six have gone, so the proof is in time. Moving the clock by six or more
  // here would turn it into a late proof.
  t.n.clock.advance_secs(2);
  t.n.receive(2, proof);
  sent = t.a.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ((*sent[0])[1], 1) << "hop byte of the proof as it left";
  entry = t.n.actor.link_table.get(link_id);
  EXPECT_TRUE(entry->validated);
  EXPECT_EQ(entry->mtu, 500u);
  EXPECT_EQ(t.n.sink.count("link proof (LRPROOF) routed via link table"), 1u);
  // A good proof yields the payload of the round-trip packet. The initiator has to send exactly
  // these bytes next, because the responder becomes active on receiving them and not on having
  // sent its proof.
  auto rtt = initiator.validate_proof(payload_of(sent[0]), t.dest.id.ed25519_public_key(),
                                      t.dest.id.ed25519_public_key().to_bytes());
  ASSERT_TRUE(rtt.has_value()) << rtt.error().message();

  // A second copy of the proof is claimed already.
  t.n.receive(2, proof);
  // The claim on the packet stops the copy, not the fact that the entry is validated: a validated
  // entry still carries a link proof that was not carried before, as the end of the late-proof
  // test shows.
  EXPECT_TRUE(t.a.take_sent().empty());
  EXPECT_EQ(t.n.sink.count("duplicate LRPROOF dropped after link-table claim"), 1u);

  // Link traffic both ways along the entry.
  t.n.receive(1, link_data(link_id, *rtt, 0, wire::PacketContext::Lrrtt));
  sent = t.b.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(responder.receive_rtt_packet(payload_of(sent[0])).has_value());
  EXPECT_EQ(responder.state(), link::LinkState::Active);
  EXPECT_EQ(initiator.state(), link::LinkState::Active);

  const Bytes hello_plain{'h', 'e', 'l', 'l', 'o'};
  // The raw packet is kept because two later steps need these very bytes: the packet hash that the
  // responder signs, and the repeat that has to be recognised as a duplicate.
  const Bytes hello = link_data(link_id, initiator.encrypt(hello_plain).value());
  // The entry's time was last touched at an earlier clock reading, so without this step the
  // refresh checked below could not be told from no refresh.
  t.n.clock.advance_secs(5);
  t.n.receive(1, hello);
  sent = t.b.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ((*sent[0])[1], 1);
  EXPECT_EQ(responder.decrypt(payload_of(sent[0])).value(), hello_plain);
  EXPECT_DOUBLE_EQ(t.n.actor.link_table.get(link_id)->timestamp, t.n.clock.now_f64()) << "traffic refreshes the entry";

  const Bytes back_plain{'b', 'a', 'c', 'k'};
  t.n.receive(2, link_data(link_id, responder.encrypt(back_plain).value()));
  sent = t.a.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(initiator.decrypt(payload_of(sent[0])).value(), back_plain);

  // The responder proves the packet it got; the proof reaches the initiator the same way.
  const auto hello_hash = wire::hash::packet_hash(hello, wire::HeaderType::Header1);
  // The hash is taken from the packet as the initiator sent it, with hop byte 0, although the
  // responder received it with 1. The proof still holds at the initiator because the hop byte is
  // not part of the hash; otherwise no proof could survive a transit node.
  const Bytes packet_proof = make_packet(wire::PacketType::Proof, link_id.bytes, kLink, wire::PacketContext::None, 0,
                                         responder.prove_packet_with_local_signer(hello_hash).value());
  t.n.receive(2, packet_proof);
  sent = t.a.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(initiator.validate_packet_proof(hello_hash, payload_of(sent[0])));

  // A repeated data packet is claimed once; keepalives may repeat and are always carried.
  t.n.receive(1, hello);
  EXPECT_TRUE(t.b.take_sent().empty());
  EXPECT_EQ(t.n.sink.count("duplicate link-table packet dropped after claim"), 1u);
  const Bytes keepalive = link_data(link_id, Bytes{0xFF}, 0, wire::PacketContext::Keepalive);
  t.n.receive(1, keepalive);
  t.n.receive(1, keepalive);
  EXPECT_EQ(t.b.take_sent().size(), 2u);
}

TEST(LinkTransit, RequestsThatAreNotForwarded) {
  struct Case {
    const char* name;
    std::function<void(Transit&)> arrange;
    std::uint64_t arrives_on = 1;
    const char* log = nullptr;  // the one event the refusal writes, if any
    std::size_t entries_after;
  };
  Announcer unknown;
  const std::vector<Case> cases = {
      {"no live path", [&](Transit& t) { t.n.actor.path_table.remove(t.dest.dest); }, 1, nullptr, 0},
      {"outbound queue full", [](Transit& t) { t.b.fill(); }, 1, nullptr, 0},
      {"link table full",
       [](Transit& t) {
         // The index in the first four bytes makes every id distinct, so the table ends up with
         // exactly kLinkTableCapacity entries. If two ids were equal, one would replace the other
         // and leave a free place for the request.
         for (std::uint32_t i = 0; i < kLinkTableCapacity; ++i) {
           Id16 id{};
           std::memcpy(id.data(), &i, sizeof i);
           id[15] = 0xEE;
           LinkEntry e;
           e.next_hop_interface = 2;
           e.received_on_interface = 1;
           t.n.actor.link_table.insert(wire::LinkId(id), e);
         }
       },
       1, "transit Link table capacity exhausted; request not forwarded", kLinkTableCapacity},
      {"transport disabled", [](Transit& t) { t.n.actor.transport_enabled = false; }, 1, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transit t;
    c.arrange(t);
    // Cleared after the arrangement and before the request, so that the counts below see what the
    // request caused and nothing from the setup.
    t.n.sink.clear();
    link::Link initiator = link::Link::new_initiator(t.dest.dest, 2, t.n.clock);
    t.n.receive(c.arrives_on, t.request(initiator.handshake_payload()));
    // In that case the queue holds the packets that filled it, so an empty check would fail for
    // the wrong reason. The missing table entry is what shows the refusal there: no entry may be
    // left for a request that could not be sent.
    if (std::string(c.name) != "outbound queue full") {
      EXPECT_TRUE(t.b.take_sent().empty());
    }
    // For the full table this also shows that nothing is evicted: the count stays at the capacity
    // and the newcomer gets no entry. The reverse table does the opposite and drops its oldest
    // entry.
    EXPECT_EQ(t.n.actor.link_table.size(), c.entries_after);
    EXPECT_EQ(t.n.actor.link_table.get(initiator.link_id()), nullptr);
    if (c.log != nullptr) {
      EXPECT_EQ(t.n.sink.count(c.log), 1u);
    }
    EXPECT_EQ(t.n.sink.count("link table relay entry created"), 0u);
  }
}

TEST(LinkTransit, TheSameRequestOverASecondRouteKeepsTheFirstEntry) {
  Transit t;
  t.n.add(3);
  link::Link initiator = link::Link::new_initiator(t.dest.dest, 2, t.n.clock);
  t.n.receive(1, t.request(initiator.handshake_payload()));
  ASSERT_EQ(t.b.take_sent().size(), 1u);
  // A copy and not a pointer, because a pointer into the table would show any overwritten values
  // too and the comparison below would then prove nothing.
  const LinkEntry first = *t.n.actor.link_table.get(initiator.link_id());
  t.n.clock.advance_secs(1);
  // Interface, hop count and time all differ from the first arrival, so an overwrite would show in
  // each: the interface would be 3, the hops 3 + 1 = 4 and the timestamp one second later.
  t.n.receive(3, t.request(initiator.handshake_payload(), 3));
  EXPECT_TRUE(t.b.take_sent().empty());
  EXPECT_EQ(t.n.sink.count("Link request already has a transport owner"), 1u);
  const LinkEntry& now = *t.n.actor.link_table.get(initiator.link_id());
  EXPECT_EQ(now.received_on_interface, 1u);
  EXPECT_EQ(now.hops, first.hops);
  EXPECT_DOUBLE_EQ(now.timestamp, first.timestamp);
}

TEST(LinkTransit, ProofTimeoutCoversPathHopsAndAirtime) {
  struct Case {
    const char* name;
    std::uint8_t path_hops;
    std::optional<std::uint64_t> bitrate;
    bool offline;
    double expected;  // seconds after now
  };
  // The deadline is 6 seconds a hop plus the airtime of 8000 bits. Three hops at 1200 bit/s give
  // 18 + 6.67 = 24.67 seconds. Zero hops count as one, and a missing or zero bitrate adds nothing.
  // A rate of 1 is raised to 5, which adds 8000 / 5 = 1600 seconds. An offline interface adds no
  // airtime even though its bitrate is set, so two hops give 12.
  const std::vector<Case> cases = {
      {"3 hops at 1200 bit/s", 3, 1200, false, 18.0 + 8000.0 / 1200.0},
      {"0 hops, no bitrate", 0, std::nullopt, false, 6.0},
      {"0 hops, bitrate 0", 0, 0, false, 6.0},
      {"1 bit/s counts as 5", 1, 1, false, 6.0 + 1600.0},
      {"offline interface", 2, 1200, true, 12.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeInterface::Options out;
    out.bitrate = c.bitrate;
    out.online = std::make_shared<std::atomic<bool>>(!c.offline);
    Transit t({}, out);
    // Replaces the one-hop path that the constructor put in. From two hops on, the forwarded
    // packet has to name the next transport node, so a next hop is supplied for those cases.
    t.learn(t.dest, 2, c.path_hops, c.path_hops >= 2 ? std::optional<Id16>(Id16{0x99}) : std::nullopt);
    link::Link initiator = link::Link::new_initiator(t.dest.dest, 2, t.n.clock);
    t.n.receive(1, t.request(initiator.handshake_payload()));
    const LinkEntry* entry = t.n.actor.link_table.get(initiator.link_id());
    ASSERT_NE(entry, nullptr);
    EXPECT_NEAR(entry->proof_timeout - t.n.clock.now_f64(), c.expected, 1e-6);
    EXPECT_EQ(entry->remaining_hops, c.path_hops);
  }
}

TEST(LinkTransit, RequestForALocalDestinationGoesToItsChannelOnly) {
  Transit t;
  // The live path through interface 2 remains, so T could forward these requests. The test shows
  // that the local registration comes first, and that it still does when its channel cannot take
  // the event. The capacity of 1 makes that state easy to reach.
  auto [message, events] = destination_registration(t.dest.dest, "fixture.app", 1).value();
  t.n.actor.handle_message(std::move(message));
  link::Link first = link::Link::new_initiator(t.dest.dest, 2, t.n.clock);
  link::Link second = link::Link::new_initiator(t.dest.dest, 2, t.n.clock);
  t.n.receive(1, t.request(first.handshake_payload()));
  auto event = events.try_recv();
  ASSERT_TRUE(event.has_value());
  const auto* request = std::get_if<DestinationEvent::LinkRequest>(&event->value);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->interface_id, 1u);
  ASSERT_TRUE(request->owner.has_value());
  EXPECT_EQ(request->owner->owner_id, t.a.owner().owner_id());

  // A full channel: counted, logged, and the request is not forwarded instead.
  t.n.receive(1, t.request(first.handshake_payload()));  // fills the one slot
  // Read once the slot is full, so the difference below belongs to the second link's request
  // alone. The repeated first request did get into the channel: had it been filtered as a
  // duplicate, the slot would be free and the next one would not be refused.
  const std::uint64_t drops = t.n.actor.destination_event_drops;
  t.n.receive(1, t.request(second.handshake_payload()));
  EXPECT_EQ(t.n.actor.destination_event_drops, drops + 1);
  auto logged = t.n.sink.find("failed to deliver LinkRequest; link establishment will fail");
  ASSERT_TRUE(logged.has_value());
  EXPECT_EQ(logged->field("err"), "no available capacity");
  EXPECT_TRUE(t.b.take_sent().empty());
  EXPECT_EQ(t.n.actor.link_table.size(), 0u);
}

TEST(AttenuateRequest, MtuFallsToWhatBothInterfacesCarry) {
  Node n;
  FakeInterface::Options big_in;
  big_in.clear_mtu = big_in.wire_mtu = 4000;
  big_in.link_mtu_growth = true;
  FakeInterface::Options big_out;
  big_out.clear_mtu = big_out.wire_mtu = 16000;
  big_out.link_mtu_growth = true;
  FakeInterface::Options fixed_out = big_out;
  fixed_out.link_mtu_growth = false;
  FakeInterface::Options small_in = big_in;
  small_in.clear_mtu = small_in.wire_mtu = 8000;
  // As set up, interface 1 carries 4000 bytes and interface 4 carries 8000, while 2, 3 and 5 carry
  // 16000. Interface 3 differs from 2 and 5 in that links cannot grow on it.
  n.add(1, big_in);
  n.add(2, big_out);
  n.add(3, fixed_out);
  n.add(4, small_in);
  n.add(5, big_out);

  const Bytes key(64, 0x42);
  // Adds a 3-byte trailer to the 64-byte key, which gives the 67 bytes expected below. The MTU and
  // the mode travel together in that trailer.
  auto request = [&](std::uint32_t mtu, std::uint8_t mode) {
    Bytes r = key;
    const auto trailer = wire::link_signalling::encode(mtu, mode);
    r.insert(r.end(), trailer.begin(), trailer.end());
    return r;
  };
  struct Case {
    const char* name;
    Bytes payload;
    std::uint64_t in, out;
    bool ok;
    std::size_t payload_size;
    std::uint32_t mtu;
    std::optional<std::uint32_t> signalled;  // MTU in the forwarded trailer
  };
  // The result is the smallest of the signalled MTU and what the two interfaces carry: 8000, 4000
  // and 16000 give 4000, written back into the trailer. Without growth on the way out the trailer
  // is cut and the link falls back to 500. In mode 2 the request is refused where mode 1 would be
  // lowered, so it passes at 8000 and fails at 4000 or without growth. A length of 66 is neither
  // the plain 64 nor the 67 with a trailer.
  const std::vector<Case> cases = {
      {"64-byte request", key, 1, 2, true, 64, 500, std::nullopt},
      {"8000 over 4000 and 16000 with growth", request(8000, 1), 1, 2, true, 67, 4000, 4000},
      {"8000 over an outbound without growth", request(8000, 1), 1, 3, true, 64, 500, std::nullopt},
      {"mode 2 over a 4000 ceiling", request(8000, 2), 1, 2, false, 0, 0, std::nullopt},
      {"mode 2 where both carry 8000 or more", request(8000, 2), 4, 5, true, 67, 8000, 8000},
      {"mode 2 over an outbound without growth", request(8000, 2), 4, 3, false, 0, 0, std::nullopt},
      {"66 bytes", Bytes(66, 1), 1, 2, false, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = link_transit::attenuate_request(c.payload, c.in, n.entry(c.in), c.out, n.entry(c.out));
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r->payload.size(), c.payload_size);
    EXPECT_EQ(r->mtu, c.mtu);
    EXPECT_TRUE(std::equal(key.begin(), key.end(), r->payload.begin()));
    if (c.signalled) {
      auto s = wire::link_signalling::parse_request_signalling(r->payload).value();
      EXPECT_EQ(s.mtu, *c.signalled);
    }
  }
  // A registration no longer current fails the request.
  n.entry(2).owner.registration()->close();
  // The same plain 64-byte request passed as the first case, so the closed registration alone
  // makes the difference. This check stands last because interface 2 cannot be used again after
  // the close.
  EXPECT_FALSE(link_transit::attenuate_request(key, 1, n.entry(1), 2, n.entry(2)).has_value());
}

// A validated transit entry made by hand: next hop 2, received on 1 (unless `same`), 3 hops taken
// on arrival, 2 remaining, carrying packets of at most 200 bytes.
struct HandEntry {
  Transit t;
  wire::LinkId id{Id16{0x11, 0x22}};
  explicit HandEntry(bool same = false) {
    // Interface 3 belongs to neither end of the entry; tests use it to send link packets from
    // beside the path.
    t.n.add(3);
    LinkEntry e;
    e.destination = t.dest.dest;
    e.timestamp = t.n.clock.now_f64();
    e.next_hop_interface = 2;
    e.received_on_interface = same ? 2 : 1;
    // The owners have to describe the current registrations, or the entry would carry nothing,
    // whatever its interfaces and hops say.
    e.next_hop_owner = t.owner_of(2);
    e.received_on_owner = t.owner_of(same ? 2 : 1);
    e.proof_timeout = t.n.clock.now_f64() + 6;
    e.mtu = 200;
    e.hops = 3;
    e.remaining_hops = 2;
    e.mode = 1;
    e.validated = true;
    t.n.actor.link_table.insert(id, e);
  }
  std::size_t sent_on(std::uint64_t id) {
    return (id == 1 ? t.a : t.b).take_sent().size();
  }
};

TEST(LinkTransit, LinkPacketsFollowTheEntryInTheRightDirectionOnly) {
  struct Case {
    const char* name;
    bool same;
    std::uint64_t from;
    std::uint8_t wire_hops;  // before the receiving hop is added
    std::size_t size = 60;
    std::size_t on_a, on_b;
    const char* log = nullptr;
  };
  // T adds one to the wire count and compares the sum with the entry's field for that side. From
  // the initiator 2 + 1 has to equal the 3 hops taken, from the destination 1 + 1 has to equal the
  // 2 remaining. When both sides share an interface the direction cannot be told, so 2 or 3 will
  // do and 3 + 1 = 4 will not. The MTU limit of 200 counts the whole packet, header included, and
  // lets exactly 200 through.
  const std::vector<Case> cases = {
      {"initiator side, right hops", false, 1, 2, 60, 0, 1},
      {"initiator side, one hop short", false, 1, 1, 60, 0, 0, "link packet initiator-side hop mismatch, not transporting"},
      {"destination side, right hops", false, 2, 1, 60, 1, 0},
      {"destination side, wrong hops", false, 2, 2, 60, 0, 0,
       "link packet destination-side hop mismatch, not transporting"},
      {"third interface", false, 3, 2, 60, 0, 0,
       "link packet arrived on interface outside link table path, not transporting"},
      {"one byte over the MTU", false, 1, 2, 201, 0, 0},
      {"exactly the MTU", false, 1, 2, 200, 0, 1},
      {"same interface, remaining hops", true, 2, 1, 60, 0, 1},
      {"same interface, taken hops", true, 2, 2, 60, 0, 1},
      {"same interface, neither", true, 2, 3, 60, 0, 0, "link packet hop mismatch, not transporting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandEntry h(c.same);
    h.t.n.sink.clear();
    // The payload is plain filler and no ciphertext of a link. T holds no link keys and moves link
    // data by address, interface, hops and size.
    const Bytes packet = link_data(h.id, Bytes(c.size - wire::kHeader1Size, 0x5C), c.wire_hops);
    h.t.n.receive(c.from, packet);
    auto on_a = h.t.a.take_sent();
    auto on_b = h.t.b.take_sent();
    EXPECT_EQ(on_a.size(), c.on_a);
    EXPECT_EQ(on_b.size(), c.on_b);
    for (const auto& out : {on_a, on_b}) {
      for (const auto& p : out) EXPECT_EQ((*p)[1], c.wire_hops + 1) << "the hop byte is the received count";
    }
    if (c.log != nullptr) {
      // The oversized packet is the one refused case that names no log line, so for it the absence
      // of the routed message is checked instead.
      EXPECT_EQ(h.t.n.sink.count(c.log), 1u);
    } else if (c.on_a + c.on_b == 0) {
      EXPECT_EQ(h.t.n.sink.count("link packet routed via link table"), 0u);
    }
  }
}

TEST(LinkTransit, StaleRegistrationsAndPassedProofDeadlinesCarryNothing) {
  {
    HandEntry h;
    // Interface 2 is still registered and online, and hops and direction are right. The mismatch
    // of the owner record is the one reason for carrying nothing.
    h.t.n.actor.link_table.get_mut(h.id)->next_hop_owner->owner_id += 1;  // made for an older registration
    h.t.n.receive(1, link_data(h.id, Bytes(40, 1), 2));
    EXPECT_TRUE(h.t.b.take_sent().empty());
    EXPECT_EQ(h.t.n.sink.count("link packet routed via link table"), 0u);
  }
  {
    HandEntry h;
    LinkEntry& e = *h.t.n.actor.link_table.get_mut(h.id);
    e.validated = false;
    // A deadline equal to the present moment already counts as passed, so a pending entry carries
    // traffic strictly before it.
    e.proof_timeout = h.t.n.clock.now_f64();
    h.t.n.receive(1, link_data(h.id, Bytes(40, 2), 2));
    EXPECT_TRUE(h.t.b.take_sent().empty());
    EXPECT_EQ(h.t.n.sink.count("expired pending transit Link cannot forward traffic"), 1u);
    // NaN compares false with every number, so a plain test for "deadline at or before now" would
    // keep such an entry usable for ever. It has to be treated as expired. The reference `e` can
    // still be used here because a refusal leaves the entry in the table.
    e.proof_timeout = NAN;
    h.t.n.receive(1, link_data(h.id, Bytes(40, 3), 2));
    EXPECT_EQ(h.t.n.sink.count("expired pending transit Link cannot forward traffic"), 2u);
    e.proof_timeout = h.t.n.clock.now_f64() + 0.5;
    h.t.n.receive(1, link_data(h.id, Bytes(40, 4), 2));
    EXPECT_EQ(h.t.b.take_sent().size(), 1u) << "a pending entry carries traffic before its deadline";
  }
}

TEST(LinkTransit, LateOrMismatchedLinkRequestProofsAreNotCarried) {
  Transit t;
  link::Link initiator = link::Link::new_initiator(t.dest.dest, 2, t.n.clock);
  const wire::LinkId link_id = initiator.link_id();
  t.n.receive(1, t.request(initiator.handshake_payload()));
  const SharedBytes forwarded = t.b.take_sent().at(0);
  auto responder =
      link::Link::new_responder(payload_of(forwarded), *t.dest.id.get_signing_key(), t.dest.dest, 1, t.n.clock).value();
  const Bytes good(responder.handshake_payload().begin(), responder.handshake_payload().end());
  auto proof = [&](ByteSpan payload, std::uint8_t hops = 0) {
    return make_packet(wire::PacketType::Proof, link_id.bytes, kLink, wire::PacketContext::Lrproof, hops, payload);
  };
  // Byte 70 lies ahead of the trailer, which begins at byte 96. Length and signalling therefore
  // stay well formed, and the packet gets as far as the signature check.
  Bytes forged = good;
  forged[70] ^= 1;
  Bytes bigger = good;
  // The entry was made with an MTU of 500, because the request lost its trailer on the way out. A
  // proof that signals 600 claims more than the path was granted. The trailer is overwritten in
  // place, so the length stays valid.
  const auto trailer = wire::link_signalling::encode(600, 1);
  std::copy(trailer.begin(), trailer.end(), bigger.begin() + 96);

  struct Case {
    const char* name;
    Bytes packet;
    std::uint64_t from;
    const char* log;
  };
  // Each packet breaks one condition on an otherwise usable entry. The correct proof arrives on
  // interface 2 with a wire count of 0, which becomes 1 and equals the remaining hops; a wire
  // count of 1 becomes 2 and fails.
  const std::vector<Case> cases = {
      {"97 bytes", proof(Bytes(good.begin(), good.begin() + 97)), 2, "malformed link request proof length, not transporting"},
      {"hop count off by one", proof(good, 1), 2, "link proof hop mismatch, not transporting"},
      {"from the initiator's side", proof(good), 1, "link proof received on wrong interface, not transporting"},
      {"signature broken", proof(forged), 2, "invalid link request proof signature, not transporting"},
      {"MTU above the entry's", proof(bigger), 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.n.sink.clear();
    t.n.receive(c.from, c.packet);
    EXPECT_TRUE(t.a.take_sent().empty());
    // A refused proof must not be sent back out of the interface it came from either, and the
    // entry has to stay pending so that the genuine proof can still validate it.
    EXPECT_TRUE(t.b.take_sent().empty());
    EXPECT_FALSE(t.n.actor.link_table.get(link_id)->validated);
    if (c.log != nullptr) {
      EXPECT_EQ(t.n.sink.count(c.log), 1u);
    }
  }

  // Without the destination's key nothing vouches for the proof.
  auto recent = t.n.actor.recent_announces.extract(t.dest.dest);
  t.n.receive(2, proof(good));
  EXPECT_EQ(t.n.sink.count("link request proof has no known destination identity, not transporting"), 1u);
  t.n.actor.recent_announces.insert(std::move(recent));

  // A peer repeating bad proofs is written about the first few times, then at powers of two.
  t.n.sink.clear();
  // Clearing the sink removes the written lines but not the actor's counters, so the numbering
  // goes on from the bad proofs counted before.
  for (std::uint8_t i = 0; i < 30; ++i) {
    Bytes again = forged;
    // This is byte 1 of the payload, not the hop byte of the packet, since the header is added by
    // proof(). XOR with 1 to 30 makes every payload different, so each one is a new packet that
    // has to be judged by its signature.
    again[1] ^= static_cast<std::uint8_t>(i + 1);
    t.n.receive(2, proof(again));
  }
  // Interface 2 brought four bad proofs above: of these 30, the 5th to 8th, 16th and 32nd are written.
  EXPECT_EQ(t.n.sink.count("invalid link request proof signature, not transporting"), 6u);
  EXPECT_EQ(t.n.actor.peer_warnings.count(2, PeerWarning::ProofInvalid), 34u);

  // Past the deadline the proof is late; a validated entry has no deadline.
  t.n.clock.advance_secs(6);
  // The clock has not moved since the request, so it now stands exactly on the deadline of 6
  // seconds for one hop, and that moment already counts as late.
  t.n.receive(2, proof(good));
  EXPECT_TRUE(t.a.take_sent().empty());
  EXPECT_EQ(t.n.sink.count("expired pending transit Link cannot accept a late proof"), 1u);
  t.n.actor.link_table.get_mut(link_id)->validated = true;
  // These bytes were refused several times before and are carried now. A refusal therefore must
  // not claim the packet as seen, or an early rejected copy would block the proof for good.
  t.n.receive(2, proof(good));
  EXPECT_EQ(t.a.take_sent().size(), 1u);
}

// --- data packets --------------------------------------------------------------------------------

TEST(DataTransit, ForwardedPacketsTakeTheHeaderTheNextHopNeeds) {
  struct Case {
    const char* name;
    std::uint8_t path_hops;
    std::size_t header_len;
  };
  const Id16 next{0x55, 0x66};
  // With several hops left the packet keeps the 35-byte header and gets the next node's id in
  // place of T's. With one hop left it shrinks to 19 bytes, since the destination itself is next.
  // A path of 0 hops leaves the packet as it came, T's own id included, apart from the hop byte.
  for (const Case& c : std::vector<Case>{{"3 remaining hops", 3, 35}, {"1 remaining hop", 1, 19}, {"0 remaining hops", 0, 35}}) {
    SCOPED_TRACE(c.name);
    Transit t;
    t.learn(t.dest, 2, c.path_hops, next);
    const Bytes payload(40, 0x3C);
    const Bytes data =
        make_packet(wire::PacketType::Data, t.dest.dest.bytes, 0, wire::PacketContext::None, 4, payload, t.tid);
    t.n.receive(1, data);
    auto sent = t.b.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    auto [header, len] = wire::PacketHeader::unpack(*sent[0]).value();
    EXPECT_EQ(len, c.header_len);
    EXPECT_EQ(header.hops, 5);
    EXPECT_EQ(header.dest_hash(), t.dest.dest);
    if (c.path_hops >= 2) {
      EXPECT_EQ(header.transport_id, next);
    } else if (c.path_hops == 0) {
      Bytes expected = data;
      expected[1] = 5;
      EXPECT_EQ(*sent[0], expected) << "unchanged but for the hop byte";
    } else {
      EXPECT_FALSE(header.transport_id.has_value());
    }
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), sent[0]->end() - 40));
    // The reverse entry is keyed by the truncated hash of the packet, which is also the address
    // its proof will carry. The header type has to match the bytes being hashed: `data` still has
    // the two-address form, whatever form was sent on.
    const auto trunc = wire::hash::truncated_packet_hash(data, wire::HeaderType::Header2);
    const ReverseEntry* reverse = t.n.actor.reverse_table.get(trunc);
    ASSERT_NE(reverse, nullptr);
    EXPECT_EQ(reverse->received_on_interface, 1u);
    EXPECT_EQ(reverse->outbound_interface, 2u);
  }
}

TEST(DataTransit, OnlyPacketsAddressedHereAreForwardedAndTheDeltaAppliesToLocalClients) {
  {
    Transit t;
    // Two refusals follow: first a packet that names another transport node, then one that names T
    // while transport is off. Neither may leave a reverse entry, because no proof can come back
    // for a packet that was not sent on.
    const Bytes other = make_packet(wire::PacketType::Data, t.dest.dest.bytes, 0, wire::PacketContext::None, 0,
                                    Bytes(8, 1), Id16{0x01});
    t.n.receive(1, other);
    t.n.actor.transport_enabled = false;
    t.n.receive(1, make_packet(wire::PacketType::Data, t.dest.dest.bytes, 0, wire::PacketContext::None, 0, Bytes(8, 2), t.tid));
    EXPECT_TRUE(t.b.take_sent().empty());
    EXPECT_EQ(t.n.actor.reverse_table.size(), 0u);
  }
  for (std::uint8_t delta : {std::uint8_t{5}, std::uint8_t{0}}) {
    SCOPED_TRACE(delta);
    Transit t;
    FakeInterface::Options client;
    client.role = InterfaceRole::local_client;
    // This interface stands for a program on the same machine. Its packet below carries no
    // transport id and is still forwarded, unlike those of remote peers above.
    t.n.add(7, client);
    t.n.actor.local_hops_delta = delta;
    // A local client's packet keeps its count on arrival (2), then leaves with the delta.
    t.n.receive(7, make_packet(wire::PacketType::Data, t.dest.dest.bytes, 0, wire::PacketContext::None, 2, Bytes(8, 3)));
    auto sent = t.b.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    // With a delta of 5 the packet leaves with 5 hops and not with 2 + 5 = 7. A delta of 0 means
    // there is nothing to apply, so the count of 2 stays.
    EXPECT_EQ((*sent[0])[1], delta != 0 ? 5 : 2);
  }
}

TEST(DataTransit, ProofsReturnAlongTheReverseTableOnce) {
  Transit t;
  const Bytes data =
      make_packet(wire::PacketType::Data, t.dest.dest.bytes, 0, wire::PacketContext::None, 0, Bytes(30, 7), t.tid);
  // The proof is addressed to this truncated hash, but what the destination signs is the full
  // hash. T needs the first to find the way back, the sender needs the second to check the
  // signature.
  const auto trunc = wire::hash::truncated_packet_hash(data, wire::HeaderType::Header2);
  const Bytes proof_payload = t.dest.id.prove(wire::hash::packet_hash(data, wire::HeaderType::Header2), false).value();
  const Bytes proof = make_packet(wire::PacketType::Proof, trunc.bytes, 0, wire::PacketContext::None, 0, proof_payload);

  t.n.receive(1, data);
  ASSERT_EQ(t.b.take_sent().size(), 1u);
  t.n.receive(2, proof);
  auto sent = t.a.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ((*sent[0])[1], 1);
  EXPECT_EQ(t.n.actor.reverse_table.get(trunc), nullptr) << "consumed";
  t.n.receive(2, make_packet(wire::PacketType::Proof, trunc.bytes, 0, wire::PacketContext::None, 1, proof_payload));
  EXPECT_TRUE(t.a.take_sent().empty()) << "a repeat finds no entry";

  // A proof on the wrong interface consumes the entry all the same.
  const Bytes data2 =
      make_packet(wire::PacketType::Data, t.dest.dest.bytes, 0, wire::PacketContext::None, 0, Bytes(30, 8), t.tid);
  const auto trunc2 = wire::hash::truncated_packet_hash(data2, wire::HeaderType::Header2);
  t.n.receive(1, data2);
  t.b.take_sent();
  t.n.add(3);
  t.n.receive(3, make_packet(wire::PacketType::Proof, trunc2.bytes, 0, wire::PacketContext::None, 0, proof_payload));
  EXPECT_TRUE(t.a.take_sent().empty());
  EXPECT_EQ(t.n.sink.count("proof arrived on wrong interface, not routing via reverse table"), 1u);
  EXPECT_EQ(t.n.actor.reverse_table.get(trunc2), nullptr);
}

TEST(DeliveryProofs, AProofConcludesTheReceiptAndReachesItsOwnerOnce) {
  Transit t;
  const Bytes data = make_packet(wire::PacketType::Data, t.dest.dest.bytes, 0, wire::PacketContext::None, 0, Bytes(20, 9));
  // The truncated hash is the key of the receipt and the address of the proof; the full hash is
  // what the proof signs. Both are registered, so the receipt can be found and then checked.
  const auto [hash, trunc] = wire::hash::packet_hash_pair(data, wire::HeaderType::Header1);
  // Registers the same receipt with or without an owner channel. It can be called again under the
  // same key because a valid proof removes the receipt.
  auto register_receipt = [&](std::optional<platform::mpsc::UnboundedSender<DestinationEvent>> owner) {
    TransportMessage::RegisterReceipt receipt{"msg-1", std::nullopt, trunc, hash, t.dest.dest, t.dest.id.get_public_key()};
    if (owner) {
      t.n.actor.handle_message(TransportMessage::RegisterReceiptWithProof{std::move(receipt), std::move(*owner)});
    } else {
      t.n.actor.handle_message(std::move(receipt));
    }
  };
  auto [destination_msg, destination_events] = destination_registration(t.dest.dest, "fixture.app", 8).value();
  Announcer other;
  auto [other_msg, other_events] = destination_registration(other.dest, "fixture.app", 8).value();
  t.n.actor.handle_message(std::move(destination_msg));
  t.n.actor.handle_message(std::move(other_msg));
  auto proof = [&](ByteSpan payload) {
    return make_packet(wire::PacketType::Proof, trunc.bytes, 0, wire::PacketContext::None, 0, payload);
  };
  // The implicit form of the proof. The flipped bit below leaves its length as it was, so the
  // rejection comes from the signature check.
  const Bytes valid = t.dest.id.prove(hash, true).value();
  Bytes invalid = valid;
  invalid[3] ^= 0x40;

  auto [owner_tx, owner_rx] = platform::mpsc::unbounded_channel<DestinationEvent>();
  register_receipt(owner_tx);
  // The time between registering the receipt and accepting the proof is reported as the round
  // trip, so these 1.5 seconds come back as 1500 ms below. The invalid proof in between does not
  // restart the measurement.
  t.n.clock.advance_secs(1.5);
  t.n.receive(2, proof(invalid));
  EXPECT_EQ(t.n.sink.count("invalid delivery proof rejected"), 1u);
  ASSERT_TRUE(t.n.actor.receipts.contains(trunc)) << "an invalid proof leaves the receipt";
  t.n.receive(2, proof(valid));
  EXPECT_FALSE(t.n.actor.receipts.contains(trunc));
  auto event = owner_rx.try_recv();
  ASSERT_TRUE(event.has_value());
  const auto* delivered = std::get_if<DestinationEvent::DeliveryProof>(&event->value);
  ASSERT_NE(delivered, nullptr);
  EXPECT_EQ(delivered->message_id, "msg-1");
  EXPECT_EQ(delivered->rtt, std::chrono::milliseconds(1500));
  EXPECT_FALSE(owner_rx.try_recv().has_value()) << "exactly one";
  EXPECT_FALSE(destination_events.try_recv().has_value()) << "the owner alone hears of it";
  t.n.receive(2, proof(valid));
  EXPECT_FALSE(owner_rx.try_recv().has_value());

  // Without an owner every registered destination hears of it (an explicit proof this time: the
  // same proof again would be a duplicate).
  register_receipt(std::nullopt);
  t.n.receive(2, proof(t.dest.id.prove(hash, false).value()));
  EXPECT_FALSE(t.n.actor.receipts.contains(trunc));
  EXPECT_TRUE(destination_events.try_recv().has_value());
  EXPECT_TRUE(other_events.try_recv().has_value());
}

// --- the tables ------------------------------------------------------------------------------------

TEST(ReverseTable, ExpiryTakesTheOldestFirstAndStopsAtTheFirstLiveEntry) {
  platform::ManualClock clock{1'700'000'000.0};
  ReverseTable table(clock);
  auto key = [](std::uint32_t i) {
    Id16 b{};
    std::memcpy(b.data(), &i, sizeof i);
    return wire::TruncatedHash(b);
  };
  // These entries are made at second 0, ten more at second 100, and key 0 is renewed then. At
  // second 480 keys 1 to 249 have reached the lifetime of 480 seconds, which counts as expired.
  for (std::uint32_t i = 0; i < 250; ++i) table.insert_with_outbound(key(i), 1, 2);
  clock.advance_secs(100);
  for (std::uint32_t i = 250; i < 260; ++i) table.insert_with_outbound(key(i), 1, 2);
  table.insert_with_outbound(key(0), 1, 3);  // replaced: younger now
  clock.advance_secs(380);                   // the first 249 are 480 s old

  // Of 260 entries 249 have expired. The batch limit takes 100 and leaves 160, and the full cull
  // takes the other 149. That leaves 11: the ten made later and the renewed key 0.
  EXPECT_EQ(table.cull_expired_batch(100), 100u);
  EXPECT_EQ(table.size(), 160u);
  EXPECT_EQ(table.cull_expired(), 149u);
  EXPECT_EQ(table.size(), 11u);
  ASSERT_NE(table.get(key(0)), nullptr) << "a replaced entry counts from its replacement";
  EXPECT_EQ(table.get(key(0))->outbound_interface, 3u);
  EXPECT_EQ(table.cull_expired(), 0u);

  clock.advance_secs(100);
  EXPECT_EQ(table.cull_expired(), 11u);
  EXPECT_EQ(table.size(), 0u);
  // The order list may hold records of entries that were replaced or removed, such as the first
  // one for key 0, so its size is checked apart from the table's. An empty table must not keep any
  // of them.
  EXPECT_EQ(table.order_size(), 0u);
}

// Distinct indexes give distinct keys, because the index fills the first four bytes and the last
// byte is fixed.
wire::TruncatedHash reverse_key(std::uint32_t i) {
  Id16 b{};
  std::memcpy(b.data(), &i, sizeof i);
  b[15] = 0x5A;
  return wire::TruncatedHash(b);
}

TEST(ReverseTable, RemovalsAndReplacementsDoNotLeaveTheOrderGrowing) {
  platform::ManualClock clock{1'700'000'000.0};
  ReverseTable table(clock);
  for (std::uint32_t i = 0; i < 100'000; ++i) {
    table.insert_with_outbound(reverse_key(i), 1, 2);
    EXPECT_TRUE(table.remove(reverse_key(i)).has_value());
  }
  EXPECT_EQ(table.size(), 0u);
  // Removal does not have to clean the order list at once, but leftovers have to be swept before
  // they pile up. The allowance is 2 * size + 1024 records and one more: 1025 for an empty table
  // and, below, 1027 for a single entry.
  EXPECT_LE(table.order_size(), 1025u);
  // A replayed packet that is exempt from the duplicate filter replaces its own entry each time.
  for (std::uint32_t i = 0; i < 100'000; ++i) table.insert_with_outbound(reverse_key(7), 1, 2);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_LE(table.order_size(), 1027u);
  table.clear();

  std::set<std::uint64_t> live{1};
  // The first entry leads to interface 2, which is not in the live set, so it goes although it was
  // received on a live one. The second uses interface 1 for both directions and stays until the
  // set is empty.
  table.insert_with_outbound(wire::TruncatedHash(Id16{1}), 1, 2);
  table.insert_with_outbound(wire::TruncatedHash(Id16{2}), 1, 1);
  EXPECT_EQ(table.cull_dead_interfaces(live), 1u);
  EXPECT_EQ(table.cull_dead_interfaces(std::set<std::uint64_t>{}), 1u);
}

TEST(ReverseTable, AtItsBoundTheOldestEntryMakesRoom) {
  platform::ManualClock clock{1'700'000'000.0};
  ReverseTable table(clock, 1000);
  std::size_t evictions = 0;
  for (std::uint32_t i = 0; i < 5000; ++i) {
    // The insert reports whether it had to evict an entry. All 5000 inserts together take 250
    // seconds, less than the lifetime of 480, so entries leave by eviction or removal and not by
    // age.
    if (table.insert_with_outbound(reverse_key(i), 1, 2)) ++evictions;
    if (i == 3000) (void)table.remove(reverse_key(2500));  // room made by a proof is used first
    if (i % 2 == 0) clock.advance_secs(0.1);
  }
  EXPECT_EQ(table.size(), 1000u);
  // The first 1000 inserts fill the table and the other 4000 each need a place. One of them takes
  // the place of the removed key 2500, which leaves 3999 evictions. The survivors are the newest
  // thousand, 4000 to 4999.
  EXPECT_EQ(evictions, 3999u);
  EXPECT_EQ(table.get(reverse_key(3999)), nullptr);
  EXPECT_NE(table.get(reverse_key(4000)), nullptr);
  EXPECT_NE(table.get(reverse_key(4999)), nullptr);
  EXPECT_FALSE(table.insert_with_outbound(reverse_key(4999), 1, 3)) << "a replacement takes no room";
  EXPECT_EQ(table.size(), 1000u);
  EXPECT_EQ(ReverseTable::kMaxEntries, 1'000'000u);
}

// Stands for the interface map in a dead-interface cull and counts what the cull asks of it.
struct CountingRegistered {
  std::set<std::uint64_t> ids;
  // Mutable because contains() is const, as it is on a real set, and still has to count its calls.
  mutable std::size_t asked = 0;
  bool contains(std::uint64_t id) const {
    ++asked;
    return ids.contains(id);
  }
};

TEST(ReverseTable, ADeadInterfaceCullLooksAtEntriesOnlyWhenAnInterfaceHasGone) {
  platform::ManualClock clock{1'700'000'000.0};
  ReverseTable table(clock);
  // Three kinds of entry take turns, received on and sent through 1 and 2, 2 and 3, 3 and 1.
  // Interface 3 is thus in two kinds out of three. Of 500,000 entries the first kind has 166,667,
  // which stay, and the other two have 166,667 + 166,666 = 333,333, which go.
  for (std::uint32_t i = 0; i < 500'000; ++i) table.insert_with_outbound(reverse_key(i), 1 + i % 3, 1 + (i + 1) % 3);
  CountingRegistered all{{1, 2, 3, 4}};
  EXPECT_EQ(table.cull_dead_interfaces(all), 0u);
  EXPECT_LE(all.asked, 3u) << "one look-up per interface the table names";

  // Interface 3 is gone: every entry received on it or sent through it goes, and the counts follow.
  CountingRegistered without_three{{1, 2}};
  EXPECT_EQ(table.cull_dead_interfaces(without_three), 333'333u);
  EXPECT_EQ(table.size(), 166'667u);
  CountingRegistered again{{1, 2}};
  EXPECT_EQ(table.cull_dead_interfaces(again), 0u);
  // The cull that removed the entries also has to take interface 3 off the table's own count of
  // interfaces in use. If it stayed there, every later cull would find it missing and walk the
  // whole table again.
  EXPECT_LE(again.asked, 2u);
}

// Forwarding at ten packets a second with the table culled every 5 s, as the maintenance pass does;
// ten minutes in, the wall clock steps back an hour.
TEST(ReverseTable, ExpiryKeepsPaceAfterTheWallClockStepsBack) {
  constexpr std::uint32_t kRate = 10;
  constexpr double kStart = 1'700'000'000.0;
  platform::ManualClock clock{kStart};
  ReverseTable table(clock);
  std::uint32_t made = 0;
  std::size_t most = 0;
  for (int tick = 1; tick <= 12'000; ++tick) {
    // Each tick is 0.1 seconds. Tick 6000 reads 600 seconds after the start and tick 6001 reads
    // 2999.9 seconds before it. Measured by the wall time alone, entries made before the step
    // would lie an hour in the future, stay that much longer, and hold up an expiry that works
    // from the oldest onward.
    clock.set_wall(kStart + tick / 10.0 - (tick > 6000 ? 3600.0 : 0.0));
    table.insert_with_outbound(reverse_key(made++), 1, 2);
    if (tick % 50 == 0) {
      (void)table.cull_expired();
      most = std::max(most, table.size());
    }
  }
  // When between two readings the clock stepped is unknown: the entries before the step are taken
  // as made just before the first reading after it, which may keep one of them a reading longer.
  EXPECT_LE(most, kRate * 480u + 1);
  EXPECT_EQ(table.size(), kRate * 480u) << "what the last 480 s made, no more and no less";
  // The last tick stands 1200 seconds after the start in elapsed time. The entry 4800 ticks
  // earlier is exactly 480 seconds old and gone; the next one, at 479.9 seconds, is still held.
  EXPECT_EQ(table.get(reverse_key(made - kRate * 480 - 1)), nullptr);
  EXPECT_NE(table.get(reverse_key(made - kRate * 480)), nullptr);
  EXPECT_LE(table.order_size(), 2 * table.size() + 1024);
}

TEST(DataTransit, AFloodOfForwardedPacketsStopsAtTheReverseTableBoundWithThinnedWarnings) {
  Transit t;
  // A small table on the node's own clock. The clock stands still during the flood, so nothing
  // expires and each packet past the hundredth has to push out the oldest entry.
  t.n.actor.reverse_table = ReverseTable(t.n.clock, 100);
  std::size_t forwarded = 0;
  for (std::uint32_t i = 0; i < 300; ++i) {
    Bytes payload(12, 0x44);
    // The index in the payload gives each packet its own hash. Equal packets would be stopped as
    // duplicates or would replace a single entry, and the table would not fill.
    std::memcpy(payload.data(), &i, sizeof i);
    t.n.receive(1, make_packet(wire::PacketType::Data, t.dest.dest.bytes, 0, wire::PacketContext::None, 0, payload, t.tid));
    // Drained in every round, so that a full send queue cannot be what limits the number of
    // forwarded packets.
    forwarded += t.b.take_sent().size();
  }
  EXPECT_EQ(forwarded, 300u) << "every packet is still forwarded";
  EXPECT_EQ(t.n.actor.reverse_table.size(), 100u);
  // 200 entries made room: the first 8, then the 16th, 32nd, 64th and 128th.
  EXPECT_EQ(t.n.sink.count("reverse table full: oldest entry dropped"), 12u);
}

// A peer can send link packets beside a link's path, and can keep a local destination's channel
// full: each refusal is counted, and the log sees the first 8 and then powers of two, per
// interface and kind.
TEST(PeerWarnings, LinkPacketsOffTheirPathAndRefusedLocalDeliveriesAreThinned) {
  // Every payload differs, so each packet is judged afresh and none is left out of the count as a
  // repeat.
  const auto distinct = [](std::uint32_t i) {
    Bytes payload(24, 0x5C);
    std::memcpy(payload.data(), &i, sizeof i);
    return payload;
  };
  HandEntry h;
  // The wire count of 2 would be right for the initiator's side, so the interface is the one thing
  // wrong and all 100 refusals are of one kind.
  for (std::uint32_t i = 0; i < 100; ++i) h.t.n.receive(3, link_data(h.id, distinct(i), 2));
  EXPECT_EQ(h.t.n.actor.peer_warnings.count(3, PeerWarning::LinkPacketOffPath), 100u);
  // 100: the first 8, then the 16th, 32nd and 64th.
  EXPECT_EQ(h.t.n.sink.count("link packet arrived on interface outside link table path, not transporting"), 11u);

  Transit t;
  t.n.add(3);
  auto [message, events] = destination_registration(t.dest.dest, "fixture.app", 1).value();
  t.n.actor.handle_message(std::move(message));
  const auto path_request = [&](std::uint32_t i) {
    Bytes payload(t.dest.dest.bytes.begin(), t.dest.dest.bytes.end());
    const Bytes tag = distinct(i);
    // The request is the 16-byte destination followed by a 16-byte tag. A new tag makes it a new
    // request; with a repeated one it could be dropped before it reached the channel.
    payload.insert(payload.end(), tag.begin(), tag.begin() + 16);
    const wire::DestHash to = identity::Destination::hash_from_name_and_identity("cvntransport.path.request",
                                                                                  std::nullopt);
    return make_packet(wire::PacketType::Data, to.bytes, 2, wire::PacketContext::None, 0, payload);
  };
  t.n.receive(1, make_packet(wire::PacketType::Data, t.dest.dest.bytes, 0, wire::PacketContext::None, 0, distinct(0)));
  // Read after the single slot has been filled by the packet above. From here nothing is taken out
  // of the channel, so every delivery fails: 100 data packets, 100 path requests and 20 link
  // requests make 220.
  const std::uint64_t drops = t.n.actor.destination_event_drops;
  for (std::uint32_t i = 1; i <= 100; ++i) {
    t.n.receive(1, make_packet(wire::PacketType::Data, t.dest.dest.bytes, 0, wire::PacketContext::None, 0, distinct(i)));
    // Data arrives on interface 1, path requests on 2 and link requests below on 3. Each series is
    // thinned by its own count, which gives 11, 11 and 9 lines rather than one shared sequence for
    // all 220.
    t.n.receive(2, path_request(i));
  }
  for (std::uint32_t i = 0; i < 20; ++i) {
    link::Link initiator = link::Link::new_initiator(t.dest.dest, 2, t.n.clock);
    t.n.receive(3, t.request(initiator.handshake_payload()));
  }
  EXPECT_EQ(t.n.actor.destination_event_drops, drops + 220) << "every refusal is counted";
  EXPECT_EQ(t.n.sink.count("failed to deliver InboundPacket to local destination (channel full)"), 11u);
  EXPECT_EQ(t.n.sink.count("failed to send AnnounceRequested for local path request"), 11u);
  EXPECT_EQ(t.n.sink.count("failed to deliver LinkRequest; link establishment will fail"), 9u) << "20: 8, then 16";
}

TEST(LinkTable, StaleCullReportsPendingLinksAndForgetsIdleOnes) {
  platform::ManualClock clock{1'700'000'000.0};
  LinkTable table(clock);
  const double now = clock.now_f64();
  auto add = [&](std::uint8_t n, bool validated, double timestamp, double proof_timeout) {
    LinkEntry e;
    e.destination = wire::DestHash(Id16{n});
    e.validated = validated;
    e.timestamp = timestamp;
    e.proof_timeout = proof_timeout;
    e.next_hop_interface = n;
    e.received_on_interface = 1;
    e.remaining_hops = 2;
    e.hops = 3;
    table.insert(wire::LinkId(Id16{n}), e);
  };
  // A validated entry is judged by its idle time alone: its proof deadline of 0 lies far in the
  // past, and entry 11 stays all the same. An idle time equal to the limit of 900 is enough for
  // removal.
  add(10, true, now - 900, 0);          // idle for exactly the age
  add(11, true, now - 899, 0);          // still in use
  add(12, false, now, now);             // deadline reached
  add(13, false, now, NAN);             // deadline not a number
  add(14, false, now, now + 1);         // still waiting
  add(15, true, NAN, 0);                // no usable timestamp
  auto [removed, expired] = table.cull_stale(900);
  // Entries 10, 12, 13 and 15 go. Just the two pending ones, 12 and 13, are reported, because
  // their links never came about; a validated link that fell idle or has no usable time is dropped
  // without a report.
  EXPECT_EQ(removed, 4u);
  ASSERT_EQ(expired.size(), 2u);
  std::set<std::uint8_t> reported;
  for (const ExpiredLink& e : expired) {
    reported.insert(e.destination.bytes[0]);
    EXPECT_EQ(e.remaining_hops, 2);
    EXPECT_EQ(e.hops, 3);
  }
  EXPECT_EQ(reported, (std::set<std::uint8_t>{12, 13}));
  EXPECT_TRUE(table.contains(wire::LinkId(Id16{11})));
  EXPECT_TRUE(table.contains(wire::LinkId(Id16{14})));

  // Entries 11 and 14 are left, both received on interface 1. Their next hops are interfaces 11
  // and 14, so the first set drops entry 14 and the empty set drops entry 11.
  EXPECT_EQ(table.cull_dead_interfaces(std::set<std::uint64_t>{1, 11}), 1u);
  EXPECT_EQ(table.cull_dead_interfaces(std::set<std::uint64_t>{}), 1u);
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace cvn::transport::transit_test
