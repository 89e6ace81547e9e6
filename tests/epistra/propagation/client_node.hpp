// The propagation client's counterpart in its tests, answered on the test's own thread: the routing
// actor's channel drained and each message answered from a script (success by default), and a
// node whose real responder link accepts the client's link request, proves it and answers its
// keepalives on the bound interface. The node takes the client's "/get" requests as packets or
// resources (recording each body) and, with `answer`, sends the response as a Response packet or
// as a resource of one or more segments through the stack's own transfers.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cvn/link/request.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/protocol/resource_control.hpp"
#include "cvn/protocol/resource_inbound.hpp"
#include "cvn/protocol/resource_outbound.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/test/link_responder.hpp"
#include "cvn/wire/header.hpp"
#include "epistra/propagation/propagation_client/client.hpp"

namespace epistra::propagation::propagation_client {

// One "/get" request as the node received it.
struct NodeRequest {
  // For a packet this is the truncated hash of the packet itself; for a resource it is copied from
  // the advertisement. The response has to carry the same id.
  cvn::link::RequestId request_id{};
  cvn::Bytes body;
  bool as_resource = false;
};

// Nothing here runs by itself: a test lets the client act, then calls pump(), and calls timers()
// when time has passed. A packet sent by the client goes from pump() through answer_send and
// take_link_packet to take_request, and the node's replies return through deliver to the event
// sender the client registered.
struct ClientNode {
 private:
  // Not owned: the clock must outlive the node, since each transfer made later is given it.
  const cvn::platform::Clock* clock_;

 public:
  using TM = cvn::transport::TransportMessage;

  // The capacity bounds how many messages the client can put in the channel between two calls of
  // pump().
  explicit ClientNode(const cvn::platform::Clock& clock, std::size_t capacity = 16)
      : clock_(&clock), responder(clock), actor(*cvn::platform::mpsc::channel<TM>(capacity)) {
    // Lists the responder among the known identities under its destination in hex, with its public
    // key copied in from offset 32 of the 64-byte entry.
    std::array<std::uint8_t, 64> key{};
    const auto ed = responder.public_key().to_bytes();
    std::copy(ed.begin(), ed.end(), key.begin() + 32);
    known[cvn::platform::hex::encode(responder.destination().span())] = key;
  }

  cvn::test::LinkResponder responder;
  std::pair<cvn::transport::TransportMessageSender, cvn::platform::mpsc::Receiver<TM>> actor;
  KnownIdentities known;
  // The interface that deliver uses by default; a BindLinkEndpoint message replaces it with the
  // interface the client bound.
  std::uint64_t interface_id = 5;
  bool prove = true;        // answer a link request with the node's proof
  bool reply_keepalives = true;
  bool hold_proofs = false;  // hold the answers to the client's resource proof sends

  // Scripts, front first; empty: success. nullopt holds the reply (kept in `held_*`).
  std::deque<std::optional<LinkRequestReply>> link_request_answers;
  std::deque<std::optional<cvn::transport::LinkEndpointBindResult>> bind_answers;
  std::deque<std::optional<cvn::transport::LinkEndpointSendResult>> send_answers;
  std::deque<std::optional<cvn::transport::LinkEndpointUnbindResult>> unbind_answers;
  // While a sender is kept here the client's reply stays pending. A test can answer it late, or
  // destroy it to close the reply without an answer.
  std::vector<cvn::platform::oneshot::Sender<cvn::transport::LinkEndpointBindResult>> held_binds;
  std::vector<cvn::platform::oneshot::Sender<cvn::transport::LinkEndpointSendResult>> held_sends;
  std::vector<cvn::platform::oneshot::Sender<cvn::transport::LinkEndpointUnbindResult>> held_unbinds;

  // Every message taken, by kind name, and the packets sent through the endpoint with their contexts.
  std::vector<std::string> log;
  std::vector<cvn::wire::PacketContext> endpoint_contexts;
  std::vector<cvn::Bytes> endpoint_packets;
  // Filled by RegisterDestination. Packets on the link are looked up here by the link id's bytes,
  // so the client must have registered the link id as a destination to get them.
  std::map<cvn::wire::DestHash, cvn::transport::DestinationEventSender> destinations;
  std::map<cvn::wire::LinkId, cvn::platform::mpsc::UnboundedSender<cvn::transport::LinkEndpointLifecycleEvent>>
      lifecycles;
  // Set once the responder has accepted a link request; until then deliver returns false.
  std::optional<cvn::wire::LinkId> link_id;

