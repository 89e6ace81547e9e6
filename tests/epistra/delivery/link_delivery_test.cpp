// The link delivery manager against the fake routing actor on the deterministic runtime's manual
// clock, with a remote peer that answers every link with a real responder link and its own packets.
#include "epistra/delivery/link_delivery/manager.hpp"

#include "cvn/platform/log.hpp"
#include "cvn/protocol/resource_control.hpp"
#include "cvn/protocol/resource_inbound.hpp"
#include "cvn/protocol/resource_outbound.hpp"
#include "cvn/test/link_engine.hpp"
#include "cvn/test/link_responder.hpp"
#include "cvn/transport/messages.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/header.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace epistra::delivery::link_delivery_test {
namespace {

using namespace std::chrono_literals;
using cvn::link::LinkState;
using transport::TransportMessage;

// A message whose wire image is exactly `size` bytes; `tag` makes its id its own.
EpMessage message_of_size(std::size_t size, std::uint8_t tag) {
  // Everything ahead of the content takes 108 bytes: 96 bytes of `tag`, the array byte, 9 bytes of
  // float64 timestamp and 2 bytes of empty title. The content header, the content and one closing
  // byte for the empty map fill up the rest. `size` must be at least 111, as the subtractions
  // below are unsigned and would wrap.
  Bytes wire(96, tag);
  wire.push_back(0x94);
  wire.push_back(0xcb);
  const std::array<std::uint8_t, 8> timestamp{0x41, 0xd9, 0x00, 0x00, 0x00, 0x00, 0x00, tag};
  wire.insert(wire.end(), timestamp.begin(), timestamp.end());
  wire.push_back(0xc4);
  wire.push_back(0x00);  // empty title
  // For size 150 this is 150 - 108 - 1 = 41, which leaves a 2-byte header and 39 bytes of content:
  // 108 + 2 + 39 + 1 = 150.
  const std::size_t rest = size - wire.size() - 1;  // the content with its header, then the empty map
  std::size_t length = 0;
  // The shortest MessagePack binary header that can hold the length is picked, since a header's
  // own width changes how much content fits. At size 366 the rest is 257 and the content 255
  // bytes, the last length for the one-byte form; at 367 the rest is 258, so the two-byte form is
  // used with 255 bytes again.
  if (rest - 2 <= 0xff) {
    length = rest - 2;
    wire.insert(wire.end(), {0xc4, static_cast<std::uint8_t>(length)});
  } else if (rest - 3 <= 0xffff) {
    length = rest - 3;
    wire.insert(wire.end(), {0xc5, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
  } else {
    // The four-byte length form, reached by the mebibyte message: 1,048,576 - 109 = 1,048,467 for
    // the rest, of which 5 bytes are header and 1,048,462 content.
    length = rest - 5;
    wire.insert(wire.end(), {0xc6, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                             static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
  }
  for (std::size_t i = 0; i < length; ++i) wire.push_back(static_cast<std::uint8_t>((i * 131 + tag) % 251));
  wire.push_back(0x80);
  auto message = EpMessage::unpack(wire);
  EXPECT_TRUE(message.has_value());
  EXPECT_EQ(message->wire().size(), size);
  return std::move(*message);
}

// Filler with a fixed pattern: equal lengths give equal bytes and a shorter result is a prefix of
// a longer one. A test that has to tell two payloads of one length apart must change a byte
// itself, as the forty-packet test does with the first one.
Bytes opaque(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 7 + 3) % 253);
  return out;
}

// The interface that peer packets arrive on unless a test passes another. The manager binds the
// link to the interface its link proof came in on, so the end-to-end test expects this value in
// the binding and the wrong-interface test expects it in the warning's field.
constexpr std::uint64_t kPeerInterface = 7;

// Builds a raw link packet: the link id stands in the header's destination field and the payload
// follows as given. Nothing is encrypted here, so the caller passes ciphertext where the context
// calls for it and plain bytes for proofs and resource parts.
Bytes packet_to(const wire::LinkId& link_id, wire::PacketType type, wire::PacketContext context, ByteSpan payload) {
  wire::PacketHeader header;
  header.packet_type = type;
  header.destination_type = 3;
  header.context = context;
  header.destination_hash = link_id.bytes;
  Bytes packet = header.pack();
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

// These helpers dereference the parsed header without a check, so they are meant for packets with
// a readable header, such as those recorded by the fake actor or built by packet_to.
wire::PacketContext context_of(const Bytes& packet) { return wire::PacketHeader::unpack(packet)->first.context; }
wire::PacketType type_of(const Bytes& packet) { return wire::PacketHeader::unpack(packet)->first.packet_type; }
// The result is a view into `packet`, starting at the offset where the header ended. The packet
// must outlive it, so don't pass a temporary and keep the span.
ByteSpan payload_of(const Bytes& packet) {
  return ByteSpan(packet).subspan(wire::PacketHeader::unpack(packet)->second);
}

// Declared ahead because the peer keeps a pointer to the harness while the harness's methods take
// peers. The peer's methods that reach into the harness are therefore defined after both types are
// complete.
struct Harness;

// The recipient at the far end of the daemon's links: a real responder link per link, which
// proves what it is sent, takes resources and pushes its own back.
class RemotePeer {
 public:
  RemotePeer(Harness& h);

  const wire::DestHash& destination() const { return responder.destination(); }
  cvn::link::Link& link() { return responder.link(); }

  // Sends a packet of the link to the manager, as the actor hands packets on.
  void send(wire::PacketType type, wire::PacketContext context, ByteSpan payload,
            std::uint64_t interface_id = kPeerInterface);
  // Encrypts with the peer's own session, so the link must have been accepted through prove_link
  // first; the result of encrypt is dereferenced unchecked.
  void send_encrypted(wire::PacketContext context, ByteSpan plain) {
    send(wire::PacketType::Data, context, *link().encrypt(plain));
  }
  // Answers what the manager sent on the link since the last call.
  void react();

  // A resource pushed to the manager; the advertisement can be altered before it goes.
  cvn::protocol::ResourceHash push(ByteSpan data,
                                   const std::function<void(cvn::protocol::ResourceAdvertisement&)>& alter = {});

  // Sends the advertisement of one of its resources again.
  void readvertise(const cvn::protocol::ResourceHash& hash) {
    // Repeats the packed advertisement as push stored it, with any alteration included, but
    // encrypted afresh. The hash must come from an earlier push, since at() throws for an unknown
    // one.
    send_encrypted(wire::PacketContext::ResourceAdv, adverts_.at(hash));
  }

  cvn::test::LinkResponder responder;
  // Set by prove_link. Both directions depend on it: send looks up the manager's event channel
  // under this id, and react picks out the packets that carry it.
  wire::LinkId link_id;
  // When false, message packets are still opened and recorded but left unproved, which keeps the
  // delivery waiting. A packet that react has already passed over is not proved later, so a test
  // must switch this back on before the react that reads the packet.
  bool prove_messages = true;
  // The context put on message proofs. One intake test changes it to None to show that the manager
  // accepts that form too while it awaits a proof.
  wire::PacketContext proof_context = wire::PacketContext::LinkProof;
  std::vector<Bytes> messages;        // opened message packets
  std::vector<Bytes> resources;       // whole resources received (segments joined)
  std::vector<Bytes> data_proofs;     // proofs of the data packets it sent
  std::vector<cvn::protocol::ResourceHash> refusals;   // receiver cancels of its own resources
  std::vector<cvn::protocol::ResourceHash> requests_for;  // its resources the manager asked parts of
  std::vector<cvn::protocol::ResourceHash> proved;     // its resources the manager proved
  std::optional<cvn::protocol::ResourceHash> last_advertised;  // of the manager's resources

 private:
  void take(const Bytes& packet);
  Harness* h_;
  // Read positions in the actor's two records, one for channel messages and one for packets sent
  // through the dispatch handle. They move forward past packets of other links as well, so a
  // packet is handled at most once.
  std::size_t seen_messages_ = 0;
  std::size_t seen_dispatch_ = 0;
  // The resource segment now being received from the manager. It is empty between segments, and
  // parts or hashmap updates that come then are ignored.
  std::optional<cvn::protocol::InboundTransfer> incoming_;
  // Data of the finished segments of the current resource, in order of completion. It is cleared
  // when an advertisement with segment index 1 arrives and moved out once segments_left_ reaches
  // zero.
  Bytes joined_;
  std::uint64_t segments_left_ = 0;
  // Transfers the peer has pushed, by resource hash. Finished and refused ones stay here, so a
  // later part request or proof can still be matched against them.
  std::map<cvn::protocol::ResourceHash, cvn::protocol::OutboundTransfer> outgoing_;
  std::map<cvn::protocol::ResourceHash, Bytes> adverts_;
};

struct Harness {
  // `capacity` is the size of the channel to the actor, so a small value lets a test fill it. With
  // `with_dispatch` the manager binds and sends through the dispatch handle, and packets then turn
  // up in the actor's dispatch records rather than among its channel messages.
  explicit Harness(std::size_t capacity = 64, bool with_dispatch = false) : fx(capacity, with_dispatch) {
    fx.actor.clock = &fx.clock();
    if (with_dispatch) manager.set_link_endpoint_dispatch_handle(*fx.dispatch);
  }

  cvn::test::LinkEngineFixture fx;
  // Built from the fixture's channel and clock, so `fx` has to be declared, and thereby
  // constructed, before it.
  LinkDeliveryManager manager{fx.main, std::nullopt, std::nullopt, fx.clock()};
  KnownDestinationKeys keys;

  void run() { fx.rt.run_until_idle(); }
  // The manager handles what has already arrived, then the runtime lets the actor answer. An
  // answer produced by that run is seen by the next drain, which is why many tests drain twice in
  // a row.
  void drain() {
    manager.drain_events(keys);
    run();
  }
  // One runner tick: the drain, then the tick.
  std::vector<DeliveryResult> tick() {
    manager.drain_events(keys);
    auto results = manager.tick();
    run();
    return results;
  }
  // Moves the manual clock and calls nothing on the manager, so a passed deadline shows up at the
  // next tick. That lets the tests stop exactly on a limit and then step one nanosecond beyond it.
  void advance(platform::Duration d) { fx.clock().advance(d); }

  // The peer accepts the link's request and sends its link proof.
  void prove_link(const wire::LinkId& link_id, RemotePeer& peer) {
    // The link request may still be waiting in the channel; running first puts it among the
    // actor's recorded requests.
    run();
    bool accepted = false;
    Bytes proof;
    // More than one request can be recorded for a destination, so the peer accepts them in turn
    // until its link has the wanted id. Requests for other destinations are skipped, as the
    // responder could not answer for them.
    for (const Bytes& request : fx.actor.link_requests) {
      auto parsed = wire::PacketHeader::unpack(request);
      if (!parsed || parsed->first.dest_hash() != peer.destination()) continue;
      auto answer = peer.responder.accept(request);
      // A fatal assertion leaves this function but not the test that called it. Callers therefore
      // wrap the call in ASSERT_NO_FATAL_FAILURE, or they would go on with a half-built link.
      ASSERT_TRUE(answer.has_value());
      if (peer.responder.link().link_id() == link_id) {
        proof = std::move(*answer);
        accepted = true;
        break;
      }
    }
    ASSERT_TRUE(accepted);
    // The id must be in place before the proof is sent, because send uses it to find the event
    // channel and to address the packet.
    peer.link_id = link_id;
    peer.send(wire::PacketType::Proof, wire::PacketContext::Lrproof, proof);
  }

  // Brings a started link through the handshake with the peer's real packets: the link proof, the
  // endpoint bind and the RTT packet. The delivery is then Identifying on an Active link.
  void establish(const wire::LinkId& link_id, RemotePeer& peer);

  // Runner ticks with the peer answering in between, until a result comes or nothing moves.
  std::vector<DeliveryResult> pump(std::vector<RemotePeer*> peers, std::size_t rounds = 20000) {
    // Returns as soon as one tick yields results, so the list holds the results of that single
    // tick. With no result it gives up after three quiet rounds in a row or after `rounds`. The
    // peers answer before and after the tick, so a request and its reply can pass within one
    // round.
    std::vector<DeliveryResult> all;
    std::size_t still = 0;  // rounds in a row that sent nothing: a step may only change a state
    for (std::size_t i = 0; i < rounds && still < 3; ++i) {
      // Progress is measured by what the manager sent through either path. Packets from the peer
      // go straight into the destination's event channel and don't count.
      const std::size_t before = fx.actor.messages.size() + fx.actor.dispatch_packets.size();
      for (RemotePeer* p : peers) p->react();
      auto results = tick();
      for (RemotePeer* p : peers) p->react();
      std::move(results.begin(), results.end(), std::back_inserter(all));
      if (!all.empty()) return all;
      // A quiet tick may have left an answer that the manager has not read yet. One more drain
      // gives it the chance to act, and the round counts as still only if that too sent nothing.
      if (fx.actor.messages.size() + fx.actor.dispatch_packets.size() == before) {
        drain();
        still = fx.actor.messages.size() + fx.actor.dispatch_packets.size() == before ? still + 1 : 0;
      } else {
        still = 0;
      }
    }
    return all;
  }

  // Packets sent through the endpoint of a link, in order.
  std::vector<Bytes> sent_on(const wire::LinkId& link_id) const {
    // Covers ordinary endpoint sends through the channel. A close packet travels in
    // SendLinkEndpointAndUnbind and packets sent through the dispatch handle are recorded in
    // dispatch_packets, so neither appears here; react is the place that reads all three.
    std::vector<Bytes> out;
    for (const auto* s : fx.actor.all<TransportMessage::SendLinkEndpoint>()) {
      if (s->link_id == link_id) out.push_back(*s->packet.raw);
    }
    return out;
  }
  std::size_t sent_with(const wire::LinkId& link_id, wire::PacketContext context) const {
    std::size_t n = 0;
    for (const Bytes& p : sent_on(link_id)) n += context_of(p) == context ? 1 : 0;
    return n;
  }
};

void Harness::establish(const wire::LinkId& link_id, RemotePeer& peer) {
  // Each step depends on the answer to the one before: the proof must be queued before the first
  // drain, and the bind answered before the second. The confirmation of the RTT packet is still
  // unread when this returns, so a test that needs it settled drains once more.
  ASSERT_NO_FATAL_FAILURE(prove_link(link_id, peer));
  drain();  // the proof: the bind goes out
  drain();  // the bind's answer: the RTT packet goes out
  peer.react();
  ASSERT_EQ(peer.link().state(), LinkState::Active);
}

RemotePeer::RemotePeer(Harness& h) : responder(h.fx.clock()), h_(&h) {
  // The responder's public signing key fills the second half of the 64-byte entry, bytes 32 to 63.
  // The entry is filed under the hex form of the destination hash, and the manager receives this
  // table on each drain to check the link proof; without an entry the proof is ignored.
  std::array<std::uint8_t, 64> key{};
  const auto ed = responder.public_key().to_bytes();
  std::copy(ed.begin(), ed.end(), key.begin() + 32);
  h.keys.insert_or_assign(responder.destination().to_hex(), key);
}

void RemotePeer::send(wire::PacketType type, wire::PacketContext context, ByteSpan payload,
                      std::uint64_t interface_id) {
  // Uses the channel the manager registered for the link id, the same way the actor would hand a
  // packet on. After the manager deregisters the id, or before the registration has been run, the
  // lookup fails the test.
  auto events = h_->fx.actor.destinations.find(wire::DestHash(link_id.bytes));
  ASSERT_NE(events, h_->fx.actor.destinations.end());
  // The interface id and the registration stamp travel with the packet. The end-to-end test finds
  // both again in the manager's binding: interface 7 with owner stamp {3, 1}.
  transport::DestinationEvent event{transport::DestinationEvent::InboundPacket{
      cvn::make_shared_bytes(packet_to(link_id, type, context, payload)), interface_id, {},
      transport::InterfaceRegistrationStamp{3, 1}}};
  // The packet is queued and not yet handled. The manager sees it at its next drain, so several
  // sends before one drain arrive together and in order.
  ASSERT_TRUE(events->second.try_send(std::move(event)).has_value());
}

void RemotePeer::react() {
  // New packets are gathered from both records and then answered. Order is kept within a record,
  // with channel messages ahead of dispatch packets, whatever the real order between the two was.
  std::vector<Bytes> fresh;
  auto& actor = h_->fx.actor;
  for (; seen_messages_ < actor.messages.size(); ++seen_messages_) {
    const auto& value = actor.messages[seen_messages_].value;
    if (const auto* s = std::get_if<TransportMessage::SendLinkEndpoint>(&value); s && s->link_id == link_id) {
      fresh.push_back(*s->packet.raw);
    } else if (const auto* u = std::get_if<TransportMessage::SendLinkEndpointAndUnbind>(&value);
               u && u->link_id == link_id) {
      fresh.push_back(*u->packet.raw);
    }
  }
  for (; seen_dispatch_ < actor.dispatch_packets.size(); ++seen_dispatch_) {
    const Bytes& raw = actor.dispatch_packets[seen_dispatch_];
    if (wire::PacketHeader::unpack(raw)->first.link_id() == link_id) fresh.push_back(raw);
  }
  for (const Bytes& packet : fresh) take(packet);
}

// Plays the receiving side for the manager's messages and resources and the sending side for the
// peer's own pushes, chosen by packet context. Failed assertions return from here alone, so the
// test records the failure but react carries on with the next packet.
void RemotePeer::take(const Bytes& packet) {
  using cvn::protocol::TransferAction;
  const auto context = context_of(packet);
  const ByteSpan payload = payload_of(packet);
  // Accepts any transfer action and sends something only for SendRequest, so callers can pass on
  // whatever the transfer returned without looking at it first.
  auto send_request = [&](const TransferAction& action) {
    if (const auto* r = std::get_if<TransferAction::SendRequest>(&action.v)) {
      send_encrypted(wire::PacketContext::ResourceReq, r->bytes);
    }
  };
  switch (context) {
    // Reading the RTT packet completes the responder's side of the handshake; establish checks
    // right afterwards that the link has become Active.
    case wire::PacketContext::Lrrtt:
      ASSERT_TRUE(link().receive_rtt_packet(payload).has_value());
      return;
    case wire::PacketContext::None:
      // Context None is shared by messages and by proofs in that form, so the packet type decides.
      // Without this check a proof of the peer's own data would be opened as a message.
      if (type_of(packet) == wire::PacketType::Proof) {
        data_proofs.emplace_back(payload.begin(), payload.end());
        return;
      }
      messages.push_back(*responder.open(packet));
      // The proof is made over the whole received packet, header included, and sent under the
      // context the test has chosen.
      if (prove_messages) send(wire::PacketType::Proof, proof_context, *responder.prove(packet));
      return;
    case wire::PacketContext::LinkProof:
      data_proofs.emplace_back(payload.begin(), payload.end());
      return;
    case wire::PacketContext::ResourceAdv: {
      auto adv = responder.advertisement(packet);
      ASSERT_TRUE(adv.has_value());
      last_advertised = adv->resource_hash;
      // Segment 1 opens a new resource and sets how many segments to expect. Later segments keep
      // joined_ and the count, so a resource of two segments ends up as one entry in `resources`.
      if (adv->segment_index == 1) {
        joined_.clear();
        segments_left_ = adv->total_segments;
      }
      auto transfer = cvn::protocol::InboundTransfer::from_advertisement(*adv, 500ms, h_->fx.clock());
      ASSERT_TRUE(transfer.has_value());
      // A new advertisement replaces an unfinished transfer. The first part request follows at
      // once, because the manager sends parts only when asked.
      incoming_.emplace(std::move(*transfer));
      send_request(incoming_->request_next());
      return;
    }
    case wire::PacketContext::Resource: {
      if (!incoming_) return;
      TransferAction action = incoming_->receive_part(payload);
      // Until the last part is in, the transfer may ask for more parts or want nothing yet;
      // send_request handles both.
      if (!action.is<TransferAction::Complete>()) {
        send_request(action);
        return;
      }
      auto done = incoming_->complete(cvn::protocol::link_decryptor(*link().session_keys()));
      ASSERT_TRUE(done.has_value());
      incoming_.reset();
      joined_.insert(joined_.end(), done->data.begin(), done->data.end());
      // Each segment is proved on its own, before the whole is known to be complete, so the
      // manager can go on to the next one.
      send(wire::PacketType::Proof, wire::PacketContext::ResourcePrf, done->proof);
      // joined_ is left in a moved-from state here. That is fine because the next segment 1 clears
      // it before anything is appended.
      if (--segments_left_ == 0) resources.push_back(std::move(joined_));
      return;
    }
    case wire::PacketContext::ResourceReq: {
      auto plain = link().decrypt(payload);
      ASSERT_TRUE(plain.has_value());
      // A request starting with 0xFF has four more bytes before the resource hash, so the hash
      // begins at offset 5 instead of 1. The size check then asks for 32 bytes from there: at
      // least 37 bytes in the long form and 33 in the short one.
      const std::size_t at = (*plain)[0] == 0xFF ? 5 : 1;
      ASSERT_GE(plain->size(), at + 32);
      cvn::protocol::ResourceHash hash{};
      std::copy_n(plain->begin() + static_cast<std::ptrdiff_t>(at), 32, hash.begin());
      auto it = outgoing_.find(hash);
      // A request naming a resource the peer never pushed is ignored. Known ones are recorded
      // before they are answered, so a repeated request shows up as a repeated entry.
      if (it == outgoing_.end()) return;
      requests_for.push_back(hash);
      for (const auto& action : it->second.handle_request(*plain)) {
        // Parts go out as they are, since new_encrypted already encrypted the resource data, while
        // a hashmap update is encrypted as a packet of the link.
        if (const auto* part = std::get_if<TransferAction::SendPart>(&action.v)) {
          send(wire::PacketType::Data, wire::PacketContext::Resource, part->bytes);
        } else if (const auto* hmu = std::get_if<TransferAction::SendHmu>(&action.v)) {
          send_encrypted(wire::PacketContext::ResourceHmu, hmu->bytes);
        }
      }
      return;
    }
    case wire::PacketContext::ResourceHmu: {
      if (!incoming_) return;
      auto plain = link().decrypt(payload);
      ASSERT_TRUE(plain.has_value());
      auto update = cvn::protocol::parse_hashmap_update(*plain);
      ASSERT_TRUE(update.has_value());
      // The new map hashes tell the transfer which parts come next, so the update can lead
      // directly to another request.
      send_request(incoming_->hashmap_update(update->segment, update->map_hashes));
      return;
    }
    case wire::PacketContext::ResourcePrf: {
      // The proof is offered to each pushed transfer, and the one that accepts it is recorded as
      // proved.
      for (auto& [h, transfer] : outgoing_) {
        if (transfer.handle_proof(payload)) proved.push_back(h);
      }
      return;
    }
    case wire::PacketContext::ResourceRcl: {
      auto plain = link().decrypt(payload);
      ASSERT_TRUE(plain.has_value());
      // A cancel is exactly the 32 bytes of a resource hash once decrypted; anything else fails
      // the test.
      ASSERT_EQ(plain->size(), 32u);
      cvn::protocol::ResourceHash hash{};
      std::copy_n(plain->begin(), 32, hash.begin());
      refusals.push_back(hash);
      return;
    }
    // Keepalives and close packets, among others, need no answer from the peer. A test that cares
    // about them looks at the actor's records.
    default: return;
  }
}

cvn::protocol::ResourceHash RemotePeer::push(ByteSpan data,
                                             const std::function<void(cvn::protocol::ResourceAdvertisement&)>& alter) {
  using cvn::protocol::TransferAction;
  // The transfer is real and keeps its true values; its first tick yields the advertisement.
  // `alter` changes only the copy that is sent, which is how tests announce a false size or
  // segment number for sound data.
  auto transfer = cvn::protocol::OutboundTransfer::new_encrypted(data, false, 500ms, *link().session_keys(),
                                                                 h_->fx.clock());
  EXPECT_TRUE(transfer.has_value());
  TransferAction first = transfer->tick();
  EXPECT_TRUE(first.is<TransferAction::SendAdvertisement>());
  auto adv = cvn::protocol::ResourceAdvertisement::unpack(first.as<TransferAction::SendAdvertisement>().bytes);
  EXPECT_TRUE(adv.has_value());
  if (alter) alter(*adv);
  // Read after the alteration, so the maps and the returned value use the hash that the manager
  // will see and name in requests, refusals and proofs.
  const cvn::protocol::ResourceHash hash = adv->resource_hash;
  outgoing_.insert_or_assign(hash, std::move(*transfer));
  adverts_.insert_or_assign(hash, adv->pack());
  send_encrypted(wire::PacketContext::ResourceAdv, adverts_.at(hash));
  return hash;
}

// Failed and Rejected results both carry a reason. A Delivered result has none and falls through
// to the last return.
std::string reason_of(const DeliveryResult& r) {
  if (const auto* f = r.get<DeliveryResult::Failed>()) return f->reason;
  if (const auto* j = r.get<DeliveryResult::Rejected>()) return j->reason;
  return "";
}

// Packets of a link after its handshake (the RTT packet left out).
std::vector<Bytes> after_setup(const std::vector<Bytes>& packets) {
  // Every established link starts with its RTT packet. Dropping it leaves a list whose first entry
  // is the first packet of the delivery itself.
  std::vector<Bytes> out;
  for (const Bytes& p : packets) {
    if (context_of(p) != wire::PacketContext::Lrrtt) out.push_back(p);
  }
  return out;
}

// ------------------------------------------------------------------ starts

TEST(LinkDeliveryStart, RegistersTheLinkIdThenSendsARequestTheResponderAccepts) {
  Harness h;
  RemotePeer peer(h);
  EpMessage message = message_of_size(200, 1);
  // Disposition 0 in the report means that a new link was started. The later tests see 1 for an
  // idle cached link taken over and 2 for a message queued behind a busy one.
  auto report = h.manager.start_delivery_with_report(message, peer.destination(), 2);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->disposition, 0);
  EXPECT_EQ(report->state, DeliveryState::Establishing);
  EXPECT_EQ(report->link_state, LinkState::Pending);
  EXPECT_TRUE(report->busy);
  h.run();

  // The order matters: the link id is registered first, so that a proof answering the request has
  // a destination to arrive at.
  ASSERT_EQ(h.fx.actor.messages.size(), 2u);
  const auto* registration = std::get_if<TransportMessage::RegisterDestination>(&h.fx.actor.messages[0].value);
  ASSERT_NE(registration, nullptr);
  EXPECT_EQ(registration->destination, wire::DestHash(report->link_id.bytes));
  EXPECT_EQ(registration->app_name, "epistra.delivery.link");
  EXPECT_EQ(h.fx.actor.destinations.count(wire::DestHash(report->link_id.bytes)), 1u);
  const auto* request = std::get_if<TransportMessage::SendLinkRequest>(&h.fx.actor.messages[1].value);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->packet.destination, peer.destination());

  const auto header = wire::PacketHeader::unpack(*request->packet.raw)->first;
  EXPECT_EQ(header.packet_type, wire::PacketType::LinkRequest);
  EXPECT_EQ(header.hops, 0);
  EXPECT_EQ(header.destination_type, 0);
  h.establish(report->link_id, peer);
  EXPECT_EQ(peer.link().link_id(), report->link_id);

  auto snapshot = h.manager.direct_link_snapshot(peer.destination());
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->link_id, report->link_id);
  EXPECT_EQ(snapshot->state, DeliveryState::Identifying);
  EXPECT_EQ(snapshot->link_state, LinkState::Active);
  EXPECT_TRUE(snapshot->busy);
  EXPECT_FALSE(snapshot->idle_expired);
  EXPECT_EQ(h.manager.pending_count(), 1u);
}

// The request is never answered here, so the three links stay Establishing until their own limit
// passes.
TEST(LinkDeliveryStart, EstablishmentLimitIsTimingPlusSixSecondsPerHopAndExpiresStrictlyAfterIt) {
  Harness h;
  struct Case {
    std::uint8_t hops;
    platform::Duration limit;
    wire::LinkId link_id;
  };
  // The limits fit 6 s plus 6 s per hop with at least one hop counted: 0 and 1 hops both give 6 +
  // 6 = 12 s, and 3 hops give 6 + 18 = 24 s.
  std::vector<Case> cases{{0, 12s, {}}, {1, 12s, {}}, {3, 24s, {}}};
  std::uint8_t tag = 10;
  for (auto& c : cases) {
    cvn::test::LinkResponder responder(h.fx.clock());
    auto started = h.manager.start_delivery(message_of_size(150, tag++), responder.destination(), c.hops);
    ASSERT_TRUE(started.has_value());
    c.link_id = *started;
  }
  h.run();
  // Each limit holds at exactly its length and is exceeded one nanosecond later.
  std::set<wire::LinkId> failed;
  platform::Duration elapsed{};
  for (const platform::Duration at : std::vector<platform::Duration>{12s, 12s + 1ns, 24s, 24s + 1ns}) {
    // The list holds times since the start, so the clock moves by the difference: 12 s, then 1 ns,
    // then just under 12 s, then 1 ns.
    h.advance(at - elapsed);
    elapsed = at;
    for (const auto& r : h.tick()) {
      const auto* f = r.get<DeliveryResult::Failed>();
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->reason, "link establishment timeout");
      failed.insert(f->link_id);
    }
    for (const auto& c : cases) {
      // `failed` keeps growing over the steps, so this checks both that a link fails in time and
      // that it did not fail early. At 12 s + 1 ns the links with 0 and 1 hops are in the set and
      // the one with 3 hops is not.
      EXPECT_EQ(failed.count(c.link_id) == 1, elapsed > c.limit) << int(c.hops) << " at " << elapsed.count();
    }
  }
  EXPECT_EQ(h.manager.pending_count(), 0u);
}
TEST(LinkDeliveryStart, RefusedStartsSendNothingAndHandTheMessageBack) {
  struct Case {
    const char* name;
    double timing;
    bool stop_actor;
    std::string text;
  };
  for (const Case& c : {Case{"one free slot", 6.0, false, "transport full"},
                        Case{"channel closed", 6.0, true, "transport closed"},
                        Case{"negative timing", -1.0, false, "invalid link establishment timing"}}) {
    SCOPED_TRACE(c.name);
    // A channel of four slots with a held actor, so nothing leaves it during the test.
    Harness h(4);
    h.fx.actor.hold();
    h.run();
    const bool one_free = c.text == "transport full";
    if (one_free) {
      // Three of the four slots are taken. A start needs two, one for the registration and one for
      // the link request, so a single free slot has to refuse it as a whole.
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.fx.main.try_send(TransportMessage::Tick{}).has_value());
    }
    if (c.stop_actor) {
      h.fx.actor.stop();
      h.run();
    }
    // The channel length is compared before and after, which shows that a refused start leaves not
    // even its registration behind.
    const std::size_t before = h.fx.main.len();
    EpMessage message = message_of_size(300, 7);
    cvn::test::LinkResponder responder(h.fx.clock());
    auto refused = h.manager.start_delivery_with_report_and_timing(message, responder.destination(), 1, c.timing);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().error.message(), c.text);
    // The error owns the message again, so a caller can retry it without having kept a copy.
    ASSERT_NE(refused.error().message, nullptr);
    EXPECT_EQ(refused.error().message->message_id(), message.message_id());
    EXPECT_EQ(h.fx.main.len(), before);
    EXPECT_FALSE(h.manager.direct_link_snapshot(responder.destination()).has_value());
    EXPECT_EQ(h.manager.pending_count(), 0u);
    if (one_free) {
      // The slot the failed start reserved first was given back.
      EXPECT_TRUE(h.fx.main.try_send(TransportMessage::Tick{}).has_value());
    }
  }
}

