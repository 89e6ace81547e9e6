#include "cvn/transport/actor/announce_admission.hpp"

#include "cvn/transport/actor/actor.hpp"

namespace cvn::transport {

void AnnounceReplySlot::complete(AnnounceDispatchResult result) {
  std::optional<platform::oneshot::Sender<AnnounceDispatchResult>> sender;
  {
    std::lock_guard lock(mu_);
    sender.swap(sender_);
  }
  if (sender) (void)std::move(*sender).send(result);
}

void TransportActor::complete_announce_reply(const std::shared_ptr<AnnounceReplySlot>& slot,
                                             AnnounceDispatchResult result) {
  if (slot) slot->complete(result);
}

PreparedAnnounceOutcome TransportActor::try_prepared_announce(InterfaceEntry& entry,
                                                              const SharedBytes& wire_packet) {
  if (!entry.registration_is_current()) return PreparedAnnounceOutcome::StaleRegistration;
  if (!entry.outbound) return PreparedAnnounceOutcome::NotOutbound;
  if (entry.online && !entry.online->load()) return PreparedAnnounceOutcome::Offline;
  auto sent = entry.outbound_queue.try_send(wire_packet);
  if (sent) return PreparedAnnounceOutcome::Sent;
  return sent.error().is_full() ? PreparedAnnounceOutcome::Busy : PreparedAnnounceOutcome::Closed;
}

// Sends at once when the interface takes the packet. Nothing is kept for a retry yet, and
// interfaces with an access code are not served until packets can be signed for them.
bool TransportActor::admit_announce(std::uint64_t interface_id, SharedBytes packet, platform::Instant /*deadline*/,
                                    std::shared_ptr<AnnounceReplySlot> reply, bool /*skip_policy_recheck*/,
                                    std::optional<CachedResponseKey> cached_response) {
  auto it = interfaces.find(interface_id);
  if (it == interfaces.end() || packet == nullptr) return false;
  InterfaceEntry& entry = it->second;
  if (entry.access_code || !entry.accepts_clear_packet(packet->size())) return false;
  if (try_prepared_announce(entry, packet) != PreparedAnnounceOutcome::Sent) return false;
  entry.tx_bytes->fetch_add(packet->size(), std::memory_order_relaxed);
  complete_announce_reply(reply, AnnounceDispatchResult::Admitted);
  finish_cached_response(cached_response, packet, interface_id);
  return true;
}

void TransportActor::finish_cached_response(const std::optional<CachedResponseKey>& /*key*/,
                                            const SharedBytes& /*packet*/, std::uint64_t /*interface_id*/) {}

void TransportActor::retry_pending_announces() {}

void TransportActor::report_announce_pressure(double /*now*/) {}

void TransportActor::retire_announce_interface(std::uint64_t /*interface_id*/) {}

void TransportActor::cancel_background_announcements() { process_background_starts(); }

}  // namespace cvn::transport
