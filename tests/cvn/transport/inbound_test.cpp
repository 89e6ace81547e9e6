// The inbound pipeline on one actor, driven directly: what each check drops and with which event,
// what reaches the handlers (seen through the "inbound packet received" event with its hop count),
// the duplicate filter's exemptions, packet metrics, cached announces, and the entry point of
// released held announces on an access-coded interface.
#include "cvn/identity/ifac.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/test/transport.hpp"
#include "cvn/transport/actor/actor.hpp"
#include "cvn/transport/ifac.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/header.hpp"
#include "cvn/wire/link_signalling.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvn::transport::inbound_test {
namespace {

using cvn::test::FakeInterface;
namespace log = platform::log;

// This must match the actor's log message exactly, since the tests tell a delivered packet from a
// dropped one by counting it.
constexpr std::string_view kReceived = "inbound packet received";

// A packet description with defaults, so that each case names only what it changes. Designated
// initialisers must follow the declaration order, so moving a field here breaks the cases that set
// it together with others.
struct Packet {
  wire::PacketType type = wire::PacketType::Data;
  std::uint8_t destination_type = 0;
  std::uint8_t hops = 0;
  wire::PacketContext context = wire::PacketContext::None;
  // Setting an id makes the header the two-address form, which is why the transport test computes
  // its expected hash as Header2.
  std::optional<std::array<std::uint8_t, 16>> transport_id{};
  // Becomes the first byte of the destination hash, followed by 0xD0 and zeros. Tests that enter a
  // link or a local address in the actor's tables build the same 16 bytes by hand to make it
  // match.
  std::uint8_t dest = 1;
  // Counts only the bytes after the header. Without a transport id the header takes 19 bytes, so
  // the default packet is 27 bytes long and a payload of 482 gives 501.
  std::size_t payload = 8;
  // Changing the fill changes the packet's contents and so its hash, which keeps a test's second
  // packet from being dropped as a duplicate of its first.
  std::uint8_t fill = 0xAB;