// Both packed starts name the same destination and yet get links of their own, and the snapshot,
// which looks at the cached reusable link, finds nothing. The three pending deliveries at the end
// are the two packed ones and the reusable one.
TEST(LinkDeliveryStart, PackedStartsNeverUseOrFillTheCache) {
  Harness h;
  cvn::test::LinkResponder responder(h.fx.clock());
  auto first = h.manager.start_packed_delivery(message_of_size(150, 1), responder.destination(), 1, opaque(40), true);
  auto second = h.manager.start_packed_delivery(message_of_size(150, 2), responder.destination(), 1, opaque(40), true);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);
  EXPECT_FALSE(h.manager.direct_link_snapshot(responder.destination()).has_value());
  h.run();
  EXPECT_EQ(h.fx.actor.count<TransportMessage::SendLinkRequest>(), 2u);
  // A reusable start afterwards opens its own link.
  auto report = h.manager.start_delivery_with_report(message_of_size(150, 3), responder.destination(), 1);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->disposition, 0);
  EXPECT_NE(report->link_id, *first);
  EXPECT_NE(report->link_id, *second);
  EXPECT_EQ(h.manager.pending_count(), 3u);
}

// ------------------------------------------------------------------ timers

TEST(LinkDeliveryTimers, IdentifyingHoldsForTenSecondsAndFailsOneNanosecondLater) {
  // The RTT packet of a link bound through the dispatch handle stays unconfirmed while the actor
  // is held, so the delivery waits in Identifying without sending its message.
  Harness h(64, true);
  RemotePeer peer(h);
  EpMessage message = message_of_size(150, 1);
  auto link_id = h.manager.start_packed_delivery(message, peer.destination(), 1, opaque(40), false);
  ASSERT_TRUE(link_id.has_value());
  ASSERT_NO_FATAL_FAILURE(h.prove_link(*link_id, peer));
  h.drain();  // the bind goes out and is answered
  // The hold must come after the bind was answered. Held any earlier, the actor would leave the
  // bind open and the delivery would never get as far as Identifying.
  h.fx.actor.hold();
  h.run();
  h.drain();  // the RTT packet is staged and never confirmed
  EXPECT_TRUE(h.tick().empty());
  // The limit is inclusive: at exactly 10 s the delivery still waits, and 1 ns later the tick
  // fails it.
  h.advance(10s);
  EXPECT_TRUE(h.tick().empty());
  h.advance(1ns);
  auto results = h.tick();
  ASSERT_EQ(results.size(), 1u);
  const auto* failed = results[0].get<DeliveryResult::Failed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->reason, "Link endpoint admission timeout");
  EXPECT_EQ(failed->message_id, message.message_id());
  EXPECT_EQ(failed->destination, peer.destination());
  // The RTT packet never reached the actor's record, which confirms that the wait was for its
  // admission and not for a proof from the peer.
  EXPECT_TRUE(h.fx.actor.dispatch_packets.empty());
}

