// The outbound sync task against the scripted routing actor on the deterministic runtime's manual
// clock, a local relay node over a real store, and a remote relay: a real responder link that
// answers "/offer" from a relay node of its own (or a scripted reply) and takes resources.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cvn/crypto/sha.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/protocol/resource_control.hpp"
#include "cvn/protocol/resource_inbound.hpp"
#include "cvn/protocol/resource_outbound.hpp"
#include "cvn/test/link_engine.hpp"
#include "cvn/test/link_responder.hpp"
#include "cvn/transport/messages.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/header.hpp"
#include "epistra/propagation/propagation_node.hpp"
#include "epistra/propagation/propagation_sync/propagation_sync.hpp"
#include "relay_fixture.hpp"

namespace epistra::propagation::sync_harness {

using namespace std::chrono_literals;
using cvn::Bytes;
using cvn::ByteSpan;
using cvn::transport::TransportMessage;
using propagation_sync::PropagationSyncTask;
using propagation_sync::SyncState;
namespace transport = cvn::transport;
namespace wire = cvn::wire;
namespace protocol = cvn::protocol;

// Default interface id for every packet the peer sends back; `send` takes another one to make a
// packet appear to arrive elsewhere.
inline constexpr std::uint64_t kPeerInterface = 7;

// `unpack` yields the header together with the offset at which the payload starts. Both helpers
// dereference its result unchecked, so they may be used only on well-formed packets.
inline wire::PacketContext context_of(const Bytes& packet) { return wire::PacketHeader::unpack(packet)->first.context; }
// The returned span points into `packet` and must not outlive it.
inline ByteSpan payload_of(const Bytes& packet) {
  return ByteSpan(packet).subspan(wire::PacketHeader::unpack(packet)->second);
}

// A copy of a stored message committed to another store (the remote relay already holds it).
inline void publish_copy(const relay_fixture::RelayDir& dir, const relay_fixture::Stored& original, double stored_at) {
  namespace store = relay::propagation_store_v2;
  store::EntryManifest m;
  cvn::crypto::fill_random(m.admission_id);
  // The id is carried over rather than computed again, because it is what makes the two stores
  // agree that this is the same message. The content hash below covers the whole object, while
  // `publish` derived the id of a stamped message without its last 32 bytes.
  m.transient_id = original.transient_id;
  m.content_hash = cvn::crypto::sha256(original.bytes);
  std::copy_n(original.bytes.begin(), 16, m.destination.begin());
  m.size = original.bytes.size();
  // `Stored` records neither the stamp value nor whether there was a stamp, so every copy is
  // declared stamped with value 20, which matches the defaults of `publish`.
  m.stamp_value = 20;
  m.stored_at = stored_at;
  m.stamped = true;
  auto published = store::publish_object(dir.objects() + "/" + m.filename(), m, original.bytes);
  // A fatal assertion leaves only this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  ASSERT_TRUE(published.has_value()) << published.error().message();
}

// The callable is taken by value so that the coroutine frame owns it; a reference could dangle
// once the spawning call has returned.
inline asio::awaitable<void> run_inside(std::function<void()> f) {
  f();
  co_return;
}

// Drives one sync task and plays the remote peer in the same thread. The task's outgoing messages
// pile up in the scripted actor's log, `react` reads them from there, and the answers go back as
// events on the link's own channel. Nothing moves until a test calls `pass`, `pump` or one of the
// smaller steps.
struct Harness {
  // `sizes`: the messages the local relay holds, committed before it opens.
  explicit Harness(std::vector<std::size_t> sizes = {300, 400, 500}, std::size_t capacity = 64,
                   bool with_runtime = false)
      : fx(capacity), on_runtime(with_runtime), responder(fx.clock()) {
    fx.actor.clock = &fx.clock();
    // The node from this first open is dropped at once. Messages are then written straight into
    // the objects directory, and the second open below is the one that has to find them.
    EXPECT_TRUE(relay_fixture::open_relay(local_dir, fx.clock()).has_value());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      // Message i is addressed to a destination filled with the byte i + 1, so the default sizes
      // give 300 bytes to 01…, 400 to 02… and 500 to 03…. Each size must be at least 32, since the
      // stamp takes the last 32 bytes. The storage time lies 60 seconds in the past.
      stored.push_back(relay_fixture::publish(local_dir, relay_fixture::destination(static_cast<std::uint8_t>(i + 1)),
                                              sizes[i], fx.clock().now_f64() - 60));
    }
    auto opened = relay_fixture::open_relay(local_dir, fx.clock());
    EXPECT_TRUE(opened.has_value());
    node = std::make_shared<SharedPropagationNode>(std::move(*opened));
    task.emplace(PropagationSyncTask::with_shared_node(fx.main, node, fx.clock()));
    identity_seed = cvn::crypto::Ed25519PrivateKey::generate();
    // The public identity is 64 bytes: a fixed filler in the first half and the Ed25519 public key
    // in the second. Only the second half belongs to the private key handed to the task.
    identity_public.fill(0x5A);
    const auto ed = identity_seed->public_key().to_bytes();
    std::copy(ed.begin(), ed.end(), identity_public.begin() + 32);
    task->set_identity(identity_public, identity_seed->clone());
    // The peer's entry uses the same layout, with its signing key at offset 32, and is filed under
    // the hex form of its destination. `drain` hands this map to the task.
    std::array<std::uint8_t, 64> key{};
    const auto peer_ed = responder.public_key().to_bytes();
    std::copy(peer_ed.begin(), peer_ed.end(), key.begin() + 32);
    keys.insert_or_assign(responder.destination().to_hex(), key);
  }

