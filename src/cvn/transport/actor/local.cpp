// Registrations of this process: local destinations, announce handlers, receipts, links and path
// waiters. These bodies keep the tables consistent and answer every reply; announce replay from
// the cache, proofs of registered links and waking path waiters come with the full handlers.
#include "cvn/transport/actor/actor.hpp"

#include "cvn/platform/log.hpp"

#include <chrono>
#include <limits>

namespace cvn::transport {

namespace {

constexpr std::uint64_t kLocalInitiatorInterface = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kLocalResponderInterface = kLocalInitiatorInterface - 1;
constexpr platform::Duration kDefaultReceiptTimeout = std::chrono::seconds(180);

}  // namespace

void TransportActor::deregister_destination(const wire::DestHash& destination) {
  local.addresses.erase(destination);
  local.senders.erase(destination);
  wire::LinkId link_id(destination.bytes);
  if (local.local_link_routes.erase(link_id) > 0) terminate_link_endpoints_for_link(link_id);
}

void TransportActor::use_destination(const wire::DestHash& destination) {
  auto it = recent_announces.find(destination);
  if (it == recent_announces.end()) return;
  it->second.last_used = now();
  routing_state_dirty = true;
}

void TransportActor::fire_path_waiters(const wire::DestHash& destination) {
  auto node = local.path_waiters.extract(destination);
  if (node.empty()) return;
  const std::size_t count = node.mapped().size();
  for (PathWaiter& waiter : node.mapped()) (void)std::move(waiter.reply).send(true);
  frame_event(platform::log::Level::Debug, "fired path waiters",
              {platform::log::Field::hex("dest", destination.span()), {"count", count}});
}

bool TransportActor::on_local_message(TransportMessage::SendPacket& m) {
  if (m.receipt && receipts.contains(m.receipt->truncated_hash)) {
    (void)std::move(m.reply).send(OutboundDispatchResult::ReceiptConflict);
    return true;
  }
  bool sent = m.attached_interface ? on_outbound_attached(m.packet, *m.attached_interface)
                                   : on_outbound_with_receipt_policy(m.packet, false);
  if (sent && m.receipt) {
    TrackedReceiptRegistration& r = *m.receipt;
    wire::PacketReceipt receipt(r.packet_hash, r.truncated_hash, r.timeout.value_or(kDefaultReceiptTimeout), *clock_);
    receipt.destination_hash = r.destination;
    receipt.destination_public_key = r.destination_public_key;
    receipts.insert_or_assign(r.truncated_hash, std::move(receipt));
    local.receipt_watchers.insert_or_assign(r.truncated_hash, std::move(r.watcher));
  }
  (void)std::move(m.reply).send(sent ? OutboundDispatchResult::Dispatched : OutboundDispatchResult::NotDispatched);
  return true;
}

bool TransportActor::on_local_message(TransportMessage::SetReceiptTimeout& m) {
  auto it = receipts.find(m.hash);
  if (it != receipts.end()) it->second.set_timeout(m.timeout);
  (void)std::move(m.reply).send(it != receipts.end());
  return true;
}

bool TransportActor::on_local_message(TransportMessage::RegisterDestination& m) {
  local.addresses.insert(m.destination);
  if (m.events) local.senders.insert_or_assign(m.destination, std::move(*m.events));
  return true;
}

bool TransportActor::on_local_message(TransportMessage::DeregisterDestination& m) {
  deregister_destination(m.destination);
  return true;
}

bool TransportActor::on_local_message(TransportMessage::RegisterAnnounceHandler& m) {
  local.announce_handlers.push_back(AnnounceHandlerRegistration{
      std::move(m.filter), std::move(m.events), std::make_shared<std::atomic<std::uint64_t>>(0),
      local.next_announce_handler_id++, false, m.accepts_path_responses});
  return true;
}

bool TransportActor::on_local_message(TransportMessage::RegisterAnnounceSubscription& m) {
  AnnounceHandlerId id = local.next_announce_handler_id++;
  local.announce_handlers.push_back(AnnounceHandlerRegistration{std::move(m.filter), std::move(m.events),
                                                                std::move(m.dropped), id, true,
                                                                m.accepts_path_responses});
  (void)std::move(m.reply).send(id);
  return true;
}

bool TransportActor::on_local_message(TransportMessage::DeregisterAnnounceHandler& m) {
  std::erase_if(local.announce_handlers,
                [&](const AnnounceHandlerRegistration& h) { return !h.is_subscription && h.filter == m.filter; });
  return true;
}

bool TransportActor::on_local_message(TransportMessage::DeregisterAnnounceSubscription& m) {
  std::size_t removed = std::erase_if(
      local.announce_handlers, [&](const AnnounceHandlerRegistration& h) { return h.is_subscription && h.id == m.id; });
  if (m.reply) (void)std::move(*m.reply).send(removed > 0);
  return true;
}

bool TransportActor::on_local_message(TransportMessage::CacheRequest& /*m*/) { return true; }

bool TransportActor::on_local_message(TransportMessage::RegisterReceipt& m) {
  wire::PacketReceipt receipt(m.packet_hash, m.hash, m.timeout.value_or(kDefaultReceiptTimeout), *clock_);
  receipt.destination_hash = m.destination;
  receipt.destination_public_key = m.destination_public_key;
  receipts.insert_or_assign(m.hash, std::move(receipt));
  local.receipt_message_ids.insert_or_assign(m.hash, std::move(m.message_id));
  return true;
}

bool TransportActor::on_local_message(TransportMessage::RegisterReceiptWithProof& m) {
  wire::TruncatedHash hash = m.receipt.hash;
  on_local_message(m.receipt);
  local.proof_owners.insert_or_assign(hash, std::move(m.proof_owner));
  return true;
}

bool TransportActor::on_local_message(TransportMessage::RegisterLink& m) {
  Address address(m.link_id.bytes);
  if (m.interface_id == kLocalInitiatorInterface || m.interface_id == kLocalResponderInterface) {
    local.addresses.insert(address);
    return false;  // an in-process link: nothing on any interface can start
  }
  if (m.stamp) {
    auto it = interfaces.find(m.interface_id);
    if (it == interfaces.end() || it->second.owner.owner_id() != m.stamp->owner_id ||
        it->second.generation() != m.stamp->generation) {
      return false;  // the interface it came in on has been replaced meanwhile
    }
  }
  local.addresses.insert(address);
  return true;
}

bool TransportActor::on_local_message(TransportMessage::ActivateLink& /*m*/) { return true; }

bool TransportActor::on_local_message(TransportMessage::AwaitPath& m) {
  if (path_table.has_path(m.destination)) {
    (void)std::move(m.reply).send(true);
  } else {
    local.path_waiters[m.destination].push_back(PathWaiter{std::move(m.reply), now()});
  }
  return true;
}

}  // namespace cvn::transport
