// Outbound routing on one actor: locally originated packets along a learnt path (with the transport
// header added for a next hop), broadcasts, receipts, the local hops delta, in-process link ends,
// and the single hand-off to an interface queue with its size rules and drop accounting.
#include "announce_node.hpp"

#include "cvn/identity/ifac.hpp"
#include "cvn/transport/ifac.hpp"
#include "cvn/wire/link_signalling.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvn::transport {
namespace {

using cvn::test::FakeInterface;
using testing::Announcer;
using testing::Node;
using testing::plain_packet;

// What an interface was handed, without the path requests that a destination without a path sets off.
std::vector<SharedBytes> without_path_requests(std::vector<SharedBytes> sent) {
  // A packet whose header does not unpack makes the lambda false and so stays in the list, which
  // lets a malformed send still count in the callers' size checks.
  std::erase_if(sent, [](const SharedBytes& p) {
    auto h = wire::PacketHeader::unpack(*p);
    return h && h->first.dest_hash() == path_request_destination();
  });
  return sent;
}

// Two destinations are learnt on two interfaces, one through a relay and one directly. The test
// then checks that the path picks the interface and that the relayed packet alone grows a
// transport header.
TEST(OutboundRouting, DataToARelayedDestinationLeavesWithTheNextHopAsTransportId) {
  Node n;
  auto& iface = n.add(5);
  auto& other = n.add(6);
  Announcer far, near;
  const std::array<std::uint8_t, 16> relay{0x7A, 0x7B};
  n.receive(5, far.packet(n.wall(), 1, relay));
  n.receive(6, near.packet(n.wall()));

  // The last argument is the payload length. A plain packet here is a 19-byte header plus the
  // payload, so this one has 59 bytes.
  const Bytes data = plain_packet(far.dest, wire::PacketType::Data, 0, 0, 40);
  n.actor.handle_message(TransportMessage::Outbound{OutboundPacket{make_shared_bytes(data), far.dest}});
  auto sent = iface.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  const Bytes& out = *sent[0];
  // The wrapped header is 35 bytes: the 19 of the original plus the 16-byte transport id. The 40
  // payload bytes follow, 75 in all against 59 before.
  ASSERT_EQ(out.size(), 35u + 40u);
  auto [header, len] = wire::PacketHeader::unpack(out).value();
  EXPECT_EQ(len, 35u);
  EXPECT_EQ(header.transport_id, relay);
  EXPECT_EQ(header.transport_type, 1);
  EXPECT_EQ(header.hops, 0) << "the packet's own hop byte without a delta";
  EXPECT_EQ(header.dest_hash(), far.dest);
  // Everything after the destination header must survive the wrapping unchanged, so offset 19 of
  // the original is compared with offset 35 of the wrapped packet.
  EXPECT_TRUE(std::equal(data.begin() + 19, data.end(), out.begin() + 35));
  EXPECT_TRUE(other.take_sent().empty());
  EXPECT_EQ(n.sink.count("outbound: wrapped Header1 -> Header2 for transport"), 1u);

  // A neighbour reached directly gets the packet as it is.
  const Bytes direct = plain_packet(near.dest);
  EXPECT_TRUE(n.send(near.dest, direct));
  sent = other.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(*sent[0], direct);
}

TEST(OutboundRouting, SendingRefreshesThePathAndAFailedSendDoesNot) {
  Node n;
  FakeInterface::Options small;
  // With room for one packet and nothing draining the queue, the first send below fills it and the
  // second must fail.
  small.queue_capacity = 1;
  n.add(5, small);
  Announcer a;
  n.receive(5, a.packet(n.wall()));
  // The value is copied before the clock moves, because a successful send changes the entry in the
  // table.
  const double learnt = n.actor.path_table.get(a.dest)->timestamp;
  n.clock.advance_secs(100);
  EXPECT_TRUE(n.send(a.dest, plain_packet(a.dest, wire::PacketType::Data, 0, 0, 1)));
  EXPECT_DOUBLE_EQ(n.actor.path_table.get(a.dest)->timestamp, learnt + 100);
  n.clock.advance_secs(100);
  EXPECT_FALSE(n.send(a.dest, plain_packet(a.dest, wire::PacketType::Data, 0, 0, 2))) << "queue full";
  // The clock now stands at learnt + 200, but the failed send left the timestamp of the successful
  // one. A path that cannot take packets is therefore not kept fresh by attempts to use it.
  EXPECT_DOUBLE_EQ(n.actor.path_table.get(a.dest)->timestamp, learnt + 100);
}

TEST(OutboundRouting, WithoutAPathOrForGroupsThePacketIsBroadcast) {
  Node n;
  auto& a = n.add(5);
  auto& b = n.add(6);
  FakeInterface::Options receive_only;
  receive_only.outbound = false;
  auto& c = n.add(7, receive_only);
  Announcer known;
  n.receive(5, known.packet(n.wall()));
  const wire::DestHash unknown(std::array<std::uint8_t, 16>{0x99});

  struct Case {
    const char* name;
    wire::DestHash dest;
    std::uint8_t destination_type;
    wire::PacketType type;
  };
  // The last two rows use a destination with a learnt path on interface 5, yet the packet must
  // also reach interface 6: for destination types 1 and 2 the path is ignored.
  for (const auto& k : std::vector<Case>{{"single without a path", unknown, 0, wire::PacketType::Data},
                                         {"proof without a path", unknown, 0, wire::PacketType::Proof},
                                         {"plain with a path", known.dest, 2, wire::PacketType::Data},
                                         {"group with a path", known.dest, 1, wire::PacketType::Data}}) {
    SCOPED_TRACE(k.name);
    EXPECT_TRUE(n.send(k.dest, plain_packet(k.dest, k.type, k.destination_type)));
    // take_sent also empties the fake's queue, so each case starts with nothing left over from the
    // one before.
    EXPECT_EQ(without_path_requests(a.take_sent()).size(), 1u);
    EXPECT_EQ(without_path_requests(b.take_sent()).size(), 1u);
    EXPECT_TRUE(c.take_sent().empty()) << "an interface that does not send is no target";
  }
  // Two, not four: the plain and group rows are broadcast because of their type and do not log a
  // missing path.
  EXPECT_EQ(n.sink.count("outbound: no path, broadcasting"), 2u);

  n.sink.clear();
  // Destination type 3 addresses a link, and no local link has this address. The packet is refused
  // instead of being broadcast, and no path request goes out in its place.
  EXPECT_FALSE(n.send(unknown, plain_packet(unknown, wire::PacketType::Data, 3)));
  EXPECT_EQ(n.sink.count("dropping unattached locally-originated Link packet"), 1u);
  EXPECT_TRUE(a.take_sent().empty());
}

TEST(OutboundRouting, ReceiptsAreMadeOnceForSingleAndGroupData) {
  Node n;
  n.add(5);
  Announcer a;
  n.receive(5, a.packet(n.wall()));
  const Bytes data = plain_packet(a.dest);
  // Receipts are keyed by this truncated packet hash, so the key can be computed from the raw
  // bytes before anything is sent.
  const auto trunc = wire::hash::truncated_packet_hash(data, wire::HeaderType::Header1);
  ASSERT_TRUE(n.send(a.dest, data));
  // The same bytes are sent twice and both sends succeed, but both map to the same key, so the
  // table still holds one receipt.
  ASSERT_TRUE(n.send(a.dest, data));
  ASSERT_EQ(n.actor.receipts.size(), 1u);
  const auto& receipt = n.actor.receipts.at(trunc);
  EXPECT_EQ(receipt.destination_hash, a.dest);
  EXPECT_EQ(receipt.destination_public_key, a.id.get_public_key());
  EXPECT_EQ(receipt.timeout(), std::chrono::seconds(180));
  // The duplicate filter also learns the packets this node originates. It holds the full hash,
  // unlike the receipt table with its truncated one.
  EXPECT_TRUE(n.actor.packet_hashlist.contains(wire::hash::packet_hash(data, wire::HeaderType::Header1)));

  EXPECT_TRUE(n.send(a.dest, plain_packet(a.dest, wire::PacketType::Data, 2)));
  EXPECT_EQ(n.actor.receipts.size(), 1u) << "plain destinations get no receipt";
  EXPECT_TRUE(n.actor.on_outbound_with_receipt_policy(
      OutboundPacket{make_shared_bytes(plain_packet(a.dest, wire::PacketType::Data, 0, 0, 3)), a.dest}, false));
  EXPECT_EQ(n.actor.receipts.size(), 1u) << "nor packets whose sender keeps its own";
}

TEST(OutboundRouting, LocalHopsDeltaReplacesAZeroHopByteOnOrdinaryInterfaces) {
  struct Case {
    const char* name;
    std::uint8_t delta;
    std::uint8_t hops;
    InterfaceRole role;
    std::uint8_t destination_type;
    bool shared_up;
    std::uint8_t expected;
  };
  // The first row is the one where the delta applies. The other rows change one input of it at a
  // time, and each such change must leave the packet's own hop byte alone.
  const std::vector<Case> cases = {
      {"normal interface", 5, 0, InterfaceRole::normal, 0, false, 5},
      {"local client", 5, 0, InterfaceRole::local_client, 0, false, 0},
      {"shared-instance peer", 5, 0, InterfaceRole::shared_instance_peer, 0, false, 0},
      {"already one hop", 5, 1, InterfaceRole::normal, 0, false, 1},
      {"no delta", 0, 0, InterfaceRole::normal, 0, false, 0},
      {"plain destination", 5, 0, InterfaceRole::normal, 2, false, 0},
      {"shared connection up", 5, 0, InterfaceRole::normal, 0, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node n;
    FakeInterface::Options o;
    o.role = c.role;
    auto& iface = n.add(5, o);
    n.actor.local_hops_delta = c.delta;
    n.actor.shared_connection_up = c.shared_up;
    const wire::DestHash dest(std::array<std::uint8_t, 16>{0x42});
    // No path is known for this address, so the packet takes the broadcast route and sets off a
    // path request, which is filtered out below.
    ASSERT_TRUE(n.send(dest, plain_packet(dest, wire::PacketType::Data, c.destination_type, c.hops)));
    auto sent = without_path_requests(iface.take_sent());
    ASSERT_EQ(sent.size(), 1u);
    // Byte 0 holds the flags and byte 1 the hop count, so the raw byte is read without unpacking
    // the header.
    EXPECT_EQ((*sent[0])[1], c.expected);
  }
}

TEST(OutboundRouting, AnnounceWithADeltaLeavesAsThisNodesTransportAnnounce) {
  Node n;
  auto& iface = n.add(5);
  n.actor.local_hops_delta = 5;
  const wire::IdentityHash ours(std::array<std::uint8_t, 16>{0x0C});
  n.actor.effective_transport_id = ours;
  Announcer a;
  // The announced address is registered as local, which makes the announce one of this node's own
  // and not one it relays.
  n.actor.local.addresses.insert(a.dest);
  const Bytes raw = a.packet(n.wall());
  EXPECT_TRUE(n.send(a.dest, raw));
  auto sent = iface.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  auto [header, len] = wire::PacketHeader::unpack(*sent[0]).value();
  EXPECT_EQ(header.transport_id, ours.bytes);
  EXPECT_EQ(header.hops, 5);
  // The announce body starts at 19 in the original and at the unpacked header length in what was
  // sent. It must be identical, since only the header is rewritten.
  EXPECT_TRUE(std::equal(raw.begin() + 19, raw.end(), sent[0]->begin() + static_cast<std::ptrdiff_t>(len)));
}

TEST(OutboundRouting, InterfaceSizeRulesWithAndWithoutAccessCodes) {
  struct Case {
    const char* name;
    std::optional<std::size_t> ifac;
    std::uint32_t mtu;
    std::size_t largest;
  };
  // An access code takes its bytes from the MTU: 500 - 8 = 492. In the last row 10000 - 16 would
  // allow 9984, but the limit is 8144, so a cap other than the interface's MTU decides there.
  for (const auto& c : std::vector<Case>{{"clear, 500", std::nullopt, 500, 500},
                                         {"8-byte code, 500", 8, 500, 492},
                                         {"16-byte code, 10000", 16, 10000, 8144}}) {
    SCOPED_TRACE(c.name);
    Node n;
    FakeInterface::Options o;
    o.ifac_size = c.ifac;
    o.clear_mtu = c.mtu;
    o.wire_mtu = c.mtu;
    auto& iface = n.add(5, o);
    // Builds a packet of exactly `total` bytes by taking the 19 header bytes off the payload
    // length, and hands it straight to the interface so that routing plays no part.
    auto at = [&](std::size_t total) {
      const wire::DestHash d(std::array<std::uint8_t, 16>{0x42});
      return n.actor.try_send_to_interface(5, make_shared_bytes(plain_packet(d, wire::PacketType::Data, 0, 0, total - 19)));
    };
    EXPECT_EQ(at(c.largest), InterfaceSendOutcome::Sent);
    EXPECT_EQ(at(c.largest + 1), InterfaceSendOutcome::Rejected);
    auto sent = iface.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    // The code is added on the way into the queue: a 492-byte packet arrives as 500 bytes, just
    // filling the MTU. The oversized packet left nothing behind.
    EXPECT_EQ(sent[0]->size(), c.largest + c.ifac.value_or(0));
    if (c.ifac) {
      const auto key = identity::ifac::derive_ifac_key("fake", std::nullopt);
      EXPECT_TRUE(ifac::ifac_verify(*sent[0], key.span(), *c.ifac)) << "signed with the interface's code";
    }
  }
}

TEST(OutboundRouting, OutcomesOfTheInterfaceHandOff) {
  Node n;
  auto& normal = n.add(5);
  FakeInterface::Options receive_only;
  receive_only.outbound = false;
  n.add(6, receive_only);
  FakeInterface::Options client;
  client.role = InterfaceRole::local_client;
  // The flag is shared between these options and the registered interface, so storing false below
  // takes the interface offline after it was added.
  client.online = std::make_shared<std::atomic<bool>>(true);
  n.add(7, client);
  auto& closing = n.add(8);
  const SharedBytes p = make_shared_bytes(plain_packet(wire::DestHash(std::array<std::uint8_t, 16>{1})));

  // try_send_to_interface reports one distinct outcome per cause, while send_to_interface further
  // down returns a bool and also cleans up. Id 9 was never added.
  EXPECT_EQ(n.actor.try_send_to_interface(5, p), InterfaceSendOutcome::Sent);
  EXPECT_EQ(n.actor.try_send_to_interface(9, p), InterfaceSendOutcome::Unregistered);
  EXPECT_EQ(n.actor.try_send_to_interface(6, p), InterfaceSendOutcome::NotOutbound);
  client.online->store(false);
  EXPECT_EQ(n.actor.try_send_to_interface(7, p), InterfaceSendOutcome::Offline);
  closing.close();
  EXPECT_EQ(n.actor.try_send_to_interface(8, p), InterfaceSendOutcome::Closed);
  EXPECT_EQ(normal.take_sent().size(), 1u);

  // Closed and offline interfaces are deregistered at once by the sending path.
  EXPECT_FALSE(n.actor.send_to_interface(8, p));
  EXPECT_FALSE(n.actor.interfaces.contains(8));
  EXPECT_EQ(n.sink.count("interface TX channel closed (downstream task exited); auto-deregistering"), 1u);
  EXPECT_FALSE(n.actor.send_to_interface(7, p));
  EXPECT_FALSE(n.actor.interfaces.contains(7));
  EXPECT_EQ(n.sink.count("interface marked offline; auto-deregistering"), 1u);
}

TEST(OutboundRouting, FullQueueLogsTheFirstEightDropsThenPowersOfTwo) {
  Node n;
  FakeInterface::Options o;
  o.queue_capacity = 2;
  auto& iface = n.add(5, o);
  // Nothing drains the queue after this, so each of the 40 sends below is a drop.
  iface.fill();
  const SharedBytes p = make_shared_bytes(plain_packet(wire::DestHash(std::array<std::uint8_t, 16>{1})));
  n.sink.clear();
  for (int i = 0; i < 40; ++i) EXPECT_FALSE(n.actor.send_to_interface(5, p));
  std::vector<std::string> logged;
  for (const auto& r : n.sink.records()) {
    if (r.message != "PACKET DROPPED: interface TX channel full") continue;
    logged.push_back(*r.field("tx_drops"));
    EXPECT_EQ(r.field("queue_max"), "2");
    EXPECT_EQ(r.field("queue_remaining"), "0");
    EXPECT_EQ(r.field("interface_name"), "fake");
  }
  // Of 40 drops, 1 to 8 are logged one by one, then 16 and 32; the next would be 64. The counter
  // checked below still counts the drops that were not logged.
  EXPECT_EQ(logged, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "16", "32"}));
  EXPECT_EQ(n.entry(5).tx_drops->load(), 40u);
}

