// The propagation client's link and endpoint: opening the link through the routing actor, the
// node's proof, the endpoint binding, every link packet sent through the endpoint and its outcome
// watched, the link's events and timers, and the teardown that unbinds and deregisters.
#include "epistra/propagation/propagation_client/client.hpp"

#include "cvn/crypto/ed25519.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/transport/actor/peer_warnings.hpp"
#include "cvn/wire/header.hpp"

namespace epistra::propagation::propagation_client {
namespace {

namespace log = cvn::platform::log;
namespace transport = cvn::transport;
using cvn::wire::PacketContext;
using cvn::wire::PacketType;
using transport::TransportMessage;
using State = PropagationTransferState;

// Drives one link at a time by staging messages for the transport and polling their one-shot
// replies without blocking. open_link registers the link id and asks for the link; a valid proof
// leads to a bind request, and only a confirmed bind attaches the interface and sets
// LinkEstablished. Later sends leave entries in pending_sends, which poll_endpoint_control
// settles. link_.link_id marks the current link, and late results are compared with it. Failures
// go through fail_download, while cleanup stages the close or unbind and clears the link fields.
std::string send_result_text(const transport::LinkEndpointSendResult& result) {
  using R = transport::LinkEndpointSendResult;
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, R::Sent>) return "Sent";
        if constexpr (std::is_same_v<V, R::Queued>) return "Queued { depth: " + std::to_string(v.depth) + " }";
        if constexpr (std::is_same_v<V, R::DroppedBackpressure>) return "DroppedBackpressure";
        if constexpr (std::is_same_v<V, R::NotBound>) return "NotBound";
        if constexpr (std::is_same_v<V, R::RoleMismatch>) return "RoleMismatch";
        if constexpr (std::is_same_v<V, R::InvalidPacket>) return "InvalidPacket";
        if constexpr (std::is_same_v<V, R::Terminated>) {
          return "Terminated(" + std::string(transport::to_string(v.reason)) + ")";
        }
      },
      result.variant());
}

// Gives nothing if the header cannot be unpacked; queue_link_endpoint then treats the packet as
// Ordinary.
std::optional<PacketContext> context_of(cvn::ByteSpan packet) {
  auto header = cvn::wire::PacketHeader::unpack(packet);
  if (!header) return std::nullopt;
  return header->first.context;
}

}  // namespace

// The class decides in send_relevant how long a send's outcome still matters. Contexts not listed,
// such as ResourceReq and ResourcePrf, are Ordinary.
SendClass send_class_of(PacketContext context) {
  switch (context) {
    case PacketContext::Resource:
    case PacketContext::ResourceAdv:
    case PacketContext::ResourceHmu:
    case PacketContext::ResourceIcl:
    case PacketContext::Request: return SendClass::RequestTraffic;
    case PacketContext::Keepalive:
    case PacketContext::LinkClose: return SendClass::LinkControl;
    default: return SendClass::Ordinary;
  }
}

// The first half of each channel is handed to the transport and the second is read here. Events
// are bounded by kClientEventSlots, while lifecycle notices are unbounded.
ClientLink::ClientLink()
    : events(*cvn::platform::mpsc::channel<transport::DestinationEvent>(kClientEventSlots)),
      lifecycle(cvn::platform::mpsc::unbounded_channel<transport::LinkEndpointLifecycleEvent>()) {}

// `outbound_node` must be set, as it is dereferenced unchecked. The link fields are written only
// after both messages are staged, so a failure leaves them as they were.
bool PropagationClient::open_link() {
  const cvn::wire::DestHash node(*outbound_node);
  cvn::link::Link link = cvn::link::Link::new_initiator(node, 1, clock_);
  const cvn::wire::LinkId link_id = link.link_id();
  // The link id is registered as a destination because the node's packets on this link are
  // addressed to it. This goes ahead of the request so that the answer has somewhere to arrive.
  if (!queue_transport(TransportMessage(TransportMessage::RegisterDestination{
          std::string(kClientDestinationName), cvn::wire::DestHash(link_id.bytes), link_.events.first}))) {
    log::warn("failed to register propagation client destination", {log::Field::hex("link_id", link_id.span())});
    return false;
  }
  cvn::Bytes request = cvn::wire::pack_link_request(node, link.handshake_payload());
  auto [tx, rx] = cvn::platform::oneshot::channel<LinkRequestReply>();
  if (!queue_transport(TransportMessage(TransportMessage::SendLinkRequest{
          transport::OutboundPacket{cvn::make_shared_bytes(std::move(request)), node}, std::move(tx)}))) {
    log::warn("failed to stage propagation client Link request", {log::Field::hex("link_id", link_id.span())});
    // Keeps a registration still waiting in the outbox from going out for a link that was never
    // requested.
    staged_.clear();
    rx.close();
    return false;
  }
  link_.link_request_reply.emplace(std::move(rx));
  link_.link.emplace(std::move(link));
  link_.link_id = link_id;
  // What an earlier link left behind must not carry over: an old interface would let packets
  // through before the new bind, and an old pending bind would block the new proof.
  link_.attached_interface.reset();
  link_.final_close_sent = false;
  link_.pending_bind.reset();
  link_.state_timer = clock_.now();
  ++link_.opened;
  return true;
}