  // The requests taken, in order, and the node's answer to a body (none: no answer).
  std::vector<NodeRequest> requests;
  std::function<std::optional<cvn::Bytes>(const NodeRequest&)> answer;
  // Drops a resource packet (advertisement, part, part request or hash-map update) of the client's
  // on its way to the node.
  std::function<bool(cvn::wire::PacketContext)> drop;
  // The response resources being sent, front first (one per segment), and the one that
  // travels; the request resource being received.
  std::deque<cvn::protocol::OutboundTransfer> response_segments;
  // Only one request resource is received at a time; an advertisement of a different one replaces
  // it.
  std::optional<cvn::protocol::InboundTransfer> incoming_request;
  std::optional<cvn::link::RequestId> incoming_request_id;
  std::vector<cvn::protocol::ResourceAdvertisement> sent_adverts;
  std::size_t response_proofs = 0;
  bool receiving_request() const { return incoming_request.has_value(); }

  std::size_t count(const std::string& kind) const { return static_cast<std::size_t>(std::count(log.begin(), log.end(), kind)); }

  // A packet on the client's current link, as the node would send it.
  cvn::Bytes link_packet(cvn::wire::PacketType type, cvn::wire::PacketContext context, cvn::ByteSpan payload) const {
    // Needs link_id to be set, since it is dereferenced here. The payload is appended as it
    // stands, so encryption is up to the caller.
    cvn::wire::PacketHeader header;
    header.destination_type = 3;
    header.packet_type = type;
    header.context = context;
    header.destination_hash = link_id->bytes;
    cvn::Bytes out = header.pack();
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }
  // Returns false when there is no link, when the client has not registered it as a destination,
  // or when its event channel does not take the packet.
  bool deliver(cvn::Bytes raw, std::optional<std::uint64_t> on_interface = std::nullopt) {
    if (!link_id) return false;
    auto it = destinations.find(cvn::wire::DestHash(link_id->bytes));
    if (it == destinations.end()) return false;
    cvn::transport::DestinationEvent e{
        cvn::transport::DestinationEvent::InboundPacket{cvn::make_shared_bytes(std::move(raw)),
                                                        on_interface.value_or(interface_id), {}, std::nullopt}};
    return it->second.try_send(std::move(e)).has_value();
  }

  // Encrypts with the node's end of the link, so the link must be established first.
  bool deliver_encrypted(cvn::wire::PacketContext context, cvn::ByteSpan plain) {
    auto token = responder.link().encrypt(plain);
    return token && deliver(link_packet(cvn::wire::PacketType::Data, context, *token));
  }

  // Sends `value` as the response to `request`: one packet when it fits, else one resource or
  // numbered segments.
  void respond(const NodeRequest& request, cvn::ByteSpan value) {
    auto packed = cvn::link::Link::pack_response(request.request_id, value);
    if (!packed) return;
    auto& link = responder.link();
    // The packed size decides, not the size of the value alone, because packing adds the request
    // id. A response of exactly mdu() bytes still goes as one packet.
    if (packed->size() <= link.mdu()) {
      deliver_encrypted(cvn::wire::PacketContext::Response, *packed);
      return;
    }
    const auto keys = *link.session_keys();
    const cvn::Bytes id(request.request_id.begin(), request.request_id.end());
    std::vector<cvn::protocol::OutboundResource> resources;
    // A packed response of exactly kMaxEfficientSize still travels as a single resource; one byte
    // more splits it into segments.
    if (packed->size() > cvn::protocol::kMaxEfficientSize) {
      auto segments = cvn::protocol::MultiSegmentOutbound::with_options(*packed, false, std::nullopt, id, true,
                                                                         cvn::protocol::link_encryptor(keys));
      if (!segments) return;
      resources = std::move(*segments);
    } else {
      auto one = cvn::protocol::OutboundResource::create(*packed, false, cvn::protocol::link_encryptor(keys));
      if (!one) return;
      // create is not told about the request, so the id and the response flag are set by hand
      // before the resource is advertised. The segmented path passes the id to with_options
      // instead.
      one->request_id = id;
      one->flags.is_response = true;
      resources.push_back(std::move(*one));
    }
    for (auto& r : resources) {
      response_segments.push_back(
          cvn::protocol::OutboundTransfer::from_prebuilt(std::move(r), std::chrono::milliseconds(500), *clock_));
    }
    advertise_next();
  }
  // Sends a resource the test built (a crafted segment, say) as the next response resource.
  void push_resource(cvn::protocol::OutboundResource resource) {
    response_segments.push_back(
        cvn::protocol::OutboundTransfer::from_prebuilt(std::move(resource), std::chrono::milliseconds(500), *clock_));
    // Advertises only when nothing else is queued. Otherwise the new resource waits until the
    // proofs of those before it have come in and take_link_packet moves on.
    if (response_segments.size() == 1) advertise_next();
  }
  void advertise_next() {
    if (response_segments.empty()) return;
    // The front transfer decides whether an advertisement is due; any other action is ignored. The
    // advertisement is recorded before it is encrypted, so tests can inspect its fields.
    auto action = response_segments.front().tick();
    if (auto* adv = std::get_if<cvn::protocol::TransferAction::SendAdvertisement>(&action.v)) {
      if (auto decoded = cvn::protocol::ResourceAdvertisement::unpack(adv->bytes)) sent_adverts.push_back(*decoded);
      deliver_encrypted(cvn::wire::PacketContext::ResourceAdv, adv->bytes);
    }
  }
  // The node's own timers: a request resource asks again for parts that did not come.
  void timers() {
    // pump() does not call this, so a test moves its clock on and calls it to make the node ask
    // again for lost parts.
    if (!incoming_request) return;
    auto action = incoming_request->check_timeout();
    if (auto* r = std::get_if<cvn::protocol::TransferAction::SendRequest>(&action.v)) {
      deliver_encrypted(cvn::wire::PacketContext::ResourceReq, r->bytes);
    }
  }

