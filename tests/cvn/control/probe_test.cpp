// The probe responder on the deterministic runtime: proofs of data packets that Python's nacl
// verifies, announces on request, what it ignores, its set-up errors and its end.
#include "cvn/control/probe.hpp"

#include "cvn/identity/announce.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/test/link_engine.hpp"
#include "cvn/test/support.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/header.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvn::control::probe_test {
namespace {

using platform::log::MemorySink;
using transport::DestinationEvent;
using transport::TransportMessage;

// A packet of the given type to `dest`, as a remote sender would make it (header type 1).
Bytes packet_to(const wire::DestHash& dest, wire::PacketType type, ByteSpan payload, std::uint8_t hops = 3) {
  // The payload follows the packed header directly, with no transport id between them. The hop
  // count takes part in the header but matters to none of the checks here.
  wire::PacketHeader header;
  header.packet_type = type;
  header.hops = hops;
  header.destination_hash = dest.bytes;
  Bytes raw = header.pack();
  raw.insert(raw.end(), payload.begin(), payload.end());
  return raw;
}

// A responder running against a test actor. The constructor starts it and lets it settle, so its
// registration has been recorded before a test acts. Events then go in through the sender that the
// actor stored for `dest`, and results are read from the messages the actor received and from the
// log sink.
struct ProbeNode {
  explicit ProbeNode(double wall = 1'700'000'000.0) {
    // Set before the responder starts, so that it never sees another time.
    f.clock().set_wall(wall);
    // The coroutine gets its inputs as parameters, since captures of a temporary lambda would not
    // last. The identity and clock are passed by pointer to members of this fixture, which outlive
    // the blocking call.
    auto started = f.rt.block_on([](transport::TransportMessageSender tx, const identity::Identity* who,
                                    const platform::Clock* clock)
                                     -> asio::awaitable<std::expected<wire::DestHash, ProbeError>> {
      co_return co_await probe::spawn_probe_responder(tx, *who, std::string(probe::kAppName), *clock);
    }(f.main, &id, &f.rt.clock()));
    EXPECT_TRUE(started.has_value());
    dest = *started;
    f.rt.run_until_idle();
  }

  // Runs the tasks until they are idle, so callers can check the outcome at once. The assertions
  // leave this helper only: after a failure the calling test goes on.
  void deliver(DestinationEvent event) {
    ASSERT_TRUE(f.actor.destinations.contains(dest));
    ASSERT_TRUE(f.actor.destinations.at(dest).try_send(std::move(event)));
    f.rt.run_until_idle();
  }
  void deliver_packet(Bytes raw, std::uint64_t interface_id) {
    deliver(DestinationEvent{DestinationEvent::InboundPacket{
        .raw = make_shared_bytes(std::move(raw)), .interface_id = interface_id, .metrics = {}, .owner = std::nullopt}});
  }