  Bytes bytes() const {
    wire::PacketHeader h;
    h.packet_type = type;
    h.destination_type = destination_type;
    h.hops = hops;
    h.context = context;
    h.transport_id = transport_id;
    h.destination_hash = std::array<std::uint8_t, 16>{dest, 0xD0};
    Bytes raw = h.pack();
    raw.resize(raw.size() + payload, fill);
    return raw;
  }
};

// An actor called directly from the test, without a message loop. The member order matters: the
// clock must exist before the actor is created with it, and `actor` refers into `created`.
struct Node {
  platform::ManualClock clock{1'700'000'000.0};
  TransportActor::Created created = TransportActor::create_with_capacity(64, 1000, clock);
  TransportActor& actor = *created.actor;
  log::MemorySink sink{log::Level::Trace};

  // The registration is handled before this returns, so packets can be received on `id` at once.
  // Callers that need no byte counter may drop the returned object; the interface stays
  // registered.
  FakeInterface add(std::uint64_t id, FakeInterface::Options options = {}) {
    FakeInterface iface(id, created.sender, std::move(options));
    actor.handle_message(iface.registration());
    return iface;
  }
  // The whole pipeline runs inside this call, so its events and table changes can be checked on
  // the next line.
  void receive(std::uint64_t id, const Bytes& raw, PacketMetrics metrics = {}) {
    actor.on_inbound(InboundPacket{metrics, make_shared_bytes(raw), id});
  }
  // Counts since the sink was last cleared, not since the node was made.
  std::size_t received() const { return sink.count(kReceived); }
  // Later records overwrite earlier ones, leaving the hop count of the newest delivered packet.
  // With no delivery the result is empty, which compares unequal to an expected text instead of
  // failing on access.
  std::optional<std::string> last_hops() const {
    std::optional<std::string> hops;
    for (const auto& r : sink.records()) {
      if (r.message == kReceived) hops = r.field("hops");
    }
    return hops;
  }
};

TEST(InboundPipeline, ClearInterfaceChecksAndTheirEvents) {
  struct Case {
    const char* name;
    Bytes raw;
    std::optional<std::string> event;  // the drop's event; none: the packet reaches its handler
    // Only the listed fields are compared, as text; an event may carry more.
    std::vector<std::pair<std::string, std::string>> fields{};
  };
  Bytes coded_looking = Packet{}.bytes();
  coded_looking[0] |= 0x80;
  // The hop limit is tested on the count as sent, before the receiving hop is added: 128 is
  // dropped, while 127 passes and is reported as 128. The last packet is 19 + 490 = 509 bytes,
  // above the 500 this interface carries.
  const std::vector<Case> cases = {
      {"18 bytes: no header", Bytes(18, 0x42), "inbound packet dropped: header parse failed",
       {{"raw_len", "18"}, {"first_byte", "0x42"}, {"interface_id", "5"}}},
      {"empty", Bytes{}, "inbound packet dropped: header parse failed", {{"first_byte", "0x00"}}},
      {"code flag on a clear interface", coded_looking, "IFAC packet received on clear interface, dropping packet",
       {{"interface_id", "5"}}},
      {"hop count 128", Packet{.hops = 128}.bytes(), "inbound packet dropped: invalid hop count", {{"hops", "128"}}},
      {"hop count 127 becomes 128", Packet{.hops = 127}.bytes(), std::nullopt, {{"hops", "128"}}},
      {"longer than the interface carries", Packet{.payload = 490}.bytes(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new node for each case, so no hash or log record from one case can affect the next.
    Node n;
    auto iface = n.add(5);
    // Whatever registration logged is removed, because the silent cases check that there are no
    // records at all.
    n.sink.clear();
    n.receive(5, c.raw);
    EXPECT_EQ(iface.rx_bytes(), c.raw.size()) << "every packet is counted as received";
    const bool too_long = c.raw.size() > 500;
    EXPECT_EQ(n.received(), (c.event || too_long) ? 0u : 1u);
    if (too_long) {
      EXPECT_TRUE(n.sink.records().empty()) << "size refusals are silent";
    }
    // A case without a drop event looks up the delivery event instead, so that its hop count can
    // be compared. For the oversized packet nothing is found, and with no fields listed nothing is
    // required.
    std::optional<log::Record> r = n.sink.find(c.event ? *c.event : std::string(kReceived));
    if (c.event || !c.fields.empty()) {
      ASSERT_TRUE(r.has_value());
      for (const auto& [k, v] : c.fields) EXPECT_EQ(r->field(k), v) << k;
    }
  }
  Node n;
  n.add(5);
  n.sink.clear();
  n.receive(9, Packet{}.bytes());
  EXPECT_TRUE(n.sink.records().empty()) << "an unknown interface drops silently";
}

TEST(InboundPipeline, AccessCodedInterfaceOpensOnlyItsOwnCodes) {
  Node n;
  FakeInterface::Options o;
  o.ifac_size = 8;
  auto iface = n.add(5, o);
  // This has to give the same key as the fake interface's own network name without a passphrase;
  // otherwise the first packet would be refused too.
  const auto key = identity::ifac::derive_ifac_key("fake", std::nullopt);
  const auto other = identity::ifac::derive_ifac_key("elsewhere", std::nullopt);
  const Bytes plain = Packet{.hops = 3}.bytes();

  n.sink.clear();
  n.receive(5, ifac::try_ifac_sign(plain, key.span(), 8).value());
  EXPECT_EQ(n.received(), 1u);
  EXPECT_EQ(n.last_hops(), "4");
  // The filter records the hash of the opened packet, not of the coded bytes that arrived.
  EXPECT_TRUE(n.actor.packet_hashlist.contains(wire::hash::packet_hash(plain, wire::HeaderType::Header1)));

  Bytes flipped = ifac::try_ifac_sign(Packet{.fill = 1}.bytes(), key.span(), 8).value();
  const Bytes whole = ifac::try_ifac_sign(Packet{}.bytes(), key.span(), 8).value();
  flipped.back() ^= 1;
  // The fills differ from the packet already delivered, so a refusal here cannot be mistaken for a
  // duplicate. The 10-byte entry is two header bytes and the 8-byte code.
  const std::vector<Bytes> refused = {
      ifac::try_ifac_sign(Packet{.fill = 2}.bytes(), other.span(), 8).value(),
      flipped,
      Packet{.fill = 3}.bytes(),  // no code at all
      Bytes(whole.begin(), whole.begin() + 10),  // nothing after the code
  };
  for (const auto& raw : refused) n.receive(5, raw);
  EXPECT_EQ(n.received(), 1u);
  EXPECT_EQ(n.sink.count("IFAC verification failed, dropping packet"), refused.size());
}

TEST(InboundPipeline, PacketsForAnotherTransportNodeStopBeforeTheFilter) {
  const std::array<std::uint8_t, 16> elsewhere{0xEE};
  const std::array<std::uint8_t, 16> ours{0x0C};
  struct Case {
    const char* name;
    Packet packet;
    bool set_our_id;
    bool shared_peer;
    bool passes;
  };
  // Data carrying a transport id needs that id to equal the node's own. In the second case the
  // node has none, so even the id used elsewhere as ours is refused. Announces and packets from
  // the shared-instance peer are exempt.
  for (const auto& c : std::vector<Case>{
           {"data for another node", Packet{.transport_id = elsewhere}, true, false, false},
           {"data without a transport id of ours", Packet{.transport_id = ours}, false, false, false},
           {"announce for another node", Packet{.type = wire::PacketType::Announce, .transport_id = elsewhere}, true,
            false, true},
           {"data for this node", Packet{.transport_id = ours}, true, false, true},
           {"data from the shared-instance peer", Packet{.transport_id = elsewhere}, false, true, true},
       }) {
    SCOPED_TRACE(c.name);
    Node n;
    FakeInterface::Options o;
    if (c.shared_peer) o.role = InterfaceRole::shared_instance_peer;
    n.add(5, o);
    if (c.set_our_id) n.actor.effective_transport_id = wire::IdentityHash(ours);
    n.actor.shared_connection_up = c.shared_peer;
    n.sink.clear();
    const Bytes raw = c.packet.bytes();
    n.receive(5, raw);
    EXPECT_EQ(n.received(), c.passes ? 1u : 0u);
    // A dropped packet must leave no hash behind; otherwise having overheard it once would make a
    // later copy look like a duplicate.
    EXPECT_EQ(n.actor.packet_hashlist.contains(wire::hash::packet_hash(raw, wire::HeaderType::Header2)), c.passes);
    EXPECT_EQ(n.sink.count("packet for another transport dropped before hash admission"), c.passes ? 0u : 1u);
  }
}

TEST(InboundPipeline, DuplicatesAndWhatTheFilterNeverRecords) {
  Bytes link_request = Packet{.type = wire::PacketType::LinkRequest, .payload = 64}.bytes();
  struct Case {
    const char* name;
    Bytes raw;
    std::size_t reach;  // of two copies
  };
  // Two copies reach the handlers when the filter does not record the kind, one when it does. For
  // announces the destination type decides: type 0 is exempt, type 1 is filtered.
  const std::vector<Case> cases = {
      {"single destination announce", Packet{.type = wire::PacketType::Announce}.bytes(), 2},
      {"group destination announce", Packet{.type = wire::PacketType::Announce, .destination_type = 1}.bytes(), 1},
      {"data", Packet{}.bytes(), 1},
      {"link request", link_request, 2},
      {"keepalive", Packet{.context = wire::PacketContext::Keepalive}.bytes(), 2},
      {"resource part", Packet{.context = wire::PacketContext::Resource}.bytes(), 2},
      {"data of a link in transit", Packet{.destination_type = 3, .dest = 0x77}.bytes(), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node n;
    n.add(5);
    // Only the last case is addressed to 0x77, so only that one matches this link; the others run
    // with the entry present but unrelated.
    n.actor.link_table.insert(wire::LinkId(std::array<std::uint8_t, 16>{0x77, 0xD0}), LinkEntry{});
    n.sink.clear();
    n.receive(5, c.raw);
    n.receive(5, c.raw);
    EXPECT_EQ(n.received(), c.reach);
    EXPECT_EQ(n.sink.count("duplicate packet dropped"), 2 - c.reach);
  }
}

TEST(InboundPipeline, LinkRequestSignallingPreCheck) {
  auto request = [](std::size_t payload, std::uint8_t dest) {
    Bytes raw = Packet{.type = wire::PacketType::LinkRequest, .dest = dest, .payload = 64}.bytes();
    // The 67-byte form keeps the 64 bytes of keys and appends an encoded trailer, so its mode is a
    // real value. Other sizes just cut or extend the fill: 63 takes the 83-byte packet to 82.
    if (payload == 67) {
      const auto trailer = wire::link_signalling::encode(500, 2);  // mode 2
      raw.insert(raw.end(), trailer.begin(), trailer.end());
    } else {
      raw.resize(raw.size() - 64 + payload, 0xAB);
    }
    return raw;
  };
  struct Case {
    const char* name;
    Bytes raw;
    std::uint32_t clear_mtu;
    bool passes;
  };
  // Mode 2 is refused only where the link would end in this process; a request for a remote
  // destination passes with it. For the interface, 500 is enough and 499 is not.
  for (const auto& c : std::vector<Case>{{"64 bytes of keys", request(64, 1), 500, true},
                                         {"63 bytes", request(63, 1), 500, false},
                                         {"mode 2 toward a remote destination", request(67, 1), 500, true},
                                         {"mode 2 toward a destination of this process", request(67, 0x10), 500, false},
                                         {"an interface too small for links", request(64, 1), 499, false}}) {
    SCOPED_TRACE(c.name);
    Node n;
    FakeInterface::Options o;
    o.clear_mtu = c.clear_mtu;
    n.add(5, o);
    // Present in every case, but only the fourth request is addressed to 0x10.
    n.actor.local.addresses.insert(wire::DestHash(std::array<std::uint8_t, 16>{0x10, 0xD0}));
    n.sink.clear();
    n.receive(5, c.raw);
    EXPECT_EQ(n.received(), c.passes ? 1u : 0u);
  }
}

TEST(InboundPipeline, HopCountOnSharedInstanceConnections) {
  {
    Node n;  // a shared instance with one local client attached
    n.add(5);
    FakeInterface::Options client;
    client.role = InterfaceRole::local_client;
    n.add(6, client);
    n.receive(6, Packet{.hops = 2, .fill = 1}.bytes());
    EXPECT_EQ(n.last_hops(), "2") << "from the local client: unchanged";
    // The fill differs from the packet before because both interfaces feed one filter, and a
    // duplicate would leave the old hop count in place.
    n.receive(5, Packet{.hops = 2, .fill = 2}.bytes());
    EXPECT_EQ(n.last_hops(), "3");
  }
  {
    Node n;  // a client of a shared instance
    FakeInterface::Options peer;
    peer.role = InterfaceRole::shared_instance_peer;
    n.add(7, peer);
    n.add(5);
    n.receive(7, Packet{.hops = 2, .fill = 1}.bytes());
    EXPECT_EQ(n.last_hops(), "2") << "from the shared instance: unchanged";
    n.receive(5, Packet{.hops = 2, .fill = 2}.bytes());
    EXPECT_EQ(n.last_hops(), "3");
  }
}

TEST(InboundPipeline, MetricsOfTheNewest512Packets) {
  Node n;
  n.add(5);
  std::vector<wire::PacketHash> hashes;
  for (int i = 0; i < 513; ++i) {
    // The low byte of `i` goes into the destination and the high byte into the fill, so all 513
    // packets have different contents; packet 512 has destination 0 and fill 2.
    const Bytes raw = Packet{.dest = static_cast<std::uint8_t>(i), .fill = static_cast<std::uint8_t>(i >> 8)}.bytes();
    hashes.push_back(wire::hash::packet_hash(raw, wire::HeaderType::Header1));
    n.receive(5, raw, PacketMetrics{.rssi = -40.0f - static_cast<float>(i), .snr = std::nullopt, .quality = std::nullopt});
  }
  EXPECT_EQ(n.actor.packet_metrics.size(), 512u);
  EXPECT_EQ(n.actor.packet_metrics.get(hashes[0]), nullptr) << "the 513th evicts the first";
  ASSERT_NE(n.actor.packet_metrics.get(hashes[512]), nullptr);
  // The last packet was sent with -40 - 512 = -552, so this also shows that the entry belongs to
  // that packet.
  EXPECT_EQ(n.actor.packet_metrics.get(hashes[512])->rssi, -552.0f);

  // A duplicate still updates its metrics (they are stored before the filter), in place.
  const Bytes again = Packet{.dest = 1, .fill = 0}.bytes();
  n.receive(5, again, PacketMetrics{.rssi = std::nullopt, .snr = 7.5f, .quality = std::nullopt});
  EXPECT_EQ(n.actor.packet_metrics.get(hashes[1])->snr, 7.5f);
  EXPECT_EQ(n.sink.count("duplicate packet dropped"), 1u);
  n.receive(5, Packet{.dest = 2, .fill = 9}.bytes());  // no metrics: nothing stored
  EXPECT_EQ(n.actor.packet_metrics.size(), 512u);
}

TEST(InboundPipeline, CachedAnnouncesUseTheirOwnLimit) {
  Node n;
  n.add(5);
  // Interface 0 is not registered, yet the announce is delivered: this entry point does not depend
  // on a known interface.
  n.actor.on_cached_announce(InboundPacket{{}, make_shared_bytes(Packet{.type = wire::PacketType::Announce}.bytes()), 0});
  EXPECT_EQ(n.received(), 1u);
  // 19 + 482 = 501 bytes, one over the limit.
  n.actor.on_cached_announce(
      InboundPacket{{}, make_shared_bytes(Packet{.type = wire::PacketType::Announce, .payload = 482}.bytes()), 0});
  n.actor.on_cached_announce(InboundPacket{{}, make_shared_bytes(Packet{.fill = 5}.bytes()), 0});
  EXPECT_EQ(n.received(), 1u) << "over 500 bytes, or not an announce";
}

// Held announces on an access-coded interface are stored without their code. Handing one back to
// the pipeline's front would check a code it no longer has; the release entry point continues
// after that check instead, and still checks the interface and the size.
TEST(InboundPipeline, ReleasedHeldAnnounceReentersAfterTheAccessCode) {
  Node n;
  FakeInterface::Options o;
  o.ifac_size = 8;
  auto iface = n.add(5, o);
  InterfaceEntry& entry = n.actor.interfaces.at(5);
  // Replaces the interface's controller with a default one on the test clock, so the burst and the
  // waiting time can be stepped exactly.
  entry.ingress = IngressController(n.clock);

  // A burst: 48 announces in 4 s on this (new) interface.
  for (int i = 0; i < 48; ++i) {
    // 48 arrivals have 47 gaps between them, so the first needs no step and the last falls at 4 s:
    // 12 per second, above the 3 allowed for a new interface.
    if (i > 0) n.clock.advance_secs(4.0 / 47);
    entry.ingress.received_announce();
  }
  // Asking is what starts the burst, and the 15 s before a release are counted from here.
  ASSERT_TRUE(entry.ingress.should_ingress_limit());
  const Bytes plain = Packet{.type = wire::PacketType::Announce, .hops = 4, .dest = 0x42}.bytes();
  // The stored bytes still say 4 hops while the entry says 5, the count after the receiving hop.
  // Releasing must add that hop to the bytes once, not twice.
  entry.ingress.hold_announce(HeldAnnounce{make_shared_bytes(plain), wire::DestHash(std::array<std::uint8_t, 16>{0x42, 0xD0}), 5, 5});

  n.clock.advance_secs(14.9);
  EXPECT_FALSE(entry.ingress.try_release_held());
  n.clock.advance_secs(0.1);
  auto released = entry.ingress.try_release_held();
  ASSERT_TRUE(released.has_value());

  const std::uint64_t rx_before = iface.rx_bytes();
  n.sink.clear();
  // Even this refused packet raises the receive counter, which is where the extra `plain.size()`
  // below comes from.
  n.actor.on_inbound(InboundPacket{{}, released->raw, 5});  // the front door refuses it
  EXPECT_EQ(n.sink.count("IFAC verification failed, dropping packet"), 1u);
  EXPECT_EQ(n.received(), 0u);

  n.actor.on_released_announce(*released);
  EXPECT_EQ(n.received(), 1u);
  EXPECT_EQ(n.last_hops(), "5") << "the stored packet's count plus the receiving hop, as at first arrival";
  EXPECT_EQ(iface.rx_bytes(), rx_before + plain.size()) << "counted once, by the front door only";

  // Still refused: too long for the interface, or an interface no longer current or gone.
  n.sink.clear();
  // 19 + 475 = 494 bytes, which with the 8-byte code would make 502. This runs before the
  // interface is closed; afterwards the refusal would say nothing about the size.
  n.actor.on_released_announce(
      HeldAnnounce{make_shared_bytes(Packet{.type = wire::PacketType::Announce, .payload = 475}.bytes()), {}, 5, 1});
  // Closing the registration makes interface 5 no longer current, so the announce that was
  // delivered a moment ago is now refused. Interface 99 was never registered.
  iface.owner().registration()->close();
  n.actor.on_released_announce(*released);
  n.actor.on_released_announce(HeldAnnounce{released->raw, {}, 99, 1});
  EXPECT_EQ(n.received(), 0u);
}

}  // namespace
}  // namespace cvn::transport::inbound_test
