// The intake side of the sync task: the actor's answers to what the task queued (the link
// request, endpoint sends, unbinds, the bind) and what it delivers on the task's channels (the
// link's packets, link closes, endpoint ends). Nothing here waits.
#include "cvn/crypto/ed25519.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/transport/actor/peer_warnings.hpp"
#include "cvn/wire/header.hpp"
#include "epistra/propagation/propagation_sync/internal.hpp"

#include <string>
#include <unordered_set>
#include <utility>

namespace epistra::propagation::propagation_sync {

namespace log = cvn::platform::log;
using transport::DestinationEvent;
using transport::TransportMessage;
using wire::PacketContext;
using wire::PacketType;

namespace {

// The result's debug form, as the warning carries it.
std::string sync_send_result_text(const transport::LinkEndpointSendResult& result) {
  using R = transport::LinkEndpointSendResult;
  if (result.is<R::Sent>()) return "Sent";
  if (const auto* q = std::get_if<R::Queued>(&result.variant())) return "Queued { depth: " + std::to_string(q->depth) + " }";
  if (result.is<R::DroppedBackpressure>()) return "DroppedBackpressure";
  if (result.is<R::NotBound>()) return "NotBound";
  if (result.is<R::RoleMismatch>()) return "RoleMismatch";
  if (result.is<R::InvalidPacket>()) return "InvalidPacket";
  const auto& terminated = std::get<R::Terminated>(result.variant());
  return "Terminated(" + std::string(transport::to_string(terminated.reason)) + ")";
}

}  // namespace

// ------------------------------------------------------------------ the actor's answers

void PropagationSyncTask::State::poll_link_request() {
  // Success changes no state here: the sync stays in LinkRequested until the peer's link proof
  // arrives and the endpoint bind is answered. A dropped sender counts as a failure, just as a
  // rejection does.
  if (!link_request_reply) return;
  auto reply = link_request_reply->try_recv();
  if (!reply) {
    if (reply.error() == platform::oneshot::TryRecvError::Pending) return;
    link_request_reply.reset();
    fail_running();
    return;
  }
  link_request_reply.reset();
  if (!*reply) {
    log::warn("Link request rejected by transport", {{"error", reply->error().message()}});
    fail_running();
  }
}

// The order matters. A refused closing packet queues an unbind, which the next step can already
// look at, and an endpoint end clears the pending bind before poll_pending_bind could take its
// answer as success.
void PropagationSyncTask::State::poll_endpoint_control() {
  poll_endpoint_sends();
  poll_endpoint_cleanups();
  poll_lifecycle_events();
  poll_pending_bind();
}

void PropagationSyncTask::State::poll_endpoint_sends() {
  using R = transport::LinkEndpointSendResult;
  // The list is moved out because the loop puts unanswered sends back into pending_sends. They
  // keep their order, and the clear gives the moved-from vector a known state.
  std::vector<PendingEndpointSend> pending = std::move(pending_sends);
  pending_sends.clear();
  for (auto& send : pending) {
    // An answer for an earlier link, or one that comes after link_id was cleared, compares unequal
    // and cannot fail the present sync.
    const bool current = link_id == send.link_id;
    if (!send.reply) {
      if (current) fail_running();
      continue;
    }
    auto result = send.reply->try_recv();
    if (!result) {
      if (result.error() == platform::oneshot::TryRecvError::Pending) {
        pending_sends.push_back(std::move(send));
      } else if (current) {
        fail_running();
      }
      continue;
    }
    if (result->is<R::Sent>() || result->is<R::Queued>()) continue;
    // Every packet of a transfer the peer asks for can come back refused, so the warning is thinned.
    if (cvn::transport::worth_reporting(++warnings.send_rejected)) {
      // The count rises on each refusal, logged or not, so the number shown is the running total
      // and not the number of warnings. reset_per_sync leaves it alone.
      log::warn("propagation sync Link endpoint send rejected",
                {log::Field::hex("link_id", send.link_id.span()), log::Field("result", sync_send_result_text(*result)),
                 log::Field("final_send", send.final_send), log::Field("count", warnings.send_rejected)});
    }
    if (current) fail_running();
    // cleanup_sync leaves out its own unbind when a closing packet is queued, so a refused one
    // needs this separate unbind or the endpoint could stay bound.
    if (send.final_send) queue_endpoint_cleanup(send.link_id);
  }
}

// The last part of giving up a link: once the unbind is answered, the destination that start_sync
// registered under the link id is removed. A dropped sender ends the record without touching the
// sync's state.
void PropagationSyncTask::State::poll_endpoint_cleanups() {
  std::vector<PendingEndpointCleanup> pending = std::move(pending_cleanups);
  pending_cleanups.clear();
  for (auto& cleanup : pending) {
    auto result = cleanup.reply.try_recv();
    if (!result) {
      if (result.error() == platform::oneshot::TryRecvError::Pending) pending_cleanups.push_back(std::move(cleanup));
      continue;
    }
    switch (*result) {
      // NotBound is as good as Unbound here, since either way no endpoint holds the link id. With
      // RoleMismatch the registration stays, because the opposite role owns the link.
      case transport::LinkEndpointUnbindResult::Unbound:
      case transport::LinkEndpointUnbindResult::NotBound:
        (void)queue(TransportMessage::DeregisterDestination{wire::DestHash(cleanup.link_id.bytes)});
        break;
      case transport::LinkEndpointUnbindResult::RoleMismatch:
        log::warn("refusing to deregister a propagation sync Link owned by the opposite role",
                  {log::Field::hex("link_id", cleanup.link_id.span())});
        break;
    }
  }
}

// The channel lives as long as the task, so it can still hold ends of earlier links; those, and
// ends for the other role, are skipped.
void PropagationSyncTask::State::poll_lifecycle_events() {
  for (;;) {
    auto event = lifecycle_rx.try_recv();
    if (!event) return;
    if (!link_id || event->binding.link_id != *link_id ||
        event->binding.role != transport::LinkEndpointRole::Initiator) {
      continue;
    }
    log::warn("propagation sync Link endpoint terminated",
              {log::Field::hex("link_id", link_id->span()), log::Field("interface_id", event->binding.interface_id),
               log::Field("reason", transport::to_string(event->reason)),
               log::Field("dropped_packets", event->dropped_packets)});
    // Without a bound interface handle_inbound_packet rejects what still arrives, and without the
    // pending bind a late answer cannot move the sync to LinkReady.
    bound_interface.reset();
    pending_bind.reset();
    fail_running();
  }
}

void PropagationSyncTask::State::poll_pending_bind() {
  if (!pending_bind) return;
  auto reply = pending_bind->reply.try_recv();
  if (!reply) {
    if (reply.error() == platform::oneshot::TryRecvError::Pending) return;
    pending_bind.reset();
    fail_running();
    return;
  }
  PendingEndpointBind bind = std::move(*pending_bind);
  pending_bind.reset();
  using B = transport::LinkEndpointBindResult;
  if (!reply->is<B::Bound>() && !reply->is<B::AlreadyBound>()) {
    fail_running();
    return;
  }
  // A bind answered after the sync ended does not bring it back.
  if (state != SyncState::LinkRequested) return;
  // From here on handle_inbound_packet accepts packets from this one interface. The RTT packet is
  // queued first, ahead of the identification; a refusal of either ends the sync.
  bound_interface = bind.interface_id;
  if (!queue_endpoint_send(std::move(bind.rtt_packet))) {
    state = SyncState::Failed;
    return;
  }
  if (link && link->establishment_rate()) link_establishment_rate = *link->establishment_rate();
  // Identification is optional: without both keys the sync goes straight to LinkReady. With them,
  // failing to build or queue it is an error.
  if (identity_public_key && signing_key) {
    if (!link) {
      state = SyncState::Failed;
      return;
    }
    auto identification = link->identify(*identity_public_key, *signing_key);
    if (!identification || !send_link_packet(PacketType::Data, PacketContext::LinkIdentify, *identification)) {
      state = SyncState::Failed;
      return;
    }
  }
  enter(SyncState::LinkReady);
}

// ------------------------------------------------------------------ the link's traffic

void PropagationSyncTask::State::drain_events(const PeerIdentityKeys& keys) {
  // The actor's answers come first: a bind answered by now sets bound_interface, and link packets
  // read below would otherwise be rejected as coming from the wrong interface.
  poll_link_request();
  poll_endpoint_control();
  // What is in the channel now: at most its slots, so a busy actor cannot keep one call going.
  for (std::size_t taken = 0; taken < kSyncEventSlots; ++taken) {
    auto event = events_rx.try_recv();
    if (!event) break;
    if (const auto* closed = std::get_if<DestinationEvent::LinkClosed>(&event->value)) {
      if (link_id && closed->link_id == *link_id) handle_link_close(std::nullopt);
    } else if (const auto* packet = std::get_if<DestinationEvent::InboundPacket>(&event->value)) {
      handle_inbound_packet(*packet, keys);
    }
  }
}

void PropagationSyncTask::State::handle_inbound_packet(const DestinationEvent::InboundPacket& packet,
                                                       const PeerIdentityKeys& keys) {
  if (packet.raw == nullptr || !link_id) return;
  const ByteSpan raw(*packet.raw);
  auto parsed = wire::PacketHeader::unpack(raw);
  if (!parsed) return;
  const wire::PacketHeader& header = parsed->first;
  if (header.link_id() != *link_id) return;
  const ByteSpan payload = raw.subspan(std::min(parsed->second, raw.size()));
  const PacketContext context = header.context;

  // The proof must be handled ahead of the interface check, since the bind that sets
  // bound_interface is requested after the proof holds. A pending bind means a proof was already
  // accepted, so a repeat is ignored.
  if (context == PacketContext::Lrproof || (context == PacketContext::None && header.packet_type == PacketType::Proof)) {
    if (state != SyncState::LinkRequested || pending_bind || !requested_peer) return;
    auto entry = keys.find(wire::DestHash(*requested_peer).to_hex());
    if (entry == keys.end()) return;
    // The Ed25519 key is taken from bytes 32 to 63 of the entry. A missing or unusable key leaves
    // the state alone, so the step timeout ends the wait if nothing else does.
    auto key = cvn::crypto::Ed25519PublicKey::from_bytes(ByteSpan(entry->second).subspan(32, 32));
    if (!key) return;
    handle_link_proof(payload, *key, packet);
    return;
  }

  if (!bound_interface || *bound_interface != packet.interface_id) {
    if (cvn::transport::worth_reporting(++warnings.wrong_interface)) {
      log::warn("rejected propagation sync packet from wrong Link interface",
                {log::Field::hex("link_id", link_id->span()), log::Field("interface_id", packet.interface_id),
                 log::Field("attached_interface", bound_interface ? std::to_string(*bound_interface) : std::string()),
                 log::Field("count", warnings.wrong_interface)});
    }
    return;
  }
  // The peer's traffic keeps the link from going stale while the exchange runs.
  if (link) link->record_inbound();

  switch (context) {
    case PacketContext::Response: {
      if (state != SyncState::OfferSent || !link || !offer_request_id) return;
      auto response = link->handle_response(payload);
      // The offer is the link's one request: an answer to any other is not its reply.
      if (!response || response->request_id != *offer_request_id) return;
      // An offer sent as a resource is answered once taken, whether or not its proof came first.
      active_transfer.reset();
      part_request_seen = false;
      handle_offer_reply(OfferResponse::from_msgpack(response->data));
      return;
    }
    case PacketContext::LinkClose: handle_link_close(payload); return;
    // A reply too large for one packet comes as a response resource.
    case PacketContext::ResourceAdv: handle_reply_advertisement(payload); return;
    case PacketContext::Resource: handle_reply_part(payload); return;
    case PacketContext::ResourceReq:
    case PacketContext::ResourceHmu:
    case PacketContext::ResourcePrf:
    case PacketContext::ResourceIcl:
    case PacketContext::ResourceRcl:
      // The same control contexts serve both directions. While a reply resource is arriving they
      // concern that one; otherwise they go to the resource this side is sending, be it the offer
      // or the messages.
      if (reply_transfer && state == SyncState::OfferSent) {
        handle_reply_control(context, payload);
      } else {
        handle_resource_packet(context, payload);
      }
      return;
    default: return;
  }
}

// A proof that does not validate is ignored and the sync goes on waiting. A good one yields the
// RTT payload, which is packed now but kept in pending_bind until poll_pending_bind sees the bind
// accepted. The state stays LinkRequested meanwhile.
void PropagationSyncTask::State::handle_link_proof(ByteSpan proof, const cvn::crypto::Ed25519PublicKey& key,
                                                   const DestinationEvent::InboundPacket& packet) {
  if (!link) return;
  auto rtt = link->validate_proof(proof, key, key.to_bytes());
  if (!rtt || !link_id) return;
  Bytes rtt_packet = wire::pack_link_packet(*link_id, PacketType::Data, PacketContext::Lrrtt, *rtt);
  auto [tx, rx] = platform::oneshot::channel<transport::LinkEndpointBindResult>();
  transport::LinkEndpointBinding binding{packet.owner, *link_id, packet.interface_id,
                                         transport::LinkEndpointRole::Initiator};
  if (!queue(TransportMessage::BindLinkEndpoint{binding, lifecycle_tx, std::move(tx)})) {
    state = SyncState::Failed;
    return;
  }
  pending_bind.reset();
  pending_bind.emplace(PendingEndpointBind{std::move(rtt_packet), packet.interface_id, std::move(rx)});
}

void PropagationSyncTask::State::handle_offer_reply(const OfferResponse& reply) {
  // One reply is taken: a reply resource still arriving has nothing more to say.
  reply_transfer.reset();
  if (!requested_peer || !node) return;
  const DestinationHash peer = *requested_peer;
  // The ids are copied out so that the later steps, some of which enter node->with again, run
  // outside this callback. A session that is gone gives an empty list.
  std::vector<TransientId> offered = node->with([&](PropagationNode& n) {
    auto it = n.sync_sessions().find(peer);
    return it == n.sync_sessions().end() ? std::vector<TransientId>{} : it->second.offered_ids;
  });

  switch (reply.kind()) {
    case OfferResponse::Kind::AllWanted: prepare_transfer_for_ids(std::move(offered)); return;
    case OfferResponse::Kind::NoneWanted:
      for (const auto& id : offered) add_newly_handled(id);
      complete_sync_on_node();
      state = SyncState::Complete;
      return;
    // Keeps the reply's order, and drops ids of a wrong length, ids not offered and repeats. With
    // A, B and C offered and a reply of C, X, C, wanted becomes [C], and A and B are recorded as
    // handled because the peer did not ask for them.
    case OfferResponse::Kind::WantedIds: {
      const message::HandledIds offered_set(offered.begin(), offered.end());
      message::HandledIds taken;
      std::vector<TransientId> wanted;
      for (const auto& entry : reply.ids()) {
        if (entry.size() != 32) continue;
        TransientId id{};
        std::copy(entry.begin(), entry.end(), id.begin());
        if (offered_set.contains(id) && taken.insert(id).second) wanted.push_back(id);
      }
      for (const auto& id : offered) {
        if (!taken.contains(id)) add_newly_handled(id);
      }
      prepare_transfer_for_ids(std::move(wanted));
      return;
    }
    default: state = SyncState::Failed; return;
  }
}

// A payload comes from the peer's close packet and counts only if the link accepts it; without one
// the close was reported by the transport and is taken as it is. A sync already Complete or Failed
// keeps its state.
void PropagationSyncTask::State::handle_link_close(std::optional<ByteSpan> payload) {
  if (!link_id || !link) return;
  if (payload) {
    if (!link->receive_teardown(*payload)) return;
  } else {
    link->mark_closed(cvn::link::CloseReason::DestinationClosed);
  }
  if (state < SyncState::LinkRequested || state > SyncState::Transferring) return;
  abandon_transfer();
}

// Frees the transfer and marks the failure; the next tick sees Failed and runs finish, which
// records the outcome and cleans up the link.
void PropagationSyncTask::State::abandon_transfer() {
  drop_transfer();
  state = SyncState::Failed;
}

}  // namespace epistra::propagation::propagation_sync