// True means that the outbox took the message, not that the transport has acted on it. The outcome
// arrives later through the reply channel, if the message has one.
bool PropagationClient::queue_transport(cvn::transport::TransportMessage message) {
  return staged_.send(std::move(message)) != OutboxAnswer::Refused;
}

void PropagationClient::flush_pending_transport() {
  if (staged_.flush() == OutboxFlush::Closed) fail_download();
}

// Stages a packet and records it for poll_endpoint_control. It does not fail the download itself;
// on false its callers do that.
bool PropagationClient::queue_link_endpoint(cvn::Bytes packet, const cvn::wire::LinkId& link_id,
                                            EndpointSendSuccess on_success) {
  // Read now because the packet is moved into the message further down.
  const auto context = context_of(packet);
  // A request packet sent without a success action gets RequestSent by default; an action chosen
  // by the caller is kept.
  if (on_success.kind == EndpointSendSuccess::Kind::Nothing && transfer_.request && context == PacketContext::Request) {
    on_success.kind = EndpointSendSuccess::Kind::RequestSent;
  }
  if (!link_.link_id) return false;
  const SendClass send_class = context ? send_class_of(*context) : SendClass::Ordinary;
  auto [tx, rx] = cvn::platform::oneshot::channel<transport::LinkEndpointSendResult>();
  if (!queue_transport(TransportMessage(TransportMessage::SendLinkEndpoint{
          link_id, transport::LinkEndpointRole::Initiator,
          transport::LinkEndpointPacket{cvn::make_shared_bytes(std::move(packet)), link_id}, std::move(tx)}))) {
    // Nothing was staged, so no reply will come and no pending entry is made.
    rx.close();
    return false;
  }
  // The request's sequence is stored so that an outcome arriving after the next request has begun
  // is not charged to that one. Without a request it is 0.
  link_.pending_sends.push_back(PendingEndpointSend{std::move(on_success), clock_.now(),
                                                    transfer_.request ? transfer_.request->sequence : 0, send_class,
                                                    link_id, std::move(rx), false});
  return true;
}

// For packets whose loss ends the transfer: a refused staging fails the download here, so callers
// need not do it again.
bool PropagationClient::send_link_packet(cvn::wire::PacketContext context, cvn::wire::PacketType packet_type,
                                         cvn::ByteSpan data, EndpointSendSuccess on_success) {
  if (!link_.link_id) return false;
  const auto link_id = *link_.link_id;
  if (!queue_link_endpoint(cvn::wire::pack_link_packet(link_id, packet_type, context, data), link_id, std::move(on_success))) {
    fail_download();
    return false;
  }
  // Counted only once staged, and by the size of the data without the packet header.
  if (link_.link) link_.link->record_tx(data.size());
  return true;
}

// One message carries both the close and the unbind, so a separate unbind is needed only if this
// send is refused or rejected. It reads link_.link_id, so it has to run before that is reset.
bool PropagationClient::send_final_link_packet(cvn::ByteSpan payload) {
  if (!link_.link_id) return false;
  const auto link_id = *link_.link_id;
  auto [tx, rx] = cvn::platform::oneshot::channel<transport::LinkEndpointSendResult>();
  auto packet = cvn::wire::pack_link_packet(link_id, PacketType::Data, PacketContext::LinkClose, payload);
  if (!queue_transport(TransportMessage(TransportMessage::SendLinkEndpointAndUnbind{
          link_id, transport::LinkEndpointRole::Initiator,
          transport::LinkEndpointPacket{cvn::make_shared_bytes(std::move(packet)), link_id}, std::move(tx)}))) {
    rx.close();
    return false;
  }
  // Marked as final so that poll_endpoint_control keeps the entry after cleanup has cleared the
  // link id.
  link_.pending_sends.push_back(PendingEndpointSend{EndpointSendSuccess{}, clock_.now(),
                                                    transfer_.request ? transfer_.request->sequence : 0,
                                                    SendClass::LinkControl, link_id, std::move(rx), true});
  return true;
}