// A 67-byte link request payload signalling `mtu` and `mode`.
Bytes link_request(const wire::DestHash& dest, std::uint32_t mtu, std::uint8_t mode) {
  Bytes raw = plain_packet(dest, wire::PacketType::LinkRequest, 0, 0, 64);
  // The three signalling bytes go after the 64-byte body, which gives a packet of 19 + 67 = 86
  // bytes.
  const auto s = wire::link_signalling::encode(mtu, mode);
  raw.insert(raw.end(), s.begin(), s.end());
  return raw;
}

TEST(OutboundRouting, LinkRequestsOutsideTheDefaultSignallingAreRefused) {
  Node n;
  auto& iface = n.add(5);
  const wire::DestHash dest(std::array<std::uint8_t, 16>{0x42});
  // The accepted signalling is an MTU of 500 with mode 1. Each pair breaks one half of that, so
  // neither check can hide behind the other.
  for (const auto& [mtu, mode] : std::vector<std::pair<std::uint32_t, std::uint8_t>>{{600, 1}, {500, 0}}) {
    const OutboundPacket p{make_shared_bytes(link_request(dest, mtu, mode)), dest};
    EXPECT_FALSE(n.actor.on_outbound_with_receipt_policy(p, false));
    // The same packet goes through both entry points: one answers with a bool, the other names the
    // reason in a typed error.
    auto checked = n.actor.dispatch_link_request_checked(p);
    ASSERT_FALSE(checked);
    EXPECT_TRUE(std::holds_alternative<LinkRequestDispatchError::InvalidRequest>(checked.error().variant()));
  }
  const OutboundPacket ok{make_shared_bytes(link_request(dest, 500, 1)), dest};
  EXPECT_TRUE(n.actor.dispatch_link_request_checked(ok));
  EXPECT_EQ(without_path_requests(iface.take_sent()).size(), 1u) << "broadcast without a path";

  Node small;
  FakeInterface::Options o;
  // One byte below the 500 that a link request has to signal here.
  o.clear_mtu = 499;
  o.wire_mtu = 499;
  small.add(5, o);
  // The packet has 19 + 64 = 83 bytes and would fit easily, so the refusal comes from its type
  // together with the interface's MTU and not from its length.
  EXPECT_EQ(small.actor.try_send_to_interface(5, make_shared_bytes(plain_packet(dest, wire::PacketType::LinkRequest, 0, 0, 64))),
            InterfaceSendOutcome::Rejected)
      << "an interface that cannot carry a link MTU floor carries no link request";
  // The signalling of this request is valid, so the error must be Capacity and not InvalidRequest.
  auto none = small.actor.dispatch_link_request_checked(ok);
  ASSERT_FALSE(none);
  EXPECT_TRUE(std::holds_alternative<LinkRequestDispatchError::Capacity>(none.error().variant()));
}