  // The remote relay's own node, holding copies of the local messages picked by index.
  void remote_holds(const std::vector<std::size_t>& picks) {
    ASSERT_TRUE(relay_fixture::open_relay(remote_dir, fx.clock()).has_value());
    // `at` throws when a test picks an index beyond the messages published by the constructor. The
    // copies must be in place before the open below, which produces the node that answers offers.
    for (std::size_t i : picks) ASSERT_NO_FATAL_FAILURE(publish_copy(remote_dir, stored.at(i), fx.clock().now_f64()));
    auto opened = relay_fixture::open_relay(remote_dir, fx.clock());
    ASSERT_TRUE(opened.has_value());
    remote.emplace(std::move(*opened));
  }

  const DestinationHash& peer() const { return responder.destination().bytes; }
  // The policy is worked out inside `with` and returned by value, so the access to the shared node
  // is over before `start` calls the task.
  message::OutboundOfferPolicy policy() {
    return node->with([&](PropagationNode& n) { return n.outbound_offer_policy(peer()); });
  }
  bool start() { return task->request_sync_now_with_policy(policy()); }

  void run() { fx.rt.run_until_idle(); }
  // Runs `f` as a task of the runtime (so the sync task finds it), then lets everything settle.
  void inside(std::function<void()> f) {
    fx.rt.spawn(run_inside(std::move(f)));
    run();
  }
  void drain() {
    // `inside` already runs the runtime until idle, so only the direct call needs its own `run`.
    if (on_runtime) {
      inside([this] { task->drain_events(keys); });
    } else {
      task->drain_events(keys);
      run();
    }
  }
  void tick() {
    if (on_runtime) {
      inside([this] { task->tick(); });
    } else {
      task->tick();
      run();
    }
  }
  // One pass of the runner, with the peer answering before and after.
  void pass() {
    // The order matters: the peer's answers are queued first so that `drain` can see them, `tick`
    // then acts on the new state, and the last `react` answers what that produced.
    react();
    drain();
    tick();
    react();
  }
  // Passes until the sync is Idle again (or `rounds` ran out); `step` of virtual time between passes.
  void pump(std::size_t rounds = 4000, cvn::platform::Duration step = {}) {
    // The state is tested before each pass, so a sync that is already Idle gets none. Running out
    // of rounds is not reported, so a test must check the state afterwards.
    for (std::size_t i = 0; i < rounds && task->state() != SyncState::Idle; ++i) {
      // With the default zero step the clock stands still and no peer timer is looked at, so lost
      // parts are asked for again only when a test passes a step.
      if (step > cvn::platform::Duration::zero()) {
        fx.clock().advance(step);
        peer_timeouts();
      }
      pass();
      if (on_pass) on_pass();
    }
  }
  // The receiving transfer's own timer: it asks again for what did not arrive.
  void peer_timeouts() {
    if (!incoming_) return;
    auto action = incoming_->check_timeout();
    // Other outcomes of the timeout check are ignored; the peer never gives up a transfer here.
    if (const auto* r = std::get_if<protocol::TransferAction::SendRequest>(&action.v)) {
      send_encrypted(wire::PacketContext::ResourceReq, r->bytes);
    }
  }