// First half of removing an endpoint: the destination is deregistered only when the reply to this
// unbind is read in poll_endpoint_control.
void PropagationClient::queue_endpoint_cleanup(const cvn::wire::LinkId& link_id) {
  auto [tx, rx] = cvn::platform::oneshot::channel<transport::LinkEndpointUnbindResult>();
  if (!queue_transport(TransportMessage(
          TransportMessage::UnbindLinkEndpoint{link_id, transport::LinkEndpointRole::Initiator, std::move(tx)}))) {
    rx.close();
    return;
  }
  link_.pending_cleanups.push_back(PendingEndpointCleanup{link_id, std::move(rx)});
}

void PropagationClient::poll_link_request() {
  if (!link_.link_request_reply) return;
  auto r = link_.link_request_reply->try_recv();
  if (r) {
    // The reply is used up either way; `r` still holds the result for the check below.
    link_.link_request_reply.reset();
    if (!*r) {
      log::warn("Link request rejected by transport", {log::Field("error", r->error().message())});
      fail_download();
    }
    // Acceptance only ends the wait for this reply. The state stays as it is until the proof
    // arrives and the bind succeeds.
    return;
  }
  // The sender went away without answering, which counts as a failure. A reply that is merely
  // pending is left for the next poll.
  if (r.error() == cvn::platform::oneshot::TryRecvError::Closed) {
    link_.link_request_reply.reset();
    fail_download();
  }
}

// Checks the proof and asks to bind the endpoint to the interface the proof arrived on. The link
// counts as established only when that bind is confirmed.
void PropagationClient::handle_link_proof_with_owner(cvn::ByteSpan proof, const cvn::crypto::Ed25519PublicKey& node_key,
                                                     std::uint64_t interface_id,
                                                     std::optional<transport::InterfaceRegistrationStamp> owner) {
  if (!link_.link) return;
  auto rtt = link_.link->validate_proof(proof, node_key, node_key.to_bytes());
  if (!rtt) return;  // the link's establishment timeout ends the attempt
  if (!link_.link_id) return;
  const auto link_id = *link_.link_id;
  // Built now but held in pending_bind, since it can be sent through the endpoint only after the
  // bind.
  cvn::Bytes rtt_packet = cvn::wire::pack_link_packet(link_id, PacketType::Data, PacketContext::Lrrtt, *rtt);
  auto [tx, rx] = cvn::platform::oneshot::channel<transport::LinkEndpointBindResult>();
  transport::LinkEndpointBinding binding{owner, link_id, interface_id, transport::LinkEndpointRole::Initiator};
  if (!queue_transport(TransportMessage(TransportMessage::BindLinkEndpoint{binding, link_.lifecycle.first, std::move(tx)}))) {
    fail_download();
    return;
  }
  // While this is set, handle_inbound_packet ignores further proofs, so a repeated one cannot
  // start a second bind.
  link_.pending_bind.emplace(PendingEndpointBind{std::move(rtt_packet), link_id, interface_id, std::move(rx)});
}

// True means that nothing failed, not that an identity was sent: a missing link, key or payload
// also gives true. False comes only after fail_download has run.
bool PropagationClient::send_identify() {
  if (!link_.link || !link_.link_id || !identity_public_key_ || !signing_key_) return true;
  auto payload = link_.link->identify(*identity_public_key_, *signing_key_);
  if (!payload) return true;
  const auto link_id = *link_.link_id;
  if (!queue_link_endpoint(cvn::wire::pack_link_packet(link_id, PacketType::Data, PacketContext::LinkIdentify, *payload), link_id,
                           EndpointSendSuccess{})) {
    fail_download();
    return false;
  }
  return true;
}