TEST(OutboundRouting, LinkRequestBetweenTwoLocalEndsNeverTouchesAnInterface) {
  Node n;
  auto& iface = n.add(5);
  auto dest_events = platform::mpsc::channel<DestinationEvent>(4).value();
  auto link_events = platform::mpsc::channel<DestinationEvent>(4).value();
  const wire::DestHash dest(std::array<std::uint8_t, 16>{0x42});
  // A local end needs both entries: the address marks it as local, and the sender is the channel
  // on which its events arrive.
  n.actor.local.addresses.insert(dest);
  n.actor.local.senders.insert_or_assign(dest, dest_events.first);
  const Bytes request = plain_packet(dest, wire::PacketType::LinkRequest, 0, 0, 64);
  // The link id is computed from the raw request, so the initiator can register its end under that
  // address before the request is sent.
  const wire::LinkId link_id = wire::hash::link_id_from_raw(request, wire::HeaderType::Header1);
  n.actor.local.addresses.insert(Address(link_id.bytes));
  n.actor.local.senders.insert_or_assign(Address(link_id.bytes), link_events.first);

  EXPECT_TRUE(n.send(dest, request));
  auto got = dest_events.second.try_recv();
  ASSERT_TRUE(got);
  const auto& lr = std::get<DestinationEvent::LinkRequest>(got->value);
  // In-process packets come from no real interface. Reserved ids take that place and tell the two
  // directions apart: this one for the request, the initiator id for the packet sent to the link
  // address below.
  EXPECT_EQ(lr.interface_id, constants::kLocalLinkResponderInterface);
  EXPECT_EQ(*lr.raw, request);

  // This is a type 3 packet like the one dropped in the broadcast test, but here the link address
  // is registered locally, so it is delivered.
  const Bytes reply = plain_packet(wire::DestHash(link_id.bytes), wire::PacketType::Data, 3);
  EXPECT_TRUE(n.send(wire::DestHash(link_id.bytes), reply));
  got = link_events.second.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<DestinationEvent::InboundPacket>(got->value).interface_id, constants::kLocalLinkInitiatorInterface);
  EXPECT_TRUE(iface.take_sent().empty());
  // Bytes that pass between local ends are counted under interface id 0.
  EXPECT_EQ(n.actor.traffic.get(0)->rx_bytes, request.size() + reply.size());
}

}  // namespace
}  // namespace cvn::transport