  // The peer's answers to what the task sent since the last call.
  void react();
  void take(const Bytes& packet);
  Bytes answer_offer(const cvn::link::ParsedRequest& request);
  // The response under `id`: one packet when it fits the link, else a response resource, as a
  // relay's link manager sends it.
  void respond_with(const cvn::link::RequestId& id, const Bytes& answer);
  void send(wire::PacketType type, wire::PacketContext context, ByteSpan payload,
            std::uint64_t interface_id = kPeerInterface) {
    // Events go straight into the channel registered under the current link id, so the task must
    // have registered that link before the peer can say anything.
    auto events = fx.actor.destinations.find(wire::DestHash(link_id.bytes));
    ASSERT_NE(events, fx.actor.destinations.end());
    transport::DestinationEvent event{transport::DestinationEvent::InboundPacket{
        cvn::make_shared_bytes(wire::pack_link_packet(link_id, type, context, payload)), interface_id, {},
        transport::InterfaceRegistrationStamp{3, 1}}};
    // `try_send` does not wait for room, so an event the channel refuses fails the test instead of
    // vanishing.
    ASSERT_TRUE(events->second.try_send(std::move(event)).has_value());
  }
  void send_encrypted(wire::PacketContext context, ByteSpan plain) {
    // Encryption needs the session of an accepted link. Resource parts and proofs go through
    // `send` directly instead.
    send(wire::PacketType::Data, context, *responder.link().encrypt(plain));
  }
  // Sends the proof that `react` stored when it accepted the link; calling it again repeats the
  // same bytes.
  void send_proof() { send(wire::PacketType::Proof, wire::PacketContext::Lrproof, proof); }

  // Packets sent through the sync link's endpoint, in order (closing packet included).
  std::vector<Bytes> sent() const {
    // Reads the whole log without filtering by link id, unlike `react`, so packets of earlier
    // links count too. Packets dropped by `drop_resource_packet` are also included, because they
    // were sent.
    std::vector<Bytes> out;
    for (const auto& m : fx.actor.messages) {
      if (const auto* s = std::get_if<TransportMessage::SendLinkEndpoint>(&m.value)) out.push_back(*s->packet.raw);
      if (const auto* u = std::get_if<TransportMessage::SendLinkEndpointAndUnbind>(&m.value)) out.push_back(*u->packet.raw);
    }
    return out;
  }
  std::size_t sent_with(wire::PacketContext context) const {
    std::size_t n = 0;
    for (const Bytes& p : sent()) n += context_of(p) == context ? 1 : 0;
    return n;
  }
  std::vector<TransientId> offered_ids() {
    return node->with([&](PropagationNode& n) {
      auto it = n.sync_sessions().find(peer());
      // An empty list can mean no session or a session without offered ids; `has_session` tells
      // them apart. The ids are copied out so that they stay valid after `with` returns.
      return it == n.sync_sessions().end() ? std::vector<TransientId>{} : it->second.offered_ids;
    });
  }
  bool has_session() {
    return node->with([&](PropagationNode& n) { return n.sync_sessions().contains(peer()); });
  }

  // Declaration order matters here. The responder's initialiser uses this fixture's clock, and
  // members are destroyed in reverse, so the task and the nodes go before the clock and runtime
  // they were given.
  cvn::test::LinkEngineFixture fx;
  bool on_runtime;
  // Both directories are declared before the nodes, so they are removed only after the nodes using
  // them are gone.
  relay_fixture::RelayDir local_dir;
  relay_fixture::RelayDir remote_dir;
  std::vector<relay_fixture::Stored> stored;
  std::shared_ptr<SharedPropagationNode> node;
  // Set by `remote_holds`; an offer needs either this node or a scripted `reply`.
  std::optional<PropagationNode> remote;
  std::optional<PropagationSyncTask> task;
  std::optional<cvn::crypto::Ed25519PrivateKey> identity_seed;
  std::array<std::uint8_t, 64> identity_public{};
  propagation_sync::PeerIdentityKeys keys;
  cvn::test::LinkResponder responder;

  // The peer's behaviour.
  bool prove_links = true;        // answer a link request with its proof
  std::optional<Bytes> reply;     // the "/offer" reply; the remote node's answer when absent
  // When false, the request is swallowed before `answer_offer`, so `offer_bodies` stays unchanged
  // too. An offer sent as a resource is still received and counted.
  bool answer_offers = true;
  // When false, payloads are still collected and their proofs recorded in `proofs`; only the
  // sending is left out.
  bool prove_resources = true;
  // Does not apply to offers that arrive as a resource; their parts are always requested.
  bool request_parts = true;   // ask for parts as soon as an advertisement arrives
  std::function<bool()> drop_resource_packet;  // true drops a resource packet on its way to the peer
  std::size_t advance_before_proof_ms = 0;     // virtual time between link request and proof
  std::function<void()> on_pass;               // looks at the task after every pass of `pump`
  std::function<void(Bytes&)> alter_response;  // changes a packed response before it goes out
  std::optional<cvn::link::RequestId> respond_under;  // answers under this id instead of the request's

