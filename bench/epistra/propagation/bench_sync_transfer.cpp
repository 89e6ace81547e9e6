// One outbound sync of 40 stored messages (3 MiB) end to end in memory: link, offer, the validated
// reads from the relay store, packing, segments and every part sent through the scripted routing
// actor to an in-process peer, until its last proof; beside the stack's resource transfer of the
// same payload alone (segments built, advertised, requested, sent, assembled and proven, with no
// link packets around them), in this binary. Runs in a fresh directory under the working directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cvn/crypto/random.hpp"
#include "cvn/crypto/sha.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/protocol/resource.hpp"
#include "cvn/protocol/resource_control.hpp"
#include "cvn/protocol/resource_inbound.hpp"
#include "cvn/protocol/resource_outbound.hpp"
#include "cvn/test/link_engine.hpp"
#include "cvn/test/link_peer.hpp"
#include "cvn/test/link_responder.hpp"
#include "cvn/transport/messages.hpp"
#include "cvn/wire/header.hpp"
#include "epistra/propagation/propagation_node.hpp"
#include "epistra/propagation/propagation_sync/propagation_sync.hpp"
#include "epistra/relay/propagation_store_v2/layout.hpp"
#include "epistra/relay/propagation_store_v2/operations.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = epistra::relay::propagation_store_v2;
namespace protocol = cvn::protocol;
namespace wire = cvn::wire;
using cvn::Bytes;
using cvn::ByteSpan;
using cvn::protocol::TransferAction;
using cvn::transport::TransportMessage;
using epistra::propagation::PropagationNode;
using epistra::propagation::PropagationNodeSettings;
using epistra::propagation::SharedPropagationNode;
using epistra::propagation::propagation_sync::PropagationSyncTask;
using epistra::propagation::propagation_sync::SyncState;

// Two benchmarks send payloads built from the same kind of store through different depths of the
// stack. In the sync one, the task's outgoing packets land in the scripted actor's record;
// Peer::react reads that record and queues its answers as events on the link's destination
// channel, which the task then drains before its tick. SyncFixture::sync_once alternates the two
// sides until the task is Idle, and its fixture lives across iterations. The transfer one has no
// event loop: it carries actions by hand between an outbound and an inbound transfer, segment
// after segment. A failed check aborts the process, so a broken exchange gives no figure.
constexpr std::size_t kMessages = 40;
constexpr std::size_t kTotal = 3 * 1'048'576;

// Unlike assert, this also runs in builds with NDEBUG, so calls with side effects may stand inside
// its argument.
void check(bool ok) {
  if (!ok) std::abort();
}

// Used for both openings of the node, in Store and in SyncFixture. The largest message made here
// is 78,651 bytes, under max_message_size.
PropagationNodeSettings bench_settings() {
  PropagationNodeSettings s;
  s.storage_limit = 1'000'000'000;
  s.message_expiry = 2'592'000;
  s.max_message_size = 1'000'000;
  s.sync_transfer_limit = 1'000'000;
  return s;
}

// The relay store with the 40 messages, and their stored bytes.
struct Store {
  fs::path root;
  std::vector<Bytes> messages;

