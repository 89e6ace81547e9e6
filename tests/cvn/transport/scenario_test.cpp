// Three routing actors in one process, A - T - B, joined by fake interface pairs and driven by
// their maintenance ticks on one manual clock; T forwards. Announces, data and path requests cross
// T only through what the ticks release; a link between A and B crosses T as soon as sent.
#include "announce_node.hpp"

#include "cvn/test/transport.hpp"

#include "cvn/link/link.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <unistd.h>

namespace cvn::transport::scenario_test {
namespace {

using namespace std::chrono_literals;
using cvn::test::FakeInterface;
using testing::Announcer;

constexpr std::uint64_t kFast = 10'000'000;

// A packet addressed to a link: its id stands where a destination hash would.
ByteSpan payload_of(const SharedBytes& packet) {
  auto parsed = wire::PacketHeader::unpack(*packet).value();
  return ByteSpan(*packet).subspan(parsed.second);
}

wire::PacketHash hash_of(const SharedBytes& packet) {
  return wire::hash::packet_hash(*packet, wire::PacketHeader::unpack(*packet).value().first.header_type());
}

struct Peer {
  TransportActor::Created created;
  std::deque<FakeInterface> fakes;

  Peer(const platform::Clock& clock) : created(TransportActor::create_with_capacity(256, 10'000, clock)) {}
  TransportActor& actor() { return *created.actor; }
  FakeInterface& add(std::uint64_t id, const platform::Clock& clock) {
    FakeInterface& iface = fakes.emplace_back(id, created.sender, FakeInterface::Options{.queue_capacity = 64, .bitrate = kFast});
    actor().handle_message(iface.registration());
    actor().interfaces.at(id).ingress = IngressController::disabled(clock);
    return iface;
  }
};

class ThreeNodes : public ::testing::Test {
 protected:
  platform::ManualClock clock{1'700'000'000.0};
  platform::log::MemorySink sink{platform::log::Level::Debug};
  Peer a{clock}, t{clock}, b{clock};
  FakeInterface& a1 = a.add(1, clock);
  FakeInterface& t1 = t.add(1, clock);
  FakeInterface& t2 = t.add(2, clock);
  FakeInterface& b1 = b.add(1, clock);
  Announcer announcer;
  std::size_t t_to_a = 0;  // packets T handed to A
  std::pair<DestinationEventSender, platform::mpsc::Receiver<DestinationEvent>> a_events =
      platform::mpsc::channel<DestinationEvent>(64).value();

  std::filesystem::path storage =
      std::filesystem::temp_directory_path() / ("cvn-three-nodes-" + std::to_string(::getpid()));

  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(storage, ec);
  }

  void SetUp() override {
    // T answers path requests from the announces it stored.
    std::filesystem::create_directories(storage);
    t.actor().storage_path = storage;
    identity::Identity transport_identity = identity::Identity::generate();
    t.actor().set_transport_identity(transport_identity.hash());
    t.actor().set_transport_enabled(true);
    a.actor().handle_message(TransportMessage::RegisterDestination{announcer.name, announcer.dest, a_events.first});
  }

  // Moves what each interface was handed to the interface at the other end, until nothing moves.
  std::size_t pump() {
    std::size_t moved = 0;
    for (bool again = true; again;) {
      again = false;
      auto carry = [&](FakeInterface& from, Peer& to, FakeInterface& at) {
        for (const SharedBytes& p : from.take_sent()) {
          if (&from == &t1) ++t_to_a;
          to.actor().handle_message(at.inbound(*p));
          again = true;
          ++moved;
        }
      };
      carry(a1, t, t1);
      carry(t1, a, a1);
      carry(t2, b, b1);
      carry(b1, t, t2);
    }
    return moved;
  }
  // One 250 ms tick of every node, then the wire.
  void tick() {
    a.actor().on_tick();
    t.actor().on_tick();
    b.actor().on_tick();
    pump();
    clock.advance(250ms);
  }
  void tick_for(platform::Duration d) {
    for (auto end = clock.now() + d; clock.now() < end;) tick();
  }
  void announce_from_a() {
    const Bytes raw = announcer.packet(static_cast<std::uint64_t>(clock.now_f64()));
    a.actor().broadcast_announce_on_interfaces(make_shared_bytes(raw), std::nullopt);
  }
};

TEST_F(ThreeNodes, PathsDataAndPathRequestsCrossTheTransportNode) {
  announce_from_a();
  tick();
  EXPECT_EQ(t.actor().path_table.hops_to(announcer.dest), std::uint8_t{1});
  EXPECT_FALSE(b.actor().path_table.has_path(announcer.dest)) << "T's rebroadcast waits for its retransmission pass";
  tick_for(2s);
  ASSERT_EQ(b.actor().path_table.hops_to(announcer.dest), std::uint8_t{2});
  EXPECT_EQ(b.actor().path_table.get(announcer.dest)->interface_id, 1u);

  // A data packet from B reaches A's destination through T.
  const Bytes data = testing::plain_packet(announcer.dest);
  b.actor().on_outbound(OutboundPacket{make_shared_bytes(data), announcer.dest});
  pump();
  auto event = a_events.second.try_recv();
  ASSERT_TRUE(event.has_value()) << "A's destination received nothing";
  const auto* inbound = std::get_if<DestinationEvent::InboundPacket>(&event->value);
  ASSERT_NE(inbound, nullptr);
  EXPECT_EQ(inbound->interface_id, 1u);

  // B forgets the path and asks again: T answers from what it knows.
  tick_for(10s);  // T's own rebroadcasts are done
  ASSERT_TRUE(b.actor().path_table.expire(announcer.dest));
  ASSERT_FALSE(b.actor().path_table.has_path(announcer.dest));
  const std::size_t a_before = t_to_a;
  b.actor().broadcast_path_request(announcer.dest);
  pump();
  tick_for(2s);
  EXPECT_EQ(b.actor().path_table.hops_to(announcer.dest), std::uint8_t{2});
  EXPECT_EQ(t_to_a, a_before) << "T knew the path, so the request did not travel on to A";
}


// One end of a link held the way a link owner holds it: the link's state machine, the channel on
// which its actor hands it the link's packets, and the interface it talks over.
struct LinkEnd {
  link::Link link;
  platform::mpsc::Receiver<DestinationEvent> events;
  TransportActor& actor;

  // Sent as the owner sends link packets: attached to the interface of the link's table entry.
  void send(const wire::LinkId& id, wire::PacketType type, wire::PacketContext context, ByteSpan payload) {
    actor.handle_message(TransportMessage::OutboundAttached{
        OutboundPacket{make_shared_bytes(test::link_packet(id, type, context, payload)), wire::DestHash(id.bytes)}, 1});
  }
  // The packet the actor handed over since the last look; there must be no second one.
  std::optional<DestinationEvent::InboundPacket> received() {
    auto event = events.try_recv();
    if (!event) return std::nullopt;
    auto* inbound = std::get_if<DestinationEvent::InboundPacket>(&event->value);
    if (inbound == nullptr) return std::nullopt;
    EXPECT_FALSE(events.try_recv().has_value()) << "one packet at a time";
    return *inbound;
  }
};

TEST_F(ThreeNodes, ALinkFromAToBCrossesTheTransportNodeWithTrafficAndProofsBothWays) {
  // B's destination becomes known to A at two hops, through T.
  Announcer at_b;
  auto [b_registration, b_events] = destination_registration(at_b.dest, at_b.name, 16).value();
  b.actor().handle_message(std::move(b_registration));
  b.actor().broadcast_announce_on_interfaces(
      make_shared_bytes(at_b.packet(static_cast<std::uint64_t>(clock.now_f64()))), std::nullopt);
  tick_for(2s);
  ASSERT_EQ(a.actor().path_table.hops_to(at_b.dest), std::uint8_t{2});
  const std::optional<std::array<std::uint8_t, 16>> via_t = a.actor().path_table.get(at_b.dest)->next_hop;
  ASSERT_TRUE(via_t.has_value());

  // A opens the link; its id is the address on which A hears the link's packets.
  link::Link initiator = link::Link::new_initiator(at_b.dest, 2, clock);
  const wire::LinkId link_id = initiator.link_id();
  auto [a_registration, a_link_events] = destination_registration(wire::DestHash(link_id.bytes), at_b.name, 16).value();
  a.actor().handle_message(std::move(a_registration));
  Bytes request_raw = testing::plain_packet(at_b.dest, wire::PacketType::LinkRequest, 0, 0, 0);
  request_raw.insert(request_raw.end(), initiator.handshake_payload().begin(), initiator.handshake_payload().end());
  auto [dispatched_tx, dispatched_rx] = platform::oneshot::channel<std::expected<void, LinkRequestDispatchError>>();
  a.actor().handle_message(TransportMessage::SendLinkRequest{OutboundPacket{make_shared_bytes(request_raw), at_b.dest},
                                                             std::move(dispatched_tx)});
  auto dispatched = dispatched_rx.try_recv();
  ASSERT_TRUE(dispatched.has_value() && dispatched->has_value()) << "the request left A";

  // The request reaches B's destination through T, which keeps a transit entry for the link.
  pump();
  ASSERT_NE(t.actor().link_table.get(link_id), nullptr);
  EXPECT_FALSE(t.actor().link_table.get(link_id)->validated);
  auto request_event = b_events.try_recv();
  ASSERT_TRUE(request_event.has_value()) << "B's destination heard no link request";
  const auto* request = std::get_if<DestinationEvent::LinkRequest>(&request_event->value);
  ASSERT_NE(request, nullptr);
  ASSERT_TRUE(request->owner.has_value());
  const auto [request_header, request_len] = wire::PacketHeader::unpack(*request->raw).value();
  EXPECT_EQ(request_header.hops, 1) << "as T sent it on: counted once, by T";
  EXPECT_EQ(wire::hash::link_id_from_raw(*request->raw, request_header.header_type()), link_id)
      << "both ends name the link alike after T rewrote the header";

  // B answers as a link owner does: the link enters B's table, then the proof leaves on its interface.
  auto signing = at_b.id.get_signing_key();
  ASSERT_TRUE(signing.has_value());
  auto accepted = link::Link::new_responder(ByteSpan(*request->raw).subspan(request_len), *signing, at_b.dest,
                                            request_header.hops, clock);
  ASSERT_TRUE(accepted.has_value());
  LinkEnd at_a{std::move(initiator), std::move(a_link_events), a.actor()};
  LinkEnd at_b_end{std::move(*accepted), std::move(b_events), b.actor()};
  b.actor().handle_message(TransportMessage::RegisterLink{request->owner, link_id, at_b.dest, request->interface_id,
                                                          std::nullopt, false, request_header.hops});
  at_b_end.send(link_id, wire::PacketType::Proof, wire::PacketContext::Lrproof, at_b_end.link.handshake_payload());

  // The proof comes back through T, which now holds the link as proven, and A checks it.
  pump();
  EXPECT_TRUE(t.actor().link_table.get(link_id)->validated);
  auto lrproof = at_a.received();
  ASSERT_TRUE(lrproof.has_value()) << "the link proof did not come back to A";
  auto rtt = at_a.link.validate_proof(payload_of(lrproof->raw), at_b.id.ed25519_public_key(),
                                      at_b.id.ed25519_public_key().to_bytes());
  ASSERT_TRUE(rtt.has_value()) << rtt.error().message();
  a.actor().handle_message(
      TransportMessage::RegisterLink{lrproof->owner, link_id, at_b.dest, lrproof->interface_id, via_t, true, 2});
  a.actor().handle_message(TransportMessage::ActivateLink{link_id});
  at_a.send(link_id, wire::PacketType::Data, wire::PacketContext::Lrrtt, *rtt);
  pump();
  auto rtt_packet = at_b_end.received();
  ASSERT_TRUE(rtt_packet.has_value()) << "A's round-trip packet did not reach B";
  ASSERT_TRUE(at_b_end.link.receive_rtt_packet(payload_of(rtt_packet->raw)).has_value());
  EXPECT_EQ(at_a.link.state(), link::LinkState::Active);
  EXPECT_EQ(at_b_end.link.state(), link::LinkState::Active);

  // Traffic each way arrives decrypted as sent, and the receiver's proof of it comes back to the
  // sender, whose end accepts it as the receipt of that very packet.
  struct Way {
    const char* name;
    LinkEnd& from;
    LinkEnd& to;
    Bytes plain;
  };
  for (Way way : {Way{"A to B", at_a, at_b_end, Bytes{'h', 'e', 'l', 'l', 'o'}},
                  Way{"B to A", at_b_end, at_a, Bytes{'b', 'a', 'c', 'k'}}}) {
    SCOPED_TRACE(way.name);
    const Bytes sealed = way.from.link.encrypt(way.plain).value();
    const wire::PacketHash sent_hash =
        hash_of(make_shared_bytes(test::link_packet(link_id, wire::PacketType::Data, wire::PacketContext::None, sealed)));
    way.from.send(link_id, wire::PacketType::Data, wire::PacketContext::None, sealed);
    pump();
    auto data = way.to.received();
    ASSERT_TRUE(data.has_value()) << "the data packet did not cross T";
    EXPECT_EQ(way.to.link.decrypt(payload_of(data->raw)).value(), way.plain);
    const wire::PacketHash received_hash = hash_of(data->raw);
    EXPECT_EQ(received_hash, sent_hash);

    way.to.send(link_id, wire::PacketType::Proof, wire::PacketContext::None,
                way.to.link.prove_packet_with_local_signer(received_hash).value());
    pump();
    auto proof = way.from.received();
    ASSERT_TRUE(proof.has_value()) << "the proof did not come back through T";
    EXPECT_TRUE(way.from.link.validate_packet_proof(sent_hash, payload_of(proof->raw)));
  }
  EXPECT_EQ(t.actor().link_table.size(), 1u);
  EXPECT_EQ(t.actor().reverse_table.size(), 0u) << "link traffic and its proofs travel by the link's entry alone";
}

}  // namespace
}  // namespace cvn::transport::scenario_test