  // What the peer saw.
  wire::LinkId link_id{};
  Bytes proof;
  std::vector<Bytes> offer_bodies;
  std::size_t offer_resources = 0;  // offers that came as a request resource
  std::optional<protocol::ResourceAdvertisement> offer_advert;  // the one being taken
  std::optional<std::array<std::uint8_t, 64>> identified;
  std::vector<Bytes> resources;  // whole payloads received (segments joined)
  std::vector<protocol::ResourceAdvertisement> adverts;
  std::vector<Bytes> proofs;     // resource proofs the peer sent, in order
  std::size_t close_packets = 0;
  std::vector<protocol::ResourceAdvertisement> reply_adverts;  // responses sent as a resource
  std::size_t reply_parts_sent = 0;
  bool reply_proved = false;  // the task's proof of a response resource arrived and holds

 private:
  std::optional<protocol::OutboundTransfer> reply_out_;
  // Index of the first log entry `react` has not read. It only moves forward, so the actor's log
  // must not be cleared or shortened during a test.
  std::size_t seen_ = 0;
  // The peer takes one transfer at a time; a new advertisement replaces the one in progress.
  std::optional<protocol::InboundTransfer> incoming_;
  std::optional<protocol::MultiSegmentInbound> segments_;
  // Remembered from the advertisement, because it says which slot of `segments_` the finished
  // transfer fills.
  std::uint64_t segment_index_ = 0;
};

inline Bytes Harness::answer_offer(const cvn::link::ParsedRequest& request) {
  offer_bodies.push_back(request.data);
  // A scripted reply wins over the remote node, but the body has been recorded by then, so tests
  // can inspect the offer in both cases.
  if (reply) return *reply;
  EXPECT_TRUE(remote.has_value());
  const auto& id_key = identified.value_or(std::array<std::uint8_t, 64>{});
  const auto identity_hash = cvn::crypto::truncated_hash(id_key);
  auto evaluated = remote->evaluate_offer_request(request.data, remote->own_destination(), identity_hash);
  // A request the node cannot evaluate is answered with InvalidData and does not fail the test, so
  // the task sees the refusal as a normal reply.
  if (!evaluated) return PropagationNode::encode_offer_response(OfferResponse(OfferResponse::Kind::InvalidData));
  return PropagationNode::encode_offer_response(std::move(*evaluated).into_wire_response());
}

// Works in two steps: it scans the new log entries, accepting links and copying out packets, and
// only then lets `take` handle the copies. Handling a packet therefore never depends on references
// into the log.
inline void Harness::react() {
  std::vector<Bytes> fresh;
  auto& actor = fx.actor;
  for (; seen_ < actor.messages.size(); ++seen_) {
    const auto& value = actor.messages[seen_].value;
    if (std::holds_alternative<TransportMessage::SendLinkRequest>(value)) {
      // The bytes come from the newest recorded link request, not from the log entry, so this
      // expects at most one new request per call.
      const Bytes& request = actor.link_requests.back();
      // The entry still counts as read, so switching `prove_links` on later does not answer this
      // request.
      if (!prove_links) continue;
      auto answer = responder.accept(request);
      ASSERT_TRUE(answer.has_value()) << answer.error();
      link_id = responder.link().link_id();
      proof = std::move(*answer);
      // The clock moves before the proof is delivered, so the task sees this time as the delay
      // between its request and the proof.
      if (advance_before_proof_ms > 0) fx.clock().advance(std::chrono::milliseconds(advance_before_proof_ms));
      send_proof();
    } else if (const auto* s = std::get_if<TransportMessage::SendLinkEndpoint>(&value); s && s->link_id == link_id) {
      fresh.push_back(*s->packet.raw);
    } else if (const auto* u = std::get_if<TransportMessage::SendLinkEndpointAndUnbind>(&value);
               u && u->link_id == link_id) {
      fresh.push_back(*u->packet.raw);
    }
  }
  for (const Bytes& packet : fresh) take(packet);
}