TEST(LinkDeliveryTimers, UnconfirmedPacketWaitsTenSecondsWithoutATokenAndOneHundredTwentyWithOne) {
  // With a token the packet goes through the dispatch handle and the actor is told to hold its
  // answer. Without one it goes through the channel and the actor itself is held, so in both runs
  // the send stays unconfirmed.
  for (const bool with_token : {false, true}) {
    SCOPED_TRACE(with_token ? "token" : "no token");
    Harness h(64, with_token);
    RemotePeer peer(h);
    peer.prove_messages = false;
    auto link_id = h.manager.start_packed_delivery(message_of_size(150, 1), peer.destination(), 1, opaque(60), false);
    ASSERT_TRUE(link_id.has_value());
    ASSERT_NO_FATAL_FAILURE(h.establish(*link_id, peer));
    // The RTT packet must be confirmed before the answers are held, otherwise the timeout under
    // test would be that packet's and not the message's.
    h.drain();  // the RTT packet's confirmation
    if (with_token) {
      h.fx.actor.dispatch_answers.push_back(cvn::test::FakeLinkActor::DispatchAnswer::Hold);
    } else {
      h.fx.actor.hold();
      h.run();
    }
    const platform::Instant sent_at = h.fx.clock().now();
    EXPECT_TRUE(h.tick().empty());
    if (with_token) {
      ASSERT_EQ(h.fx.actor.held_sends.size(), 1u);
      // The completion carries its own deadline, 120 s after the send, so the limit is known to
      // the actor as well as to the manager.
      EXPECT_EQ(h.fx.actor.held_sends[0].completion.deadline, sent_at + 120s);
      EXPECT_TRUE(after_setup(h.sent_on(*link_id)).empty());
    }
    const platform::Duration limit = with_token ? 120s : 10s;
    h.advance(limit);
    EXPECT_TRUE(h.tick().empty());
    h.advance(1ns);
    auto results = h.tick();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(reason_of(results[0]), "Link endpoint admission timeout");
    if (!with_token) {
      // The timeout ended the delivery but did not take the packet back: once released, the actor
      // still works through its channel and the message packet appears among its sends.
      h.fx.actor.release();
      h.run();
      auto packets = after_setup(h.sent_on(*link_id));
      ASSERT_FALSE(packets.empty());
      EXPECT_EQ(context_of(packets[0]), wire::PacketContext::None);
    }
  }
}