  // An empty script gives the fallback, while a nullopt entry is passed on and tells the caller
  // not to answer. With the script {nullopt, X}, the first call gives nullopt, the second X and
  // the third the fallback.
  template <class T>
  static std::optional<T> next(std::deque<std::optional<T>>& script, T fallback) {
    if (script.empty()) return fallback;
    auto v = std::move(script.front());
    script.pop_front();
    return v;
  }

  // Answers every message waiting on the actor's channel.
  void pump() {
    namespace t = cvn::transport;
    while (auto m = actor.second.try_recv()) {
      if (auto* reg = std::get_if<TM::RegisterDestination>(&m->value)) {
        log.push_back("RegisterDestination");
        // A registration without an event sender is logged but leaves the map as it was.
        if (reg->events) destinations.insert_or_assign(reg->destination, *reg->events);
      } else if (auto* dereg = std::get_if<TM::DeregisterDestination>(&m->value)) {
        log.push_back("DeregisterDestination");
        destinations.erase(dereg->destination);
      } else if (auto* req = std::get_if<TM::SendLinkRequest>(&m->value)) {
        log.push_back("SendLinkRequest");
        auto answer = next(link_request_answers, LinkRequestReply{});
        if (!answer) continue;
        // The reply goes out before the proof, so the client can learn that its request was
        // dispatched before the proof packet arrives.
        std::move(req->reply).send(*answer);
        // A scripted failure, or prove set to false, stops here: the responder never sees the
        // request and no link comes up.
        if (!*answer || !prove) continue;
        auto proof = responder.accept(*req->packet.raw);
        if (!proof) continue;
        // Must come before the proof is sent, because both link_packet and deliver read link_id.
        link_id = responder.link().link_id();
        // The proof arrives on interface 99 rather than on interface_id, as the client has not
        // bound the link yet. Later packets use the interface named in its bind.
        deliver(link_packet(cvn::wire::PacketType::Proof, cvn::wire::PacketContext::Lrproof, *proof), 99);
      } else if (auto* bind = std::get_if<TM::BindLinkEndpoint>(&m->value)) {
        log.push_back("BindLinkEndpoint");
        lifecycles.insert_or_assign(bind->binding.link_id, bind->lifecycle);
        // Taken over whatever the scripted answer is, even when the bind fails or its reply is
        // held.
        interface_id = bind->binding.interface_id;
        auto answer = next(bind_answers, t::LinkEndpointBindResult(t::LinkEndpointBindResult::Bound{}));
        if (answer) {
          std::move(bind->reply).send(*answer);
        } else {
          held_binds.push_back(std::move(bind->reply));
        }
      } else if (auto* send = std::get_if<TM::SendLinkEndpoint>(&m->value)) {
        log.push_back("SendLinkEndpoint");
        answer_send(*send->packet.raw, send->reply);
      } else if (auto* last = std::get_if<TM::SendLinkEndpointAndUnbind>(&m->value)) {
        // Handled like a plain send, with its answer taken from send_answers. The unbind half
        // changes nothing in the node and uses no entry of unbind_answers.
        log.push_back("SendLinkEndpointAndUnbind");
        answer_send(*last->packet.raw, last->reply);
      } else if (auto* unbind = std::get_if<TM::UnbindLinkEndpoint>(&m->value)) {
        log.push_back("UnbindLinkEndpoint");
        auto answer = next(unbind_answers, t::LinkEndpointUnbindResult::Unbound);
        if (answer) {
          std::move(unbind->reply).send(*answer);
        } else {
          held_unbinds.push_back(std::move(unbind->reply));
        }
      } else {
        log.push_back("other");
      }
    }
  }

