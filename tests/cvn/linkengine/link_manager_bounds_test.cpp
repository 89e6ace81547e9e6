// What a peer holding links to a destination can make its manager hold: inbound resources, proofs
// and the notices they raise, links and half-open link requests. Each flood ends at a named bound;
// closing many links costs each one the same.
#include "link_manager_fixture.hpp"

#include "cvn/crypto/sha.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>

namespace cvn::linkengine::link_manager_bounds_test {
namespace {

using namespace link_manager_fixture;
using namespace link_manager_limits;

// How many of `n` occurrences of a thinned warning reach the log: the first eight, then powers of two.
std::size_t thinned(std::uint64_t n) {
  std::size_t logged = 0;
  for (std::uint64_t k = 1; k <= n; ++k) logged += (k <= 8 || std::has_single_bit(k)) ? 1 : 0;
  return logged;
}

protocol::ResourceHash numbered_hash(std::uint64_t n) {
  std::array<std::uint8_t, 8> bytes{};
  std::memcpy(bytes.data(), &n, sizeof n);
  return crypto::sha256(bytes);
}

// An advertisement a peer can send for nothing: the largest part count its transfer size allows,
// eight map hashes, no data behind it.
Bytes hollow_advertisement(std::uint64_t transfer_size, std::uint64_t n) {
  protocol::ResourceAdvertisement adv;
  adv.transfer_size = transfer_size;
  adv.data_size = transfer_size;
  adv.part_count = (transfer_size + 31) / 32 + 16;
  adv.resource_hash = numbered_hash(n);
  adv.original_hash = adv.resource_hash;
  adv.random_hash = Bytes{1, 2, 3, 4};
  adv.hashmap = Bytes(8 * protocol::kMapHashLen, 0x11);
  return adv.pack();
}

// ---------------------------------------------------------------- inbound resources

struct FloodCase {
  std::string name;
  std::size_t links;
  std::size_t per_link;
  std::uint64_t transfer_size;
  std::size_t accepted;
};

class LinkManagerAdvertisementFlood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(LinkManagerAdvertisementFlood, ReservesAtMostTheBound) {
  const FloodCase& c = GetParam();
  Managed m({.links = c.links});
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < c.links; ++i) {
    for (std::size_t k = 0; k < c.per_link; ++k) {
      Bytes adv = *m.peer(i).link().encrypt(hollow_advertisement(c.transfer_size, n++));
      m.deliver(link_packet(m.link_id(i), PacketType::Data, PacketContext::ResourceAdv, adv));
    }
  }
  std::size_t transfers = 0;
  std::size_t slot_bytes = 0;
  std::size_t reserved = 0;
  std::uint64_t advertised = 0;
  for (std::size_t i = 0; i < c.links; ++i) {
    std::uint64_t on_link = 0;
    for (const auto& [hash, transfer] : m.active(i)->inbound_transfers) {
      const protocol::InboundResource& r = transfer.resource();
      slot_bytes += r.parts.capacity() * sizeof(r.parts[0]);
      reserved += r.parts.capacity() * sizeof(r.parts[0]) + r.map_hashes.capacity() * sizeof(protocol::MapHash);
      on_link += r.transfer_size;
      ++transfers;
    }
    EXPECT_LE(m.active(i)->inbound_transfers.size(), kInboundResourcesPerLink);
    EXPECT_LE(on_link, kInboundAdvertisedBytesPerLink);
    advertised += on_link;
  }
  EXPECT_EQ(transfers, c.accepted);
  EXPECT_EQ(m.manager->inbound_lifecycles.size(), c.accepted);
  EXPECT_LE(advertised, kInboundAdvertisedBytesPerManager);
  EXPECT_EQ(slot_bytes, 0u) << "no part has come, so no slot is held";
  EXPECT_LE(reserved, c.accepted * 8 * sizeof(protocol::MapHash)) << "only the advertised map hashes";
  const std::uint64_t refused = c.links * c.per_link - c.accepted;
  EXPECT_EQ(m.manager->refusals.inbound_resources, refused);
  EXPECT_EQ(m.sink.count("inbound Resource advertisement refused: inbound Resources are at their bound"),
            thinned(refused));
  // Every refused advertisement is cancelled toward its peer, so its sender stops at once.
  std::size_t cancels = 0;
  for (const auto& packet : m.take_sent()) cancels += header_of(packet)->context == PacketContext::ResourceRcl ? 1 : 0;
  EXPECT_EQ(cancels, refused);
}

INSTANTIATE_TEST_SUITE_P(Table, LinkManagerAdvertisementFlood,
                         ::testing::Values(
                             // 128 advertisements from one peer: its link's count, then its bytes.
                             FloodCase{"OneLinkByCount", 1, 128, 10'000, kInboundResourcesPerLink},
                             FloodCase{"OneLinkByBytes", 1, 128, 1'000'000, 4},
                             // Many peers: the manager's count, then its bytes (33 x 1,000,000 <= 32 MiB).
                             FloodCase{"ManagerByCount", 17, 8, 10'000, kInboundResourcesPerManager},
                             FloodCase{"ManagerByBytes", 9, 4, 1'000'000, 33}),
                         [](const auto& info) { return info.param.name; });

TEST(LinkManagerInboundResources, APartGoesOnlyToTheTransferThatExpectsIt) {
  Managed m;
  PeerResources peer(m, 0);
  const auto encryptor = protocol::link_encryptor(*peer.link().session_keys());
  std::vector<protocol::OutboundTransfer> senders;
  for (int k = 0; k < 2; ++k) {
    auto resource = protocol::OutboundResource::create(random_bytes(5000), false, encryptor);
    ASSERT_TRUE(resource.has_value());
    senders.push_back(protocol::OutboundTransfer::from_resource(std::move(*resource), 500ms, m.f.rt.clock()));
    peer.send(senders.back().tick());
  }
  (void)m.take_sent();
  ASSERT_EQ(m.active()->inbound_transfers.size(), 2u);
  m.sink.clear();

  peer.send(TransferAction::SendPart{0, random_bytes(400)});
  EXPECT_EQ(m.sink.count("resource part received — action"), 0u) << "a part nobody expects reaches no transfer";
  // The second transfer in table order first: offered to every transfer, it would be logged twice.
  std::sort(senders.begin(), senders.end(),
            [](const auto& a, const auto& b) { return a.resource().resource_hash > b.resource().resource_hash; });
  for (const auto& sender : senders) {
    m.sink.clear();
    peer.send(TransferAction::SendPart{1, sender.resource().parts[1]});
    ASSERT_EQ(m.sink.count("resource part received — action"), 1u);
    EXPECT_EQ(m.sink.find("resource part received — action")->field("resource"),
              platform::hex::encode(sender.resource().resource_hash));
  }
  for (const auto& [hash, transfer] : m.active()->inbound_transfers) {
    EXPECT_EQ(transfer.resource().received_count(), 1u);
    EXPECT_EQ(transfer.resource().parts.size(), 2u) << "slots up to the part that came";
  }
}

// The segments of a split resource that have come are held until the last one does. A peer whose
// segments compress to a few bytes each advertises almost nothing in transfer sizes, so what the
// manager holds for it must stay within the whole size the resource advertised, which the link's
// held-segment bound took in full at acceptance. A peer that advertises less than its segments
// carry loses the resource at the first segment beyond it, unproved.
TEST(LinkManagerInboundResources, HeldSegmentsOfASplitResourceStayWithinTheLinksByteBound) {
  struct Case {
    std::string name;
    std::optional<std::uint64_t> claimed_size;
    std::size_t proven;
  };
  for (const Case& c : {Case{"Honest", std::nullopt, 7}, Case{"ClaimsSixtyFourKibibytes", 64 * 1024, 0}}) {
    Managed m;
    MemorySink quiet{platform::log::Level::Warn};
    PeerResources peer(m, 0);
    peer.advance_segments = false;
    const auto encryptor = protocol::link_encryptor(*peer.link().session_keys());
    const Bytes data(8 * protocol::kMaxEfficientSize, 0);
    auto segments =
        protocol::MultiSegmentOutbound::with_options(data, true, std::nullopt, std::nullopt, false, encryptor);
    ASSERT_TRUE(segments.has_value()) << segments.error().message();
    const std::size_t total = segments->size();
    ASSERT_EQ(total, 8u);
    for (auto& segment : *segments) {
      if (c.claimed_size) segment.data_size = *c.claimed_size;
      peer.queued.push_back(protocol::OutboundTransfer::from_resource(std::move(segment), 500ms, m.f.rt.clock()));
    }
    std::uint64_t advertised = 0;
    std::uint64_t most_held = 0;
    for (std::size_t k = 0; k + 1 < total && !peer.rejected; ++k) {
      peer.start_next();
      advertised += peer.outbound->resource().transfer_size;
      peer.pump();
      for (const auto& [hash, assembly] : m.active()->segment_assemblies) {
        most_held = std::max(most_held, LinkManager::held_segment_bytes(assembly));
      }
    }
    EXPECT_LT(advertised, 64u * 1024) << c.name << ": the segments compress to next to nothing";
    EXPECT_EQ(peer.proven_segments, c.proven) << c.name;
    EXPECT_LE(most_held, c.claimed_size.value_or(data.size())) << c.name << ": held " << most_held;
    EXPECT_LE(most_held, kHeldSegmentBytesPerLink) << c.name;
    if (!c.claimed_size) {
      ASSERT_EQ(m.active()->segment_assemblies.size(), 1u);
      EXPECT_EQ(most_held, 7 * protocol::kMaxEfficientSize);
      ASSERT_EQ(m.manager->inbound_lifecycles.size(), 1u);
      EXPECT_EQ(m.manager->inbound_lifecycles.begin()->second.held_reservation, data.size());
      continue;
    }
    EXPECT_TRUE(peer.rejected) << "the segment is cancelled toward its sender";
    EXPECT_TRUE(m.active()->segment_assemblies.empty());
    EXPECT_TRUE(m.manager->inbound_lifecycles.empty());
    EXPECT_EQ(m.manager->refusals.held_segments, 1u);
    EXPECT_EQ(quiet.count("inbound split Resource refused: segments exceed the advertised size"), 1u);
    const auto events = m.events();
    ASSERT_FALSE(events.empty());
    const auto* concluded = std::get_if<LinkResourceEvent::Concluded>(&events.back().value);
    ASSERT_NE(concluded, nullptr);
    const auto* failed = std::get_if<LinkResourceConclusion::Failed>(&concluded->conclusion.value);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->reason, "split-resource segments exceed the advertised size");
  }
}

// An advertisement of a split resource a peer can send for nothing: the first of 128 segments,
// claiming a whole of `data_size` bytes.
Bytes hollow_split_advertisement(std::uint64_t data_size, std::uint64_t n) {
  protocol::ResourceAdvertisement adv = protocol::ResourceAdvertisement::unpack(hollow_advertisement(10'000, n)).value();
  adv.data_size = data_size;
  adv.original_hash = numbered_hash(n + (1ULL << 32));
  adv.total_segments = protocol::kMaxSegments;
  adv.flags.split = true;
  return adv.pack();
}

// Split resources that claim a large whole: each reserves it from the held-segment bounds of its
// link and of the manager, and those beyond are cancelled with a thinned warning.
TEST(LinkManagerInboundResources, SplitResourcesReserveAtMostTheHeldSegmentBounds) {
  struct Case {
    std::string name;
    std::size_t links;
    std::size_t per_link;
    std::uint64_t data_size;
    std::size_t accepted;
  };
  // One link: two wholes of 50 MiB fit its 128 MiB, a third does not. The manager: two wholes of
  // 100 MiB fit its 256 MiB; the rest are refused though their links have room.
  for (const Case& c : {Case{"OneLink", 1, 4, 50 * kMiB, 2}, Case{"Manager", 6, 1, 100 * kMiB, 2}}) {
    Managed m({.links = c.links});
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < c.links; ++i) {
      for (std::size_t k = 0; k < c.per_link; ++k) {
        Bytes adv = *m.peer(i).link().encrypt(hollow_split_advertisement(c.data_size, n++));
        m.deliver(link_packet(m.link_id(i), PacketType::Data, PacketContext::ResourceAdv, adv));
      }
    }
    EXPECT_EQ(m.manager->inbound_lifecycles.size(), c.accepted) << c.name;
    std::uint64_t reserved = 0;
    for (std::size_t i = 0; i < c.links; ++i) {
      std::uint64_t on_link = 0;
      for (const auto& [key, lifecycle] : m.manager->inbound_lifecycles) {
        if (key.first == m.link_id(i)) on_link += lifecycle.held_reservation;
      }
      EXPECT_LE(on_link, kHeldSegmentBytesPerLink) << c.name;
      reserved += on_link;
    }
    EXPECT_EQ(reserved, c.accepted * c.data_size) << c.name;
    EXPECT_LE(reserved, kHeldSegmentBytesPerManager) << c.name;
    const std::uint64_t refused = c.links * c.per_link - c.accepted;
    EXPECT_EQ(m.manager->refusals.held_segments, refused) << c.name;
    EXPECT_EQ(m.manager->refusals.inbound_resources, 0u) << c.name;
    EXPECT_EQ(m.sink.count("inbound split Resource refused: held segments are at their bound"), thinned(refused));
    std::size_t cancels = 0;
    for (const auto& packet : m.take_sent()) cancels += header_of(packet)->context == PacketContext::ResourceRcl ? 1 : 0;
    EXPECT_EQ(cancels, refused) << c.name;
  }
}

// ---------------------------------------------------------------- proofs and their notices

struct ProofOutputs {
  explicit ProofOutputs(Managed& m) {
    m.manager->link_packet_proof_tx = proofs.first;
    m.manager->accounting_tx = accounting.first;
  }
  std::pair<platform::mpsc::Sender<LinkPacketProof>, platform::mpsc::Receiver<LinkPacketProof>> proofs =
      platform::mpsc::channel<LinkPacketProof>(1).value();
  std::pair<platform::mpsc::Sender<LinkManagerAccountingEvent>, platform::mpsc::Receiver<LinkManagerAccountingEvent>>
      accounting = platform::mpsc::channel<LinkManagerAccountingEvent>(16).value();
};

void prove(Managed& m, const wire::PacketHash& hash, std::size_t i = 0) {
  m.deliver(link_packet(m.link_id(i), PacketType::Proof, PacketContext::LinkProof,
                        *m.peer(i).link().prove_packet_with_local_signer(hash)));
}

wire::PacketHash send_packet(Managed& m, std::uint64_t n, std::size_t i = 0) {
  auto sent = m.manager->send_link_packet(m.link_id(i), numbered_hash(n));
  EXPECT_TRUE(sent.has_value());
  m.f.rt.run_until_idle();
  return sent ? sent->packet_hash : wire::PacketHash{};
}

TEST(LinkManagerProofBounds, SelfMadeProofsLeaveTheQueuesAtTheirBounds) {
  Managed m;
  ProofOutputs out(m);
  // The peer signs with its own link key: it can "prove" any hash it likes.
  for (std::uint64_t n = 0; n < 2000; ++n) prove(m, numbered_hash(n));
  EXPECT_FALSE(out.proofs.second.try_recv().has_value());
  EXPECT_FALSE(out.accounting.second.try_recv().has_value());
  EXPECT_TRUE(m.manager->legacy_notifications.empty());
  EXPECT_EQ(m.manager->refusals.unawaited_proofs, 2000u);
  EXPECT_EQ(m.sink.count("link packet proof for no awaited packet ignored"), thinned(2000));

  // Packets the manager sent are awaited, at most the bound per link, the oldest giving way.
  std::vector<wire::PacketHash> sent;
  for (std::uint64_t n = 0; n < kAwaitedProofsPerLink + 44; ++n) sent.push_back(send_packet(m, n));
  EXPECT_EQ(m.active()->awaited_proofs.size(), kAwaitedProofsPerLink);
  prove(m, sent.front());
  EXPECT_EQ(m.manager->refusals.unawaited_proofs, 2001u) << "forgotten: its proof is ignored";
  prove(m, sent.back());
  prove(m, sent.back());
  EXPECT_EQ(m.manager->refusals.unawaited_proofs, 2002u) << "a proof counts once";
  EXPECT_EQ(out.proofs.second.try_recv()->packet_hash, sent.back());

  // 2,000 packets proved as they go: every output and queue stops at its bound.
  for (std::uint64_t n = 0; n < 2000; ++n) prove(m, send_packet(m, 10'000 + n));
  EXPECT_EQ(m.manager->legacy_notifications.packet_proofs.size(), kLegacyNoticeLimit);
  EXPECT_EQ(m.manager->refusals.legacy_notices, 2000u - kLegacyNoticeLimit - 1);
  std::size_t accounted = 0;
  while (out.accounting.second.try_recv()) ++accounted;
  EXPECT_EQ(accounted, 16u);
  EXPECT_GT(m.manager->refusals.output_items, 2000u);
  EXPECT_LE(m.manager->active_links.at(m.link_id()).awaited_proofs.size(), kAwaitedProofsPerLink);
}

TEST(LinkManagerProofBounds, AwaitedProofsExpireWithTheTick) {
  Managed m;
  ProofOutputs out(m);
  const platform::Instant sent_at = m.f.rt.clock().now();
  const wire::PacketHash hash = send_packet(m, 1);
  AwaitedProof& awaited = m.active()->awaited_proofs.at(hash);
  EXPECT_EQ(awaited.until, sent_at + std::max(kDispatchDeadline, m.active()->link.packet_proof_timeout()) +
                               kQueuedProofGrace);
  // The tick forgets it at its instant (moved close, so the link stays fresh meanwhile).
  awaited.until = sent_at + 1s;
  m.f.rt.advance(1s - 1ns);
  m.manager->tick();
  EXPECT_EQ(m.active()->awaited_proofs.size(), 1u);
  m.f.rt.advance(1ns);
  m.manager->tick();
  EXPECT_TRUE(m.active()->awaited_proofs.empty());
  prove(m, hash);
  EXPECT_FALSE(out.proofs.second.try_recv().has_value());
  EXPECT_EQ(m.manager->refusals.unawaited_proofs, 1u);
}

TEST(LinkManagerLegacyOutputs, AnUnreadProofOutputHoldsBackNoLinkClosedNotice) {
  Managed m({.links = 2});
  ProofOutputs out(m);
  auto [closed_tx, closed_rx] = platform::mpsc::channel<wire::LinkId>(4).value();
  m.manager->link_closed_tx = std::move(closed_tx);
  for (std::uint64_t n = 0; n < 3; ++n) prove(m, send_packet(m, n));
  EXPECT_EQ(m.manager->legacy_notifications.packet_proofs.size(), 2u) << "the proof output is full";

  m.manager->close_active_link_inner(m.link_id(1), link::CloseReason::DestinationClosed, false, false);
  EXPECT_EQ(closed_rx.try_recv(), m.link_id(1));

  // Each queue has its own bound; a full one drops what comes and leaves the others alone.
  // Four fill the output, the bound's worth wait, 41 are dropped.
  for (std::size_t k = 0; k < 4 + kLegacyNoticeLimit + 41; ++k) {
    m.manager->queue_legacy_notice(m.manager->legacy_notifications.link_closed,
                                   wire::LinkId(std::array<std::uint8_t, 16>{static_cast<std::uint8_t>(k),
                                                                             static_cast<std::uint8_t>(k >> 8), 0xEE}));
  }
  EXPECT_EQ(m.manager->legacy_notifications.link_closed.size(), kLegacyNoticeLimit);
  EXPECT_EQ(m.manager->refusals.legacy_notices, 41u);
  EXPECT_EQ(m.manager->legacy_notifications.packet_proofs.size(), 2u);
  EXPECT_EQ(m.sink.count("legacy notice dropped: its output is not read and its queue is full"), thinned(41));
}

// ---------------------------------------------------------------- links

// A manager taking link requests that never send their RTT packet.
struct HalfOpen {
  HalfOpen() : f(4096, true) {
    auto events = link_manager::register_destination(f.main, dest, name);
    f.rt.run_until_idle();
    manager = LinkManager::with_destination(f.main, std::move(events), id, name, id.get_signing_key(), f.rt.clock());
    manager->dispatch_handle = f.dispatch;
  }

  // A request from a peer that will never finish the handshake: a fresh ephemeral key each time
  // (any 32 bytes serve), one signing key for all.
  Bytes request() const {
    wire::PacketHeader header;
    header.packet_type = PacketType::LinkRequest;
    header.destination_type = 0;
    header.destination_hash = dest.bytes;
    header.hops = 1;
    Bytes packet = header.pack();
    const Bytes ephemeral = random_bytes(32);
    const auto signing = peer_key.ed25519_public_key().to_bytes();
    packet.insert(packet.end(), ephemeral.begin(), ephemeral.end());
    packet.insert(packet.end(), signing.begin(), signing.end());
    return packet;
  }

  void offer(Bytes packet, std::uint64_t interface_id) {
    manager->handle_event(DestinationEvent{DestinationEvent::LinkRequest{
        .raw = make_shared_bytes(std::move(packet)), .interface_id = interface_id, .metrics = {}, .owner = kOwner}});
    f.rt.run_until_idle();
    manager->poll_link_endpoints();
    f.rt.run_until_idle();
  }

  // `count` requests spread over interfaces, each holding its half-open bound.
  void open(std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) offer(request(), 100 + k / kHalfOpenLinksPerInterface);
  }

  MemorySink sink{platform::log::Level::Warn};
  test::LinkEngineFixture f;
  identity::Identity id = identity::Identity::generate();
  identity::Identity peer_key = identity::Identity::generate();
  std::string name = "cvntest.link.bounds";
  wire::DestHash dest = identity::Destination::hash_from_name_and_identity(name, id.hash());
  std::unique_ptr<LinkManager> manager;
};

TEST(LinkManagerLinkBounds, HalfOpenRequestsAreCappedPerInterfaceUntilTheirRttComes) {
  HalfOpen h;
  std::vector<std::unique_ptr<test::LinkTestPeer>> peers;
  for (std::size_t k = 0; k < kHalfOpenLinksPerInterface + 20; ++k) {
    peers.push_back(std::make_unique<test::LinkTestPeer>(h.dest, h.id.ed25519_public_key(), h.f.rt.clock()));
    h.offer(peers.back()->link_request_packet(), kInterface);
  }
  EXPECT_EQ(h.manager->active_links.size(), kHalfOpenLinksPerInterface);
  EXPECT_EQ(h.manager->half_open_links.at(kInterface), kHalfOpenLinksPerInterface);
  EXPECT_EQ(h.manager->refusals.half_open_links, 20u);
  EXPECT_EQ(h.sink.count("link request refused: too many links on its interface still wait for their RTT packet"),
            thinned(20));
  EXPECT_EQ(h.manager->destination->links().size(), kHalfOpenLinksPerInterface);

  h.offer(h.request(), kInterface + 1);
  EXPECT_EQ(h.manager->active_links.size(), kHalfOpenLinksPerInterface + 1) << "another interface has room";

  // The first peer's RTT packet makes room for one more request on its interface.
  std::optional<Bytes> proof;
  for (const auto* msg : h.f.actor.all<TransportMessage::OutboundAttached>()) {
    if (msg->packet.destination == wire::DestHash(peers.front()->link_id().bytes)) proof = *msg->packet.raw;
  }
  ASSERT_TRUE(proof.has_value());
  auto rtt = peers.front()->accept_proof(*proof);
  ASSERT_TRUE(rtt.has_value());
  h.manager->handle_event(DestinationEvent{DestinationEvent::InboundPacket{
      .raw = make_shared_bytes(link_packet(peers.front()->link_id(), PacketType::Data, PacketContext::Lrrtt, *rtt, 1)),
      .interface_id = kInterface,
      .metrics = {},
      .owner = kOwner}});
  EXPECT_EQ(h.manager->half_open_links.at(kInterface), kHalfOpenLinksPerInterface - 1);
  h.offer(h.request(), kInterface);
  EXPECT_EQ(h.manager->half_open_links.at(kInterface), kHalfOpenLinksPerInterface);
  EXPECT_EQ(h.manager->refusals.half_open_links, 20u);

  // A half-open link that goes gives its place back.
  h.manager->close_active_link_inner(peers.back()->link_id(), link::CloseReason::DestinationClosed, false, false);
  h.manager->close_active_link_inner(peers[1]->link_id(), link::CloseReason::DestinationClosed, false, false);
  EXPECT_EQ(h.manager->half_open_links.at(kInterface), kHalfOpenLinksPerInterface - 1);
}

// Requests a peer can send at no cost that never make a link, with or without a payload: thinned
// warnings, so a flood of them cannot fill the log.
TEST(LinkManagerLinkBounds, MalformedLinkRequestsWarnThinned) {
  HalfOpen h;
  const Bytes header_only = [&] {
    Bytes packet = h.request();
    packet.resize(packet.size() - 64);
    return packet;
  }();
  Bytes short_payload = header_only;
  short_payload.insert(short_payload.end(), 10, 0x5A);
  for (int k = 0; k < 30; ++k) {
    h.offer(header_only, kInterface);
    h.offer(short_payload, kInterface);
  }
  EXPECT_TRUE(h.manager->active_links.empty());
  EXPECT_EQ(h.manager->refusals.malformed_link_requests, 60u);
  EXPECT_EQ(h.sink.count("link request has no payload data") + h.sink.count("link handshake failed"), thinned(60));
}

// The processor time this thread has used: unlike the wall clock, it does not count the time other
// processes on a shared machine take.
std::chrono::duration<double> thread_time() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Closes every half-open link of a manager holding `count` of them in one tick; the processor time
// of that tick.
std::chrono::duration<double> close_in_one_tick(HalfOpen& h, std::size_t count) {
  h.open(count);
  EXPECT_EQ(h.manager->active_links.size(), count);
  // Past the establishment time-out of every request (one hop), the next tick closes them all.
  h.f.rt.advance(420s);
  const auto start = thread_time();
  h.manager->tick();
  const auto took = thread_time() - start;
  EXPECT_TRUE(h.manager->active_links.empty());
  EXPECT_TRUE(h.manager->half_open_links.empty());
  EXPECT_TRUE(h.manager->destination->links().empty());
  return took;
}

TEST(LinkManagerLinkBounds, EightThousandHalfOpenLinksCloseInOneTickInLinearTime) {
  constexpr std::size_t kSmall = 500;
  constexpr std::size_t kLarge = 8000;
  // The small pass is cheap: its best of three keeps a busy machine from flattering the ratio.
  std::chrono::duration<double> t_small = std::chrono::hours(1);
  for (int round = 0; round < 3; ++round) {
    HalfOpen small;
    t_small = std::min<std::chrono::duration<double>>(t_small, close_in_one_tick(small, kSmall));
  }
  HalfOpen large;
  const auto t_large = close_in_one_tick(large, kLarge);
  // Per link, the larger pass costs about what the smaller one does (measured: 1.5 times); a scan
  // of the other links per close makes it five to six times as much at these sizes.
  const double per_link_ratio = (t_large.count() / kLarge) / (t_small.count() / kSmall);
  EXPECT_LT(per_link_ratio, 3.0) << kSmall << " links: " << t_small.count() << " s, " << kLarge
                                 << " links: " << t_large.count() << " s";
  std::cout << "[ figures  ] one close pass: " << kSmall << " half-open links " << t_small.count() * 1e3 << " ms, "
            << kLarge << " links " << t_large.count() * 1e3 << " ms, per-link ratio " << per_link_ratio << "\n";
}

TEST(LinkManagerLinkBounds, LinkRequestsBeyondTheManagersCapAreRefusedBeforeAnyKeyWork) {
  HalfOpen h;
  h.open(kLinksPerManager);
  ASSERT_EQ(h.manager->active_links.size(), kLinksPerManager);
  const std::size_t proofs = h.f.actor.count<TransportMessage::OutboundAttached>();
  for (std::size_t k = 0; k < 30; ++k) h.offer(h.request(), 9000 + k);
  EXPECT_EQ(h.manager->active_links.size(), kLinksPerManager);
  EXPECT_EQ(h.f.actor.count<TransportMessage::OutboundAttached>(), proofs) << "no proof for a refused request";
  EXPECT_EQ(h.manager->refusals.links, 30u);
  EXPECT_EQ(h.sink.count("link request refused: the destination holds as many links as it may"), thinned(30));
  // One link gone, one request is taken again.
  h.manager->close_active_link_inner(h.manager->active_links.begin()->first, link::CloseReason::DestinationClosed,
                                     false, false);
  h.offer(h.request(), 9000);
  EXPECT_EQ(h.manager->active_links.size(), kLinksPerManager);
  EXPECT_EQ(h.manager->refusals.links, 30u);
}

}  // namespace
}  // namespace cvn::linkengine::link_manager_bounds_test