inline void Harness::take(const Bytes& packet) {
  using protocol::TransferAction;
  const auto context = context_of(packet);
  const ByteSpan payload = payload_of(packet);
  // Transfer calls return an action that may or may not ask for more; anything other than a
  // request is left unsent.
  auto send_request = [&](const TransferAction& action) {
    if (const auto* r = std::get_if<TransferAction::SendRequest>(&action.v)) {
      send_encrypted(wire::PacketContext::ResourceReq, r->bytes);
    }
  };
  const bool resource_packet = context == wire::PacketContext::ResourceAdv || context == wire::PacketContext::Resource ||
                               context == wire::PacketContext::ResourceHmu;
  // The callback runs only for the three resource contexts, so one that counts its calls counts
  // resource packets alone.
  if (resource_packet && drop_resource_packet && drop_resource_packet()) return;
  switch (context) {
    case wire::PacketContext::Lrrtt: ASSERT_TRUE(responder.receive_rtt(packet).has_value()); return;
    case wire::PacketContext::LinkIdentify: {
      auto identity = responder.identification(packet);
      ASSERT_TRUE(identity.has_value()) << identity.error();
      identified = *identity;
      return;
    }
    case wire::PacketContext::Request: {
      if (!answer_offers) return;
      auto request = responder.link().handle_request(payload);
      ASSERT_TRUE(request.has_value());
      // A single packet's response names the packet that carried the request.
      const cvn::link::RequestId id = wire::hash::truncated_packet_hash(packet, wire::HeaderType::Header1).bytes;
      ASSERT_NO_FATAL_FAILURE(respond_with(id, answer_offer(*request)));
      return;
    }
    case wire::PacketContext::LinkClose: {
      ++close_packets;
      (void)responder.link().receive_teardown(payload);
      return;
    }
    case wire::PacketContext::ResourceAdv: {
      auto adv = responder.advertisement(packet);
      ASSERT_TRUE(adv.has_value()) << adv.error();
      if (adv->flags.is_request) {
        // A set `offer_advert` marks the transfer now under way as an offer. The Resource case
        // uses it to choose between answering a request and storing a payload.
        offer_advert = *adv;
        auto transfer = protocol::InboundTransfer::from_advertisement(*adv, 500ms, fx.clock());
        ASSERT_TRUE(transfer.has_value());
        incoming_.emplace(std::move(*transfer));
        send_request(incoming_->request_next());
        return;
      }
      adverts.push_back(*adv);
      // Segments are numbered from 1, and only the first creates the collector. With two segments,
      // the advertisement of segment 1 sets it up and that of segment 2 reuses it, so segment 1
      // has to come first.
      if (adv->segment_index == 1) {
        auto collector = protocol::MultiSegmentInbound::create(adv->total_segments, adv->original_hash);
        ASSERT_TRUE(collector.has_value());
        segments_.emplace(std::move(*collector));
      }
      segment_index_ = adv->segment_index;
      auto transfer = protocol::InboundTransfer::from_advertisement(*adv, 500ms, fx.clock());
      ASSERT_TRUE(transfer.has_value());
      incoming_.emplace(std::move(*transfer));
      if (request_parts) send_request(incoming_->request_next());
      return;
    }
    case wire::PacketContext::Resource: {
      // Parts arriving when no transfer is open, such as a repeat after completion, are ignored.
      if (!incoming_) return;
      TransferAction action = incoming_->receive_part(payload);
      if (!action.is<TransferAction::Complete>()) {
        send_request(action);
        return;
      }
      auto done = incoming_->complete(protocol::link_decryptor(*responder.link().session_keys()));
      ASSERT_TRUE(done.has_value());
      // Cleared before anything is sent, so that neither late parts nor `peer_timeouts` touch a
      // finished transfer.
      incoming_.reset();
      if (offer_advert) {
        // An offer too large for one packet: answered under the id its advertisement carries.
        const protocol::ResourceAdvertisement adv = *std::exchange(offer_advert, std::nullopt);
        offer_resources += 1;
        // The proof goes out before the response, so the task learns that its offer arrived before
        // it reads the answer.
        if (prove_resources) send(wire::PacketType::Proof, wire::PacketContext::ResourcePrf, done->proof);
        if (!answer_offers) return;
        auto request = cvn::link::Link::parse_request(done->data);
        ASSERT_TRUE(request.has_value());
        cvn::link::RequestId id{};
        ASSERT_TRUE(adv.request_id.has_value());
        // The advertisement holds the id as a byte string of any length, so its size is checked
        // before it is copied into the fixed-size id.
        ASSERT_EQ(adv.request_id->size(), id.size());
        std::copy(adv.request_id->begin(), adv.request_id->end(), id.begin());
        ASSERT_NO_FATAL_FAILURE(respond_with(id, answer_offer(*request)));
        return;
      }
      ASSERT_TRUE(segments_.has_value());
      ASSERT_TRUE(segments_->set_segment_data(segment_index_, std::move(done->data)).has_value());
      proofs.push_back(done->proof);
      // Each segment is proved on its own. With two segments the peer sends two proofs, but
      // `resources` gains one entry, after the second.
      if (prove_resources) send(wire::PacketType::Proof, wire::PacketContext::ResourcePrf, done->proof);
      if (segments_->is_complete()) {
        auto whole = segments_->reassemble();
        ASSERT_TRUE(whole.has_value());
        resources.push_back(std::move(*whole));
        segments_.reset();
      }
      return;
    }
    case wire::PacketContext::ResourceReq: {
      if (!reply_out_) return;
      auto plain = responder.link().decrypt(payload);
      ASSERT_TRUE(plain.has_value());
      // One request can yield several actions: the parts asked for and, where more part hashes are
      // needed, a hashmap update.
      for (auto& action : reply_out_->handle_request(*plain)) {
        if (const auto* part = std::get_if<TransferAction::SendPart>(&action.v)) {
          reply_parts_sent += 1;
          // Parts go out as they are because `respond_with` built the resource with the link's
          // encryptor; the hashmap update is plain and is encrypted here.
          send(wire::PacketType::Data, wire::PacketContext::Resource, part->bytes);
        } else if (const auto* hmu = std::get_if<TransferAction::SendHmu>(&action.v)) {
          send_encrypted(wire::PacketContext::ResourceHmu, hmu->bytes);
        }
      }
      return;
    }
    case wire::PacketContext::ResourcePrf: {
      // A proof that does not hold leaves the transfer open, so a later valid one can still
      // complete it.
      if (reply_out_ && reply_out_->handle_proof(payload)) {
        reply_proved = true;
        reply_out_.reset();
      }
      return;
    }
    case wire::PacketContext::ResourceHmu: {
      if (!incoming_) return;
      auto plain = responder.link().decrypt(payload);
      ASSERT_TRUE(plain.has_value());
      auto update = protocol::parse_hashmap_update(*plain);
      ASSERT_TRUE(update.has_value());
      // The new hashes may let the transfer name further parts, in which case the next request
      // goes out at once.
      send_request(incoming_->hashmap_update(update->segment, update->map_hashes));
      return;
    }
    default: return;
  }
}

