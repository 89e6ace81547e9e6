// Link data packets through a link pair: a remote peer's link encrypts, the link manager decrypts
// and hands each packet to its typed output, either as it is (no proofs) or proving it first
// (prove-always, the proof's send answered as the actor would). Next to it, in the same binary,
// the raw work one packet needs: link decryption alone, and link encryption, decryption and one
// Ed25519 signature. The packets are encrypted before the timed loop, so the manager's figure and
// the raw decryption's cover the same work plus what the manager adds.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "cvn/crypto/ed25519.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/link/link.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/linkengine/link_manager.hpp"
#include "cvn/wire/header.hpp"

namespace {

using namespace cvn;
using transport::TransportMessage;

constexpr std::uint64_t kInterface = 1;

Bytes link_packet(const wire::LinkId& link_id, wire::PacketType type, wire::PacketContext context, ByteSpan payload) {
  wire::PacketHeader header;
  header.packet_type = type;
  header.destination_type = 3;
  header.context = context;
  header.destination_hash = link_id.bytes;
  Bytes packet = header.pack();
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

// Answers what the manager sent to the actor: binds and sends succeed; returns the last
// outbound-attached packet (the link proof) when one came.
std::optional<Bytes> serve_actor(platform::mpsc::Receiver<TransportMessage>& rx,
                                 std::optional<transport::DestinationEventSender>& events) {
  std::optional<Bytes> attached;
  while (auto m = rx.try_recv()) {
    std::visit(
        [&](auto& v) {
          using M = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<M, TransportMessage::RegisterDestination>) {
            if (v.events) events.emplace(std::move(*v.events));
          } else if constexpr (std::is_same_v<M, TransportMessage::BindLinkEndpoint>) {
            (void)std::move(v.reply).send(transport::LinkEndpointBindResult::Bound{});
          } else if constexpr (std::is_same_v<M, TransportMessage::SendLinkEndpoint>) {
            (void)std::move(v.reply).send(transport::LinkEndpointSendResult::Sent{});
          } else if constexpr (std::is_same_v<M, TransportMessage::OutboundAttached>) {
            attached = *v.packet.raw;
          }
        },
        m->value);
  }
  return attached;
}

struct Pair {
  explicit Pair(identity::ProofStrategy strategy = identity::ProofStrategy::ProveAll) : rx(make_channel()) {
    platform::log::set_level(platform::log::Level::Warn);
    auto events = linkengine::link_manager::register_destination(tx, dest, name);
    serve_actor(rx, event_tx);
    manager = linkengine::LinkManager::with_destination(tx, std::move(events), id, name, id.get_signing_key());
    manager->destination->proof_strategy = strategy;
    auto [otx, orx] = platform::mpsc::channel<linkengine::InboundLinkPacket>(16).value();
    manager->inbound_link_packet_tx = std::move(otx);
    output.emplace(std::move(orx));

    wire::PacketHeader header;
    header.packet_type = wire::PacketType::LinkRequest;
    header.destination_type = 0;  // single
    header.destination_hash = dest.bytes;
    header.hops = 1;
    Bytes request = header.pack();
    request.insert(request.end(), peer.handshake_payload().begin(), peer.handshake_payload().end());
    manager->handle_event(transport::DestinationEvent{transport::DestinationEvent::LinkRequest{
        .raw = make_shared_bytes(std::move(request)), .interface_id = kInterface, .metrics = {}, .owner = {}}});
    serve_actor(rx, event_tx);
    manager->poll_link_endpoints();
    auto proof = serve_actor(rx, event_tx);
    if (!proof) std::abort();
    auto rtt = peer.validate_proof(ByteSpan(*proof).subspan(wire::kHeader1Size), id.ed25519_public_key(),
                                   id.ed25519_public_key().to_bytes());
    if (!rtt) std::abort();
    deliver(link_packet(peer.link_id(), wire::PacketType::Data, wire::PacketContext::Lrrtt, *rtt));
    if (manager->active_links.at(peer.link_id()).link.state() != link::LinkState::Active) std::abort();
  }

  static platform::mpsc::Receiver<TransportMessage> make_channel_rx(platform::mpsc::Sender<TransportMessage>& tx) {
    auto [t, r] = platform::mpsc::channel<TransportMessage>(64).value();
    tx = std::move(t);
    return std::move(r);
  }
  platform::mpsc::Receiver<TransportMessage> make_channel() { return make_channel_rx(tx); }

  void deliver(Bytes packet) { deliver_shared(make_shared_bytes(std::move(packet))); }
  void deliver_shared(SharedBytes packet) {
    manager->handle_event(transport::DestinationEvent{transport::DestinationEvent::InboundPacket{
        .raw = std::move(packet), .interface_id = kInterface, .metrics = {}, .owner = {}}});
  }

