// Bound link endpoints on the actor's side: binding (through the dispatch channel or a message),
// retirement of binds whose answer nobody took, every way an endpoint ends, and the sends: the
// checks a packet passes once (prepare), the single non-blocking hand-over to an interface or to
// the peer end of a link inside this process, and the per-endpoint FIFO that keeps packet order
// behind a full medium until a later drain.
#include "cvn/transport/actor/link_endpoint.hpp"

#include "cvn/platform/log.hpp"
#include "cvn/transport/actor/actor.hpp"
#include "cvn/transport/constants.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/header.hpp"

#include <string>
#include <vector>

namespace cvn::transport {

namespace log = platform::log;

namespace {


// These two reserved ids stand for the ends of a link inside this process. Code that would look an
// interface up or deregister it has to treat them apart, since they are served through
// local_link_routes.
bool is_in_process_interface(std::uint64_t interface_id) {
  return interface_id == constants::kLocalLinkInitiatorInterface ||
         interface_id == constants::kLocalLinkResponderInterface;
}

LinkEndpointRole other_role(LinkEndpointRole role) {
  return role == LinkEndpointRole::Initiator ? LinkEndpointRole::Responder : LinkEndpointRole::Initiator;
}

// An endpoint bound without the dispatch channel has no publication state and so never counts as
// abandoned.
bool publication_abandoned(const LinkEndpointEntry& entry) {
  return entry.publication && entry.publication->load(std::memory_order_acquire) == PublicationState::Abandoned;
}

// Uses up the reply sender, so a completion can be answered once. A failed send is ignored,
// because the asker may have stopped waiting.
void answer(LinkEndpointDispatchCompletion& completion, LinkEndpointDispatchOutcome outcome) {
  (void)std::move(completion.reply).send(std::move(outcome));
}

LinkEndpointDispatchOutcome failed(LinkEndpointSendResult result) {
  return LinkEndpointDispatchOutcome::Failed{std::move(result)};
}

// For lookups that the preceding steps guarantee to succeed. It logs the link and role before
// throwing, since the exception carries just the text.
[[noreturn]] void broken_invariant(std::string_view what, const LinkEndpointKey& key) {
  log::error(what, {log::Field::hex("link_id", key.link_id.span()), {"role", to_string(key.role)}});
  throw BrokenActorInvariant(std::string(what));
}

}  // namespace

// Sent, Full and Invalid leave the endpoint alive and give no reason; the other four end it. The
// send methods dereference this result in their default branches, so a new status must be given a
// reason here or its own case there.
std::optional<LinkEndpointTerminalReason> terminal_reason(LinkEndpointHandoff status) {
  switch (status) {
    case LinkEndpointHandoff::Removed:
      return LinkEndpointTerminalReason::InterfaceRemoved;
    case LinkEndpointHandoff::Closed:
      return LinkEndpointTerminalReason::InterfaceClosed;
    case LinkEndpointHandoff::Offline:
      return LinkEndpointTerminalReason::InterfaceOffline;
    case LinkEndpointHandoff::NotOutbound:
      return LinkEndpointTerminalReason::InterfaceNotOutbound;
    case LinkEndpointHandoff::Sent:
    case LinkEndpointHandoff::Full:
    case LinkEndpointHandoff::Invalid:
      return std::nullopt;
  }
  return std::nullopt;
}

// --- binding -----------------------------------------------------------------------------------

LinkEndpointBindResult TransportActor::bind_link_endpoint(
    const LinkEndpointBinding& binding, platform::mpsc::UnboundedSender<LinkEndpointLifecycleEvent> lifecycle) {
  // The role is part of the key, so both ends of one in-process link can be bound at the same
  // time.
  const LinkEndpointKey key{binding.link_id, binding.role};
  // An abandoned bind is cleared first; otherwise it would answer a new owner with AlreadyBound or
  // Conflict.
  retire_unpublished_link_endpoint(key);
  if (auto it = link_endpoints.find(key); it != link_endpoints.end()) {
    // An identical binding keeps the existing entry with its queue and lifecycle sender, and the
    // sender passed in is not used. Any difference is a conflict, reported with the interface and
    // role that hold the key.
    if (it->second.binding == binding) return LinkEndpointBindResult::AlreadyBound{};
    return LinkEndpointBindResult::Conflict{it->second.binding.interface_id, it->second.binding.role};
  }

  bool usable = false;
  if (binding.interface_id == constants::kLocalLinkInitiatorInterface ||
      binding.interface_id == constants::kLocalLinkResponderInterface) {
    const LinkEndpointRole end = binding.interface_id == constants::kLocalLinkInitiatorInterface
                                     ? LinkEndpointRole::Initiator
                                     : LinkEndpointRole::Responder;
    // An in-process end must use the reserved id of its own role, carry no interface owner and
    // have a route for the link. A Responder binding on the initiator's id is therefore refused.
    usable = binding.role == end && !binding.interface_owner && local.local_link_routes.contains(binding.link_id);
  } else if (auto it = interfaces.find(binding.interface_id); it != interfaces.end() && binding.interface_owner) {
    const InterfaceEntry& entry = it->second;
    // The access code's size enters the link ceiling; without a code it counts as 0.
    const std::size_t code_size = entry.access_code ? entry.access_code->size : 0;
    // Owner id and generation must both match the current registration, so a binding made against
    // an earlier holder of the same id is refused. The interface must also have a link ceiling, be
    // outbound and have an open queue. A false online flag matters here for local clients alone.
    usable = entry.registration_is_current() && binding.interface_owner->owner_id == entry.owner.owner_id() &&
             binding.interface_owner->generation == entry.generation() &&
             InterfacePacketCapacity{entry.clear_mtu, entry.wire_mtu, entry.link_mtu_growth}
                 .link_ceiling(entry.interface_id, code_size)
                 .has_value() &&
             entry.outbound && !entry.outbound_queue.is_closed() &&
             !(entry.role == InterfaceRole::local_client && entry.online && !entry.online->load());
  }
  if (!usable) return LinkEndpointBindResult::InterfaceUnavailable{};

  // The freshly allocated marker is what sets this bind apart from earlier ones with the same key
  // and binding. Publication starts as null and is filled in by the dispatch path when the bind
  // came from there.
  link_endpoints.emplace(key, LinkEndpointEntry{binding, {}, std::make_shared<const LinkEndpointGenerationMarker>(),
                                                std::move(lifecycle), nullptr, false});
  frame_event(log::Level::Debug, "bound established Link endpoint",
              {log::Field::hex("link_id", binding.link_id.span()),
               {"interface_id", binding.interface_id},
               {"role", to_string(binding.role)}});
  return LinkEndpointBindResult::Bound{};
}

// Serves both kinds of dispatch request. A bind is answered with a token or a result; a send is
// either refused at once or queued with its completion, which is answered when the packet's fate
// is known.
void TransportActor::handle_link_endpoint_dispatch(LinkEndpointDispatchRequest request) {
  if (auto* bind = std::get_if<LinkEndpointDispatchRequest::Bind>(&request.value)) {
    // Nobody will take the answer: bind nothing, so nothing needs to end either.
    if (bind->reply.is_closed() ||
        bind->publication->load(std::memory_order_acquire) == PublicationState::Abandoned) {
      return;
    }
    LinkEndpointBindResult result = bind_link_endpoint(bind->binding, std::move(bind->lifecycle));
    // Just a new bind yields a token. AlreadyBound is returned as a plain result, so a second
    // asker gets no token for the existing endpoint.
    if (!result.is<LinkEndpointBindResult::Bound>()) {
      (void)std::move(bind->reply).send(LinkEndpointBindReply(std::move(result)));
      return;
    }
    const LinkEndpointKey key{bind->binding.link_id, bind->binding.role};
    auto it = link_endpoints.find(key);
    if (it == link_endpoints.end()) broken_invariant("bound Link endpoint missing from the table", key);
    // Set before the reply goes out, so that the check after it, and each later one, can see that
    // the receipt was dropped.
    it->second.publication = bind->publication;
    (void)std::move(bind->reply)
        .send(LinkEndpointBindReply(
            LinkEndpointDispatchToken(bind->binding, link_endpoint_dispatch_tx_, it->second.generation)));
    // The owner may have dropped its receipt while the answer was on its way.
    retire_unpublished_link_endpoint(key);
    return;
  }

  auto& send = std::get<LinkEndpointDispatchRequest::Send>(request.value);
  auto& completion = send.completion;
  if (completion.is_cancelled()) return answer(completion, LinkEndpointDispatchOutcome::Cancelled{});
  // A deadline equal to the current time already counts as expired.
  if (completion.deadline <= clock_->now()) return answer(completion, LinkEndpointDispatchOutcome::Expired{});
  const LinkEndpointKey key{send.binding.link_id, send.binding.role};
  retire_unpublished_link_endpoint(key);
  auto it = link_endpoints.find(key);
  // The generation is compared by identity: a token from an earlier bind of this key is stale.
  if (it == link_endpoints.end() || it->second.binding != send.binding || it->second.generation != send.generation) {
    return answer(completion, failed(LinkEndpointSendResult::NotBound{}));
  }
  // An endpoint that is waiting to unbind still delivers what it has queued but accepts nothing
  // new.
  if (it->second.unbind_after_drain) {
    return answer(completion, failed(LinkEndpointSendResult::Terminated{LinkEndpointTerminalReason::Unbound}));
  }
  // Older packets get their chance first, which may also free room in the queue for this one.
  if (auto ended = drain_one_link_endpoint(key)) {
    return answer(completion, failed(LinkEndpointSendResult::Terminated{*ended}));
  }
  // The drain takes the entry out of the table and puts it back, which invalidates the earlier
  // iterator. The entry must exist here, because the drain reported no end and the endpoint was
  // not waiting to unbind.
  it = link_endpoints.find(key);
  if (it == link_endpoints.end()) broken_invariant("drained Link endpoint missing from the table", key);
  // Still full after a drain attempt: the endpoint ends instead of dropping a single packet, so
  // the owner does not go on with a gap in the sequence. The queued packets are answered as
  // terminated as well.
  if (it->second.queue.size() >= kMaxLinkEndpointQueue) {
    terminate_link_endpoint(key, LinkEndpointTerminalReason::EgressQueueExhausted);
    return answer(completion,
                  failed(LinkEndpointSendResult::Terminated{LinkEndpointTerminalReason::EgressQueueExhausted}));
  }
  const std::uint64_t interface_id = it->second.binding.interface_id;
  auto prepared = prepare_link_endpoint_packet(key.link_id, interface_id, send.packet);
  // A packet that fails the checks costs just itself; the endpoint and its queue stay as they are.
  if (!prepared) return answer(completion, failed(LinkEndpointSendResult::InvalidPacket{}));
  it = link_endpoints.find(key);
  if (it == link_endpoints.end()) broken_invariant("prepared Link endpoint missing from the table", key);
  // Its outcome comes later, from whichever of hand-over, deadline, cancellation or end is first.
  it->second.queue.push_back(LinkEndpointQueuedPacket{std::move(*prepared), std::move(completion)});
  (void)drain_one_link_endpoint(key);
}

// Abandonment is just a flag in shared state, so the bind and send paths call this before they
// rely on an entry. A missing key, or an endpoint that is still wanted, is left alone.
void TransportActor::retire_unpublished_link_endpoint(const LinkEndpointKey& key) {
  auto it = link_endpoints.find(key);
  if (it != link_endpoints.end() && publication_abandoned(it->second)) {
    terminate_link_endpoint(key, LinkEndpointTerminalReason::Unbound);
  }
}

// --- ending ------------------------------------------------------------------------------------

void TransportActor::terminate_link_endpoint(const LinkEndpointKey& key, LinkEndpointTerminalReason reason) {
  // The entry leaves the table before anyone is told, so a repeated call for the same key finds
  // nothing and no second lifecycle event is sent.
  auto node = link_endpoints.extract(key);
  if (node.empty()) return;
  // Read before the entry is moved away. An endpoint marked to unbind after draining also gives up
  // the destination registered under the link id's bytes.
  const bool owned_address = node.mapped().unbind_after_drain;
  notify_link_endpoint_terminal(std::move(node.mapped()), reason);
  if (owned_address) deregister_destination(Address(key.link_id.bytes));
}

// Takes the entry by value because this is its end. Queued packets are answered from front to
// back, and the lifecycle event follows.
void TransportActor::notify_link_endpoint_terminal(LinkEndpointEntry entry, LinkEndpointTerminalReason reason) {
  // Counted before the loop empties the queue: with three packets waiting, the event reports 3.
  // Packets without a completion appear in this count alone.
  const std::uint64_t dropped = entry.queue.size();
  while (!entry.queue.empty()) {
    LinkEndpointQueuedPacket queued = std::move(entry.queue.front());
    entry.queue.pop_front();
    if (queued.completion) answer(*queued.completion, failed(LinkEndpointSendResult::Terminated{reason}));
  }
  (void)entry.lifecycle.send(LinkEndpointLifecycleEvent{entry.binding, reason, dropped});
  frame_event(log::Level::Debug, "terminated established Link endpoint",
              {log::Field::hex("link_id", entry.binding.link_id.span()),
               {"interface_id", entry.binding.interface_id},
               {"role", to_string(entry.binding.role)},
               {"reason", to_string(reason)},
               {"dropped_packets", dropped}});
}

void TransportActor::terminate_link_endpoints_for_interface(std::uint64_t interface_id,
                                                           LinkEndpointTerminalReason reason) {
  // Terminating removes entries from the table, so the keys are gathered first and the table is
  // not changed while it is being walked.
  std::vector<LinkEndpointKey> keys;
  for (const auto& [key, entry] : link_endpoints) {
    if (entry.binding.interface_id == interface_id) keys.push_back(key);
  }
  for (const auto& key : keys) terminate_link_endpoint(key, reason);
}

// Tries both roles, since either or both ends may be bound here. An end that is not bound is a
// no-op.
void TransportActor::terminate_link_endpoints_for_link(const wire::LinkId& link_id) {
  terminate_link_endpoint(LinkEndpointKey{link_id, LinkEndpointRole::Initiator},
                          LinkEndpointTerminalReason::InterfaceRemoved);
  terminate_link_endpoint(LinkEndpointKey{link_id, LinkEndpointRole::Responder},
                          LinkEndpointTerminalReason::InterfaceRemoved);
}

// Ends the endpoints but leaves the peer interfaces registered, which is why both the loss and the
// return of the shared connection can use it.
void TransportActor::terminate_shared_peer_link_endpoints() {
  std::vector<std::uint64_t> peers;
  for (const auto& [id, entry] : interfaces) {
    if (entry.role == InterfaceRole::shared_instance_peer) peers.push_back(id);
  }
  for (std::uint64_t id : peers) terminate_link_endpoints_for_interface(id, LinkEndpointTerminalReason::InterfaceOffline);
}

// A closed or offline interface is lost to all endpoints on it, so it is deregistered and takes
// them along. Removed and NotOutbound end this endpoint alone, as does any failure of an
// in-process end, whose reserved id is not deregistered.
LinkEndpointTerminalReason TransportActor::end_after_failed_handoff(const LinkEndpointKey& key,
                                                                   std::uint64_t interface_id,
                                                                   LinkEndpointTerminalReason reason) {
  const bool whole_interface = (reason == LinkEndpointTerminalReason::InterfaceClosed ||
                                reason == LinkEndpointTerminalReason::InterfaceOffline) &&
                               !is_in_process_interface(interface_id);
  if (whole_interface) {
    deregister_interface_with_link_reason(interface_id, reason);  // ends this endpoint with the others
  } else {
    terminate_link_endpoint(key, reason);
  }
  return reason;
}

// --- sends -------------------------------------------------------------------------------------

std::optional<SharedBytes> TransportActor::prepare_link_endpoint_packet(const wire::LinkId& link_id,
                                                                        std::uint64_t interface_id,
                                                                        const LinkEndpointPacket& packet) {
  // All checks come before the counters, so a refused packet leaves no mark in the traffic figures
  // or the hash list.
  if (packet.raw == nullptr || packet.raw->size() > kMaxLinkEndpointPacket) return std::nullopt;
  const Bytes& raw = *packet.raw;
  const bool ordinary = !is_in_process_interface(interface_id);
  // The size check against the interface applies to ordinary interfaces; in-process ends have just
  // the general limit above.
  if (ordinary) {
    auto it = interfaces.find(interface_id);
    if (it == interfaces.end() || !it->second.accepts_clear_packet(raw.size())) return std::nullopt;
  }
  if (packet.link_id != link_id) return std::nullopt;
  auto parsed = wire::PacketHeader::unpack(raw);
  if (!parsed) return std::nullopt;
  const wire::PacketHeader& header = parsed->first;
  // The link id the sender states, the one in the packet's header and the one of the endpoint must
  // all agree, so a packet of one link cannot leave through the endpoint of another.
  if (header.destination_type != kLinkDestination || header.link_id() != link_id) return std::nullopt;

  // Counted and remembered once, when accepted, even if the packet then waits in the FIFO.
  traffic.record_tx(0, raw.size());
  (void)packet_hashlist.insert(wire::hash::packet_hash(raw, header.header_type()));
  // The remembered hash was taken from the bytes as submitted, before this change. When no change
  // applies, the caller's buffer is shared instead of copied.
  if (ordinary && should_apply_delta(header.destination_type, header.hops, interface_id)) {
    return mangle_hops(raw, header, false);
  }
  return packet.raw;
}

// Makes one attempt and reports how it went without changing the endpoint or its queue. Waiting,
// dropping and ending are up to the caller, which is why queued, direct and best-effort sends can
// share it.
LinkEndpointHandoff TransportActor::try_send_link_endpoint_raw(std::uint64_t interface_id, const wire::LinkId& link_id,
                                                               LinkEndpointRole role, const SharedBytes& bytes) {
  if (!is_in_process_interface(interface_id)) {
    switch (try_send_to_interface(interface_id, bytes)) {
      case InterfaceSendOutcome::Sent:
        return LinkEndpointHandoff::Sent;
      case InterfaceSendOutcome::QueueFull:
        return LinkEndpointHandoff::Full;
      case InterfaceSendOutcome::Unregistered:
        return LinkEndpointHandoff::Removed;
      case InterfaceSendOutcome::Closed:
        return LinkEndpointHandoff::Closed;
      case InterfaceSendOutcome::Offline:
        return LinkEndpointHandoff::Offline;
      case InterfaceSendOutcome::NotOutbound:
        return LinkEndpointHandoff::NotOutbound;
      case InterfaceSendOutcome::Rejected:
        return LinkEndpointHandoff::Invalid;
    }
    return LinkEndpointHandoff::Invalid;
  }

  // Each end of a link inside this process receives the other end's packets as if they had
  // arrived on its own reserved interface id.
  const bool from_initiator = interface_id == constants::kLocalLinkInitiatorInterface;
  // A role that does not fit the reserved id is treated like a missing interface.
  if (role != (from_initiator ? LinkEndpointRole::Initiator : LinkEndpointRole::Responder)) {
    return LinkEndpointHandoff::Removed;
  }
  auto route = local.local_link_routes.find(link_id);
  if (route == local.local_link_routes.end()) return LinkEndpointHandoff::Removed;
  // The direction crosses over here: a packet from the Initiator goes to the route's responder
  // sender and is stamped with kLocalLinkResponderInterface. A side without a sender counts as
  // removed.
  std::optional<DestinationEventSender>& target = from_initiator ? route->second.responder : route->second.initiator;
  if (!target) return LinkEndpointHandoff::Removed;
  const std::uint64_t stamp =
      from_initiator ? constants::kLocalLinkResponderInterface : constants::kLocalLinkInitiatorInterface;
  const std::optional<InterfaceRegistrationStamp> owner = registration_stamp(stamp);
  const std::size_t length = bytes->size();
  auto sent = target->try_send(
      DestinationEvent{DestinationEvent::InboundPacket{make_shared_bytes(Bytes(*bytes)), stamp, PacketMetrics{}, owner}});
  // A full channel is temporary and lets the packet wait, while any other error means that the
  // receiving end is gone.
  if (!sent) return sent.error().is_full() ? LinkEndpointHandoff::Full : LinkEndpointHandoff::Closed;
  // Reception is counted after a successful hand-over, so retries against a full channel do not
  // add to it. The sending side was already counted when the packet was prepared.
  traffic.record_rx(0, length);
  return LinkEndpointHandoff::Sent;
}

// For packets sent without a completion: they cannot be cancelled or expire, and their sender
// learns of a later loss just through the lifecycle event. The reported length includes the new
// packet, so adding to a queue of two returns Queued with 3.
LinkEndpointSendResult TransportActor::enqueue_link_endpoint_packet(const LinkEndpointKey& key, SharedBytes bytes) {
  auto it = link_endpoints.find(key);
  if (it == link_endpoints.end()) broken_invariant("queued Link endpoint missing from the table", key);
  auto& queue = it->second.queue;
  if (queue.size() < kMaxLinkEndpointQueue) {
    queue.push_back(LinkEndpointQueuedPacket{std::move(bytes), std::nullopt});
    return LinkEndpointSendResult::Queued{queue.size()};
  }
  terminate_link_endpoint(key, LinkEndpointTerminalReason::EgressQueueExhausted);
  return LinkEndpointSendResult::Terminated{LinkEndpointTerminalReason::EgressQueueExhausted};
}

// Works on one endpoint but sends as many of its packets as the medium takes. A returned reason
// means that the endpoint has ended. No reason usually means that it is back in the table, except
// when it was waiting to unbind and its queue ran empty: then it is gone too.
std::optional<LinkEndpointTerminalReason> TransportActor::drain_one_link_endpoint(const LinkEndpointKey& key) {
  // The entry is held outside the table while its packets are sent. From here on, each return must
  // either insert the node again or call finish, or the endpoint would vanish without a lifecycle
  // event.
  auto node = link_endpoints.extract(key);
  if (node.empty()) return LinkEndpointTerminalReason::InterfaceRemoved;
  LinkEndpointEntry& entry = node.mapped();
  const wire::DestHash address(key.link_id.bytes);

  // The flag is read before the entry is moved out, and the address is released after the owner
  // has been notified.
  auto finish = [&](LinkEndpointTerminalReason reason) {
    const bool owned_address = entry.unbind_after_drain;
    notify_link_endpoint_terminal(std::move(entry), reason);
    if (owned_address) deregister_destination(address);
  };
  if (publication_abandoned(entry)) {
    finish(LinkEndpointTerminalReason::Unbound);
    return LinkEndpointTerminalReason::Unbound;
  }

  // One reading of the clock serves all deadline checks of this drain, so packets are not judged
  // by different times.
  const platform::Instant now = clock_->now();
  // Whether a token-sent packet may no longer go out; answers it when so.
  auto withdrawn = [&](LinkEndpointQueuedPacket& queued) {
    if (!queued.completion) return false;
    if (queued.completion->is_cancelled()) {
      answer(*queued.completion, LinkEndpointDispatchOutcome::Cancelled{});
      return true;
    }
    if (queued.completion->deadline <= now) {
      answer(*queued.completion, LinkEndpointDispatchOutcome::Expired{});
      return true;
    }
    return false;
  };
  // Goes through the whole queue, not just the head, so that withdrawn packets are answered and
  // free their places even when the medium is full. With A, an expired B and C waiting, B is
  // answered as Expired and A and C remain in order.
  std::erase_if(entry.queue, withdrawn);

  std::optional<LinkEndpointTerminalReason> ended;
  while (!ended) {
    if (entry.queue.empty()) {
      // Everything queued has gone out, which is the moment a delayed unbind was waiting for.
      if (entry.unbind_after_drain) {
        finish(LinkEndpointTerminalReason::Unbound);
      } else {
        link_endpoints.insert(std::move(node));
      }
      return std::nullopt;
    }
    LinkEndpointQueuedPacket& head = entry.queue.front();
    // A packet can be cancelled while those before it are being sent, so each one is checked again
    // just before its own hand-over.
    if (withdrawn(head)) {
      entry.queue.pop_front();
      continue;
    }
    const LinkEndpointHandoff status =
        try_send_link_endpoint_raw(entry.binding.interface_id, key.link_id, key.role, head.packet);
    switch (status) {
      case LinkEndpointHandoff::Sent:
        if (head.completion) {
          // The queue keeps just the bytes, so the header is parsed again to compute the hash for
          // the answer. The packet was parsed once before it was queued, so a failure here breaks
          // an invariant.
          auto parsed = wire::PacketHeader::unpack(*head.packet);
          if (!parsed) broken_invariant("queued Link endpoint packet no longer parses", key);
          answer(*head.completion,
                 LinkEndpointDispatchOutcome::Sent{wire::hash::packet_hash(*head.packet, parsed->first.header_type()),
                                                   clock_->now()});
        }
        entry.queue.pop_front();
        break;
      case LinkEndpointHandoff::Full:
        link_endpoints.insert(std::move(node));  // the packet stays at the head for the next drain
        return std::nullopt;
      case LinkEndpointHandoff::Invalid:
        // Just this packet is refused; the loop goes on with the next one.
        if (head.completion) answer(*head.completion, failed(LinkEndpointSendResult::InvalidPacket{}));
        entry.queue.pop_front();
        break;
      default:
        // The remaining statuses all have a terminal reason, so the loop stops. The head stays in
        // the queue, and finish then answers it and counts it with the others as dropped.
        ended = terminal_reason(status);
        break;
    }
  }
  // Copied because finish moves the entry away.
  const std::uint64_t interface_id = entry.binding.interface_id;
  finish(*ended);
  // This endpoint is outside the table, so deregistration could not reach it; it has to be
  // finished first. Deregistering then ends the other endpoints on the same interface.
  if ((*ended == LinkEndpointTerminalReason::InterfaceClosed || *ended == LinkEndpointTerminalReason::InterfaceOffline) &&
      !is_in_process_interface(interface_id)) {
    deregister_interface_with_link_reason(interface_id, *ended);
  }
  return ended;
}

void TransportActor::drain_link_endpoints() {
  // Draining changes the table, so the loop runs over a copy of the keys.
  std::vector<LinkEndpointKey> keys;
  keys.reserve(link_endpoints.size());
  for (const auto& [key, entry] : link_endpoints) keys.push_back(key);
  for (const auto& key : keys) {
    // An earlier drain may have ended this one (its interface went with another endpoint).
    if (link_endpoints.contains(key)) (void)drain_one_link_endpoint(key);
  }
}

// Endpoint queues are drained first, so that packets held there can reach the interface queues
// before those are inspected. The reply lists the senders whose queues still hold something, for
// the asker to follow.
void TransportActor::flush_egress(platform::oneshot::Sender<std::vector<InterfaceOutboundSender>> reply) {
  drain_link_endpoints();
  std::vector<InterfaceOutboundSender> pending;
  for (const auto& [id, entry] : interfaces) {
    if (entry.online && !entry.online->load()) continue;  // an offline interface takes nothing
    if (entry.outbound_queue.len() == 0) continue;
    pending.push_back(entry.outbound_queue);
  }
  (void)std::move(reply).send(std::move(pending));
}

// The send without a token: the caller gets the result at once instead of through a completion.
// Sent and Queued both mean accepted, and a packet goes out directly just when nothing older is
// waiting.
LinkEndpointSendResult TransportActor::send_link_endpoint(const wire::LinkId& link_id, LinkEndpointRole role,
                                                          LinkEndpointPacket packet) {
  const LinkEndpointKey key{link_id, role};
  retire_unpublished_link_endpoint(key);
  auto it = link_endpoints.find(key);
  if (it == link_endpoints.end()) {
    // Tells a caller that used the wrong end of a bound link from one whose link has no endpoint
    // at all.
    if (link_endpoints.contains(LinkEndpointKey{link_id, other_role(role)})) return LinkEndpointSendResult::RoleMismatch{};
    return LinkEndpointSendResult::NotBound{};
  }
  if (it->second.unbind_after_drain) return LinkEndpointSendResult::Terminated{LinkEndpointTerminalReason::Unbound};
  // Older packets are tried first. If they all go out, this packet can be handed over directly
  // below.
  if (!it->second.queue.empty()) {
    if (auto ended = drain_one_link_endpoint(key)) return LinkEndpointSendResult::Terminated{*ended};
    it = link_endpoints.find(key);
    if (it == link_endpoints.end()) broken_invariant("drained Link endpoint missing from the table", key);
  }
  // Checked before the packet itself is, so a queue that is still full ends the endpoint even if
  // the new packet would have been invalid.
  if (it->second.queue.size() >= kMaxLinkEndpointQueue) {
    terminate_link_endpoint(key, LinkEndpointTerminalReason::EgressQueueExhausted);
    return LinkEndpointSendResult::Terminated{LinkEndpointTerminalReason::EgressQueueExhausted};
  }
  const std::uint64_t interface_id = it->second.binding.interface_id;
  auto prepared = prepare_link_endpoint_packet(link_id, interface_id, packet);
  if (!prepared) return LinkEndpointSendResult::InvalidPacket{};
  // The lookup is repeated after the preparation rather than relying on the earlier iterator.
  it = link_endpoints.find(key);
  if (it == link_endpoints.end()) return LinkEndpointSendResult::NotBound{};
  // Something older is still waiting, so handing this packet over now would let it overtake.
  if (!it->second.queue.empty()) return enqueue_link_endpoint_packet(key, std::move(*prepared));

  const LinkEndpointHandoff status = try_send_link_endpoint_raw(interface_id, link_id, role, *prepared);
  switch (status) {
    case LinkEndpointHandoff::Sent:
      return LinkEndpointSendResult::Sent{};
    case LinkEndpointHandoff::Full:
      // The medium had no room, so the packet becomes the first in the queue and the next drain
      // tries it again.
      return enqueue_link_endpoint_packet(key, std::move(*prepared));
    case LinkEndpointHandoff::Invalid:
      return LinkEndpointSendResult::InvalidPacket{};
    default:
      // Just statuses with a terminal reason reach this branch, so the dereference holds. A closed
      // or offline interface takes its other endpoints down as well.
      return LinkEndpointSendResult::Terminated{end_after_failed_handoff(key, interface_id, *terminal_reason(status))};
  }
}

// A best-effort packet never waits behind queued ones and never starts a drain.
LinkEndpointSendResult TransportActor::send_link_endpoint_best_effort(const wire::LinkId& link_id,
                                                                      LinkEndpointRole role,
                                                                      LinkEndpointPacket packet) {
  const LinkEndpointKey key{link_id, role};
  retire_unpublished_link_endpoint(key);
  auto it = link_endpoints.find(key);
  if (it == link_endpoints.end()) {
    if (link_endpoints.contains(LinkEndpointKey{link_id, other_role(role)})) return LinkEndpointSendResult::RoleMismatch{};
    return LinkEndpointSendResult::NotBound{};
  }
  if (it->second.unbind_after_drain) return LinkEndpointSendResult::Terminated{LinkEndpointTerminalReason::Unbound};
  // Returns before the packet is prepared, so a drop here is not counted as sent and its hash is
  // not remembered. Even a full queue does not end the endpoint on this path.
  if (!it->second.queue.empty()) return LinkEndpointSendResult::DroppedBackpressure{};
  const std::uint64_t interface_id = it->second.binding.interface_id;
  auto prepared = prepare_link_endpoint_packet(link_id, interface_id, packet);
  if (!prepared) return LinkEndpointSendResult::InvalidPacket{};
  if (!link_endpoints.contains(key)) return LinkEndpointSendResult::NotBound{};

  const LinkEndpointHandoff status = try_send_link_endpoint_raw(interface_id, link_id, role, *prepared);
  switch (status) {
    case LinkEndpointHandoff::Sent:
      return LinkEndpointSendResult::Sent{};
    case LinkEndpointHandoff::Full:
      // At this point the packet has already been counted and its hash remembered, so the loss is
      // recorded in the interface's own drop counter. In-process ends have no interface entry to
      // hold one.
      if (!is_in_process_interface(interface_id)) {
        if (auto iface = interfaces.find(interface_id); iface != interfaces.end()) {
          iface->second.tx_drops->fetch_add(1, std::memory_order_relaxed);
        }
      }
      return LinkEndpointSendResult::DroppedBackpressure{};
    case LinkEndpointHandoff::Invalid:
      return LinkEndpointSendResult::InvalidPacket{};
    default:
      // Best effort covers a full medium alone: a lost interface ends the endpoint just as it does
      // for an ordinary send.
      return LinkEndpointSendResult::Terminated{end_after_failed_handoff(key, interface_id, *terminal_reason(status))};
  }
}

}  // namespace cvn::transport