TEST(LinkDeliveryTimers, CachedLinkIdleSixHundredSecondsIsReusedAndOneNanosecondMoreIsTornDown) {
  // The two values lie on either side of the idle limit: 600 s exactly still counts as usable, 1
  // ns more as expired.
  for (const platform::Duration idle : {platform::Duration(600s), 600s + 1ns}) {
    const bool reused = idle == 600s;
    SCOPED_TRACE(reused ? "600 s" : "600 s + 1 ns");
    Harness h;
    RemotePeer peer(h);
    EpMessage first = message_of_size(200, 1);
    auto link_id = h.manager.start_delivery(first, peer.destination(), 1);
    ASSERT_TRUE(link_id.has_value());
    ASSERT_NO_FATAL_FAILURE(h.establish(*link_id, peer));
    auto results = h.pump({&peer});
    ASSERT_EQ(results.size(), 1u);
    const auto* delivered = results[0].get<DeliveryResult::Delivered>();
    ASSERT_NE(delivered, nullptr);
    EXPECT_EQ(delivered->message_id, first.message_id());
    EXPECT_EQ(h.manager.direct_link_snapshot(peer.destination())->state, DeliveryState::Idle);
    EXPECT_EQ(h.manager.pending_count(), 0u);

    h.advance(idle);
    ASSERT_EQ(h.manager.direct_link_snapshot(peer.destination())->idle_expired, !reused);
    // Taken before the second start, to show that reusing the cached link puts nothing in the
    // channel until the next tick.
    const std::size_t messages_before = h.fx.actor.messages.size();
    auto second = h.manager.start_delivery_with_report(message_of_size(200, 2), peer.destination(), 1);
    ASSERT_TRUE(second.has_value());
    if (reused) {
      EXPECT_EQ(second->link_id, *link_id);
      EXPECT_EQ(second->disposition, 1);
      EXPECT_EQ(second->queued, 0u);
      EXPECT_EQ(second->state, DeliveryState::Identifying);
      EXPECT_TRUE(second->busy);
      // A start on a busy cached link queues.
      auto third = h.manager.start_delivery_with_report(message_of_size(200, 3), peer.destination(), 1);
      ASSERT_TRUE(third.has_value());
      EXPECT_EQ(third->disposition, 2);
      EXPECT_EQ(third->queued, 1u);
      EXPECT_EQ(h.manager.pending_count(), 2u);
      h.run();
      EXPECT_EQ(h.fx.actor.messages.size(), messages_before);  // starts on a cached link send nothing
      // The started message goes on the next tick, as one packet the peer opens.
      EXPECT_TRUE(h.tick().empty());
      peer.react();
      // Two messages by now: the one that made the link idle and the one just started. The third
      // is still queued, since a link carries one delivery at a time.
      ASSERT_EQ(peer.messages.size(), 2u);
      const EpMessage expected = message_of_size(200, 2);
      EXPECT_EQ(peer.messages[1], Bytes(expected.wire().begin(), expected.wire().end()));
      // The long-idle link was also kept alive in that pass.
      EXPECT_EQ(h.sent_with(*link_id, wire::PacketContext::Keepalive), 1u);
    } else {
      EXPECT_NE(second->link_id, *link_id);
      EXPECT_EQ(second->disposition, 0);
      h.run();
      // The expired link is closed by the start itself, with no tick between: one message carries
      // the close packet and releases the endpoint, and the cache then points at the new link.
      const auto closes = h.fx.actor.all<TransportMessage::SendLinkEndpointAndUnbind>();
      ASSERT_EQ(closes.size(), 1u);
      EXPECT_EQ(closes[0]->link_id, *link_id);
      EXPECT_EQ(context_of(*closes[0]->packet.raw), wire::PacketContext::LinkClose);
      EXPECT_EQ(h.manager.direct_link_snapshot(peer.destination())->link_id, second->link_id);
    }
  }
}

TEST(LinkDeliveryTimers, CompletionStartsTheNextQueuedMessageOrFailsTheQueueOnAClosedLink) {
  struct Case {
    const char* name;
    bool closed;
    bool rejected;
  };
  for (const Case& c : {Case{"delivered", false, false}, Case{"delivered, link closed", true, false},
                        Case{"rejected", false, true}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    RemotePeer peer(h);
    // Withholding the proof keeps the first message active while two more are queued behind it.
    peer.prove_messages = false;
    // A rejection names a resource, so that case sends messages too long for one packet.
    const std::size_t size = c.rejected ? 600 : 200;
    std::vector<EpMessage> messages{message_of_size(size, 1), message_of_size(size, 2), message_of_size(size, 3)};
    auto link_id = h.manager.start_delivery(messages[0], peer.destination(), 1);
    ASSERT_TRUE(link_id.has_value());
    ASSERT_NO_FATAL_FAILURE(h.establish(*link_id, peer));
    // A message that fits one packet is sent by this tick. The 600-byte one only has its transfer
    // prepared here and needs the next tick for the advertisement.
    EXPECT_TRUE(h.tick().empty());
    if (c.rejected) {
      EXPECT_TRUE(h.tick().empty());  // the advertisement
    }
    for (std::size_t i = 1; i < messages.size(); ++i) {
      auto report = h.manager.start_delivery_with_report(messages[i], peer.destination(), 1);
      ASSERT_TRUE(report.has_value());
      EXPECT_EQ(report->disposition, 2);
      // The count covers waiting messages without the active one, so the second start reports 1
      // and the third reports 2.
      EXPECT_EQ(report->queued, i);
    }
    if (c.rejected) {
      peer.react();
      ASSERT_TRUE(peer.last_advertised.has_value());
      peer.send_encrypted(wire::PacketContext::ResourceRcl, *peer.last_advertised);
    } else {
      // Proofs go on before react, because react is what reads the message packet that has been
      // waiting.
      peer.prove_messages = true;
      peer.react();
    }
    if (c.closed) {
      // The close is queued directly behind the proof, so a single drain handles both. The proof
      // still counts, and the close then fails what was queued.
      auto close = peer.link().teardown(cvn::link::CloseReason::DestinationClosed);
      ASSERT_TRUE(close.has_value());
      peer.send(wire::PacketType::Data, wire::PacketContext::LinkClose, *close);
    }
    auto results = h.tick();
    ASSERT_FALSE(results.empty());
    if (c.rejected) {
      const auto* rejected = results[0].get<DeliveryResult::Rejected>();
      ASSERT_NE(rejected, nullptr);
      EXPECT_EQ(rejected->reason, "resource rejected");
      EXPECT_EQ(rejected->message.message_id(), messages[0].message_id());
      EXPECT_EQ(rejected->message.metadata().state, epistra::message::kStateRejected);
      EXPECT_EQ(rejected->destination, peer.destination());
    } else {
      const auto* delivered = results[0].get<DeliveryResult::Delivered>();
      ASSERT_NE(delivered, nullptr);
      EXPECT_EQ(delivered->message_id, messages[0].message_id());
    }
    if (c.closed) {
      // One Delivered result followed by a Failed one for each queued message, in queue order, all
      // from the same tick.
      ASSERT_EQ(results.size(), 3u);
      for (std::size_t i = 1; i < 3; ++i) {
        const auto* failed = results[i].get<DeliveryResult::Failed>();
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->reason, "link closed");
        EXPECT_EQ(failed->message_id, messages[i].message_id());
      }
      EXPECT_FALSE(h.manager.direct_link_snapshot(peer.destination()).has_value());
      EXPECT_EQ(h.manager.pending_count(), 0u);
    } else {
      ASSERT_EQ(results.size(), 1u);
      auto snapshot = h.manager.direct_link_snapshot(peer.destination());
      ASSERT_TRUE(snapshot.has_value());
      EXPECT_EQ(snapshot->state, DeliveryState::Identifying);
      // The second message has taken over the link and the third waits: one queued, two pending.
      EXPECT_EQ(snapshot->queued, 1u);
      EXPECT_EQ(h.manager.pending_count(), 2u);
      // The started message is the second one.
      EXPECT_TRUE(h.tick().empty());
      if (!c.rejected) {
        peer.prove_messages = false;
        peer.react();
        ASSERT_EQ(peer.messages.size(), 2u);
        EXPECT_EQ(peer.messages[1], Bytes(messages[1].wire().begin(), messages[1].wire().end()));
      }
    }
  }
}

TEST(LinkDeliveryTimers, IdleCachedLinksEndWithoutResultsAndReleaseTheirEndpoint) {
  enum class End { EndpointEnded, LinkClosed, IdleTooLong, IdleExactly };
  struct Case {
    const char* name;
    End end;
    bool removed;
    // When the far side has closed the link there is no one left to tell, so a plain unbind is
    // enough. In the other two removals the manager still sends a close packet.
    bool close_packet;  // released by a close packet, else by a plain unbind
  };
  for (const Case& c : {Case{"endpoint ended", End::EndpointEnded, true, true},
                        Case{"link closed", End::LinkClosed, true, false},
                        Case{"idle 600 s + 1 ns", End::IdleTooLong, true, true},
                        Case{"idle 600 s", End::IdleExactly, false, false}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    RemotePeer peer(h);
    auto link_id = h.manager.start_delivery(message_of_size(200, 1), peer.destination(), 1);
    ASSERT_TRUE(link_id.has_value());
    ASSERT_NO_FATAL_FAILURE(h.establish(*link_id, peer));
    ASSERT_EQ(h.pump({&peer}).size(), 1u);
    ASSERT_EQ(h.manager.direct_link_snapshot(peer.destination())->state, DeliveryState::Idle);
    switch (c.end) {
      case End::EndpointEnded:
        ASSERT_TRUE(h.fx.actor.end_endpoint(*link_id, transport::LinkEndpointTerminalReason::InterfaceClosed));
        break;
      case End::LinkClosed:
        ASSERT_TRUE(h.fx.actor.destinations.at(wire::DestHash(link_id->bytes))
                        .try_send(transport::DestinationEvent{transport::DestinationEvent::LinkClosed{*link_id}})
                        .has_value());
        break;
      case End::IdleTooLong: h.advance(600s + 1ns); break;
      case End::IdleExactly: h.advance(600s); break;
    }
    // An idle link has no message to report on, so its end gives no result whichever way it comes;
    // the checks look at the cache and at the actor's messages instead.
    EXPECT_TRUE(h.tick().empty());
    EXPECT_EQ(h.manager.direct_link_snapshot(peer.destination()).has_value(), !c.removed);
    std::size_t closes = 0;
    for (const auto* m : h.fx.actor.all<TransportMessage::SendLinkEndpointAndUnbind>()) {
      EXPECT_EQ(m->link_id, *link_id);
      EXPECT_EQ(context_of(*m->packet.raw), wire::PacketContext::LinkClose);
      ++closes;
    }
    EXPECT_EQ(closes, c.removed && c.close_packet ? 1u : 0u);
    EXPECT_EQ(h.fx.actor.count<TransportMessage::UnbindLinkEndpoint>(), c.removed && !c.close_packet ? 1u : 0u);
    if (c.removed && !c.close_packet) {
      // Once the actor confirms the unbind, the link id stops being a destination of the manager.
      h.drain();
      EXPECT_EQ(h.fx.actor.count<TransportMessage::DeregisterDestination>(), 1u);
    }
  }
}

// ------------------------------------------------------------------ sending

TEST(LinkDeliverySending, PayloadsGoAsOnePacketUpToTheLimitAndAsAResourceBeyondIt) {
  struct Case {
    const char* name;
    std::size_t size;
    bool packed;
    bool resource;
    std::uint64_t segments;
  };
  const std::size_t mdu = cvn::link::link_mdu(wire::kDefaultLinkMtu);
  // The packet limit the cases are built around. Packed payloads have a lower one, 431 - 112 = 319
  // bytes, so 319 goes as a packet and 320 as a resource.
  ASSERT_EQ(mdu, 431u);
  // The last two cases bracket the segment size: 1,048,575 bytes fit one segment and one byte more
  // makes two.
  const std::vector<Case> cases{
      {"wire image of the MDU", 431, false, false, 1},
      {"wire image one byte over", 432, false, true, 1},
      {"packed payload at the MDU less 112", mdu - 112, true, false, 1},
      {"packed payload one byte over", mdu - 111, true, true, 1},
      {"one byte under a mebibyte", 1'048'575, true, true, 1},
      {"a mebibyte", 1'048'576, true, true, 2},
  };
  Harness h;
  std::uint8_t tag = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer for each case gives a new destination, so one manager can run them all without an
    // earlier cached link being reused.
    RemotePeer peer(h);
    EpMessage message = message_of_size(c.packed ? 200 : c.size, tag++);
    // For packed starts the payload is unrelated to the message, which stays at 200 bytes. The
    // choice between packet and resource must therefore follow the payload's size.
    const Bytes payload = c.packed ? opaque(c.size) : Bytes(message.wire().begin(), message.wire().end());
    std::expected<wire::LinkId, LinkDeliveryStartFailure> link_id =
        c.packed ? h.manager.start_packed_delivery(message, peer.destination(), 1, payload, false)
                 : h.manager.start_delivery(message, peer.destination(), 1);
    ASSERT_TRUE(link_id.has_value());
    ASSERT_NO_FATAL_FAILURE(h.establish(*link_id, peer));
    // A short payload is sent in this tick. A long one only gets its transfer built, and the check
    // below that nothing was sent yet pins that order.
    EXPECT_TRUE(h.tick().empty());
    if (!c.resource) {
      auto packets = after_setup(h.sent_on(*link_id));
      ASSERT_EQ(packets.size(), 1u);
      const auto header = wire::PacketHeader::unpack(packets[0])->first;
      EXPECT_EQ(header.packet_type, wire::PacketType::Data);
      EXPECT_EQ(header.context, wire::PacketContext::None);
      EXPECT_EQ(header.destination_type, 3);
      EXPECT_EQ(*peer.responder.open(packets[0]), payload);
      continue;
    }
    EXPECT_TRUE(after_setup(h.sent_on(*link_id)).empty());
    EXPECT_TRUE(h.tick().empty());  // the transfer's first action: its advertisement
    auto packets = after_setup(h.sent_on(*link_id));
    ASSERT_EQ(packets.size(), 1u);
    auto advertisement = peer.responder.advertisement(packets[0]);
    ASSERT_TRUE(advertisement.has_value()) << advertisement.error();
    EXPECT_TRUE(advertisement->flags.encrypted);
    EXPECT_EQ(advertisement->total_segments, c.segments);
    EXPECT_EQ(advertisement->segment_index, 1u);
    EXPECT_EQ(advertisement->flags.split, c.segments > 1);
    if (c.segments == 1) {
      EXPECT_EQ(advertisement->data_size, c.size);
    }
  }
}