void PropagationClient::drain_events(const KnownIdentities& known_identities) {
  // Replies are polled before packets, so a bind confirmed by now sets the attached interface
  // first. Packets waiting in the same round would otherwise be rejected as coming from the wrong
  // one.
  poll_link_request();
  poll_endpoint_control();
  // The channel is emptied before any handler runs, so events that arrive meanwhile wait for the
  // next call.
  std::vector<transport::DestinationEvent> events;
  while (auto e = link_.events.second.try_recv()) events.push_back(std::move(*e));
  for (auto& event : events) {
    // Once the download has failed, the rest of the batch is dropped.
    if (status_.state == State::Failed) return;
    if (auto* inbound = std::get_if<transport::DestinationEvent::InboundPacket>(&event.value)) {
      handle_inbound_packet(*inbound, known_identities);
    } else if (auto* closed = std::get_if<transport::DestinationEvent::LinkClosed>(&event.value)) {
      // A close notice for an earlier link can arrive late and must not end the current one.
      if (link_.link_id && closed->link_id == *link_.link_id && link_.link) {
        link_.link->mark_closed(cvn::link::CloseReason::DestinationClosed);
        clear_response_tables();
        fail_download();
      }
    }
  }
}

void PropagationClient::handle_inbound_packet(const transport::DestinationEvent::InboundPacket& inbound,
                                              const KnownIdentities& known_identities) {
  if (!inbound.raw) return;
  auto parsed = cvn::wire::PacketHeader::unpack(*inbound.raw);
  // Only packets addressed to the current link id go further, which drops leftovers of an earlier
  // link.
  if (!parsed || !link_.link_id || parsed->first.destination_hash != link_.link_id->bytes) return;
  const auto& header = parsed->first;
  const cvn::ByteSpan payload = cvn::ByteSpan(*inbound.raw).subspan(parsed->second);
  // A proof comes either under its own context or as a plain packet of type Proof.
  const bool proof = header.context == PacketContext::Lrproof ||
                     (header.context == PacketContext::None && header.packet_type == PacketType::Proof);
  if (proof) {
    // Proofs count only while the link is requested and no bind is outstanding. They are handled
    // ahead of the interface check because no interface is attached yet.
    if (status_.state != State::LinkRequested || link_.pending_bind || !outbound_node) return;
    const auto known = known_identities.find(cvn::platform::hex::encode(*outbound_node));
    if (known == known_identities.end()) return;
    // The signing key is the second half of the known identity, bytes 32 to 63.
    auto key = cvn::crypto::Ed25519PublicKey::from_bytes(cvn::ByteSpan(known->second.data() + 32, 32));
    if (!key) return;
    if (link_.link) link_.link->record_inbound();
    handle_link_proof_with_owner(payload, *key, inbound.interface_id, inbound.owner);
    return;
  }
  // The link is tied to the interface it was bound on. Before the bind none is attached, so
  // whatever is not a proof is rejected here.
  if (!link_.attached_interface || *link_.attached_interface != inbound.interface_id) {
    // The counter rises with each rejection, while worth_reporting decides which of them are
    // logged, so a flood does not fill the log.
    if (transport::worth_reporting(++link_.wrong_interface_packets)) {
      log::warn("rejected propagation client packet from wrong Link interface",
                {log::Field::hex("link_id", link_.link_id->span()), log::Field("interface_id", inbound.interface_id),
                 log::Field("attached_interface", link_.attached_interface ? std::to_string(*link_.attached_interface)
                                                                           : std::string("none")),
                 log::Field("count", link_.wrong_interface_packets)});
    }
    return;
  }
  if (link_.link) {
    // Placed after the interface check so that rejected packets do not count as link activity.
    link_.link->record_inbound();
    link_.link->record_rx(payload.size());
  }
  switch (header.context) {
    case PacketContext::Response:
      if (link_.link) {
        // A response that does not decrypt is dropped, and the request goes on waiting.
        if (auto plain = link_.link->decrypt(payload)) handle_response_owned(cvn::make_shared_bytes(std::move(*plain)));
      }
      break;
    case PacketContext::LinkClose: handle_link_closed(*link_.link_id, payload); break;
    case PacketContext::Resource:
    case PacketContext::ResourceAdv:
    case PacketContext::ResourceReq:
    case PacketContext::ResourceHmu:
    case PacketContext::ResourcePrf:
    case PacketContext::ResourceIcl:
    // The payload is passed on as received; nothing is decrypted here.
    case PacketContext::ResourceRcl: handle_resource_packet(header.context, payload); break;
    // Other contexts, keepalives among them, need no handler: their arrival was already recorded
    // above.
    default: break;
  }
}

void PropagationClient::handle_link_closed(const cvn::wire::LinkId& link_id, cvn::ByteSpan payload) {
  if (!link_.link_id || link_id != *link_.link_id || !link_.link) return;
  // A close whose payload the link does not accept changes nothing, and the link stays open.
  if (!link_.link->receive_teardown(payload)) return;
  clear_response_tables();
  fail_download();
}