  // Objects are published straight into the directory, without going through a node. SyncFixture
  // therefore opens its own node on the same path afterwards, when all the messages are in place.
  explicit Store(const cvn::platform::Clock& clock) {
    std::string pattern = (fs::current_path() / "bench-sync-transfer-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the writable buffer, and the
    // finished name is read from pattern afterwards.
    check(::mkdtemp(pattern.data()) != nullptr);
    root = pattern;
    epistra::message::DestinationHash own{};
    own.fill(0x42);
    // The node is dropped again at once. Nothing else here creates directories, so this opening
    // has to come before the first publish_object into relay.v2/objects.
    check(PropagationNode::with_storage(bench_settings(), own, path(), clock).has_value());
    for (std::size_t i = 0; i < kMessages; ++i) {
      // The last message takes the rounding remainder: 3,145,728 / 40 gives 78,643 bytes for 39
      // messages and 78,651 for the last, which sums to exactly kTotal.
      const std::size_t size = i + 1 < kMessages ? kTotal / kMessages : kTotal - (kMessages - 1) * (kTotal / kMessages);
      Bytes bytes(size);
      cvn::crypto::fill_random(bytes);
      // The first byte is 1 to 40, which makes each destination different, since the destination
      // is the first 16 bytes. It must be set before the hashes below are taken.
      bytes[0] = static_cast<std::uint8_t>(i + 1);
      store::EntryManifest m;
      cvn::crypto::fill_random(m.admission_id);
      // The last 32 bytes are the stamp: the transient id leaves them out, while the content hash
      // covers the whole object.
      m.transient_id = cvn::crypto::sha256(ByteSpan(bytes).first(size - 32));
      m.content_hash = cvn::crypto::sha256(bytes);
      std::copy_n(bytes.begin(), 16, m.destination.begin());
      m.size = size;
      m.stamp_value = 20;
      m.stored_at = clock.now_f64();
      m.stamped = true;
      check(store::publish_object((root / "relay.v2" / "objects" / m.filename()).string(), m, bytes).has_value());
      // Moved only after publishing, which still reads the bytes. The resource benchmark packs
      // this copy instead of reading the files.
      messages.push_back(std::move(bytes));
    }
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~Store() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // The node is given root/relay, while the objects lie beside it under root/relay.v2.
  std::string path() const { return (root / "relay").string(); }
};

// The remote relay: a real responder link that answers every offer with true and takes the
// segments with the stack's inbound transfers.
struct Peer {
  cvn::test::LinkEngineFixture& fx;
  cvn::test::LinkResponder responder;
  // All zero until the first link request is accepted; send uses it to find the event channel, and
  // react to pick out the packets of this link.
  wire::LinkId link_id{};
  std::size_t seen = 0;
  // The one resource being received, either a segment or a large offer; empty between resources.
  std::optional<protocol::InboundTransfer> incoming;
  // Lives from the advertisement of segment 1 until all segments are in.
  std::optional<protocol::MultiSegmentInbound> segments;
  // Index, from 1, of the segment that incoming carries, kept because it is needed again when the
  // last part arrives.
  std::uint64_t segment = 0;
  // Size of the last reassembled payload. It isn't cleared between syncs; the next complete one
  // overwrites it.
  std::size_t received = 0;
  std::optional<protocol::ResourceAdvertisement> offer;  // an offer too large for one packet

  explicit Peer(cvn::test::LinkEngineFixture& f) : fx(f), responder(f.clock()) {}

  // Wraps the payload in a link packet and queues it as if it had come from the network. The
  // engine must already have registered a channel under link_id, as at() throws otherwise, and a
  // refused try_send aborts.
  void send(wire::PacketType type, wire::PacketContext context, ByteSpan payload) {
    auto& events = fx.actor.destinations.at(wire::DestHash(link_id.bytes));
    cvn::transport::DestinationEvent event{cvn::transport::DestinationEvent::InboundPacket{
        cvn::make_shared_bytes(wire::pack_link_packet(link_id, type, context, payload)), 7, {}, std::nullopt}};
    check(events.try_send(std::move(event)).has_value());
  }
  // For payloads still in plain form; it needs session keys, so a link request must have been
  // accepted first. Proofs and answers already built by the responder go through send directly.
  void send_encrypted(wire::PacketContext context, ByteSpan plain) {
    send(wire::PacketType::Data, context, *responder.link().encrypt(plain));
  }
  // Passes on a request for parts and drops other actions, such as the one returned while
  // requested parts are still on their way.
  void request(const TransferAction& action) {
    if (const auto* r = std::get_if<TransferAction::SendRequest>(&action.v)) {
      send_encrypted(wire::PacketContext::ResourceReq, r->bytes);
    }
  }

  // Handles what the task has sent since the last call. Each link request replaces link_id, so
  // packets recorded for an earlier link are passed over from then on.
  void react() {
    auto& messages = fx.actor.messages;
    for (; seen < messages.size(); ++seen) {
      const auto& value = messages[seen].value;
      if (std::holds_alternative<TransportMessage::SendLinkRequest>(value)) {
        auto proof = responder.accept(fx.actor.link_requests.back());
        check(proof.has_value());
        // Must precede send, which looks up the channel by this id.
        link_id = responder.link().link_id();
        send(wire::PacketType::Proof, wire::PacketContext::Lrproof, *proof);
      } else if (const auto* s = std::get_if<TransportMessage::SendLinkEndpoint>(&value); s && s->link_id == link_id) {
        take(*s->packet.raw);
      }
    }
    // What the peer has looked at is of no further use; the record would only grow.
    messages.clear();
    fx.actor.link_requests.clear();
    seen = 0;
  }

  // Expects a well-formed link packet; the second value from unpack is the header length, so the
  // payload starts there.
  void take(const Bytes& packet) {
    auto parsed = wire::PacketHeader::unpack(packet);
    const ByteSpan payload = ByteSpan(packet).subspan(parsed->second);
    switch (parsed->first.context) {
      case wire::PacketContext::Lrrtt: check(responder.receive_rtt(packet).has_value()); return;
      case wire::PacketContext::Request: {
        // An offer that fits in one packet. respond returns a whole packet, but send packs its own
        // header, so the responder's header is cut off first.
        auto response = responder.respond(packet, [](const auto&) { return Bytes{0xc3}; });
        check(response.has_value());
        auto split = wire::PacketHeader::unpack(*response);
        send(wire::PacketType::Data, wire::PacketContext::Response, ByteSpan(*response).subspan(split->second));
        return;
      }
      case wire::PacketContext::ResourceAdv: {
        auto adv = responder.advertisement(packet);
        check(adv.has_value());
        if (adv->flags.is_request) {
          // Kept until the resource is complete, because the answer must carry its request id.
          offer = *adv;
          incoming.emplace(
              *protocol::InboundTransfer::from_advertisement(*adv, std::chrono::milliseconds(500), fx.clock()));
          request(incoming->request_next());
          return;
        }
        // Segment 1 creates the collector for the whole payload, so it has to be advertised before
        // the others; later segments join the same collector.
        if (adv->segment_index == 1) segments.emplace(*protocol::MultiSegmentInbound::create(adv->total_segments, adv->original_hash));
        segment = adv->segment_index;
        incoming.emplace(*protocol::InboundTransfer::from_advertisement(*adv, std::chrono::milliseconds(500), fx.clock()));
        request(incoming->request_next());
        return;
      }
      case wire::PacketContext::Resource: {
        // Parts are passed on as they arrive, without link decryption: the resource is decrypted
        // as a whole in complete below.
        TransferAction action = incoming->receive_part(payload);
        if (!action.is<TransferAction::Complete>()) {
          request(action);
          return;
        }
        auto done = incoming->complete(protocol::link_decryptor(*responder.link().session_keys()));
        check(done.has_value());
        incoming.reset();
        // An offer gets two answers: the proof for the resource that carried it, then the response
        // to the request itself.
        if (offer) {
          send(wire::PacketType::Proof, wire::PacketContext::ResourcePrf, done->proof);
          cvn::link::RequestId id{};
          check(offer->request_id.has_value() && offer->request_id->size() == id.size());
          std::copy(offer->request_id->begin(), offer->request_id->end(), id.begin());
          // From here on, a completed resource counts as a segment again.
          offer.reset();
          auto plain = cvn::link::Link::pack_response(id, Bytes{0xc3});
          check(plain.has_value());
          send_encrypted(wire::PacketContext::Response, *plain);
          return;
        }
        // Only the data is moved out; the proof in done is still needed for the next line.
        check(segments->set_segment_data(segment, std::move(done->data)).has_value());
        send(wire::PacketType::Proof, wire::PacketContext::ResourcePrf, done->proof);
        if (segments->is_complete()) {
          received = segments->reassemble()->size();
          segments.reset();
        }
        return;
      }
      case wire::PacketContext::ResourceHmu: {
        // Unlike resource parts, the update is encrypted as a link payload. It adds part hashes to
        // the running transfer, which can then ask for the parts they name.
        auto plain = responder.link().decrypt(payload);
        auto update = protocol::parse_hashmap_update(*plain);
        request(incoming->hashmap_update(update->segment, update->map_hashes));
        return;
      }
      default: return;
    }
  }
};

// The declaration order matters: store, task and peer use the clock of fx, so fx comes first and
// is destroyed last.
struct SyncFixture {
  cvn::test::LinkEngineFixture fx{4096};
  Store store{fx.clock()};
  std::shared_ptr<SharedPropagationNode> node;
  std::optional<PropagationSyncTask> task;
  Peer peer{fx};
  epistra::propagation::propagation_sync::PeerIdentityKeys keys;

  SyncFixture() {
    epistra::message::DestinationHash own{};
    own.fill(0x42);
    auto opened = PropagationNode::with_storage(bench_settings(), own, store.path(), fx.clock());
    check(opened.has_value());
    node = std::make_shared<SharedPropagationNode>(std::move(*opened));
    task.emplace(PropagationSyncTask::with_shared_node(fx.main, node, fx.clock()));
    // The responder's public key fills bytes 32 to 63, the signing half of a 64-byte identity key;
    // the first half isn't filled.
    std::array<std::uint8_t, 64> key{};
    const auto ed = peer.responder.public_key().to_bytes();
    std::copy(ed.begin(), ed.end(), key.begin() + 32);
    keys.insert_or_assign(peer.responder.destination().to_hex(), key);
  }
  ~SyncFixture() {
    // The task goes before the node it shares, and both go before Store deletes the directory
    // under them.
    task.reset();
    node.reset();
  }

  // One sync until its outcome; the number of bytes the peer assembled.
  std::size_t sync_once() {
    const auto destination = peer.responder.destination().bytes;
    auto policy = node->with([&](PropagationNode& n) { return n.outbound_offer_policy(destination); });
    check(task->request_sync_now_with_policy(policy));
    // Lets the link request reach the actor's record, so that the first react has something to
    // answer.
    fx.rt.run_until_idle();
    // The bound ends a stalled exchange after 100,000 rounds instead of hanging, and the outcome
    // check then decides. In each round the peer answers first, then the task reads the answers,
    // acts on them, and the runtime delivers what it sent.
    for (int i = 0; i < 100'000 && task->state() != SyncState::Idle; ++i) {
      peer.react();
      task->drain_events(keys);
      task->tick();
      fx.rt.run_until_idle();
    }
    auto outcome = task->take_outcome();
    // All 40 must be delivered in each iteration, so each sync has to offer the full set again.
    // The handled ids are taken and dropped here, not passed to the node.
    check(outcome.has_value() && !outcome->failed && outcome->delivered_count == kMessages);
    (void)task->take_newly_handled_ids();
    fx.rt.run_until_idle();
    // A last pass takes in what was sent at the end and empties the record, so the next sync
    // starts clean.
    peer.react();
    return peer.received;
  }
};

// Opening the store and node is outside the timing, but the peer's decryption, reassembly and
// proofs are inside it.
void BM_SyncOfThreeMebibytes(benchmark::State& state) {
  SyncFixture f;
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = f.sync_once();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SyncOfThreeMebibytes)->Unit(benchmark::kMillisecond);

// The same payload through the resource machinery alone, between two ends that share link keys.
void BM_ResourceTransferOfThreeMebibytes(benchmark::State& state) {
  cvn::platform::ManualClock clock;
  Store store(clock);
  cvn::platform::msgpack::Writer w;
  // The payload is a pair of a timestamp and an array of 40 binaries. With the shortest
  // MessagePack headers that adds 213 bytes to the messages: 1 + 9 + 3, and 5 for each message.
  w.array_header(2).f64(clock.now_f64()).array_header(kMessages);
  for (const auto& m : store.messages) w.bin(m);
  const Bytes payload = w.take();
  cvn::test::LinkResponder responder(clock);
  cvn::test::LinkTestPeer initiator(responder.destination(), responder.public_key(), clock);
  // The handshake runs once, untimed; accept must come before establish, and the session keys
  // below exist only after both.
  check(responder.accept(initiator.link_request_packet()).has_value());
  check(responder.establish(initiator.link()).has_value());
  const auto keys = *initiator.link().session_keys();
  const auto rtt = std::chrono::milliseconds(500);

  std::size_t received = 0;
  for (auto _ : state) {
    // Built anew in each iteration, because the loop below moves the segments out; splitting and
    // encrypting are thus part of the measured time.
    auto built = protocol::MultiSegmentOutbound::with_encrypt(payload, true, protocol::link_encryptor(keys));
    check(built.has_value());
    auto collector = protocol::MultiSegmentInbound::create(built->size(), built->front().advertisement().original_hash);
    check(collector.has_value());
    std::uint64_t index = 0;
    for (auto& resource : *built) {
      // Segments count from 1, so the index is raised before use.
      ++index;
      auto sender = protocol::OutboundTransfer::from_prebuilt(std::move(resource), rtt, clock);
      TransferAction adv = sender.tick();
      auto advertisement = protocol::ResourceAdvertisement::unpack(adv.as<TransferAction::SendAdvertisement>().bytes);
      check(advertisement.has_value());
      auto receiver = protocol::InboundTransfer::from_advertisement(*advertisement, rtt, clock);
      check(receiver.has_value());
      // Actions still to be carried out, starting with the receiver's first request. The loop ends
      // when the segment is complete or nothing is left to do.
      std::vector<TransferAction> pending{receiver->request_next()};
      std::optional<protocol::CompletedResource> done;
      while (!pending.empty() && !done) {
        TransferAction next = std::move(pending.back());
        pending.pop_back();
        if (const auto* r = std::get_if<TransferAction::SendRequest>(&next.v)) {
          for (auto& a : sender.handle_request(r->bytes)) {
            if (const auto* part = std::get_if<TransferAction::SendPart>(&a.v)) {
              TransferAction got = receiver->receive_part(part->bytes);
              if (got.is<TransferAction::Complete>()) {
                done.emplace(*receiver->complete(protocol::link_decryptor(keys)));
                break;
              }
              if (!got.is<TransferAction::None>()) pending.push_back(std::move(got));
            } else if (const auto* hmu = std::get_if<TransferAction::SendHmu>(&a.v)) {
              // Parsed as it is, whereas Peer must decrypt it first: no link packet surrounds it
              // here.
              auto update = protocol::parse_hashmap_update(hmu->bytes);
              pending.push_back(receiver->hashmap_update(update->segment, update->map_hashes));
            }
          }
        }
      }
      // done is empty if the actions ran out before the last part. Otherwise the sender must
      // accept the receiver's proof before the segment counts.
      check(done.has_value() && sender.handle_proof(done->proof));
      check(collector->set_segment_data(index, std::move(done->data)).has_value());
    }
    received = collector->reassemble()->size();
    benchmark::DoNotOptimize(received);
  }
  check(received == payload.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * received));
}
BENCHMARK(BM_ResourceTransferOfThreeMebibytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