// ------------------------------------------------------------------ staging

TEST(LinkDeliveryStaging, HoldsOneThousandTwentyFourMessagesInOrderAndRefusesTheNext) {
  Harness h(16);
  h.fx.actor.hold();
  h.run();
  // With the channel full and the actor held, nothing can be forwarded, so whatever is staged has
  // to stay in the queue.
  h.fx.fill();
  // Puts the index into the first two bytes, high byte first, so that order can be checked later:
  // 258 becomes 1, 2. The refused entry uses 9999, which lies outside the range of the accepted
  // ones.
  auto hash_of = [](std::size_t i) {
    std::array<std::uint8_t, 16> b{};
    b[0] = static_cast<std::uint8_t>(i >> 8);
    b[1] = static_cast<std::uint8_t>(i);
    return wire::DestHash(b);
  };
  for (std::size_t i = 0; i < kTransportStagingLimit; ++i) {
    ASSERT_TRUE(h.manager.stage_transport(TransportMessage::DeregisterDestination{hash_of(i)}).has_value()) << i;
  }
  auto refused = h.manager.stage_transport(TransportMessage::DeregisterDestination{hash_of(9999)});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "transport staging queue full");
  EXPECT_EQ(h.manager.staged_transport_count(), kTransportStagingLimit);

  h.fx.actor.release();
  h.run();
  // The actor runs only at the end of a tick, so a round can pass on at most the 16 slots of the
  // channel. The queue of 1024 needs at least 64 rounds, and 200 bounds the loop if it stops
  // moving.
  for (int round = 0; round < 200 && h.manager.staged_transport_count() > 0; ++round) h.tick();
  EXPECT_EQ(h.manager.staged_transport_count(), 0u);
  const auto flushed = h.fx.actor.all<TransportMessage::DeregisterDestination>();
  ASSERT_EQ(flushed.size(), kTransportStagingLimit);
  for (std::size_t i = 0; i < flushed.size(); ++i) EXPECT_EQ(flushed[i]->destination, hash_of(i)) << i;
}

TEST(LinkDeliveryStaging, ClosedActorChannelFailsEveryActiveAndQueuedMessageOnce) {
  Harness h(16);
  cvn::test::LinkResponder first(h.fx.clock());
  cvn::test::LinkResponder second(h.fx.clock());
  // Three places a message can be in when the channel closes: active on a reusable link, queued
  // behind it, and active on a packed link of its own.
  std::vector<EpMessage> started{message_of_size(200, 1), message_of_size(200, 2), message_of_size(200, 3)};
  ASSERT_TRUE(h.manager.start_delivery(started[0], first.destination(), 1).has_value());
  auto queued = h.manager.start_delivery_with_report(started[1], first.destination(), 1);
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(queued->disposition, 2);
  ASSERT_TRUE(h.manager.start_packed_delivery(started[2], second.destination(), 1, opaque(30), true).has_value());
  EXPECT_EQ(h.manager.pending_count(), 3u);
  h.run();

  h.fx.actor.hold();
  h.run();
  // Filling the channel forces the next staged message to stay in the queue, so the test also
  // covers dropping staged traffic once the channel is closed.
  h.fx.fill();
  ASSERT_TRUE(h.manager.stage_transport(TransportMessage::Tick{}).has_value());
  EXPECT_EQ(h.manager.staged_transport_count(), 1u);
  h.fx.actor.stop();
  h.run();

  auto results = h.tick();
  // Counting by message id catches both a lost message and one reported twice.
  std::map<MessageId, int> seen;
  for (const auto& r : results) {
    const auto* failed = r.get<DeliveryResult::Failed>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->reason, "transport channel closed");
    ASSERT_TRUE(failed->message_id.has_value());
    EXPECT_EQ(failed->message.message_id(), *failed->message_id);
    ++seen[*failed->message_id];
  }
  ASSERT_EQ(seen.size(), started.size());
  for (const auto& m : started) EXPECT_EQ(seen[m.message_id()], 1);
  EXPECT_EQ(h.manager.staged_transport_count(), 0u);
  EXPECT_EQ(h.manager.pending_count(), 0u);
  EXPECT_FALSE(h.manager.direct_link_snapshot(first.destination()).has_value());
  // A second tick finds nothing left to report.
  EXPECT_TRUE(h.tick().empty());
}

// ------------------------------------------------------------------ end to end

TEST(LinkDeliveryEndToEnd, MessagesOfEverySizeReachThePeerAndComeBackDelivered) {
  for (const bool with_dispatch : {false, true}) {
    SCOPED_TRACE(with_dispatch ? "bound through the dispatch handle" : "bound through BindLinkEndpoint");
    Harness h(64, with_dispatch);
    RemotePeer peer(h);
    // The sizes alternate between the two ways of sending on one link: 431 and 300 go as packets,
    // 432 as a resource of one segment and the mebibyte as one of two.
    std::vector<EpMessage> messages{message_of_size(431, 1), message_of_size(432, 2),
                                    message_of_size(1'048'576, 3), message_of_size(300, 4)};
    auto link_id = h.manager.start_delivery(messages[0], peer.destination(), 1);
    ASSERT_TRUE(link_id.has_value());
    ASSERT_NO_FATAL_FAILURE(h.prove_link(*link_id, peer));
    // The same proof again while its bind is in flight changes nothing.
    peer.send(wire::PacketType::Proof, wire::PacketContext::Lrproof, peer.link().handshake_payload());
    // Two drains as in establish, written out here because the repeated proof has to be queued
    // between the first proof and the bind.
    h.drain();
    h.drain();
    peer.react();
    ASSERT_EQ(peer.link().state(), LinkState::Active);
    const std::vector<transport::LinkEndpointBinding> binds =
        with_dispatch ? h.fx.actor.dispatch_binds
                      : [&] {
                          std::vector<transport::LinkEndpointBinding> out;
                          for (const auto* b : h.fx.actor.all<TransportMessage::BindLinkEndpoint>()) {
                            out.push_back(b->binding);
                          }
                          return out;
                        }();
    // One bind although the proof came twice. Its interface and owner are those of the packet that
    // brought the proof.
    ASSERT_EQ(binds.size(), 1u);
    EXPECT_EQ(binds[0].link_id, *link_id);
    EXPECT_EQ(binds[0].interface_id, kPeerInterface);
    EXPECT_EQ(binds[0].role, transport::LinkEndpointRole::Initiator);
    EXPECT_EQ(binds[0].interface_owner, (transport::InterfaceRegistrationStamp{3, 1}));

    for (std::size_t i = 0; i < messages.size(); ++i) {
      SCOPED_TRACE(messages[i].wire().size());
      if (i > 0) {
        auto report = h.manager.start_delivery_with_report(messages[i], peer.destination(), 1);
        ASSERT_TRUE(report.has_value());
        EXPECT_EQ(report->link_id, *link_id);
        EXPECT_EQ(report->disposition, 1);  // the cached link was Idle
      }
      // The result comes from the tick after the peer's last proof; pump supplies the peer's part
      // requests and proofs along the way.
      auto results = h.pump({&peer});
      ASSERT_EQ(results.size(), 1u);
      const auto* delivered = results[0].get<DeliveryResult::Delivered>();
      ASSERT_NE(delivered, nullptr) << reason_of(results[0]);
      EXPECT_EQ(delivered->message_id, messages[i].message_id());
      const Bytes wire_image(messages[i].wire().begin(), messages[i].wire().end());
      if (wire_image.size() <= 431) {
        ASSERT_FALSE(peer.messages.empty());
        EXPECT_EQ(peer.messages.back(), wire_image);
      } else {
        ASSERT_FALSE(peer.resources.empty());
        EXPECT_TRUE(peer.resources.back() == wire_image);
      }
      EXPECT_EQ(h.manager.direct_link_snapshot(peer.destination())->state, DeliveryState::Idle);
    }
    // The two segments of the mebibyte message were joined into one entry, so two resources
    // arrived in total.
    EXPECT_EQ(peer.resources.size(), 2u);
    EXPECT_EQ(h.manager.pending_count(), 0u);
    if (with_dispatch) {
      EXPECT_FALSE(h.fx.actor.dispatch_packets.empty());
    }
  }
}

// ------------------------------------------------------------------ intake

// A reusable link to the peer, established and Idle after one delivered message.
wire::LinkId idle_link(Harness& h, RemotePeer& peer) {
  // This leaves one 150-byte message in peer.messages and some packets in the actor's records.
  // Tests that use it compare against a count taken afterwards instead of starting from zero.
  auto link_id = h.manager.start_delivery(message_of_size(150, 99), peer.destination(), 1);
  EXPECT_TRUE(link_id.has_value());
  h.establish(*link_id, peer);
  auto results = h.pump({&peer});
  EXPECT_EQ(results.size(), 1u);
  return *link_id;
}