// Tells whether a send's outcome may still affect the download. Control packets matter as long as
// the link is current. Others need their own request to be active, so an outcome of request 7 is
// ignored during request 8. Request traffic also needs that request to be still sending.
bool PropagationClient::send_relevant(const PendingEndpointSend& send) const {
  if (!link_.link_id || send.link_id != *link_.link_id) return false;
  if (send.send_class == SendClass::LinkControl) return true;
  if (!transfer_.request || transfer_.request->sequence != send.request_sequence) return false;
  return send.send_class != SendClass::RequestTraffic || transfer_.request->sending;
}

void PropagationClient::poll_endpoint_control() {
  // 1. Send outcomes.
  auto sends = std::exchange(link_.pending_sends, {});
  // The handlers called in this loop may queue new sends. The old list was therefore moved out,
  // and survivors gather here.
  std::vector<PendingEndpointSend> kept;
  const auto now = clock_.now();
  for (auto& send : sends) {
    // Worked out anew for each entry, because handling an earlier one may have ended the request
    // or the link.
    const bool relevant = send_relevant(send);
    auto r = send.reply.try_recv();
    if (r) {
      if (r->is<transport::LinkEndpointSendResult::Sent>() || r->is<transport::LinkEndpointSendResult::Queued>()) {
        if (relevant && status_.state != State::Failed && send.on_success.kind != EndpointSendSuccess::Kind::Nothing) {
          apply_send_success(std::move(send.on_success));
        }
        continue;
      }
      log::warn("propagation client Link endpoint send rejected",
                {log::Field::hex("link_id", send.link_id.span()), log::Field("result", send_result_text(*r)),
                 log::Field("final_send", send.final_send)});
      if (relevant) fail_download();
      // A rejected final send did not unbind the endpoint, so the unbind is asked for separately,
      // even if the link is no longer current.
      if (send.final_send) queue_endpoint_cleanup(send.link_id);
      continue;
    }
    if (r.error() == cvn::platform::oneshot::TryRecvError::Closed) {
      // No answer will ever come; this matters only if the send still does.
      if (relevant) fail_download();
      continue;
    }
    if (relevant) {
      // "More than 119 whole seconds": kept through 119.9 s, failed from 120 s on.
      if (std::chrono::duration_cast<std::chrono::seconds>(now - send.sent_at).count() > 119) {
        fail_download();
        continue;
      }
      kept.push_back(std::move(send));
    } else if (send.final_send) {
      kept.push_back(std::move(send));
    }
  }
  // Sends queued by the handlers go behind the older ones, which keeps the list in sending order.
  for (auto& added : link_.pending_sends) kept.push_back(std::move(added));
  link_.pending_sends = std::move(kept);

  // 2. Unbinds.
  auto cleanups = std::exchange(link_.pending_cleanups, {});
  std::vector<PendingEndpointCleanup> waiting;
  for (auto& cleanup : cleanups) {
    auto r = cleanup.reply.try_recv();
    if (r) {
      // The endpoint belongs to the other role, and deregistering would take away the destination
      // it still uses.
      if (*r == transport::LinkEndpointUnbindResult::RoleMismatch) {
        log::warn("refusing to deregister a propagation Link owned by the opposite role",
                  {log::Field::hex("link_id", cleanup.link_id.span())});
      } else {
        // Each other unbind result means that the destination can go, so this is the second half
        // of queue_endpoint_cleanup.
        queue_transport(TransportMessage(TransportMessage::DeregisterDestination{cvn::wire::DestHash(cleanup.link_id.bytes)}));
      }
      continue;
    }
    if (r.error() == cvn::platform::oneshot::TryRecvError::Pending) waiting.push_back(std::move(cleanup));
  }
  for (auto& added : link_.pending_cleanups) waiting.push_back(std::move(added));
  link_.pending_cleanups = std::move(waiting);

  // 3. Endpoint ends.
  while (auto ended = link_.lifecycle.second.try_recv()) {
    // Ends of an earlier link or of the opposite role do not concern this download.
    if (!link_.link_id || ended->binding.link_id != *link_.link_id ||
        ended->binding.role != transport::LinkEndpointRole::Initiator) {
      continue;
    }
    log::warn("propagation client Link endpoint terminated",
              {log::Field::hex("link_id", link_.link_id->span()), log::Field("interface_id", ended->binding.interface_id),
               log::Field("reason", transport::to_string(ended->reason)),
               log::Field("dropped_packets", ended->dropped_packets)});
    // Cleared before failing, so no further packet passes the interface check and the bind step
    // below finds nothing to do.
    link_.attached_interface.reset();
    link_.pending_bind.reset();
    fail_download();
  }

  // 4. Bind.
  if (!link_.pending_bind) return;
  auto r = link_.pending_bind->reply.try_recv();
  // Not answered yet: the bind stays for the next poll. A closed reply goes on and ends in the
  // failure at the bottom.
  if (!r && r.error() == cvn::platform::oneshot::TryRecvError::Pending) return;
  // Taken out first, so the calls below run with no bind pending.
  auto bind = std::move(*link_.pending_bind);
  link_.pending_bind.reset();
  // An endpoint that was already bound serves as well as a new one.
  if (r && (r->is<transport::LinkEndpointBindResult::Bound>() || r->is<transport::LinkEndpointBindResult::AlreadyBound>())) {
    link_.attached_interface = bind.interface_id;
    // The round-trip packet held since the proof goes out first; the state changes only once it is
    // staged.
    if (!queue_link_endpoint(std::move(bind.rtt_packet), bind.link_id, EndpointSendSuccess{})) {
      fail_download();
      return;
    }
    status_.state = State::LinkEstablished;
    link_.state_timer = clock_.now();
    return;
  }
  fail_download();
}