  // Declared before the runtime fixture, so it is there before any task can log and is destroyed
  // after them.
  MemorySink sink{platform::log::Level::Trace};
  test::LinkEngineFixture f{64};
  // A new random identity for each node, so expected hashes are worked out from it and never
  // written as constants.
  identity::Identity id = identity::Identity::generate();
  wire::DestHash dest;
};

TEST(ProbeResponder, ADataPacketGetsOneProofThroughItsInterfaceThatNaclVerifies) {
  ProbeNode n;
  // The address follows from the name and the identity's hash alone, so a remote side that knows
  // both can work it out.
  EXPECT_EQ(n.dest, identity::Destination::hash_from_name_and_identity("cvntransport.probe", n.id.hash()));
  const auto registered = n.f.actor.all<TransportMessage::RegisterDestination>();
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0]->app_name, "cvntransport.probe");
  EXPECT_EQ(n.sink.count("probe responder registered"), 1u);

  const Bytes payload(40, 0x42);
  const Bytes probe = packet_to(n.dest, wire::PacketType::Data, payload);
  // The proof must leave by interface 9, the one its packet came in by.
  n.deliver_packet(probe, 9);
  const auto proofs = n.f.actor.all<TransportMessage::OutboundAttached>();
  ASSERT_EQ(proofs.size(), 1u);
  EXPECT_EQ(proofs[0]->interface_id, 9u);
  const Bytes& proof = *proofs[0]->packet.raw;
  ASSERT_EQ(proof.size(), probe::kProofPacketSize);
  // A proof is addressed to the truncated hash of the packet it proves, not to a destination of
  // the sender.
  const auto [full, truncated] = wire::hash::packet_hash_pair(probe, wire::HeaderType::Header1);
  EXPECT_EQ(proofs[0]->packet.destination, wire::DestHash(truncated.bytes));
  EXPECT_EQ(n.sink.count("probe responder: sent proof"), 1u);

  const auto key = n.id.ed25519_public_key();
  // The script takes the public key, the packet and the proof, in that order. Checking with
  // another implementation catches a mistake that signing and verifying with the same code would
  // hide.
  auto out = cvn::test::run_python("probe_proof_check.py", platform::hex::encode(key.to_bytes()) + " " +
                                                                platform::hex::encode(probe) + " " +
                                                                platform::hex::encode(proof));
  EXPECT_EQ(out.exit_code, 0) << out.output;
  EXPECT_EQ(out.output, "ok\n");

  // A probe that crossed a transport node carries a transport id, which its hash leaves out.
  Bytes relayed = probe;
  // Turns the packet into its relayed form: flag bits 0x40 and 0x10 are set, and 16 bytes of id go
  // in at offset 2, ahead of the destination hash.
  relayed[0] |= 0x50;
  relayed.insert(relayed.begin() + 2, 16, 0x77);
  n.deliver_packet(relayed, 4);
  const auto both = n.f.actor.all<TransportMessage::OutboundAttached>();
  // The actor's record adds up over the test, so the first proof is still at index 0 and the new
  // one is at index 1.
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1]->interface_id, 4u);
  EXPECT_EQ(*both[1]->packet.raw, proof) << "the same hashable part gives the same proof";
  auto again = cvn::test::run_python("probe_proof_check.py", platform::hex::encode(key.to_bytes()) + " " +
                                                                  platform::hex::encode(relayed) + " " +
                                                                  platform::hex::encode(*both[1]->packet.raw));
  EXPECT_EQ(again.output, "ok\n");
}

// Every send waits for room in the actor's channel: a proof is delayed, never dropped.
TEST(ProbeResponder, AFullActorChannelDelaysTheProof) {
  ProbeNode n;
  // The order matters: the node has to register while the actor still reads, and the actor must be
  // held before the channel is filled or it would drain it again.
  n.f.actor.hold();
  n.f.fill();
  // The packet still gets in, because it travels on the destination's own channel and not on the
  // full one.
  n.deliver_packet(packet_to(n.dest, wire::PacketType::Data, Bytes(8, 1)), 2);
  // The responder is now waiting for room with its proof; releasing the actor is all it takes for
  // the proof to arrive.
  EXPECT_EQ(n.f.actor.count<TransportMessage::OutboundAttached>(), 0u);
  n.f.actor.release();
  n.f.rt.run_until_idle();
  EXPECT_EQ(n.f.actor.count<TransportMessage::OutboundAttached>(), 1u);
}

