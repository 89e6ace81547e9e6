// Registrations of this process: local destinations and links with their bounded event channels,
// announce handlers and subscriptions, delivery receipts with their watchers and proof owners, and
// callers waiting for a path. Every delivery to a registrant is a non-blocking send; the actor
// holds only senders and never waits on a registrant.
#include "cvn/platform/log.hpp"
#include "cvn/transport/actor/actor.hpp"
#include "cvn/transport/constants.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/header.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

namespace cvn::transport {

namespace log = platform::log;

namespace {

// Used for a receipt whose registration names no timeout of its own.
constexpr platform::Duration kDefaultReceiptTimeout = std::chrono::seconds(180);
// Plain seconds in a double, to be compared directly with differences of now().
constexpr double kPathWaiterTimeoutSecs = 15.0;

}  // namespace

// --- destinations ----------------------------------------------------------------------------

void TransportActor::deregister_destination(const wire::DestHash& destination) {
  // An address may name a destination or a link, and both share the same bytes. The address is
  // therefore tried as a link id too; for a plain destination those lookups find nothing.
  const wire::LinkId link_id(destination.bytes);
  // A link that ended here leaves the link table with its endpoint: kept until the stale cull,
  // every closed session would count as an active link for a quarter of an hour.
  if (const LinkEntry* entry = link_table.get(link_id); entry != nullptr && entry->ends_here) {
    (void)link_table.remove(link_id);
  }
  // These erasures do nothing for a missing key, so deregistering twice is harmless.
  local.link_interface_owners.erase(link_id);
  local.addresses.erase(destination);
  local.senders.erase(destination);
  // Only a link inside this process has a route here, and only such a link has endpoints to end
  // below.
  if (local.local_link_routes.erase(link_id) == 0) return;
  for (LinkEndpointRole role : {LinkEndpointRole::Initiator, LinkEndpointRole::Responder}) {
    // An endpoint that owns an address owns this link id's, which is gone already.
    auto node = link_endpoints.extract(LinkEndpointKey{link_id, role});
    // The extraction takes the entry out of the table before the owner is told, and its queue and
    // lifecycle sender move along with it, so the same endpoint cannot be ended a second time from
    // the table.
    if (!node.empty()) notify_link_endpoint_terminal(std::move(node.mapped()), LinkEndpointTerminalReason::InterfaceRemoved);
  }
}

// Records use only for a destination whose announce is known; an unknown one creates nothing and
// leaves the routing state unmarked.
void TransportActor::use_destination(const wire::DestHash& destination) {
  auto it = recent_announces.find(destination);
  if (it == recent_announces.end()) return;
  it->second.last_used = now();
  routing_state_dirty = true;
}

void TransportActor::request_announces_from_local_destinations() {
  // The loop runs over a copy of the senders, so it does not depend on the registration table
  // staying unchanged while the requests go out.
  std::vector<std::pair<Address, DestinationEventSender>> snapshot(local.senders.begin(), local.senders.end());
  for (auto& [address, sender] : snapshot) {
    auto sent = sender.try_send(DestinationEvent{DestinationEvent::AnnounceRequested{}});
    if (sent) continue;
    ++destination_event_drops;
    frame_event(log::Level::Warn, "failed to send AnnounceRequested after shared instance reconnect",
                {log::Field::hex("dest", address.span()),
                 {"drops", destination_event_drops},
                 {"err", destination_send_error_text(sent.error().is_full())}});
  }
}

// The address becomes local even when no event channel is given. Registering again without a
// channel keeps the earlier sender, while registering with one replaces it.
bool TransportActor::on_local_message(TransportMessage::RegisterDestination& m) {
  local.addresses.insert(m.destination);
  if (!m.events) return true;
  auto& sender = local.senders.insert_or_assign(m.destination, std::move(*m.events)).first->second;
  // With the shared connection already up, a new destination is asked for its announce at once
  // instead of at the next reconnect. A failed send is counted and logged, and the registration
  // stands all the same.
  if (shared_connection_up) {
    AnnounceRequest request;
    request.app_name = m.app_name;
    request.path_response = true;
    auto sent = sender.try_send(DestinationEvent{DestinationEvent::AnnounceRequested{std::move(request)}});
    if (!sent) {
      ++destination_event_drops;
      frame_event(log::Level::Warn, "failed to send AnnounceRequested (channel full)",
                  {log::Field::hex("dest", m.destination.span()),
                   {"drops", destination_event_drops},
                   {"err", destination_send_error_text(sent.error().is_full())}});
    }
    frame_event(log::Level::Debug, "auto-announce triggered for shared instance registration",
                {log::Field::hex("dest", m.destination.span())});
  }
  return true;
}

bool TransportActor::on_local_message(TransportMessage::DeregisterDestination& m) {
  deregister_destination(m.destination);
  return true;
}

// --- announce handlers -----------------------------------------------------------------------

namespace {

// Returns the first id from the counter onwards that no registered handler holds, and sets the
// counter just past it: with the counter at 7 and ids 7 and 8 taken, it returns 9 and stores 10.
// The scan matters if the counter wraps round to ids still in use.
AnnounceHandlerId allocate_handler_id(LocalRegistrations& local) {
  AnnounceHandlerId candidate = local.next_announce_handler_id;
  auto taken = [&](AnnounceHandlerId id) {
    return std::any_of(local.announce_handlers.begin(), local.announce_handlers.end(),
                       [&](const AnnounceHandlerRegistration& h) { return h.id == id; });
  };
  while (taken(candidate)) ++candidate;
  local.next_announce_handler_id = candidate + 1;
  return candidate;
}

// Both deregistration handlers call this, so handlers whose receiver has gone are cleared on those
// occasions as well.
void drop_closed_handlers(LocalRegistrations& local) {
  std::erase_if(local.announce_handlers, [](const AnnounceHandlerRegistration& h) { return h.sender.is_closed(); });
}

}  // namespace

// Plain handlers get an id, but it is not reported back; they are removed by filter or when their
// channel closes. The drop counter starts at 0 and belongs to this registration alone.
bool TransportActor::on_local_message(TransportMessage::RegisterAnnounceHandler& m) {
  const AnnounceHandlerId id = allocate_handler_id(local);
  local.announce_handlers.push_back(AnnounceHandlerRegistration{std::move(m.filter), std::move(m.events),
                                                                std::make_shared<std::atomic<std::uint64_t>>(0), id,
                                                                false, m.accepts_path_responses});
  return true;
}

// Unlike a plain handler, a subscription is known to its owner by id and ends by that id. If the
// caller supplies a drop counter it is used, so the caller can read the losses; otherwise a fresh
// one is made.
bool TransportActor::on_local_message(TransportMessage::RegisterAnnounceSubscription& m) {
  const AnnounceHandlerId id = allocate_handler_id(local);
  auto dropped = m.dropped ? std::move(m.dropped) : std::make_shared<std::atomic<std::uint64_t>>(0);
  local.announce_handlers.push_back(
      AnnounceHandlerRegistration{std::move(m.filter), std::move(m.events), std::move(dropped), id, true,
                                  m.accepts_path_responses});
  // The entry is added before the id is sent, so a holder of the id can count on it being
  // registered. If the reply cannot be delivered, the entry is taken out again.
  if (!std::move(m.reply).send(id)) {
    // Nobody will read this subscription's events.
    std::erase_if(local.announce_handlers, [&](const AnnounceHandlerRegistration& h) { return h.id == id; });
  }
  return true;
}

bool TransportActor::on_local_message(TransportMessage::DeregisterAnnounceHandler& m) {
  // A request without a filter removes every plain handler, one with a filter all plain handlers
  // with an equal filter. Subscriptions are exempt even when their filter matches.
  std::erase_if(local.announce_handlers, [&](const AnnounceHandlerRegistration& h) {
    return !h.is_subscription && (!m.filter || h.filter == m.filter);
  });
  drop_closed_handlers(local);
  return true;
}

bool TransportActor::on_local_message(TransportMessage::DeregisterAnnounceSubscription& m) {
  // Looked up before anything is erased, so the reply tells whether the id was registered when the
  // message arrived. A subscription whose channel had already closed but was not yet cleared still
  // counts as found.
  const bool found = std::any_of(local.announce_handlers.begin(), local.announce_handlers.end(),
                                 [&](const AnnounceHandlerRegistration& h) { return h.id == m.id; });
  std::erase_if(local.announce_handlers, [&](const AnnounceHandlerRegistration& h) { return h.id == m.id; });
  drop_closed_handlers(local);
  if (m.reply) (void)std::move(*m.reply).send(found);
  return true;
}

// --- cache requests --------------------------------------------------------------------------

bool TransportActor::on_local_message(TransportMessage::CacheRequest& m) {
  if (auto cached = cached_announce_raw(m.packet_hash)) {
    frame_event(log::Level::Debug, "cache request: local hit, replaying", {log::Field::hex("hash", m.packet_hash)});
    // A hit is replayed as an inbound packet with default metrics and interface id 0, since it did
    // not arrive over any interface this time. The background work it may have queued is started
    // right here, before returning false.
    on_cached_announce(InboundPacket{PacketMetrics{}, make_shared_bytes(std::move(*cached)), 0});
    process_background_starts();
    return false;
  }
  // On a miss only a node with transport enabled asks the network; otherwise the request ends here
  // without an answer.
  if (!transport_enabled) return true;
  frame_event(log::Level::Debug, "cache request: local miss, querying network", {log::Field::hex("hash", m.packet_hash)});
  // The query is an ordinary data packet marked by its context, with the wanted packet hash as its
  // whole payload.
  wire::PacketHeader h;
  h.packet_type = wire::PacketType::Data;
  h.destination_hash = m.destination.bytes;
  h.context = wire::PacketContext::CacheRequest;
  Bytes request = h.pack();
  request.insert(request.end(), m.packet_hash.begin(), m.packet_hash.end());
  (void)broadcast_on_interfaces(make_shared_bytes(std::move(request)), std::nullopt);
  return true;
}

// --- receipts --------------------------------------------------------------------------------

void TransportActor::register_receipt(TransportMessage::RegisterReceipt& m) {
  // The receipt carries the full packet hash, but it and its message id are stored under the
  // truncated one. Registering the same truncated hash again replaces both.
  wire::PacketReceipt receipt(m.packet_hash, m.hash, m.timeout.value_or(kDefaultReceiptTimeout), *clock_);
  receipt.destination_hash = m.destination;
  receipt.destination_public_key = m.destination_public_key;
  receipts.insert_or_assign(m.hash, std::move(receipt));
  local.receipt_message_ids.insert_or_assign(m.hash, std::move(m.message_id));
}

bool TransportActor::on_local_message(TransportMessage::RegisterReceipt& m) {
  register_receipt(m);
  // If this hash was registered earlier with a proof owner, that owner must not receive the proof
  // of the new receipt.
  local.proof_owners.erase(m.hash);
  frame_event(log::Level::Debug, "registered receipt for outbound EPISTRA message", {log::Field::hex("trunc", m.hash.span())});
  return true;
}

bool TransportActor::on_local_message(TransportMessage::RegisterReceiptWithProof& m) {
  const wire::TruncatedHash hash = m.receipt.hash;
  register_receipt(m.receipt);
  // Stored after the receipt and under the same key, replacing any earlier owner; finish_receipt
  // removes them together.
  local.proof_owners.insert_or_assign(hash, std::move(m.proof_owner));
  frame_event(log::Level::Debug, "registered receipt with direct application proof owner",
              {log::Field::hex("trunc", hash.span())});
  return true;
}

bool TransportActor::on_local_message(TransportMessage::SetReceiptTimeout& m) {
  auto it = receipts.find(m.hash);
  // A timeout can be changed only while the receipt still waits. An unknown hash and a receipt
  // that is delivered, failed or culled all get false as the reply.
  const bool pending = it != receipts.end() && it->second.status() == wire::PacketReceipt::Status::Sent;
  if (pending) it->second.set_timeout(m.timeout);
  (void)std::move(m.reply).send(pending);
  return true;
}

// Turns a concluded receipt into one update for its watcher and removes everything kept under its
// hash. It may be called at any time: an unknown hash or a receipt still waiting changes nothing,
// and a second call after the first finds no receipt.
void TransportActor::finish_receipt(const wire::TruncatedHash& hash) {
  auto it = receipts.find(hash);
  if (it == receipts.end()) return;
  const wire::PacketReceipt& receipt = it->second;
  ReceiptUpdate update;
  switch (receipt.status()) {
    case wire::PacketReceipt::Status::Sent:
      return;  // still waiting
    case wire::PacketReceipt::Status::Delivered:
      // A delivery without a measured round trip is reported by its own mark, so the watcher can
      // tell it from a time and from a failure.
      if (auto rtt = receipt.get_rtt()) {
        update.value = *rtt;
      } else {
        update.value = ReceiptMark::ConcludedWithoutRtt;
      }
      break;
    case wire::PacketReceipt::Status::Failed:
      update.value = ReceiptMark::TimedOut;
      break;
    case wire::PacketReceipt::Status::Culled:
      update.value = ReceiptMark::Culled;
      break;
  }
  // The update is complete by now, which it must be: erasing the entry ends the life of the
  // receipt it was read from.
  receipts.erase(it);
  local.receipt_message_ids.erase(hash);
  local.proof_owners.erase(hash);
  // Extracting the watcher means it is told once and its sender is gone afterwards. Receipts
  // registered without a watcher simply have none here.
  if (auto watcher = local.receipt_watchers.extract(hash); !watcher.empty()) {
    (void)watcher.mapped().send(std::move(update));  // a watcher nobody reads any more loses it
  }
}

// Sends one packet and, if asked, tracks its receipt. What recovery needs to know is gathered
// first, the receipt is registered next so that it exists before the packet leaves, then comes the
// send. Success records the route attempts; failure takes the receipt back.
bool TransportActor::on_local_message(TransportMessage::SendPacket& m) {
  const OutboundPacket& packet = m.packet;
  // A packet tied to an interface says something about the known path only if that path uses the
  // same interface. If it does not, or there is no live path, the attempt is not held against the
  // route. Without an attached interface the answer is true.
  auto live_interface_matches = [&]() {
    if (!m.attached_interface) return true;
    const PathEntry* path = path_table.get_live(packet.destination);
    return path != nullptr && path->interface_id == *m.attached_interface;
  };
  // Decided before the send, because sending can change the path table, and the question is which
  // path was live when the packet was handed over.
  const bool tracked_attempt =
      m.receipt && path_recovery && m.receipt->destination == packet.destination && live_interface_matches();
  std::optional<wire::LinkId> link_attempt;
  if (path_recovery && packet.raw != nullptr) {
    auto parsed = wire::PacketHeader::unpack(*packet.raw);
    // The parsed header must name the same destination as the message, or the attempt would be
    // recorded against the wrong route.
    if (parsed && parsed->first.packet_type == wire::PacketType::LinkRequest &&
        parsed->first.dest_hash() == packet.destination) {
      const wire::LinkId link_id = wire::hash::link_id_from_raw(*packet.raw, parsed->first.header_type());
      // The link id derived from the request must be a local address, which limits this to links
      // that this process has registered for itself.
      if (local.addresses.contains(Address(link_id.bytes)) && live_interface_matches()) link_attempt = link_id;
    }
  }

  std::optional<wire::TruncatedHash> tracked;
  std::optional<wire::PacketHash> tracked_packet_hash;
  if (m.receipt) {
    TrackedReceiptRegistration& r = *m.receipt;
    // A second packet under the same truncated hash is not sent at all. Overwriting would cut off
    // the watcher of the first, so the earlier receipt stays as it is and the caller learns of the
    // conflict.
    if (receipts.contains(r.truncated_hash)) {
      (void)std::move(m.reply).send(OutboundDispatchResult::ReceiptConflict);
      return true;
    }
    wire::PacketReceipt receipt(r.packet_hash, r.truncated_hash, r.timeout.value_or(kDefaultReceiptTimeout), *clock_);
    receipt.destination_hash = r.destination;
    receipt.destination_public_key = r.destination_public_key;
    receipts.insert_or_assign(r.truncated_hash, std::move(receipt));
    local.receipt_watchers.insert_or_assign(r.truncated_hash, std::move(r.watcher));
    // Both hashes are kept outside the message: the truncated one to undo the registration if the
    // send fails, the full one to name the attempt if it succeeds.
    tracked = r.truncated_hash;
    tracked_packet_hash = r.packet_hash;
  }

  const bool sent = m.attached_interface ? on_outbound_attached(packet, *m.attached_interface)
                                         : on_outbound_with_receipt_policy(packet, false);
  if (sent) {
    // Attempts are recorded only for packets that were really dispatched. A packet that meets both
    // conditions is recorded twice, once as a link request and once as a packet.
    if (link_attempt) record_route_attempt(FailedRouteAttempt{FailedRouteAttempt::LinkRequest{*link_attempt}}, packet.destination);
    if (tracked_attempt) {
      record_route_attempt(FailedRouteAttempt{FailedRouteAttempt::Packet{*tracked_packet_hash}}, packet.destination);
    }
  } else if (tracked) {
    // Nothing left the node, so no proof can come. Removing the receipt now also frees the hash,
    // and sending the same packet again does not end in a conflict.
    receipts.erase(*tracked);
    local.receipt_watchers.erase(*tracked);  // its channel closes
  }
  (void)std::move(m.reply).send(sent ? OutboundDispatchResult::Dispatched : OutboundDispatchResult::NotDispatched);
  return true;
}

// --- links -----------------------------------------------------------------------------------

bool TransportActor::on_local_message(TransportMessage::RegisterLink& m) {
  // A link between two ends in this process already has its route and uses no interface, so it
  // gets no link table entry.
  if (m.interface_id == constants::kLocalLinkResponderInterface && local.local_link_routes.contains(m.link_id)) {
    frame_event(log::Level::Debug, "registered in-process Link", {log::Field::hex("link_id", m.link_id.span())});
    return false;
  }
  // Without a stamp there is no way to tell whether the interface under this id is still the one
  // the link was set up on, so the registration is refused.
  if (!m.stamp) return false;
  auto it = interfaces.find(m.interface_id);
  if (it == interfaces.end()) return false;
  const InterfaceEntry& entry = it->second;
  const auto& registration = entry.owner.registration();
  // The stamp has to agree with the live registration and with the interface entry. If the link
  // was set up under generation 2 and the interface has since come back as 3, the id matches but
  // the link is refused.
  if (registration->is_closed() || m.stamp->generation != registration->current_generation() ||
      m.stamp->generation != entry.generation() || m.stamp->owner_id != entry.owner.owner_id()) {
    return false;  // the interface it came in on has been replaced meanwhile
  }
  auto clear = entry.effective_clear_mtu();
  // An interface of unknown clear MTU, or one below the floor, cannot carry the packets a link may
  // send, since the entry is given exactly the floor as its MTU.
  if (!clear || *clear < constants::kLinkMtuFloor) return false;

  const double t = now();
  const LinkInterfaceOwner owner{registration, entry.owner.owner_id(), entry.generation()};
  LinkEntry link;
  link.destination = m.destination;
  link.timestamp = t;
  // The link ends here, so both sides of the entry name the same interface and below share the
  // same owner.
  link.next_hop_interface = m.interface_id;
  link.received_on_interface = m.interface_id;
  // The same rule of six seconds per hop as for relayed links, without airtime: 4 hops give 24
  // seconds, and 0 counts as 1.
  link.proof_timeout = t + static_cast<double>(std::max<std::uint8_t>(m.hops, 1)) * 6.0;
  link.next_hop_owner = owner;
  link.received_on_owner = owner;
  link.mtu = constants::kLinkMtuFloor;
  link.remaining_hops = m.hops;
  link.hops = 0;
  link.mode = 1;
  link.next_hop = m.next_hop;
  link.local_responder = !m.initiator;
  // The responder's entry starts out validated, while the initiator's is pending and depends on
  // its proof deadline until ActivateLink arrives.
  link.validated = !m.initiator;
  // Lets deregister_destination remove this entry together with the link, which it does not do for
  // entries that only pass through.
  link.ends_here = true;
  link_table.insert(m.link_id, std::move(link));

  // Making the link id a local address is what keeps route_link_packet_via_link_table from
  // relaying the link's own packets.
  const Address address(m.link_id.bytes);
  local.addresses.insert(address);
  // Events addressed to the link go to the channel of its destination. If that destination has no
  // sender, the link's address is registered without one.
  if (auto sender = local.senders.find(m.destination); sender != local.senders.end()) {
    local.senders.insert_or_assign(address, sender->second);
  }
  frame_event(log::Level::Debug, "registered link",
              {log::Field::hex("link_id", m.link_id.span()), {"initiator", m.initiator}});
  return true;
}

bool TransportActor::on_local_message(TransportMessage::ActivateLink& m) {
  // Activation only marks an existing entry. For a link that was never registered or is already
  // gone it creates nothing and leaves a warning.
  if (LinkEntry* link = link_table.get_mut(m.link_id)) {
    link->local_responder = true;
    link->validated = true;
    frame_event(log::Level::Debug, "activated link", {log::Field::hex("link_id", m.link_id.span())});
  } else {
    frame_event(log::Level::Warn, "attempted to activate link not in pending table",
                {log::Field::hex("link_id", m.link_id.span())});
  }
  return true;
}

// --- path waiters ----------------------------------------------------------------------------

bool TransportActor::on_local_message(TransportMessage::AwaitPath& m) {
  // A known path is answered at once, with no request sent and no waiter stored.
  if (path_table.has_path(m.destination)) {
    (void)std::move(m.reply).send(true);
    return true;
  }
  // Each waiter sends out its own path request, even if others already wait for the same
  // destination. Its time is kept separately, so a late arrival gets the full waiting time.
  broadcast_path_request(m.destination);
  local.path_waiters[m.destination].push_back(PathWaiter{std::move(m.reply), now()});
  frame_event(log::Level::Debug, "registered path waiter", {log::Field::hex("dest", m.destination.span())});
  return true;
}

void TransportActor::fire_path_waiters(const wire::DestHash& destination) {
  // The whole list leaves the map before the replies go out, so each waiter is answered once and a
  // later call for this destination finds only newer waiters.
  auto node = local.path_waiters.extract(destination);
  if (node.empty()) return;
  const std::size_t count = node.mapped().size();
  for (PathWaiter& waiter : node.mapped()) (void)std::move(waiter.reply).send(true);
  frame_event(log::Level::Debug, "fired path waiters", {log::Field::hex("dest", destination.span()), {"count", count}});
}

// Ends waiters that have gone unanswered too long, with false as their reply, and clears away
// those whose caller has stopped listening.
void TransportActor::expire_path_waiters(double now_secs) {
  for (auto it = local.path_waiters.begin(); it != local.path_waiters.end();) {
    std::erase_if(it->second, [&](PathWaiter& waiter) {
      // Checked before the age, so an abandoned waiter goes at the next pass instead of staying
      // for the full time.
      if (waiter.reply.is_closed()) return true;
      // The limit itself counts as expired: a waiter registered at 100.0 stays at 114.9 and is
      // answered false at 115.0.
      if (now_secs - waiter.registered_at < kPathWaiterTimeoutSecs) return false;
      (void)std::move(waiter.reply).send(false);
      return true;
    });
    // A destination with no waiters left is removed from the map. The erase returns the next
    // position, which keeps the loop valid after the current one is gone.
    it = it->second.empty() ? local.path_waiters.erase(it) : std::next(it);
  }
}

}  // namespace cvn::transport