TEST(LinkDeliveryIntake, PacketsFromAnotherInterfaceOrForUnknownLinksAreDroppedWithAWarning) {
  platform::log::MemorySink sink;
  Harness h;
  auto [tx, rx] = platform::mpsc::unbounded_channel<InboundLinkData>();
  h.manager.set_inbound_data_consumer(tx);
  RemotePeer peer(h);
  const wire::LinkId link_id = idle_link(h, peer);
  const std::size_t proofs_before = h.sent_with(link_id, wire::PacketContext::LinkProof);
  // Properly encrypted for this link but arriving on interface 99, while the link is attached to
  // 7. The interface alone is the reason for the drop, and neither a proof nor any data may
  // follow.
  peer.send(wire::PacketType::Data, wire::PacketContext::None, *peer.link().encrypt(opaque(20)), 99);
  h.drain();
  EXPECT_EQ(sink.count("rejected Direct Link packet from wrong interface"), 1u);
  EXPECT_EQ(sink.find("rejected Direct Link packet from wrong interface")->field("attached_interface"), "7");
  EXPECT_EQ(h.sent_with(link_id, wire::PacketContext::LinkProof), proofs_before);
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(LinkDeliveryIntake, AFloodOfRefusedPacketsIsLoggedAtTheFirstEightAndThenPowersOfTwo) {
  platform::log::MemorySink sink;
  Harness h;
  auto [tx, rx] = platform::mpsc::unbounded_channel<InboundLinkData>();
  h.manager.set_inbound_data_consumer(tx);
  RemotePeer peer(h);
  const wire::LinkId link_id = idle_link(h, peer);
  const std::size_t refusals_before = h.sent_with(link_id, wire::PacketContext::ResourceRcl);
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 30; ++i) {
      peer.send(wire::PacketType::Data, wire::PacketContext::None, opaque(40), 99);
      (void)peer.push(opaque(100), [](cvn::protocol::ResourceAdvertisement& a) { a.data_size = 0; });
    }
    // A round queues 60 events and a drain takes 32, so the second drain handles the other 28 and
    // nothing piles up.
    h.drain();
    h.drain();
  }
  // 600 events: 300 of each kind, each logged 8 times and at 16, 32, 64, 128 and 256.
  EXPECT_EQ(sink.count("rejected Direct Link packet from wrong interface"), 13u);
  EXPECT_EQ(sink.count("rejected reverse Resource advertisement on reusable Direct link"), 13u);
  EXPECT_EQ(sink.find("rejected Direct Link packet from wrong interface")->field("count"), "1");
  // The thinning applies to the log only: each of the 300 refused advertisements still gets its
  // own cancel packet.
  EXPECT_EQ(h.sent_with(link_id, wire::PacketContext::ResourceRcl), refusals_before + 300);
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(LinkDeliveryIntake, AFloodOfDataPacketsWhoseProofsAreRefusedIsLoggedThinly) {
  platform::log::MemorySink sink;
  Harness h;
  auto [tx, rx] = platform::mpsc::unbounded_channel<InboundLinkData>();
  h.manager.set_inbound_data_consumer(tx);
  RemotePeer peer(h);
  (void)idle_link(h, peer);
  // One scripted refusal for each of the 300 proofs the manager will try to send. They are added
  // after the link is idle, so the handshake and the first message are not affected.
  for (int i = 0; i < 300; ++i) h.fx.actor.send_answers.push_back(transport::LinkEndpointSendResult::DroppedBackpressure{});
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 30; ++i) peer.send(wire::PacketType::Data, wire::PacketContext::None, *peer.link().encrypt(opaque(40)));
    // The first drain reads the 30 packets and sends their proofs; the second reads the refusals
    // those proofs met.
    h.drain();
    h.drain();
  }
  EXPECT_TRUE(h.fx.actor.send_answers.empty());
  // 300 refused proofs: logged 8 times and at 16, 32, 64, 128 and 256.
  EXPECT_EQ(sink.count("Direct Link endpoint send rejected"), 13u);
  EXPECT_EQ(sink.find("Direct Link endpoint send rejected")->field("result"), "DroppedBackpressure");
  // Unproved, so nothing is handed on.
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(LinkDeliveryIntake, ProofWithContextNoneIsAPacketProofOnlyWhileAwaitingOne) {
  platform::log::MemorySink sink;
  Harness h;
  RemotePeer peer(h);
  peer.proof_context = wire::PacketContext::None;
  const wire::LinkId link_id = idle_link(h, peer);  // delivered by a proof with context None
  (void)link_id;
  // The missing key makes the two readings of the packet tell themselves apart: a link proof needs
  // the key and logs the warning, a packet proof does not.
  h.keys.clear();
  // On an Idle link the same kind of packet is read as a link proof, which needs the key.
  peer.send(wire::PacketType::Proof, wire::PacketContext::None, opaque(96));
  h.drain();
  EXPECT_EQ(sink.count("LRPROOF received but destination identity key is not cached; ignoring proof"), 1u);
  // While awaiting a proof, no key is needed.
  ASSERT_TRUE(h.manager.start_delivery(message_of_size(160, 5), peer.destination(), 1).has_value());
  auto results = h.pump({&peer});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].get<DeliveryResult::Delivered>(), nullptr);
  // Still one warning, so the second message's proof was taken as a packet proof and never tried
  // as a link proof.
  EXPECT_EQ(sink.count("LRPROOF received but destination identity key is not cached; ignoring proof"), 1u);
}

TEST(LinkDeliveryIntake, OneShotLinkTakesOnlyTheOneElementRefusalAsARejectedStamp) {
  Harness h;
  RemotePeer peer(h);
  peer.prove_messages = false;
  EpMessage message = message_of_size(150, 1);
  auto link_id = h.manager.start_packed_delivery(message, peer.destination(), 1, opaque(40), true);
  ASSERT_TRUE(link_id.has_value());
  ASSERT_NO_FATAL_FAILURE(h.establish(*link_id, peer));
  EXPECT_TRUE(h.tick().empty());
  // Both replies hold the same first value, but 0x92 opens a MessagePack array of two elements and
  // 0x91 an array of one. Only the exact one-element form counts as the refusal, so the first
  // reply must leave the delivery waiting.
  const std::array<std::uint8_t, 4> two{0x92, 0xCC, 0xF5, 0x00};
  peer.send_encrypted(wire::PacketContext::None, two);
  EXPECT_TRUE(h.tick().empty());
  const std::array<std::uint8_t, 3> refusal{0x91, 0xCC, 0xF5};
  peer.send_encrypted(wire::PacketContext::None, refusal);
  auto results = h.tick();
  ASSERT_EQ(results.size(), 1u);
  const auto* rejected = results[0].get<DeliveryResult::Rejected>();
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(rejected->reason, "propagation node rejected stamp");
  EXPECT_EQ(rejected->message.metadata().state, epistra::message::kStateRejected);
  EXPECT_EQ(rejected->message_id, message.message_id());
  EXPECT_EQ(h.sent_with(*link_id, wire::PacketContext::LinkProof), 0u);  // neither was proved
}

TEST(LinkDeliveryIntake, ResourceRejectMustNameTheTransferInThirtyTwoBytes) {
  Harness h;
  RemotePeer peer(h);
  peer.prove_messages = false;
  auto link_id = h.manager.start_delivery(message_of_size(700, 1), peer.destination(), 1);
  ASSERT_TRUE(link_id.has_value());
  ASSERT_NO_FATAL_FAILURE(h.establish(*link_id, peer));
  // Two ticks are needed before there is a resource to refuse: one prepares the transfer and one
  // sends its advertisement, whose hash the peer then reads.
  EXPECT_TRUE(h.tick().empty());
  EXPECT_TRUE(h.tick().empty());
  peer.react();
  ASSERT_TRUE(peer.last_advertised.has_value());
  const cvn::protocol::ResourceHash hash = *peer.last_advertised;
  // Two near misses go first: the right hash cut to 31 bytes, and a full-length hash with one bit
  // changed. Either one ending the transfer would show up as a result in the tick below.
  peer.send_encrypted(wire::PacketContext::ResourceRcl, ByteSpan(hash).first(31));
  cvn::protocol::ResourceHash other = hash;
  other[0] ^= 1;
  peer.send_encrypted(wire::PacketContext::ResourceRcl, other);
  EXPECT_TRUE(h.tick().empty());
  peer.send_encrypted(wire::PacketContext::ResourceRcl, hash);
  auto results = h.tick();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(reason_of(results[0]), "resource rejected");
  EXPECT_NE(results[0].get<DeliveryResult::Rejected>(), nullptr);
  EXPECT_EQ(h.manager.direct_link_snapshot(peer.destination())->state, DeliveryState::Idle);  // the link stays
}