// Only data is proved; nothing else (a link request, a proof, an announce) is answered or logged.
TEST(ProbeResponder, NonDataPacketsAreIgnoredAndBadHeadersLogged) {
  ProbeNode n;
  // Drops the registration message, which also starts with "probe responder" and would fail the
  // loop below.
  n.sink.clear();
  for (const auto type : {wire::PacketType::LinkRequest, wire::PacketType::Proof, wire::PacketType::Announce}) {
    n.deliver_packet(packet_to(n.dest, type, Bytes(64, 1)), 2);
  }
  // A link request can also arrive as an event of its own kind and not as a packet, and that path
  // must stay silent too.
  n.deliver(DestinationEvent{DestinationEvent::LinkRequest{
      .raw = make_shared_bytes(packet_to(n.dest, wire::PacketType::LinkRequest, Bytes(64, 1))),
      .interface_id = 2,
      .metrics = {},
      .owner = std::nullopt}});
  EXPECT_EQ(n.f.actor.count<TransportMessage::OutboundAttached>(), 0u);
  for (const auto& r : n.sink.records()) EXPECT_FALSE(r.message.starts_with("probe responder")) << r.message;
  // Two bytes can't hold a header, whose destination hash alone is longer. The packet is logged
  // and dropped, and the responder sends nothing.
  n.deliver_packet(Bytes{0x00, 0x01}, 2);
  EXPECT_EQ(n.sink.count("probe responder: bad header"), 1u);
  EXPECT_EQ(n.f.actor.count<TransportMessage::OutboundAttached>(), 0u);
}

// The request's attached_interface picks the message: a value gives OutboundAttached for that
// interface, none gives Outbound, which leaves the choice to routing.
TEST(ProbeResponder, AnnounceRequestsLeaveByTheNamedInterfaceOrAreRouted) {
  ProbeNode n;
  n.deliver(DestinationEvent{DestinationEvent::AnnounceRequested{
      transport::AnnounceRequest{.attached_interface = 5, .app_name = "cvntransport.probe", .tag = Bytes{1, 2},
                                 .path_response = true}}});
  const auto attached = n.f.actor.all<TransportMessage::OutboundAttached>();
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(attached[0]->interface_id, 5u);
  EXPECT_EQ(attached[0]->packet.destination, n.dest);
  auto header = wire::PacketHeader::unpack(*attached[0]->packet.raw);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->first.packet_type, wire::PacketType::Announce);
  // Set because the request asked for a path response; the packet type stays Announce.
  EXPECT_EQ(header->first.context, wire::PacketContext::PathResponse);
  EXPECT_EQ(n.f.actor.count<TransportMessage::Outbound>(), 0u);

  n.deliver(DestinationEvent{DestinationEvent::AnnounceRequested{
      transport::AnnounceRequest{
        .attached_interface = std::nullopt, .app_name = "cvntransport.probe", .tag = std::nullopt, .path_response = false}}});
  const auto routed = n.f.actor.all<TransportMessage::Outbound>();
  ASSERT_EQ(routed.size(), 1u);
  EXPECT_EQ(routed[0]->packet.destination, n.dest);
  // Still the one from the first request, so the routed announce was not sent a second way.
  EXPECT_EQ(n.f.actor.count<TransportMessage::OutboundAttached>(), 1u);
}

// The announce carries the wall time in whole seconds; a clock before 1970 gives 0.
TEST(ProbeResponder, AnnouncesAreDatedByTheClockAndNeverBefore1970) {
  // The fraction .75 is dropped, not rounded up, and -5.0 is held at 0, since the time field is
  // unsigned.
  for (const auto& [wall, expected] : std::vector<std::pair<double, std::uint64_t>>{{1'700'000'123.75, 1'700'000'123},
                                                                                   {-5.0, 0}}) {
    ProbeNode n(wall);
    n.deliver(DestinationEvent{DestinationEvent::AnnounceRequested{
        transport::AnnounceRequest{
        .attached_interface = std::nullopt, .app_name = "cvntransport.probe", .tag = std::nullopt, .path_response = false}}});
    const auto routed = n.f.actor.all<TransportMessage::Outbound>();
    ASSERT_EQ(routed.size(), 1u) << wall;
    const Bytes& raw = *routed[0]->packet.raw;
    auto header = wire::PacketHeader::unpack(raw);
    ASSERT_TRUE(header.has_value());
    // The header's second value is the offset at which the announce data begins. The context flag
    // has to be passed on because it affects how that data is laid out.
    auto data = identity::AnnounceData::unpack(ByteSpan(raw).subspan(header->second), header->first.context_flag);
    ASSERT_TRUE(data.has_value()) << wall;
    std::uint64_t time = 0;
    // Bytes 5 to 9 of the random hash hold the time, highest byte first. 1'700'000'123 is
    // 0x6553F17B, so the five bytes are 00 65 53 F1 7B.
    for (std::size_t k = 5; k < 10; ++k) time = (time << 8) | data->random_hash[k];
    EXPECT_EQ(time, expected) << wall;
    EXPECT_TRUE(data->verify_signature(n.dest).has_value()) << wall;
  }
  platform::ManualClock clock;
  clock.set_wall(-1.0);
  // The limit at 0 is applied here, while the fraction is kept, as 12.5 shows; cutting to whole
  // seconds belongs to the announce.
  EXPECT_EQ(probe::unix_now(clock), 0.0);
  clock.set_wall(12.5);
  EXPECT_EQ(probe::unix_now(clock), 12.5);
}