 private:
  void take_request(NodeRequest request) {
    // Recorded before the answer is asked for, so a test sees the request even when the node stays
    // silent.
    requests.push_back(std::move(request));
    if (!answer) return;
    auto value = answer(requests.back());
    if (value) respond(requests.back(), *value);
  }

  // What the node makes of a packet the client sent on the link.
  void take_link_packet(const cvn::Bytes& raw, const cvn::wire::PacketHeader& header, std::size_t at) {
    namespace p = cvn::protocol;
    using C = cvn::wire::PacketContext;
    using A = p::TransferAction;
    if (!responder.has_link() || !link_id) return;
    auto& link = responder.link();
    const cvn::ByteSpan payload = cvn::ByteSpan(raw).subspan(at);
    // Requests and resource proofs are not in this set, so drop is never asked about them.
    const bool resource_packet = header.context == C::ResourceAdv || header.context == C::Resource ||
                                 header.context == C::ResourceReq || header.context == C::ResourceHmu;
    // A dropped packet is lost to the node only: answer_send has already recorded it and still
    // answers the client from the script.
    if (resource_packet && drop && drop(header.context)) return;
    switch (header.context) {
      case C::Request: {
        auto plain = link.decrypt(payload);
        if (!plain) return;
        auto parsed = cvn::link::Link::parse_request(*plain);
        if (!parsed) return;
        // The id is not in the packet: it is the truncated hash of the raw packet, worked out here
        // from the bytes the client sent.
        const auto hash = cvn::wire::hash::truncated_packet_hash(raw, cvn::wire::HeaderType::Header1);
        NodeRequest r;
        std::copy_n(hash.bytes.begin(), r.request_id.size(), r.request_id.begin());
        r.body = std::move(parsed->data);
        take_request(std::move(r));
        return;
      }
      case C::ResourceAdv: {
        auto plain = link.decrypt(payload);
        if (!plain) return;
        auto adv = p::ResourceAdvertisement::unpack(*plain);
        if (!adv || !adv->flags.is_request || !adv->request_id) return;
        // A repeated advertisement of the resource already under way is ignored; starting over
        // would lose the parts received so far.
        if (incoming_request && incoming_request->resource().resource_hash == adv->resource_hash) return;
        auto transfer = p::InboundTransfer::from_advertisement(*adv, std::chrono::milliseconds(500), *clock_);
        if (!transfer) return;
        incoming_request.emplace(std::move(*transfer));
        incoming_request_id.emplace();
        // Copies at most 16 bytes, so an id of another length cannot overrun the array.
        std::copy_n(adv->request_id->begin(), std::min<std::size_t>(16, adv->request_id->size()),
                    incoming_request_id->begin());
        // Receiving is driven by the receiver: the client sends no parts until the node asks for
        // them.
        A first = incoming_request->request_next();
        if (auto* r = std::get_if<A::SendRequest>(&first.v)) deliver_encrypted(C::ResourceReq, r->bytes);
        return;
      }
      case C::Resource: {
        if (!incoming_request) return;
        // Parts are not decrypted one by one; the resource is decrypted as a whole in complete()
        // below.
        A action = incoming_request->receive_part(payload);
        const auto& res = incoming_request->resource();
        // Parts are still missing, so the node asks for more if the transfer wants that and
        // otherwise waits for the next part.
        if (!action.is<A::Complete>() && res.received_count() != res.part_count) {
          if (auto* r = std::get_if<A::SendRequest>(&action.v)) deliver_encrypted(C::ResourceReq, r->bytes);
          return;
        }
        auto done = incoming_request->complete(p::link_decryptor(*link.session_keys()));
        // Frees the slot whether or not complete() worked. res refers into the transfer, so it
        // must not be used after this.
        incoming_request.reset();
        if (!done) return;
        // Proves the resource before handling the request, so the client gets the proof ahead of
        // any response.
        deliver(link_packet(cvn::wire::PacketType::Proof, C::ResourcePrf, done->proof));
        auto parsed = cvn::link::Link::parse_request(done->data);
        if (!parsed) return;
        take_request(NodeRequest{*incoming_request_id, std::move(parsed->data), true});
        return;
      }
      case C::ResourceHmu: {
        if (!incoming_request) return;
        auto plain = link.decrypt(payload);
        if (!plain) return;
        auto update = p::parse_hashmap_update(*plain);
        if (!update) return;
        // The update brings more part hashes, which may let the transfer ask for parts it could
        // not name before.
        A action = incoming_request->hashmap_update(update->segment, update->map_hashes);
        if (auto* r = std::get_if<A::SendRequest>(&action.v)) deliver_encrypted(C::ResourceReq, r->bytes);
        return;
      }
      case C::ResourceReq: {
        if (response_segments.empty()) return;
        auto plain = link.decrypt(payload);
        if (!plain) return;
        // One request can yield several actions. Parts go out as the transfer made them, while a
        // hash-map update is encrypted for the link.
        for (auto& action : response_segments.front().handle_request(*plain)) {
          if (auto* part = std::get_if<A::SendPart>(&action.v)) {
            deliver(link_packet(cvn::wire::PacketType::Data, C::Resource, part->bytes));
          } else if (auto* hmu = std::get_if<A::SendHmu>(&action.v)) {
            deliver_encrypted(C::ResourceHmu, hmu->bytes);
          }
        }
        return;
      }
      case C::ResourcePrf: {
        // The proof is read without link decryption. One that the front segment does not accept
        // leaves that segment in place.
        if (response_segments.empty() || !response_segments.front().handle_proof(payload)) return;
        ++response_proofs;
        // Removed before advertising, so that the next segment is at the front. With three
        // segments, the first two proofs each start the next one and the third leaves the queue
        // empty with response_proofs at 3.
        response_segments.pop_front();
        advertise_next();
        return;
      }
      default: return;
    }
  }