inline void Harness::respond_with(const cvn::link::RequestId& id, const Bytes& answer) {
  auto packed = cvn::link::Link::pack_response(respond_under.value_or(id), answer);
  ASSERT_TRUE(packed.has_value());
  // Runs before the size check, so a test that enlarges the response can turn it from a packet
  // into a resource.
  if (alter_response) alter_response(*packed);
  // A response of exactly `mdu` bytes still travels in one packet; one byte more makes it a
  // resource.
  if (packed->size() <= responder.link().mdu()) {
    send_encrypted(wire::PacketContext::Response, *packed);
    return;
  }
  auto keys = responder.link().session_keys();
  ASSERT_TRUE(keys.has_value());
  auto built = protocol::OutboundResource::create(*packed, false, protocol::link_encryptor(*keys));
  ASSERT_TRUE(built.has_value());
  const cvn::link::RequestId under = respond_under.value_or(id);
  // The id and the response flag tie the resource to the task's request. They must be set before
  // the resource is moved into the transfer, since the advertisement is made from it.
  built->request_id = Bytes(under.begin(), under.end());
  built->flags.is_response = true;
  reply_out_.emplace(protocol::OutboundTransfer::from_prebuilt(std::move(*built), 500ms, fx.clock()));
  // The first tick must produce the advertisement. Parts follow only when the task asks for them,
  // in the ResourceReq case of `take`.
  protocol::TransferAction action = reply_out_->tick();
  const auto* adv = std::get_if<protocol::TransferAction::SendAdvertisement>(&action.v);
  ASSERT_NE(adv, nullptr);
  auto decoded = protocol::ResourceAdvertisement::unpack(adv->bytes);
  ASSERT_TRUE(decoded.has_value());
  reply_adverts.push_back(*decoded);
  send_encrypted(wire::PacketContext::ResourceAdv, adv->bytes);
}

}  // namespace epistra::propagation::sync_harness
