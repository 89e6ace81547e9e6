// The intake side of the manager: what the routing actor hands back about the daemon's own links
// (packets for their link ids, link closes, endpoint lifecycle events) and the replies to what the
// manager staged earlier. Nothing here waits; what is not ready stays for the next call.
#include "cvn/platform/log.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/transport/actor/peer_warnings.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/header.hpp"
#include "epistra/delivery/link_delivery/internal.hpp"
#include "epistra/delivery/link_delivery/manager.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

namespace epistra::delivery {

namespace log = cvn::platform::log;
using cvn::link::LinkState;
using cvn::protocol::TransferAction;
using transport::DestinationEvent;
using transport::TransportMessage;
using wire::PacketContext;
using wire::PacketType;

namespace {

// Records the failure and nothing else: the delivery stays in deliveries_ with its transfer,
// tokens and link, so a caller may go on using its reference or iterator afterwards.
void fail_delivery(PendingDelivery& delivery, std::string_view reason) {
  delivery.state = DeliveryState::Failed;
  delivery.failure_reason = std::string(reason);
}

// Traffic the peer sent on the link: it also keeps the link from going stale.
void record_received(cvn::link::Link& link, std::size_t payload_length) {
  // The length is what came over the link, so for encrypted packets it is the size before
  // decryption. Callers get here once the payload has decrypted or the proof has been accepted.
  link.record_inbound();
  link.record_rx(payload_length);
}

// The text ends up in failure reasons and in the log; a queued result of depth 3 reads "Queued {
// depth: 3 }".
std::string send_result_text(const transport::LinkEndpointSendResult& result) {
  using R = transport::LinkEndpointSendResult;
  if (result.is<R::Sent>()) return "Sent";
  if (const auto* q = std::get_if<R::Queued>(&result.variant())) {
    return "Queued { depth: " + std::to_string(q->depth) + " }";
  }
  if (result.is<R::DroppedBackpressure>()) return "DroppedBackpressure";
  if (result.is<R::NotBound>()) return "NotBound";
  if (result.is<R::RoleMismatch>()) return "RoleMismatch";
  if (result.is<R::InvalidPacket>()) return "InvalidPacket";
  // Terminated is taken to be the one alternative left. std::get throws on anything else, so a new
  // kind of result needs its own branch above this line.
  const auto& terminated = std::get<R::Terminated>(result.variant());
  return "Terminated(" + std::string(transport::to_string(terminated.reason)) + ")";
}

// The one refusal a propagation node answers a one-shot delivery with: [245], nothing more.
bool is_stamp_refusal(ByteSpan plain) {
  // The payload comes from the peer, so bytes that do not decode count as ordinary data and not as
  // a refusal.
  auto value = platform::msgpack::decode(plain, platform::msgpack::Limits{plain.size(), 1024});
  if (!value) return false;
  const auto* array = value->as_array();
  // The shape must match exactly: a bare 245, an empty array or [245, 1] is not taken for a
  // refusal.
  return array != nullptr && array->size() == 1 && (*array)[0].as_u64() == std::uint64_t{0xF5};
}

// ~by is the largest value that by can still be added to without wrapping. With by = 1 that is
// 2^64 - 2: this value still goes up to 2^64 - 1, and from there the counter stays put instead of
// starting again at 0.
std::uint64_t saturating_inc(std::uint64_t v, std::uint64_t by = 1) { return v > ~by ? ~std::uint64_t{0} : v + by; }

}  // namespace

// ------------------------------------------------------------------ the drain

void LinkDeliveryManager::drain_events(const KnownDestinationKeys& known_keys) {
  // Replies are read before events. A bind that has just been answered sets attached_interface
  // here, so packets from that interface waiting in the same drain pass the check in
  // handle_inbound_packet instead of being refused.
  poll_link_requests();
  poll_endpoint_control();
  // The cap keeps a busy channel from holding the caller; what is beyond it stays queued for the
  // next drain.
  for (std::size_t taken = 0; taken < kEventsPerDrain; ++taken) {
    auto event = channels_->events_rx.try_recv();
    if (!event) break;
    if (const auto* closed = std::get_if<DestinationEvent::LinkClosed>(&event->value)) {
      // This close is the routing actor's word and carries no payload from the peer, so nothing is
      // verified before the link is marked closed.
      handle_link_closed(closed->link_id, std::nullopt);
    } else if (const auto* packet = std::get_if<DestinationEvent::InboundPacket>(&event->value)) {
      handle_inbound_packet(*packet, known_keys);
    }
  }
}

// Works in two stages: first the packet must belong to a known delivery and come from the
// interface its endpoint is attached to, with link proofs as the exception, then its context picks
// the handler. The handlers repeat the lookup or state checks they depend on.
void LinkDeliveryManager::handle_inbound_packet(const DestinationEvent::InboundPacket& packet,
                                                const KnownDestinationKeys& known_keys) {
  if (packet.raw == nullptr) return;
  const ByteSpan raw(*packet.raw);
  auto parsed = wire::PacketHeader::unpack(raw);
  if (!parsed) return;
  const wire::PacketHeader& header = parsed->first;
  const wire::LinkId link_id = header.link_id();
  // The clamp keeps subspan within its precondition if the header length exceeds the data; the
  // payload is then empty and left for the handlers to turn down.
  const ByteSpan payload = raw.subspan(std::min(parsed->second, raw.size()));
  const PacketContext context = header.context;
  const bool is_proof = header.packet_type == PacketType::Proof;

  auto it = deliveries_.find(link_id);
  // A link proof arrives before any interface is attached: it names the interface the endpoint
  // is then bound on. A second one while that bind is in flight is the same proof again.
  const bool link_proof = is_proof && (context == PacketContext::None || context == PacketContext::Lrproof) &&
                          it != deliveries_.end() && it->second.state == DeliveryState::Establishing;
  if (link_proof) {
    // The state stays Establishing until poll_endpoint_binds has read the answer, so the state
    // alone would let a repeated proof start a second bind.
    if (endpoint_binds_.contains(link_id)) return;
  } else if (it == deliveries_.end() || !it->second.attached_interface ||
             *it->second.attached_interface != packet.interface_id) {
    // Three cases end here: an unknown link id, a link with no interface attached yet, and a
    // packet from an interface other than the attached one. The counter rises for each of them,
    // while worth_reporting decides which get logged.
    if (cvn::transport::worth_reporting(++warnings_.wrong_interface)) {
      std::string attached;
      if (it != deliveries_.end() && it->second.attached_interface) {
        attached = std::to_string(*it->second.attached_interface);
      }
      log::warn("rejected Direct Link packet from wrong interface",
                {log::Field::hex("link_id", link_id.span()), log::Field("interface_id", packet.interface_id),
                 log::Field("attached_interface", attached), log::Field("count", warnings_.wrong_interface)});
    }
    return;
  }
  // The iterator is valid here: a link proof requires a found delivery, and the other branch
  // returned when there was none.
  PendingDelivery& delivery = it->second;
  cvn::link::Link& link = delivery.link;
  // Traffic is recorded after decryption succeeds, so a packet that does not decrypt neither
  // refreshes the link nor adds to its byte count.
  auto decrypted = [&]() -> std::optional<Bytes> {
    auto plain = link.decrypt(payload);
    if (!plain) return std::nullopt;
    record_received(link, payload.size());
    return std::move(*plain);
  };

  switch (context) {
    case PacketContext::None:
      if (header.packet_type == PacketType::Data) {
        handle_data_packet(link_id, delivery, raw, header.header_type(), payload);
      } else if (is_proof) {
        // A proof without a context can mean two things, and the state tells them apart: while a
        // message packet waits for its proof it is checked against that packet, otherwise it is
        // tried as the link proof, which is refused outside Establishing.
        if (delivery.state == DeliveryState::AwaitingProof) {
          (void)handle_link_packet_proof(link_id, payload);
        } else {
          handle_link_proof_packet(link_id, delivery, payload, packet, known_keys);
        }
      }
      return;
    // Parts are passed on as received, without going through decrypted() as requests, cancels and
    // rejects do.
    case PacketContext::Resource: handle_reverse_part(link_id, delivery, payload); return;
    case PacketContext::ResourceAdv:
      if (header.packet_type == PacketType::Data) handle_reverse_advertisement(link_id, delivery, payload);
      return;
    case PacketContext::ResourceReq:
      if (auto plain = decrypted()) handle_request(link_id, *plain);
      return;
    case PacketContext::ResourceHmu: {
      auto plain = decrypted();
      if (!plain) return;
      auto update = cvn::protocol::parse_hashmap_update(*plain);
      // Hashmap updates run in both directions. One that names a resource the peer is sending to
      // us goes to the reverse side; if it names none, or that handler declines it, the same
      // plaintext is offered to our own outbound transfer below.
      if (update && delivery.inbound_transfers.contains(update->resource_hash) &&
          handle_reverse_hmu(link_id, delivery, *update)) {
        return;
      }
      handle_hmu(link_id, *plain);
      return;
    }
    case PacketContext::ResourcePrf: (void)handle_resource_proof(link_id, payload); return;
    case PacketContext::ResourceIcl:
      if (auto plain = decrypted()) handle_reverse_cancel(delivery, *plain);
      return;
    case PacketContext::ResourceRcl:
      if (auto plain = decrypted()) (void)handle_resource_reject(link_id, *plain);
      return;
    // A keepalive refreshes the link but is not added to the received byte count.
    case PacketContext::Keepalive: link.record_inbound(); return;
    // Passing the payload makes the close conditional: handle_link_closed changes nothing unless
    // the link accepts it as a teardown.
    case PacketContext::LinkClose: handle_link_closed(link_id, payload); return;
    case PacketContext::LinkProof:
      if (is_proof) (void)handle_link_packet_proof(link_id, payload);
      return;
    case PacketContext::Lrproof:
      if (is_proof) handle_link_proof_packet(link_id, delivery, payload, packet, known_keys);
      return;
    default: return;
  }
}

void LinkDeliveryManager::handle_link_proof_packet(const wire::LinkId& link_id, PendingDelivery& delivery,
                                                   ByteSpan proof, const DestinationEvent::InboundPacket& packet,
                                                   const KnownDestinationKeys& known_keys) {
  auto key = known_keys.find(delivery.destination.to_hex());
  // The proof is dropped but the delivery stays Establishing, so a later copy can still succeed
  // once the destination's key has become known.
  if (key == known_keys.end()) {
    if (cvn::transport::worth_reporting(++warnings_.unknown_key)) {
      log::warn("LRPROOF received but destination identity key is not cached; ignoring proof",
                {log::Field::hex("link_id", link_id.span()), log::Field::hex("dest", delivery.destination.span()),
                 log::Field("count", warnings_.unknown_key)});
    }
    return;
  }
  // The signing key is read from bytes 32 to 63 of the cached identity key, so an entry must hold
  // at least 64 bytes for this subspan to be valid.
  auto ed25519 = cvn::crypto::Ed25519PublicKey::from_bytes(ByteSpan(key->second).subspan(32, 32));
  if (!ed25519) return;
  (void)handle_link_proof_with_owner(link_id, proof, *ed25519, packet.interface_id, packet.owner);
}

void LinkDeliveryManager::handle_data_packet(const wire::LinkId& link_id, PendingDelivery& delivery, ByteSpan raw,
                                             wire::HeaderType header_type, ByteSpan payload) {
  // Data is taken on an active link only; before the link is established or after it has closed,
  // the packet is dropped without a proof.
  if (delivery.link.state() != LinkState::Active) return;
  auto plain = delivery.link.decrypt(payload);
  if (!plain) return;
  record_received(delivery.link, payload.size());
  if (delivery.reusable) {
    // A proof tells the peer the message arrived; without a consumer it would be lost, so it is
    // left unproved and its sender keeps it.
    if (!inbound_data_) return;
    // The proof covers the hash of the packet as received, header included, which is why raw and
    // the header type are passed down to here and not just the payload.
    auto proof = delivery.link.prove_packet_with_local_signer(wire::hash::packet_hash(raw, header_type));
    if (!proof) return;
    // The plaintext travels with the staged proof. poll_endpoint_sends hands it to inbound_data_
    // once the proof was sent or queued, so a message whose proof was refused is not delivered
    // here while its sender still believes it undelivered.
    auto staged = stage_link_endpoint_with_success(
        link_id, wire::pack_link_packet(link_id, PacketType::Proof, PacketContext::LinkProof, *proof),
        EndpointSendSuccess{EndpointSendSuccess::Kind::DataProof, std::move(*plain), {}});
    if (!staged) fail_delivery(delivery, staged.error());
    return;
  }
  // On a link that is not reusable the one meaningful data packet is the stamp refusal; other data
  // has refreshed the link above and is then ignored.
  if (!is_stamp_refusal(*plain)) return;
  if (!delivery.message.message) return;
  // A finished delivery keeps its result, so a refusal that comes after completion does not turn
  // Complete into Rejected.
  if (delivery.state == DeliveryState::Complete || delivery.state == DeliveryState::Failed ||
      delivery.state == DeliveryState::Rejected) {
    return;
  }
  // Both records change together: the message's own state, which outlasts the delivery's
  // bookkeeping for its holder, and the state of the delivery.
  delivery.message.message->metadata().state = epistra::message::kStateRejected;
  delivery.state = DeliveryState::Rejected;
  delivery.failure_reason = "propagation node rejected stamp";
}

// ------------------------------------------------------------------ the handlers

bool LinkDeliveryManager::handle_link_proof_with_owner(const wire::LinkId& link_id, ByteSpan proof,
                                                       const cvn::crypto::Ed25519PublicKey& destination_key,
                                                       std::uint64_t interface_id,
                                                       std::optional<transport::InterfaceRegistrationStamp> owner) {
  // Checks the proof, then asks for an endpoint on the interface it came in on. The delivery stays
  // Establishing meanwhile; poll_endpoint_binds reads the answer and moves it on. True means the
  // proof was valid, even when the bind could not be started and the delivery has failed.
  auto it = deliveries_.find(link_id);
  if (it == deliveries_.end() || it->second.state != DeliveryState::Establishing) return false;
  PendingDelivery& delivery = it->second;
  auto rtt = delivery.link.validate_proof(proof, destination_key, destination_key.to_bytes());
  if (!rtt) return false;
  // The round-trip packet is built now but kept in the pending bind, because it can be sent only
  // after the endpoint exists.
  Bytes rtt_packet = wire::pack_link_packet(link_id, PacketType::Data, PacketContext::Lrrtt, *rtt);
  transport::LinkEndpointBinding binding{owner, link_id, interface_id, transport::LinkEndpointRole::Initiator};
  PendingEndpointBind bind{std::nullopt, std::nullopt, binding, std::move(rtt_packet)};
  // There are two ways to bind. With a dispatch handle the request is made directly and answered
  // through a receipt; without one it goes to the transport as a message with a oneshot reply.
  // Exactly one of bind.receipt and bind.reply is therefore set.
  if (endpoint_dispatch_) {
    auto receipt = endpoint_dispatch_->try_bind(binding, channels_->lifecycle_tx);
    if (!receipt) {
      fail_delivery(delivery, "Link endpoint binding failed");
      return true;
    }
    bind.receipt.emplace(std::move(*receipt));
  } else {
    auto [tx, rx] = platform::oneshot::channel<transport::LinkEndpointBindResult>();
    auto staged = stage_transport(TransportMessage::BindLinkEndpoint{binding, channels_->lifecycle_tx, std::move(tx)});
    if (!staged) {
      fail_delivery(delivery, staged.error());
      return true;
    }
    bind.reply.emplace(std::move(rx));
  }
  // emplace on a map leaves an existing entry as it is, so an older bind for this link has to be
  // erased for the new one to take its place.
  endpoint_binds_.erase(link_id);
  endpoint_binds_.emplace(link_id, std::move(bind));
  return true;
}

bool LinkDeliveryManager::handle_link_packet_proof(const wire::LinkId& link_id, ByteSpan proof) {
  auto it = deliveries_.find(link_id);
  if (it == deliveries_.end()) return false;
  PendingDelivery& delivery = it->second;
  // The state check also absorbs repeats: after the first valid proof the delivery is Complete,
  // and a second copy returns false without being counted.
  if (delivery.state != DeliveryState::AwaitingProof || !delivery.sent_packet) return false;
  if (!delivery.link.validate_packet_proof(*delivery.sent_packet, proof)) return false;
  record_received(delivery.link, proof.size());
  delivery.state = DeliveryState::Complete;
  return true;
}

// Answers the peer's request for parts of the outbound resource. The transfer turns it into
// actions, which are counted first and then dispatched in order.
void LinkDeliveryManager::handle_request(const wire::LinkId& link_id, ByteSpan request) {
  auto it = deliveries_.find(link_id);
  if (it == deliveries_.end() || !it->second.transfer) return;
  PendingDelivery& delivery = it->second;
  const std::uint64_t sent_before = delivery.transfer->sent_count();
  std::vector<TransferAction> actions = delivery.transfer->handle_request(request);
  const std::uint64_t sent_after = delivery.transfer->sent_count();

  // Counting needs its own pass, since the loop further down moves the actions away.
  std::uint64_t parts = 0;
  std::uint64_t bytes = 0;
  for (const auto& action : actions) {
    if (const auto* part = std::get_if<TransferAction::SendPart>(&action.v)) {
      ++parts;
      bytes = saturating_inc(bytes, part->bytes.size());
    }
  }
  // Part actions beyond the growth of sent_count are repeats. If a request yields 10 parts and the
  // count goes from 4 to 10, 6 are new and 4 are repeated. The comparison keeps the unsigned
  // subtraction from wrapping should the count not have grown.
  const std::uint64_t newly_sent = sent_after > sent_before ? sent_after - sent_before : 0;
  // Must be read before the increment below; it makes the very first request log, and after that
  // each multiple of the interval does.
  const bool first = counters_.resource_requests == 0;
  counters_.resource_requests = saturating_inc(counters_.resource_requests);
  counters_.part_actions = saturating_inc(counters_.part_actions, parts);
  counters_.part_bytes = saturating_inc(counters_.part_bytes, bytes);
  if (parts > newly_sent) counters_.repeated_part_actions = saturating_inc(counters_.repeated_part_actions, parts - newly_sent);
  if (first || counters_.resource_requests % kResourceCounterLogInterval == 0) {
    log::debug("Resource dispatch counters", {log::Field("resource_requests", counters_.resource_requests),
                                              log::Field("part_actions", counters_.part_actions),
                                              log::Field("repeated_part_actions", counters_.repeated_part_actions),
                                              log::Field("part_bytes", counters_.part_bytes)});
  }

  for (auto& action : actions) {
    DispatchOutcome outcome = dispatch_action(link_id, delivery, std::move(action));
    // Completion ends the loop at once, and actions still left in the list are dropped.
    if (std::holds_alternative<DispatchComplete>(outcome)) return;
    if (auto* failure = std::get_if<std::string>(&outcome)) {
      // The tick reports it: a staging failure leaves the transfer unable to go on.
      fail_delivery(delivery, *failure);
      return;
    }
  }
}

void LinkDeliveryManager::handle_hmu(const wire::LinkId& link_id, ByteSpan frame) {
  auto it = deliveries_.find(link_id);
  if (it == deliveries_.end() || !it->second.transfer) return;
  it->second.transfer->handle_hmu(frame);
}

// A valid proof finishes one resource, which may be the whole message or one segment of it.
// Without segments the delivery is complete; otherwise the next segment replaces the transfer and
// sending goes on. True means the proof was accepted, including when the next segment could not be
// built.
bool LinkDeliveryManager::handle_resource_proof(const wire::LinkId& link_id, ByteSpan proof) {
  auto it = deliveries_.find(link_id);
  if (it == deliveries_.end() || !it->second.transfer) return false;
  PendingDelivery& delivery = it->second;
  if (!delivery.transfer->handle_proof(proof)) return false;
  record_received(delivery.link, proof.size());
  if (!delivery.segments) {
    delivery.state = DeliveryState::Complete;
    return true;
  }
  // The result has two layers: an outer error means the segment could not be built, while an empty
  // inner value means there is none left to send.
  auto next = next_resource_segment(delivery.link, *delivery.segments);
  if (!next) {
    delivery.segments.reset();
    fail_delivery(delivery, "resource transfer build failed");
    return true;
  }
  if (!*next) {
    delivery.segments.reset();
    delivery.state = DeliveryState::Complete;
    return true;
  }
  // Without a measured round trip, 500 ms is assumed for the new transfer's timing.
  const platform::Duration rtt = delivery.link.rtt().value_or(std::chrono::milliseconds(500));
  delivery.transfer.emplace(cvn::protocol::OutboundTransfer::from_prebuilt(std::move(**next), rtt, *clock_));
  delivery.state = DeliveryState::Transferring;
  // Dropping the segments once the last is made lets its proof take the short path to Complete
  // above. With 3 segments, making the second keeps them (2 < 3) and making the third drops them,
  // so the next proof completes the delivery.
  if (delivery.segments->segments_made() >= delivery.segments->total_segments()) delivery.segments.reset();
  return true;
}

bool LinkDeliveryManager::handle_resource_reject(const wire::LinkId& link_id, ByteSpan payload) {
  // The size check must come first, because the comparison below reads 32 bytes of the payload.
  if (payload.size() < 32) return false;
  auto it = deliveries_.find(link_id);
  if (it == deliveries_.end() || !it->second.transfer) return false;
  PendingDelivery& delivery = it->second;
  // The rejection has to name the resource being sent now; one for a different hash, such as an
  // earlier segment's, is ignored.
  if (!std::equal(payload.begin(), payload.begin() + 32, delivery.transfer->resource().resource_hash.begin())) {
    return false;
  }
  // The transfer is over: nothing of it is sent again.
  delivery.transfer.reset();
  // Rejecting one segment rejects the whole message, so the remaining segments go as well.
  delivery.segments.reset();
  if (delivery.message.message) delivery.message.message->metadata().state = epistra::message::kStateRejected;
  delivery.state = DeliveryState::Rejected;
  delivery.failure_reason = "resource rejected";
  return true;
}

// Handles both kinds of close: without a payload the link is simply marked closed, with one the
// link must first accept it as a teardown. Inbound resources are dropped in either case, even when
// the delivery itself had already completed.
void LinkDeliveryManager::handle_link_closed(const wire::LinkId& link_id, std::optional<ByteSpan> close_payload) {
  auto it = deliveries_.find(link_id);
  if (it == deliveries_.end()) return;
  PendingDelivery& delivery = it->second;
  if (!close_payload) {
    delivery.link.mark_closed(cvn::link::CloseReason::DestinationClosed);
  } else if (!delivery.link.receive_teardown(*close_payload)) {
    return;
  }
  (void)drop_all_inbound_resources(delivery);
  if (delivery.state == DeliveryState::Complete) return;
  // An Idle delivery keeps its state and gets just the reason. Otherwise the transfer, segments
  // and awaited packet hash are cleared, so requests and proofs that still arrive find nothing to
  // act on.
  if (delivery.state != DeliveryState::Idle) {
    delivery.transfer.reset();
    delivery.segments.reset();
    delivery.sent_packet.reset();
    delivery.state = DeliveryState::Failed;
  }
  delivery.failure_reason = "link closed";
}

// ------------------------------------------------------------------ replies

void LinkDeliveryManager::poll_link_requests() {
  for (auto& [link_id, delivery] : deliveries_) {
    if (!delivery.link_request_reply) continue;
    auto reply = delivery.link_request_reply->try_recv();
    if (!reply) {
      // Pending leaves the reply in place for the next drain. The other error means no answer can
      // come any more, so the delivery fails instead of waiting for it.
      if (reply.error() == platform::oneshot::TryRecvError::Pending) continue;
      delivery.link_request_reply.reset();
      fail_delivery(delivery, "Link request transport unavailable");
      continue;
    }
    delivery.link_request_reply.reset();
    // A successful reply changes no state: the delivery goes on waiting for the link proof.
    if (!*reply) fail_delivery(delivery, reply->error().message());
  }
}

// Lifecycle events must come before binds. If an endpoint ended while its bind answer was still
// unread, the event erases the pending bind, and poll_endpoint_binds does not attach an interface
// that is already gone.
void LinkDeliveryManager::poll_endpoint_control() {
  poll_packet_dispatches();
  poll_endpoint_sends();
  poll_endpoint_cleanups();
  poll_lifecycle_events();
  poll_endpoint_binds();
}

void LinkDeliveryManager::poll_packet_dispatches() {
  using O = transport::LinkEndpointDispatchOutcome;
  // Returning true removes the entry, either because its outcome was dealt with or because it no
  // longer matters; a pending outcome is the one case that keeps it.
  std::erase_if(packet_dispatches_, [&](PendingPacketDispatch& dispatch) {
    auto it = deliveries_.find(dispatch.link_id);
    if (it == deliveries_.end()) return true;
    PendingDelivery& delivery = it->second;
    // The entry is stale once the delivery has left AwaitingProof, for instance because the proof
    // arrived first, or once it waits for a different packet. Its outcome must not touch the newer
    // state.
    if (delivery.state != DeliveryState::AwaitingProof || delivery.sent_packet != dispatch.packet_hash) return true;
    auto outcome = dispatch.outcome.try_recv();
    if (!outcome) {
      if (outcome.error() == platform::oneshot::TryRecvError::Pending) return false;
      fail_delivery(delivery, "Link endpoint send result channel closed");
      return true;
    }
    if (const auto* sent = std::get_if<O::Sent>(&outcome->variant())) {
      if (sent->packet_hash == dispatch.packet_hash) {
        // The wait for the proof is counted from the moment the packet was really sent, not from
        // this poll, and the time spent waiting for admission is not charged to it.
        delivery.state_since = sent->sent_at;
        delivery.admission_pending = false;
        delivery.step_timeout = delivery.link.packet_proof_timeout();
      }
    } else if (const auto* failed = std::get_if<O::Failed>(&outcome->variant())) {
      fail_delivery(delivery, "Link endpoint send rejected: " + send_result_text(failed->result));
    } else if (outcome->is<O::Expired>()) {
      fail_delivery(delivery, "Link endpoint admission timeout");
    } else {
      // Cancelled: the manager never cancels these, so the outcome is lost as a closed channel is.
      fail_delivery(delivery, "Link endpoint send result channel closed");
    }
    return true;
  });
}

void LinkDeliveryManager::poll_endpoint_sends() {
  using R = transport::LinkEndpointSendResult;
  std::vector<PendingEndpointSend> pending = std::move(endpoint_sends_);
  // A moved-from vector has unspecified contents, so it is cleared before use. Working on the
  // local copy lets unanswered sends be pushed back while the loop runs.
  endpoint_sends_.clear();
  for (auto& send : pending) {
    auto result = send.reply.try_recv();
    if (!result && result.error() == platform::oneshot::TryRecvError::Pending) {
      endpoint_sends_.push_back(std::move(send));
      continue;
    }
    auto it = deliveries_.find(send.link_id);
    PendingDelivery* delivery = it == deliveries_.end() ? nullptr : &it->second;
    if (!result) {
      if (delivery != nullptr) fail_delivery(*delivery, "Link endpoint send result channel closed");
      continue;
    }
    const bool queued = result->is<R::Queued>();
    if (result->is<R::Sent>() || queued) {
      if (send.success.kind == EndpointSendSuccess::Kind::DataProof) {
        // The peer now holds the proof and counts the message delivered, so it is handed on even
        // when the link has gone meanwhile.
        if (inbound_data_) (void)inbound_data_->send(InboundLinkData{std::move(send.success.received), send.link_id});
        continue;
      }
      // Link setup and other sends need nothing more on success; a message packet is the one kind
      // whose proof wait starts here.
      if (delivery == nullptr || send.success.kind != EndpointSendSuccess::Kind::MessagePacket) continue;
      if (delivery->state == DeliveryState::AwaitingProof && delivery->sent_packet == send.success.packet) {
        delivery->state_since = clock_->now();
        delivery->admission_pending = queued;
        const platform::Duration proof_wait = delivery->link.packet_proof_timeout();
        // Queued means accepted but not yet sent, so the time it may sit in the queue is added to
        // the normal proof wait. The addition saturates rather than wrapping into a short timeout.
        delivery->step_timeout = queued ? platform::saturating_add(proof_wait, kUnconfirmedPacketTimeout) : proof_wait;
      }
      continue;
    }
    const std::string text = send_result_text(*result);
    // The proofs of what a peer pushes are sends it sets off at will.
    if (cvn::transport::worth_reporting(++warnings_.send_rejected)) {
      log::warn("Direct Link endpoint send rejected",
                {log::Field::hex("link_id", send.link_id.span()), log::Field("result", text),
                 log::Field("final_send", send.final_send), log::Field("count", warnings_.send_rejected)});
    }
    if (delivery != nullptr) fail_delivery(*delivery, "Link endpoint send rejected: " + text);
    // A refused final send leads straight to unbinding the endpoint; the result is ignored because
    // the delivery has already failed.
    if (send.final_send) (void)stage_link_endpoint_unbind(send.link_id);
  }
}

void LinkDeliveryManager::poll_endpoint_cleanups() {
  std::vector<PendingEndpointCleanup> pending = std::move(endpoint_cleanups_);
  endpoint_cleanups_.clear();
  for (auto& cleanup : pending) {
    auto result = cleanup.reply.try_recv();
    if (!result) {
      // Unanswered cleanups go back into the list. A closed reply channel drops the entry without
      // deregistering anything, since the unbind was not confirmed.
      if (result.error() == platform::oneshot::TryRecvError::Pending) endpoint_cleanups_.push_back(std::move(cleanup));
      continue;
    }
    switch (*result) {
      // The link was registered with the transport under its own id, used as a destination hash.
      // That entry is removed after the endpoint is confirmed unbound.
      case transport::LinkEndpointUnbindResult::Unbound:
        (void)stage_transport(TransportMessage::DeregisterDestination{wire::DestHash(cleanup.link_id.bytes)});
        break;
      case transport::LinkEndpointUnbindResult::NotBound: break;
      case transport::LinkEndpointUnbindResult::RoleMismatch:
        log::warn("refusing to deregister a Direct Link owned by the opposite role",
                  {log::Field::hex("link_id", cleanup.link_id.span())});
        break;
    }
  }
}

void LinkDeliveryManager::poll_lifecycle_events() {
  for (;;) {
    auto event = channels_->lifecycle_rx.try_recv();
    if (!event) return;
    // Events for the other role, or with no deliveries left, are still taken from the channel so
    // that they do not pile up.
    if (event->binding.role != transport::LinkEndpointRole::Initiator || deliveries_.empty()) continue;
    const wire::LinkId& link_id = event->binding.link_id;
    auto it = deliveries_.find(link_id);
    if (it == deliveries_.end()) continue;
    PendingDelivery& delivery = it->second;
    const std::uint64_t interface_id = event->binding.interface_id;
    // An event counts if it names the attached interface or the one a pending bind asked for. An
    // empty attached_interface compares unequal to any id, so the second check covers links that
    // are still binding.
    bool current = delivery.attached_interface == interface_id;
    if (!current) {
      auto bind = endpoint_binds_.find(link_id);
      current = bind != endpoint_binds_.end() && bind->second.binding.interface_id == interface_id;
    }
    if (!current) continue;  // an endpoint the link has left behind
    const std::string_view reason = transport::to_string(event->reason);
    log::warn("Direct Link endpoint terminated",
              {log::Field::hex("link_id", link_id.span()), log::Field("interface_id", interface_id),
               log::Field("reason", reason), log::Field("dropped_packets", event->dropped_packets)});
    // With the interface cleared, handle_inbound_packet refuses further packets for this link.
    delivery.attached_interface.reset();
    fail_delivery(delivery, "Link endpoint terminated: " + std::string(reason));
    endpoint_binds_.erase(link_id);
  }
}

void LinkDeliveryManager::poll_endpoint_binds() {
  using Bind = transport::LinkEndpointBindResult;
  for (auto bind_it = endpoint_binds_.begin(); bind_it != endpoint_binds_.end();) {
    const wire::LinkId link_id = bind_it->first;
    PendingEndpointBind& bind = bind_it->second;
    auto it = deliveries_.find(link_id);
    if (it == deliveries_.end()) {
      bind_it = endpoint_binds_.erase(bind_it);
      continue;
    }
    PendingDelivery& delivery = it->second;
    if (delivery.state != DeliveryState::Establishing) {
      ++bind_it;
      continue;
    }
    enum class Answer { Pending, Bound, Refused };
    // Refused is the starting value so that a closed reply channel, which no branch below matches,
    // fails the delivery instead of leaving it waiting.
    Answer answer = Answer::Refused;
    std::optional<transport::LinkEndpointDispatchToken> token;
    auto of_result = [](const Bind& result) {
      // AlreadyBound is as good as Bound: the endpoint exists, and that is all the next step
      // needs.
      return result.is<Bind::Bound>() || result.is<Bind::AlreadyBound>() ? Answer::Bound : Answer::Refused;
    };
    if (bind.receipt) {
      auto polled = bind.receipt->try_recv();
      if (std::holds_alternative<transport::LinkEndpointDispatchBindReceipt::Empty>(polled)) {
        answer = Answer::Pending;
      } else if (auto* t = std::get_if<transport::LinkEndpointDispatchToken>(&polled)) {
        token.emplace(std::move(*t));
        answer = Answer::Bound;
      } else if (const auto* result = std::get_if<Bind>(&polled)) {
        answer = of_result(*result);
      }
    } else if (bind.reply) {
      auto polled = bind.reply->try_recv();
      if (polled) {
        answer = of_result(*polled);
      } else if (polled.error() == platform::oneshot::TryRecvError::Pending) {
        answer = Answer::Pending;
      }
    }
    if (answer == Answer::Pending) {
      ++bind_it;
      continue;
    }
    if (answer == Answer::Refused) {
      fail_delivery(delivery, "Link endpoint binding failed");
    } else {
      // From here on packets from this interface are accepted for the link. It has to be set
      // before the delivery leaves Establishing, because the link proof exception ends with that
      // state.
      delivery.attached_interface = bind.binding.interface_id;
      if (token) {
        delivery.endpoint_token.reset();
        delivery.endpoint_token.emplace(std::move(*token));
      }
      const auto kind = endpoint_dispatch_ ? EndpointSendSuccess::Kind::LinkSetup : EndpointSendSuccess::Kind::Nothing;
      // The first packet on the new endpoint is the round-trip packet made when the proof was
      // validated. The delivery moves to Identifying, with a fresh start time, only if it could be
      // staged.
      auto staged = stage_link_endpoint_with_success(link_id, std::move(bind.rtt_packet), {kind, {}, {}});
      if (!staged) {
        fail_delivery(delivery, staged.error());
      } else {
        delivery.state = DeliveryState::Identifying;
        delivery.state_since = clock_->now();
      }
    }
    // The bind is used up whether it succeeded or not; erase returns the next entry, which keeps
    // the loop valid.
    bind_it = endpoint_binds_.erase(bind_it);
  }
}

}  // namespace epistra::delivery