  void answer_send(const cvn::Bytes& raw, cvn::platform::oneshot::Sender<cvn::transport::LinkEndpointSendResult>& reply) {
    namespace t = cvn::transport;
    const auto header = cvn::wire::PacketHeader::unpack(raw);
    // A packet whose header cannot be read is recorded with context None and still answered, but
    // the node does not act on it.
    const auto context = header ? header->first.context : cvn::wire::PacketContext::None;
    endpoint_contexts.push_back(context);
    endpoint_packets.push_back(raw);
    // The round-trip packet activates the node's end too.
    if (header && context == cvn::wire::PacketContext::Lrrtt && responder.has_link()) {
      (void)responder.link().receive_rtt_packet(cvn::ByteSpan(raw).subspan(header->second));
    }
    // The node acts before the send is answered, and whatever the answer will be. A response may
    // therefore reach the client before it learns the result of its own send, even when the script
    // reports a failure.
    if (header) take_link_packet(raw, header->first, header->second);
    // A held proof does not call next, so it uses up no entry of send_answers.
    auto answer = hold_proofs && context == cvn::wire::PacketContext::ResourcePrf
                      ? std::nullopt
                      : next(send_answers, t::LinkEndpointSendResult(t::LinkEndpointSendResult::Sent{}));
    if (!answer) {
      held_sends.push_back(std::move(reply));
      return;
    }
    const bool accepted = answer->is<t::LinkEndpointSendResult::Sent>();
    std::move(reply).send(*answer);
    // Only a keepalive whose send was answered with Sent gets a reply; a held or failed one
    // returns nothing to the client.
    if (accepted && reply_keepalives && context == cvn::wire::PacketContext::Keepalive) {
      static constexpr std::uint8_t kReply[] = {0xFE};
      deliver(link_packet(cvn::wire::PacketType::Data, cvn::wire::PacketContext::Keepalive, kReply));
    }
  }
};

}  // namespace epistra::propagation::propagation_client