TEST(ProbeResponder, EndsWhenTheActorDropsItsDestinationOrItsChannelCloses) {
  {
    ProbeNode n;
    // Dropping the stored sender closes the responder's event channel, which ends its loop.
    n.f.actor.destinations.erase(n.dest);
    n.f.rt.run_until_idle();
    EXPECT_EQ(n.sink.count("probe responder: event loop exited"), 1u);
  }
  {
    ProbeNode n;
    // This copy of the sender keeps the event channel open after the actor stops. The responder
    // therefore can't end through a closed event channel and has to find out when it sends a
    // proof.
    auto events = n.f.actor.destinations.at(n.dest);
    n.f.actor.stop();
    n.f.rt.run_until_idle();
    ASSERT_TRUE(events.try_send(DestinationEvent{DestinationEvent::InboundPacket{
        .raw = make_shared_bytes(packet_to(n.dest, wire::PacketType::Data, Bytes(8, 1))),
        .interface_id = 1,
        .metrics = {},
        .owner = std::nullopt}}));
    n.f.rt.run_until_idle();
    // Both messages are expected: the failed send gives the reason, and the loop then reports its
    // end as it does in the first case.
    EXPECT_EQ(n.sink.count("probe responder: transport closed, exiting"), 1u);
    EXPECT_EQ(n.sink.count("probe responder: event loop exited"), 1u);
  }
}

TEST(ProbeResponder, SetUpErrorsAndTheErrorTexts) {
  test::LinkEngineFixture f(4);
  identity::Identity id = identity::Identity::generate();
  // Stopped before the responder is started, so the registration has nowhere to go and the error
  // comes back from the set-up itself.
  f.actor.stop();
  f.rt.run_until_idle();
  auto closed = f.rt.block_on([](transport::TransportMessageSender tx, const identity::Identity* who)
                                  -> asio::awaitable<std::expected<wire::DestHash, ProbeError>> {
    co_return co_await probe::spawn_probe_responder(tx, *who, "cvntransport.probe");
  }(f.main, &id));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "transport channel closed");

  // The different sizes 600 and 500 fix the order of the arguments: the probe's size first, then
  // the limit.
  const std::vector<std::pair<ProbeError, std::string>> texts{
      {ProbeError::InvalidTimeout{}, "timeout must be finite, nonnegative and representable"},
      {ProbeError::PathTimeout{}, "timed out waiting for path to destination"},
      {ProbeError::ProbeTooLarge{600, 500}, "probe size 600 exceeds MTU 500"},
      {ProbeError::ProofTimeout{}, "timed out waiting for proof"},
      {ProbeError::Encryption{"no key"}, "encryption failed: no key"},
      {ProbeError::IdentityNotCached{}, "destination's identity is not in the local announce cache"},
      {ProbeError::TransportClosed{}, "transport channel closed"},
      {ProbeError::InvalidDestinationName{}, "invalid destination name"},
      {ProbeError::Internal{"x"}, "internal error: x"},
  };
  for (const auto& [error, text] : texts) EXPECT_EQ(error.message(), text);
}

}  // namespace
}  // namespace cvn::control::probe_test