TEST(LinkDeliveryIntake, DataPacketsAreProvedAndHandedOnOnceThirtyTwoEventsPerDrain) {
  Harness h;
  auto [tx, rx] = platform::mpsc::unbounded_channel<InboundLinkData>();
  h.manager.set_inbound_data_consumer(tx);
  RemotePeer peer(h);
  const wire::LinkId link_id = idle_link(h, peer);
  std::vector<Bytes> sent;
  std::vector<cvn::link::PacketHashBytes> hashes;
  for (std::uint8_t i = 0; i < 40; ++i) {
    Bytes data = opaque(50);
    // The filler is the same for equal lengths, so the index in the first byte is what makes the
    // forty payloads distinct and their order checkable.
    data[0] = i;
    // The packet is built once here to get its hash, and send rebuilds it from the same ciphertext
    // and header fields. Encrypting a second time could give other bytes and a hash that no proof
    // matches.
    Bytes packet = packet_to(link_id, wire::PacketType::Data, wire::PacketContext::None, *peer.link().encrypt(data));
    hashes.push_back(wire::hash::packet_hash(packet, wire::HeaderType::Header1));
    peer.send(wire::PacketType::Data, wire::PacketContext::None, payload_of(packet));
    sent.push_back(std::move(data));
  }
  const std::size_t before = h.sent_with(link_id, wire::PacketContext::LinkProof);
  h.manager.drain_events(h.keys);
  h.run();
  // Forty packets against a limit of 32 events: the first drain proves 32 and the second the
  // remaining 8.
  EXPECT_EQ(h.sent_with(link_id, wire::PacketContext::LinkProof), before + 32);
  h.manager.drain_events(h.keys);
  h.run();
  EXPECT_EQ(h.sent_with(link_id, wire::PacketContext::LinkProof), before + 40);
  // Data reaches the consumer after the send of its proof is confirmed, so one more drain is
  // needed to read the last confirmations.
  h.drain();  // the last proofs' confirmations
  std::vector<Bytes> consumed;
  while (auto item = rx.try_recv()) {
    EXPECT_EQ(item->link_id, link_id);
    consumed.push_back(std::move(item->data));
  }
  EXPECT_EQ(consumed, sent);
  // Each proof names its packet and carries the daemon's signature.
  peer.react();
  ASSERT_EQ(peer.data_proofs.size(), 40u);
  for (std::size_t i = 0; i < 40; ++i) {
    EXPECT_TRUE(peer.link().validate_peer_packet_proof(hashes[i], peer.data_proofs[i]).has_value()) << i;
  }
  // A further drain must not hand any of the packets on a second time.
  h.drain();
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(LinkDeliveryIntake, WithoutAConsumerNothingThePeerPushesIsProvedOrAccepted) {
  Harness h;
  RemotePeer peer(h);
  const wire::LinkId link_id = idle_link(h, peer);
  const std::size_t proofs = h.sent_with(link_id, wire::PacketContext::LinkProof);
  // With no consumer set the manager stays silent: no proof for the packet, and for the resource
  // neither a part request nor a cancel.
  peer.send_encrypted(wire::PacketContext::None, opaque(30));
  (void)peer.push(opaque(2000));
  h.drain();
  h.tick();
  EXPECT_EQ(h.sent_with(link_id, wire::PacketContext::LinkProof), proofs);
  EXPECT_EQ(h.sent_with(link_id, wire::PacketContext::ResourceReq), 0u);
  EXPECT_EQ(h.sent_with(link_id, wire::PacketContext::ResourceRcl), 0u);
}

TEST(LinkDeliveryIntake, RepliesThatEndADeliveryGiveTheirTexts) {
  using R = transport::LinkEndpointSendResult;
  using D = cvn::test::FakeLinkActor::DispatchAnswer;
  struct Case {
    const char* name;
    std::function<void(Harness&)> script;  // before the start
    bool dispatch = false;
    bool establish = true;
    std::string text;
  };
  // The scripted answers are used in order. In the cases for ordinary sends the first, Sent, goes
  // to the RTT packet, so the second one meets the message. The dispatch cases script the very
  // first send.
  const std::vector<Case> cases{
      {"link request refused",
       [](Harness& h) {
         h.fx.actor.link_request_answers.push_back(
             std::expected<void, transport::LinkRequestDispatchError>(
                 std::unexpected(transport::LinkRequestDispatchError::NoEligibleInterface{})));
       },
       false, false, "no eligible interface accepted the Link request"},
      {"link request unanswered", [](Harness& h) { h.fx.actor.link_request_answers.push_back(std::nullopt); }, false,
       false, "Link request transport unavailable"},
      {"bind conflict",
       [](Harness& h) {
         h.fx.actor.bind_answers.push_back(transport::LinkEndpointBindResult::Conflict{1, transport::LinkEndpointRole::Responder});
       },
       false, true, "Link endpoint binding failed"},
      {"bind unanswered", [](Harness& h) { h.fx.actor.bind_answers.push_back(std::nullopt); }, false, true,
       "Link endpoint binding failed"},
      {"dispatch bind refused",
       [](Harness& h) { h.fx.actor.bind_answers.push_back(transport::LinkEndpointBindResult::InterfaceUnavailable{}); },
       true, true, "Link endpoint binding failed"},
      {"send not bound",
       [](Harness& h) { h.fx.actor.send_answers = {R::Sent{}, R::NotBound{}}; }, false, true,
       "Link endpoint send rejected: NotBound"},
      {"send terminated",
       [](Harness& h) {
         h.fx.actor.send_answers = {R::Sent{}, R::Terminated{transport::LinkEndpointTerminalReason::EgressQueueExhausted}};
       },
       false, true, "Link endpoint send rejected: Terminated(EgressQueueExhausted)"},
      {"send unanswered", [](Harness& h) { h.fx.actor.send_answers = {R::Sent{}, std::nullopt}; }, false, true,
       "Link endpoint send result channel closed"},
      {"token send refused", [](Harness& h) { h.fx.actor.dispatch_answers = {D::Failed}; }, true, true,
       "Link endpoint send rejected: NotBound"},
      {"token send expired", [](Harness& h) { h.fx.actor.dispatch_answers = {D::Expired}; }, true, true,
       "Link endpoint admission timeout"},
      {"token send unanswered", [](Harness& h) { h.fx.actor.dispatch_answers = {D::Drop}; }, true, true,
       "Link endpoint send result channel closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(64, c.dispatch);
    RemotePeer peer(h);
    peer.prove_messages = false;
    c.script(h);
    auto link_id = h.manager.start_delivery(message_of_size(150, 1), peer.destination(), 1);
    ASSERT_TRUE(link_id.has_value());
    h.run();
    // The first two cases end before any proof could matter, so they skip the handshake. The
    // others use prove_link and not establish, because several of them fail before the peer's link
    // could become Active.
    if (c.establish) {
      ASSERT_NO_FATAL_FAILURE(h.prove_link(*link_id, peer));
      h.drain();
    }
    std::vector<DeliveryResult> results;
    // The failures surface after different numbers of ticks, as some need the bind's answer and
    // others a send's. Four ticks without moving the clock are enough for each, so no timeout can
    // be mistaken for the expected text.
    for (int i = 0; i < 4 && results.empty(); ++i) results = h.tick();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(reason_of(results[0]), c.text);
  }

  // An ended endpoint.
  Harness h;
  RemotePeer peer(h);
  peer.prove_messages = false;
  auto link_id = h.manager.start_delivery(message_of_size(150, 1), peer.destination(), 1);
  ASSERT_TRUE(link_id.has_value());
  ASSERT_NO_FATAL_FAILURE(h.establish(*link_id, peer));
  // Here the endpoint ends on an active link while its message is out, so the reason comes from
  // the endpoint itself and not from an answer to a send.
  ASSERT_TRUE(h.fx.actor.end_endpoint(*link_id, transport::LinkEndpointTerminalReason::InterfaceOffline));
  auto results = h.tick();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(reason_of(results[0]), "Link endpoint terminated: InterfaceOffline");
}

TEST(LinkDeliveryIntake, ConfirmedSendWaitsForTheProofSixRttsQueuedTenSecondsMore) {
  using R = transport::LinkEndpointSendResult;
  for (const bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "queued" : "sent");
    Harness h;
    RemotePeer peer(h);
    peer.prove_messages = false;
    // Sent answers the RTT packet and Queued the message, so only the message's wait is
    // lengthened.
    if (queued) h.fx.actor.send_answers = {R::Sent{}, R::Queued{3}};
    auto link_id = h.manager.start_delivery(message_of_size(150, 1), peer.destination(), 1);
    ASSERT_TRUE(link_id.has_value());
    h.run();
    // The clock moves between the request and its proof, and that gap becomes the link's measured
    // round trip.
    h.advance(500ms);  // the link measures a round trip of half a second
    ASSERT_NO_FATAL_FAILURE(h.establish(*link_id, peer));
    EXPECT_TRUE(h.tick().empty());  // the message goes
    h.drain();                      // and is confirmed
    // Six round trips of 0.5 s make 3 s. A queued send gets 10 s more, 13 s in total, and its
    // timeout is reported as one of admission rather than of delivery.
    const platform::Duration wait = queued ? 13s : 3s;
    h.advance(wait);
    EXPECT_TRUE(h.tick().empty());
    h.advance(1ns);
    auto results = h.tick();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(reason_of(results[0]), queued ? "Link endpoint admission timeout" : "delivery timeout");
  }
}

TEST(LinkDeliveryIntake, PartRequestCountersLogAtTheFirstAndEverySixtyFourth) {
  platform::log::MemorySink sink;
  Harness h;
  RemotePeer peer(h);
  auto link_id = h.manager.start_delivery(message_of_size(3000, 1), peer.destination(), 1);
  ASSERT_TRUE(link_id.has_value());
  ASSERT_NO_FATAL_FAILURE(h.establish(*link_id, peer));
  EXPECT_TRUE(h.tick().empty());
  EXPECT_TRUE(h.tick().empty());  // the advertisement
  // The peer's first request, sent again and again.
  auto adv = peer.responder.advertisement(after_setup(h.sent_on(*link_id)).at(0));
  ASSERT_TRUE(adv.has_value());
  auto transfer = cvn::protocol::InboundTransfer::from_advertisement(*adv, 500ms, h.fx.clock());
  ASSERT_TRUE(transfer.has_value());
  // The peer never reacts in this test, so a separate transfer built from the same advertisement
  // supplies the bytes of a valid first request. Sending those same bytes repeatedly makes each
  // later answer a repetition.
  const Bytes request = transfer->request_next().as<cvn::protocol::TransferAction::SendRequest>().bytes;
  std::vector<std::string> logged_at;
  for (int n = 1; n <= 130; ++n) {
    peer.send_encrypted(wire::PacketContext::ResourceReq, request);
    h.drain();
    // A drain handles one request, so when the number of log records grows, `n` is the request
    // that caused it.
    if (sink.count("Resource dispatch counters") > logged_at.size()) logged_at.push_back(std::to_string(n));
  }
  EXPECT_EQ(logged_at, (std::vector<std::string>{"1", "64", "128"}));
  // Kept in a local variable because `counters` holds pointers into it.
  const auto records = sink.records();
  std::vector<const platform::log::Record*> counters;
  for (const auto& r : records) {
    if (r.message == "Resource dispatch counters") counters.push_back(&r);
  }
  ASSERT_EQ(counters.size(), 3u);
  EXPECT_EQ(counters[2]->field("resource_requests"), "128");
  // Only the first answer sent parts for the first time.
  const std::uint64_t parts = std::stoull(*counters[2]->field("part_actions"));
  EXPECT_GT(parts, 0u);
  // All 128 answers send the same parts, so parts / 128 is the size of one answer. With k parts
  // per answer the total is 128k, of which the first k are new and 127k are repeats.
  EXPECT_EQ(std::stoull(*counters[2]->field("repeated_part_actions")), parts - parts / 128);
}

// ------------------------------------------------------------------ reverse resources

struct ReverseFixture {
  // The order of members is the order of construction: the peer is built from the harness and
  // registers its key there.
  Harness h;
  RemotePeer peer{h};
  platform::mpsc::UnboundedSender<InboundLinkData> tx;
  platform::mpsc::UnboundedReceiver<InboundLinkData> rx;
  wire::LinkId link_id;

  // The channel function returns both ends at once, so this constructor passes the pair on to the
  // next, which can move each end into its own member.
  ReverseFixture() : ReverseFixture(platform::mpsc::unbounded_channel<InboundLinkData>()) {}
  explicit ReverseFixture(std::pair<platform::mpsc::UnboundedSender<InboundLinkData>,
                                    platform::mpsc::UnboundedReceiver<InboundLinkData>> channel)
      : tx(std::move(channel.first)), rx(std::move(channel.second)) {
    // Set before anything is pushed, since without a consumer the manager ignores what the peer
    // sends.
    h.manager.set_inbound_data_consumer(tx);
    link_id = idle_link(h, peer);
  }
  // Empties the channel, so a call returns what arrived since the one before. Tests rely on that
  // when they count twice.
  std::vector<Bytes> consumed() {
    std::vector<Bytes> out;
    while (auto item = rx.try_recv()) out.push_back(std::move(item->data));
    return out;
  }
  // Drains and ticks with the peer answering until nothing moves.
  void settle() { (void)h.pump({&peer}); }
};

// The advertisement of one segment of a split resource.
std::function<void(cvn::protocol::ResourceAdvertisement&)> as_segment(std::uint64_t index, std::uint64_t total,
                                                                       const cvn::protocol::ResourceHash& original,
                                                                       std::uint64_t data_size) {
  // Captures by value, since the returned function is stored in case tables and called after the
  // arguments are gone. `data_size` is the size of the whole resource and not of this segment: two
  // segments of 1200 bytes both announce 2400.
  return [=](cvn::protocol::ResourceAdvertisement& adv) {
    adv.flags.split = true;
    adv.segment_index = index;
    adv.total_segments = total;
    adv.original_hash = original;
    adv.data_size = data_size;
  };
}

TEST(LinkDeliveryReverse, AMillionBytesAreAcceptedProvedAndHandedOnOnce) {
  ReverseFixture f;
  // Exactly the largest size accepted; the advertisement table shows that one byte more is
  // refused.
  const Bytes data = opaque(1'000'000);
  const auto hash = f.peer.push(data);
  f.settle();
  EXPECT_EQ(f.peer.proved, (std::vector<cvn::protocol::ResourceHash>{hash}));
  EXPECT_TRUE(f.peer.refusals.empty());
  auto consumed = f.consumed();
  ASSERT_EQ(consumed.size(), 1u);
  EXPECT_TRUE(consumed[0] == data);
  EXPECT_TRUE(f.peer.link().incoming_resources().empty());
  // The link carries on: a message after it is delivered.
  ASSERT_TRUE(f.h.manager.start_delivery(message_of_size(200, 7), f.peer.destination(), 1).has_value());
  // A finished reverse resource must leave the link usable for ordinary deliveries, which this
  // message checks.
  auto results = f.h.pump({&f.peer});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].get<DeliveryResult::Delivered>(), nullptr);
}