// Acts on what the link's own clock check reports: keep it alive, close it after silence, or give
// up on one that was never established.
void PropagationClient::run_link_timers() {
  if (!link_.link) return;
  const auto outcome = link_.link->tick();
  using O = cvn::link::LinkTickOutcome;
  // A link that has just gone stale is probed with a keepalive as well, before the later tick that
  // closes it.
  if (outcome.get<O::KeepaliveDue>() || outcome.get<O::BecameStale>()) {
    static constexpr std::uint8_t kKeepalive[] = {0xFF};
    send_link_packet(PacketContext::Keepalive, PacketType::Data, kKeepalive, EndpointSendSuccess{});
  } else if (const auto* closed = outcome.get<O::StaleClosed>()) {
    // Remembered before failing, so that cleanup does not send a second close for the same link.
    link_.final_close_sent = send_final_link_packet(closed->close_payload);
    fail_download();
  } else if (outcome.get<O::EstablishmentTimedOut>()) {
    fail_download();
  }
}

// Ends the link in a fixed order: drop what is still staged, send the close or an unbind, then
// reset the fields. pending_sends and pending_cleanups are left alone so that
// poll_endpoint_control can finish them.
void PropagationClient::cleanup() {
  link_.link_request_reply.reset();
  // A link request that has not gone out yet would open a link nobody is waiting for.
  staged_.discard_staged_if([](const TransportMessage& m) {
    return std::holds_alternative<TransportMessage::SendLinkRequest>(m.value);
  });
  revoke_admissions();
  // With no request, outcomes of its sends no longer count in send_relevant.
  transfer_.request.reset();
  if (link_.link_id) {
    const auto link_id = *link_.link_id;
    staged_.discard_staged_if([&](const TransportMessage& m) {
      // Matches ordinary sends only. A close staged by run_link_timers is a
      // SendLinkEndpointAndUnbind and stays in the outbox.
      const auto* send = std::get_if<TransportMessage::SendLinkEndpoint>(&m.value);
      return send != nullptr && send->link_id == link_id;
    });
  }
  // The timer path has already staged the close together with the unbind, so only the id is left
  // to forget.
  if (link_.final_close_sent) {
    link_.link_id.reset();
  } else if (link_.link_id) {
    const auto link_id = *link_.link_id;
    bool closing_sent = false;
    if (link_.link) {
      // Without a teardown payload there is no close packet, and the plain unbind below takes its
      // place.
      if (auto payload = link_.link->teardown(cvn::link::CloseReason::InitiatorClosed)) {
        closing_sent = send_final_link_packet(*payload);
        log::debug("propagation client link closed", {log::Field::hex("link_id", link_id.span())});
      }
    }
    // Reset only now, because send_final_link_packet needs it; the local copy serves the unbind.
    link_.link_id.reset();
    if (!closing_sent) queue_endpoint_cleanup(link_id);
  }
  link_.attached_interface.reset();
  link_.final_close_sent = false;
  link_.pending_bind.reset();
  link_.link.reset();
  clear_response_tables();
  link_.state_timer.reset();
}

}  // namespace epistra::propagation::propagation_client