  // Data packets from the peer, encrypted ahead of time: the payload (the link's token) and the
  // whole packet as the actor hands it over.
  struct Prepared {
    Bytes token;
    SharedBytes packet;
  };
  std::vector<Prepared> prepare(std::size_t count, std::size_t size) {
    const Bytes plaintext(size, 0x42);
    std::vector<Prepared> out;
    for (std::size_t i = 0; i < count; ++i) {
      auto token = peer.encrypt(plaintext);
      if (!token) std::abort();
      auto packet = make_shared_bytes(link_packet(peer.link_id(), wire::PacketType::Data, wire::PacketContext::None, *token));
      out.push_back(Prepared{std::move(*token), std::move(packet)});
    }
    return out;
  }

  identity::Identity id = identity::Identity::generate();
  std::string name = "cvnbench.link.inbound";
  wire::DestHash dest = identity::Destination::hash_from_name_and_identity(name, id.hash());
  platform::mpsc::Sender<TransportMessage> tx = platform::mpsc::channel<TransportMessage>(1).value().first;
  platform::mpsc::Receiver<TransportMessage> rx;
  std::optional<transport::DestinationEventSender> event_tx;
  std::unique_ptr<linkengine::LinkManager> manager;
  std::optional<platform::mpsc::Receiver<linkengine::InboundLinkPacket>> output;
  link::Link peer = link::Link::new_initiator(dest, 1);
};

void BM_LinkManagerProvedDataPackets(benchmark::State& state) {
  Pair pair;
  const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x42);
  std::uint64_t delivered = 0;
  for (auto _ : state) {
    auto token = pair.peer.encrypt(plaintext);
    if (!token) std::abort();
    pair.deliver(link_packet(pair.peer.link_id(), wire::PacketType::Data, wire::PacketContext::None, *token));
    serve_actor(pair.rx, pair.event_tx);  // the proof leaves; its send is answered
    pair.manager->poll_link_endpoints();
    while (auto p = pair.output->try_recv()) {
      benchmark::DoNotOptimize(p->payload.size());
      ++delivered;
    }
  }
  if (delivered != static_cast<std::uint64_t>(state.iterations())) std::abort();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LinkManagerProvedDataPackets)->Arg(64)->Arg(400);

constexpr std::size_t kPrepared = 256;

// Unproved link data: decryption, the manager's checks and the hand-over to the typed output.
void BM_LinkManagerInboundDataPackets(benchmark::State& state) {
  Pair pair(identity::ProofStrategy::ProveNone);
  const auto packets = pair.prepare(kPrepared, static_cast<std::size_t>(state.range(0)));
  std::size_t next = 0;
  std::uint64_t delivered = 0;
  for (auto _ : state) {
    pair.deliver_shared(packets[next].packet);
    next = next + 1 == packets.size() ? 0 : next + 1;
    while (auto p = pair.output->try_recv()) {
      benchmark::DoNotOptimize(p->payload.size());
      ++delivered;
    }
  }
  if (delivered != static_cast<std::uint64_t>(state.iterations())) std::abort();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LinkManagerInboundDataPackets)->Arg(64)->Arg(400);

// The link decryption of the same packets and nothing else.
void BM_RawLinkDecrypt(benchmark::State& state) {
  Pair pair(identity::ProofStrategy::ProveNone);
  const auto keys = *pair.peer.session_keys();
  const auto packets = pair.prepare(kPrepared, static_cast<std::size_t>(state.range(0)));
  std::size_t next = 0;
  for (auto _ : state) {
    auto opened = link::link_decrypt(keys, packets[next].token);
    if (!opened) std::abort();
    benchmark::DoNotOptimize(opened->size());
    next = next + 1 == packets.size() ? 0 : next + 1;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawLinkDecrypt)->Arg(64)->Arg(400);

// The cryptography one such packet needs and nothing else.
void BM_RawEncryptDecryptSign(benchmark::State& state) {
  Pair pair;
  const auto keys = *pair.peer.session_keys();
  const auto signer = *pair.id.get_signing_key();
  const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x42);
  std::array<std::uint8_t, 32> hash{};
  for (auto _ : state) {
    auto token = link::link_encrypt(keys, plaintext);
    if (!token) std::abort();
    auto opened = link::link_decrypt(keys, *token);
    if (!opened) std::abort();
    hash[0] = (*token)[0];
    benchmark::DoNotOptimize(signer.sign(hash));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawEncryptDecryptSign)->Arg(64)->Arg(400);

}  // namespace