TEST(LinkDeliveryReverse, MalformedOrOversizedAdvertisementsAreRefusedNamingTheirHash) {
  using Adv = cvn::protocol::ResourceAdvertisement;
  struct Case {
    const char* name;
    std::function<void(Adv&)> alter;
    bool accepted;
  };
  cvn::protocol::ResourceHash original{};
  original.fill(0x5A);
  // The pushed data is always 3000 bytes; only the announced values vary. The pairs mark the
  // limits: 1,000,000 against 1,000,001 bytes and 128 against 129 segments.
  const std::vector<Case> cases{
      {"a million bytes", [](Adv& a) { a.data_size = 1'000'000; }, true},
      {"one byte more", [](Adv& a) { a.data_size = 1'000'001; }, false},
      {"no bytes", [](Adv& a) { a.data_size = 0; }, false},
      {"128 segments", as_segment(1, 128, original, 5000), true},
      {"129 segments", as_segment(1, 129, original, 5000), false},
      {"segment 0", as_segment(0, 2, original, 5000), false},
      {"segment beyond the total", as_segment(3, 2, original, 5000), false},
      {"a first segment that is not 1", as_segment(2, 2, original, 5000), false},
      {"request flag", [](Adv& a) { a.flags.is_request = true; }, false},
      {"response flag", [](Adv& a) { a.flags.is_response = true; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::log::MemorySink sink;
    ReverseFixture f;
    const auto hash = f.peer.push(opaque(3000), c.alter);
    // The manager decides on the advertisement alone. The peer then reacts once, so the outcome is
    // read from a single answer, a part request or a cancel, before the false size could matter.
    f.h.drain();
    f.peer.react();
    if (c.accepted) {
      EXPECT_TRUE(f.peer.refusals.empty());
      EXPECT_EQ(f.peer.requests_for, (std::vector<cvn::protocol::ResourceHash>{hash}));
      EXPECT_EQ(sink.count("accepted reverse Resource on reusable Direct link"), 1u);
    } else {
      EXPECT_EQ(f.peer.refusals, (std::vector<cvn::protocol::ResourceHash>{hash}));
      EXPECT_TRUE(f.peer.requests_for.empty());
      EXPECT_EQ(sink.count("rejected reverse Resource advertisement on reusable Direct link"), 1u);
    }
  }
}

TEST(LinkDeliveryReverse, OneResourceAtATimeAndSegmentsInOrder) {
  ReverseFixture f;
  // A resource in progress keeps a second one out; the same advertisement again asks again.
  const Bytes first_data = opaque(3000);
  const auto first = f.peer.push(first_data);
  f.h.drain();
  // The peer has not reacted yet, so the first resource is still in progress when its
  // advertisement is repeated and a rival arrives.
  f.peer.readvertise(first);
  const auto second = f.peer.push(opaque(2500));
  f.h.drain();
  f.peer.react();
  EXPECT_EQ(f.peer.refusals, (std::vector<cvn::protocol::ResourceHash>{second}));
  // Two requests for the first: one for each advertisement, from one transfer.
  EXPECT_EQ(f.peer.requests_for, (std::vector<cvn::protocol::ResourceHash>{first, first}));
  f.settle();
  EXPECT_EQ(f.peer.proved, (std::vector<cvn::protocol::ResourceHash>{first}));
  EXPECT_EQ(f.consumed().size(), 1u);
  // Once it ended, a new one is taken.
  const auto third = f.peer.push(opaque(2500));
  f.settle();
  EXPECT_EQ(f.peer.proved.back(), third);
  EXPECT_EQ(f.consumed().size(), 1u);

  // Segments: 1 of 3 completes, 3 is refused while 2 is expected, then 2 and 3 complete the whole.
  cvn::protocol::ResourceHash original{};
  original.fill(0x33);
  const std::vector<Bytes> parts{opaque(1200), opaque(1300), opaque(1400)};
  // The announced total is 1200 + 1300 + 1400 = 3900 bytes. Segment 1 is proved on completion, yet
  // the consumer gets nothing until the last segment is in.
  const auto s1 = f.peer.push(parts[0], as_segment(1, 3, original, 3900));
  f.settle();
  EXPECT_EQ(f.peer.proved.back(), s1);
  EXPECT_TRUE(f.consumed().empty());
  const auto early = f.peer.push(parts[2], as_segment(3, 3, original, 3900));
  f.h.drain();
  f.peer.react();
  EXPECT_EQ(f.peer.refusals.back(), early);
  f.peer.push(parts[1], as_segment(2, 3, original, 3900));
  f.settle();
  // The refused third segment is pushed again as a new resource. The refusal must not have
  // disturbed the expected position, which has moved from 2 to 3 by now.
  f.peer.push(parts[2], as_segment(3, 3, original, 3900));
  f.settle();
  Bytes whole;
  for (const auto& p : parts) whole.insert(whole.end(), p.begin(), p.end());
  auto consumed = f.consumed();
  ASSERT_EQ(consumed.size(), 1u);
  EXPECT_EQ(consumed[0], whole);
}

TEST(LinkDeliveryReverse, AFloodOfOtherResourcesInTheSegmentInProgressIsRefusedAndLoggedThinly) {
  platform::log::MemorySink sink;
  ReverseFixture f;
  cvn::protocol::ResourceHash original{};
  original.fill(0x61);
  // This segment is accepted and its request sent, but the peer doesn't react until the flood is
  // over, so it remains in progress throughout.
  const auto first = f.peer.push(opaque(1200), as_segment(1, 2, original, 2400));
  f.h.drain();
  // Each of these names the place of the segment in progress with a resource of its own.
  std::vector<cvn::protocol::ResourceHash> flood;
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 30; ++i) flood.push_back(f.peer.push(opaque(1200), as_segment(1, 2, original, 2400)));
    f.h.drain();
    f.h.drain();
  }
  f.peer.react();
  // Each of the 300 gets a cancel naming its own hash, in the order sent, while the log shows 13
  // records: the first eight and then 16, 32, 64, 128 and 256.
  EXPECT_EQ(f.peer.refusals, flood);
  EXPECT_EQ(f.peer.requests_for, (std::vector<cvn::protocol::ResourceHash>{first}));
  EXPECT_EQ(sink.count("rejected reverse Resource advertisement on reusable Direct link"), 13u);
  // The segment in progress is untouched: it completes and the whole arrives once.
  f.settle();
  EXPECT_EQ(f.peer.proved, (std::vector<cvn::protocol::ResourceHash>{first}));
  f.peer.push(opaque(1200), as_segment(2, 2, original, 2400));
  f.settle();
  auto consumed = f.consumed();
  ASSERT_EQ(consumed.size(), 1u);
  EXPECT_EQ(consumed[0].size(), 2400u);
}

TEST(LinkDeliveryReverse, DataBeyondTheAdvertisedSizeIsRefusedUnprovedAndNotHandedOn) {
  cvn::protocol::ResourceHash original{};
  original.fill(0x62);
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, std::function<void(cvn::protocol::ResourceAdvertisement&)>>> pushes;
    // Also used as an index: when not all pushes are proved, the one at this position is the push
    // that must be refused.
    std::size_t proved;  // the pushes proved before the one that overshoots
    bool whole;          // the data reach the consumer
  };
  // In the last case the first 1200 bytes are proved, then 1201 more make 2401 against an
  // announced 2400. So `proved` is 1, the second push is refused and the consumer gets nothing,
  // not even the first segment.
  const std::vector<Case> cases{
      {"one resource of its advertised size", {{3000, [](auto& a) { a.data_size = 3000; }}}, 1, true},
      {"one resource above its advertised size", {{3000, [](auto& a) { a.data_size = 1000; }}}, 0, false},
      {"segments that add up to the size",
       {{1200, as_segment(1, 2, original, 2400)}, {1200, as_segment(2, 2, original, 2400)}}, 2, true},
      {"a first segment above the whole",
       {{3000, as_segment(1, 2, original, 2400)}}, 0, false},
      {"a last segment that passes the whole",
       {{1200, as_segment(1, 2, original, 2400)}, {1201, as_segment(2, 2, original, 2400)}}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReverseFixture f;
    std::vector<cvn::protocol::ResourceHash> pushed;
    for (const auto& [size, alter] : c.pushes) {
      pushed.push_back(f.peer.push(opaque(size), alter));
      // Settling after each push lets a segment finish before the next is announced; otherwise the
      // next would be refused for its order and not for its size.
      f.settle();
    }
    EXPECT_EQ(f.peer.proved, std::vector<cvn::protocol::ResourceHash>(pushed.begin(), pushed.begin() + c.proved));
    if (c.proved < pushed.size()) {
      EXPECT_EQ(f.peer.refusals, (std::vector<cvn::protocol::ResourceHash>{pushed[c.proved]}));
    } else {
      EXPECT_TRUE(f.peer.refusals.empty());
    }
    EXPECT_EQ(f.consumed().size(), c.whole ? 1u : 0u);
  }
}

TEST(LinkDeliveryReverse, AMissingNextSegmentIsDroppedThirtySecondsAfterTheLast) {
  for (const bool in_time : {true, false}) {
    SCOPED_TRACE(in_time ? "29.999... s" : "30 s");
    platform::log::MemorySink sink;
    ReverseFixture f;
    cvn::protocol::ResourceHash original{};
    original.fill(0x44);
    f.peer.push(opaque(1200), as_segment(1, 2, original, 2400));
    f.settle();
    ASSERT_EQ(f.peer.proved.size(), 1u);
    // This limit is reached at exactly 30 s, unlike the delivery limits above, which still hold at
    // their full length. The step below it is therefore 1 ns short of 30 s.
    f.h.advance(in_time ? 30s - 1ns : 30s);
    f.h.tick();
    EXPECT_EQ(sink.count("timed out waiting for the next reverse Resource segment"), in_time ? 0u : 1u);
    // After the drop the manager no longer expects segment 2, so it is refused like any resource
    // whose first segment is not 1.
    const auto next = f.peer.push(opaque(1200), as_segment(2, 2, original, 2400));
    f.settle();
    if (in_time) {
      EXPECT_EQ(f.peer.proved.back(), next);
      EXPECT_EQ(f.consumed().size(), 1u);
    } else {
      EXPECT_EQ(f.peer.refusals, (std::vector<cvn::protocol::ResourceHash>{next}));
      EXPECT_TRUE(f.consumed().empty());
    }
  }
}

TEST(LinkDeliveryReverse, ClosingTheLinkDropsEveryReverseResource) {
  ReverseFixture f;
  f.peer.push(opaque(5000));
  f.h.drain();
  f.peer.react();  // the first parts go, and the close right after them
  auto close = f.peer.link().teardown(cvn::link::CloseReason::DestinationClosed);
  ASSERT_TRUE(close.has_value());
  // Queued behind the parts the peer has just sent, so the manager meets the close with the
  // transfer under way. Neither a proof nor partial data may come out afterwards.
  f.peer.send(wire::PacketType::Data, wire::PacketContext::LinkClose, *close);
  f.h.drain();
  f.h.tick();
  f.h.drain();
  EXPECT_TRUE(f.peer.proved.empty());
  EXPECT_TRUE(f.consumed().empty());
  EXPECT_FALSE(f.h.manager.direct_link_snapshot(f.peer.destination()).has_value());
}

// ------------------------------------------------------------------ retry classification

TEST(LinkDeliveryRetry, ClassifiesTheWholeTextOnly) {
  // The retryable texts include those the tests above see as Failed reasons, such as "delivery
  // timeout". The near misses differ by a space, a letter's case, a missing bracket or an unknown
  // reason, so matching by prefix or by part of the text would fail here.
  const std::vector<std::pair<std::string, bool>> cases{
      {"link closed", true},
      {"link establishment timeout", true},
      {"transport full", true},
      {"resource transfer timed out", true},
      {"link not found", true},
      {"transport staging queue full", true},
      {"transport closed", true},
      {"backchannel delivery timeout", true},
      {"delivery timeout", true},
      {"Link endpoint binding failed", true},
      {"link is not active", true},
      {"backchannel send command closed", true},
      {"resource cancelled", true},
      {"Link endpoint admission timeout", true},
      {"transport channel closed", true},
      {"backchannel send command timeout", true},
      {"resource proof timed out", true},
      {"resource advertisement timed out", true},
      {"link session keys are unavailable", true},
      {"resource part requests timed out", true},
      {"transport channel is full or closed", true},
      {"Link endpoint send result channel closed", true},
      {"Link endpoint send rejected: NotBound", true},
      {"Link endpoint send rejected: DroppedBackpressure", true},
      {"Link endpoint terminated: Unbound", true},
      {"Link endpoint terminated: InterfaceRemoved", true},
      {"Link endpoint terminated: TransportShutdown", true},
      {"Link endpoint send rejected: Terminated(EgressQueueExhausted)", true},
      {"Link endpoint send rejected: Terminated(InterfaceOffline)", true},
      // Near misses.
      {"link closed ", false},
      {" link closed", false},
      {"Link closed", false},
      {"Link endpoint terminated: ", false},
      {"Link endpoint terminated: Unbound ", false},
      {"Link endpoint terminated: Unknown", false},
      {"Link endpoint terminated: UnboundInterfaceClosed", false},
      {"Link endpoint send rejected: Terminated(EgressQueueExhausted", false},
      {"Link endpoint send rejected: Terminated()", false},
      {"Link endpoint send rejected: Terminated(Unbound))", false},
      {"Link endpoint send rejected: Terminated(Other)", false},
      {"Link endpoint send rejected: RoleMismatch", false},
      {"Link endpoint send rejected: InvalidPacket", false},
      {"resource rejected", false},
      {"delivery failed", false},
      {"resource transfer cancelled", false},
      {"resource transfer build failed", false},
      {"link packet encryption failed", false},
      {"invalid link establishment timing", false},
      {"", false},
  };
  for (const auto& [text, retryable] : cases) {
    EXPECT_EQ(is_retryable_link_delivery_failure(text), retryable) << '"' << text << '"';
  }
  // Every endpoint termination reason in both prefixed forms.
  for (const char* reason : {"Unbound", "InterfaceRemoved", "InterfaceClosed", "InterfaceOffline",
                             "InterfaceNotOutbound", "EgressQueueExhausted", "TransportShutdown"}) {
    const std::string terminated = std::string("Link endpoint terminated: ") + reason;
    const std::string rejected = std::string("Link endpoint send rejected: Terminated(") + reason + ")";
    EXPECT_TRUE(is_retryable_link_delivery_failure(terminated)) << terminated;
    EXPECT_TRUE(is_retryable_link_delivery_failure(rejected)) << rejected;
    EXPECT_FALSE(is_retryable_link_delivery_failure(rejected + ")")) << rejected;
    EXPECT_FALSE(is_retryable_link_delivery_failure("Link endpoint send rejected: " + std::string(reason))) << reason;
  }
}

}  // namespace
}  // namespace epistra::delivery::link_delivery_test

