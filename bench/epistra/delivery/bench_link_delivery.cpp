// 431-byte messages delivered over one cached link: start, send, the peer's proof and the
// Delivered result through the manager, its drain and tick and the scripted routing actor; beside
// the same packet built, encrypted, opened, proved and checked with two bare links in this binary.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "cvn/test/link_engine.hpp"
#include "cvn/test/link_responder.hpp"
#include "cvn/transport/messages.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/header.hpp"
#include "epistra/delivery/link_delivery/manager.hpp"

namespace {

using namespace cvn;
using epistra::delivery::DeliveryResult;
using epistra::delivery::LinkDeliveryManager;
using epistra::message::EpMessage;
using transport::TransportMessage;

// Two ways of carrying the same message are timed here, one through the delivery manager and one
// between two bare links. In the first, a fixture does the handshake and one full delivery before
// timing, so the loop meets an established link. Manager and peer share no direct path: what the
// manager sends lands in the scripted actor's message list, the peer's answers go back as events
// on the link's destination, and each round is a step followed by an answer. In the second, both
// link ends are called in turn with no actor or event queue between them.
constexpr std::size_t kMessageSize = 431;

// A message whose wire image is exactly 431 bytes.
EpMessage bench_message() {
  Bytes wire(96, 0x21);
  wire.insert(wire.end(), {0x94, 0xcb, 0x41, 0xd9, 0, 0, 0, 0, 0, 1, 0xc4, 0x00});
  // Subtracts the 3-byte bin16 header and the closing map byte. With 96 + 12 = 108 bytes already
  // written, content is 431 - 108 - 3 - 1 = 319, sent as 0xc5 0x01 0x3f. The four-element array is
  // timestamp, empty title, content and an empty map (0x80).
  const std::size_t content = kMessageSize - wire.size() - 3 - 1;
  wire.insert(wire.end(), {0xc5, static_cast<std::uint8_t>(content >> 8), static_cast<std::uint8_t>(content)});
  for (std::size_t i = 0; i < content; ++i) wire.push_back(static_cast<std::uint8_t>(i * 7));
  wire.push_back(0x80);
  auto message = EpMessage::unpack(wire);
  // The size is checked again after parsing, because both benchmarks rest on the same wire length.
  if (!message || message->wire().size() != kMessageSize) std::abort();
  return std::move(*message);
}

// Holds both ends of the link. Declaration order matters: the engine fixture comes first because
// the manager and the peer are built from its actor handle and clock, and it is destroyed last.
struct Delivery {
  test::LinkEngineFixture fx{1024};
  LinkDeliveryManager manager{fx.main, std::nullopt, std::nullopt, fx.clock()};
  test::LinkResponder peer{fx.clock()};
  epistra::delivery::KnownDestinationKeys keys;
  wire::LinkId link_id;
  // Index of the first actor message not yet answered; it goes back to 0 whenever the list is
  // cleared.
  std::size_t seen = 0;

  void inject(wire::PacketType type, wire::PacketContext context, ByteSpan payload) {
    // The lookup throws unless the actor already has a destination for this link id, so the
    // runtime must have run after the delivery was started.
    auto& events = fx.actor.destinations.at(wire::DestHash(link_id.bytes));
    transport::DestinationEvent event{transport::DestinationEvent::InboundPacket{
        make_shared_bytes(wire::pack_link_packet(link_id, type, context, payload)), 1, {}, std::nullopt}};
    if (!events.try_send(std::move(event))) std::abort();
  }
  std::vector<DeliveryResult> step() {
    // Events are drained before the tick so that a proof queued by the last answer can count in
    // this tick's results. The runtime runs last, which moves what the manager sent into the
    // actor's list for the next answer.
    manager.drain_events(keys);
    auto results = manager.tick();
    fx.rt.run_until_idle();
    return results;
  }
  // The peer answers what the manager sent since the last call: the RTT packet, message proofs.
  void answer() {
    for (; seen < fx.actor.messages.size(); ++seen) {
      auto* send = std::get_if<TransportMessage::SendLinkEndpoint>(&fx.actor.messages[seen].value);
      // Other message kinds in the list need no reply from the peer and are passed over.
      if (send == nullptr) continue;
      const Bytes& raw = *send->packet.raw;
      auto header = wire::PacketHeader::unpack(raw);
      const ByteSpan payload = ByteSpan(raw).subspan(header->second);
      if (header->first.context == wire::PacketContext::Lrrtt) {
        if (!peer.link().receive_rtt_packet(payload)) std::abort();
      } else if (header->first.context == wire::PacketContext::None) {
        // The proof is made over the whole raw packet, header included, not just its payload. It
        // is only queued here; the manager sees it at the next step.
        inject(wire::PacketType::Proof, wire::PacketContext::LinkProof, *peer.prove(raw));
      }
    }
    fx.actor.messages.clear();
    seen = 0;
  }

  Delivery() {
    // Only the second half, the Ed25519 key, is filled in; the first 32 bytes stay zero. The entry
    // must be in place before the delivery starts.
    std::array<std::uint8_t, 64> key{};
    const auto ed = peer.public_key().to_bytes();
    std::copy(ed.begin(), ed.end(), key.begin() + 32);
    keys.emplace(peer.destination().to_hex(), key);
    link_id = *manager.start_delivery(bench_message(), peer.destination(), 1);
    // Lets the actor take in the link request; without this run there would be no first request
    // for the peer to accept.
    fx.rt.run_until_idle();
    auto proof = peer.accept(fx.actor.link_requests.at(0));
    if (!proof) std::abort();
    inject(wire::PacketType::Proof, wire::PacketContext::Lrproof, *proof);
    // Steps and answers alternate until the first result, which must be Delivered. The constructor
    // returns at that point, so the link is up before timing starts; eight rounds without a result
    // abort.
    for (int i = 0; i < 8; ++i) {
      for (const auto& r : step()) {
        if (r.get<DeliveryResult::Delivered>() == nullptr) std::abort();
        return;
      }
      answer();
    }
    std::abort();
  }
};

void BM_DeliveredOverCachedLink(benchmark::State& state) {
  Delivery d;
  const EpMessage message = bench_message();
  for (auto _ : state) {
    if (!d.manager.start_delivery(message, d.peer.destination(), 1)) std::abort();
    bool delivered = false;
    // A proof is queued by the answer after a step, so the second round is the earliest that can
    // report delivery. The answer also runs in the delivering round, which leaves the message list
    // empty for the next iteration.
    for (int i = 0; i < 4 && !delivered; ++i) {
      auto results = d.step();
      delivered = !results.empty() && results[0].get<DeliveryResult::Delivered>() != nullptr;
      d.answer();
    }
    if (!delivered) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeliveredOverCachedLink);

// The same message's packet between two bare links: encrypt, build and hash, open, prove, check.
void BM_DirectLinkPackets(benchmark::State& state) {
  auto key = crypto::Ed25519PrivateKey::generate();
  const auto public_key = key.public_key();
  wire::DestHash hash;
  // The handshake is finished outside the loop: the responder is built from the initiator's
  // payload, the initiator checks the responder's proof and returns the RTT packet, and the
  // responder takes that in.
  auto initiator = link::Link::new_initiator(hash, 1);
  auto responder = link::Link::new_responder(initiator.handshake_payload(), key, hash, 1);
  if (!responder) std::abort();
  auto rtt = initiator.validate_proof(responder->handshake_payload(), public_key, public_key.to_bytes());
  if (!rtt || !responder->receive_rtt_packet(*rtt)) std::abort();
  const EpMessage message = bench_message();
  for (auto _ : state) {
    auto sealed = initiator.encrypt(message.wire());
    if (!sealed) std::abort();
    Bytes packet = wire::pack_link_packet(initiator.link_id(), wire::PacketType::Data, wire::PacketContext::None, *sealed);
    // The hash is computed once for the sender and again for the responder below, since each end
    // of a real link would work it out from its own copy of the packet.
    const auto packet_hash = wire::hash::packet_hash(packet, wire::HeaderType::Header1);
    // Skips the bytes that packing put ahead of the sealed payload.
    auto opened = responder->decrypt(ByteSpan(packet).subspan(19));
    if (!opened) std::abort();
    auto proof = responder->prove_packet_with_local_signer(wire::hash::packet_hash(packet, wire::HeaderType::Header1));
    if (!proof || !initiator.validate_packet_proof(packet_hash, *proof)) std::abort();
    benchmark::DoNotOptimize(opened->size());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectLinkPackets);

}  // namespace
