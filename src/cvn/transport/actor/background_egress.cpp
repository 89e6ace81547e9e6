// The routing actor's side of background announces: offering a queued announce to the writer of
// a slow medium, and taking the writers' start reports back into the announce queues.
#include "cvn/transport/actor/actor.hpp"
#include "cvn/transport/background_egress.hpp"
#include "cvn/transport/ifac.hpp"
#include "cvn/transport/pacing.hpp"
#include "cvn/wire/header.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace cvn::transport {

namespace {

// Works as a hand-over in two steps. An announce stays in its interface's queue while a possibly
// signed copy is offered to the writer's slot, and offered_announces holds one record per
// interface id with the route, pacing values and access code of that moment. The start pass later
// takes each record out and reads its start report. A reported start charges the airtime and
// clears the queue entry, while a silent offer is kept, withdrawn for a later try, or retired
// together with its announce.
std::optional<RouteVersion> current_route(const PathTable& paths, const wire::DestHash& destination) {
  const PathEntry* path = paths.get_live(destination);
  if (path == nullptr) return std::nullopt;
  return RouteVersion::from_path(*path);
}

// Matches by buffer identity first and by content second. A queued announce whose buffer was
// replaced by a newer emission therefore no longer matches the older offer.
bool queue_holds(const std::deque<QueuedAnnounce>& queue, const SharedBytes& packet) {
  return std::any_of(queue.begin(), queue.end(), [&](const QueuedAnnounce& q) {
    return q.packet == packet || (q.packet && packet && *q.packet == *packet);
  });
}

// Erases all entries with the same bytes, not just the first one found.
void remove_from_queue(std::deque<QueuedAnnounce>& queue, const SharedBytes& packet) {
  std::erase_if(queue, [&](const QueuedAnnounce& q) {
    return q.packet == packet || (q.packet && packet && *q.packet == *packet);
  });
}

}  // namespace

// Only the Removed outcome changes the queue. After Offered the announce still waits there, and a
// start report is what takes it out.
BackgroundOfferOutcome TransportActor::offer_background_announce(std::uint64_t interface_id,
                                                                 const QueuedAnnounce& announce, double now) {
  auto it = interfaces.find(interface_id);
  if (it == interfaces.end() || !announce.packet) return BackgroundOfferOutcome::NoSlot;
  InterfaceEntry& entry = it->second;
  auto slot = background_egress::lookup(entry.outbound_queue);
  if (!slot) return BackgroundOfferOutcome::NoSlot;
  // The size test is made on the unsigned packet. One that does not fit is dropped from the queue
  // instead of being offered again.
  if (!entry.accepts_clear_packet(announce.packet->size())) {
    remove_from_queue(entry.announce_queue, announce.packet);
    return BackgroundOfferOutcome::Removed;
  }
  SharedBytes wire_packet = announce.packet;
  if (entry.access_code) {
    // An access code without a key ends the offer, so the packet is not handed over unsigned.
    if (!entry.access_code->key) return BackgroundOfferOutcome::SignFailed;
    auto signed_packet = ifac::try_ifac_sign(*announce.packet, entry.access_code->key->span(), entry.access_code->size);
    if (!signed_packet) return BackgroundOfferOutcome::SignFailed;
    wire_packet = make_shared_bytes(std::move(*signed_packet));
  }
  // The lifetime runs from the time of queueing, so repeated offers of one announce do not extend
  // it.
  auto offer = slot->try_offer_owned(std::move(wire_packet), entry.owner,
                                     announce.queued_at + kBackgroundOfferLifetimeSecs, now);
  if (!offer) return BackgroundOfferOutcome::Refused;
  ++announce_counters.offered_total;
  // Replaces an earlier record for this interface. The stored settings are compared with the live
  // ones when the start report is awaited.
  offered_announces.insert_or_assign(
      interface_id, OfferedAnnounce{current_route(path_table, announce.destination), announce.destination,
                                    announce.packet, entry.outbound_queue, entry.bitrate, entry.announce_cap,
                                    entry.access_code, std::move(offer->receipt), std::move(offer->started)});
  return BackgroundOfferOutcome::Offered;
}

void TransportActor::process_background_starts(double t) {
  if (offered_announces.empty()) return;
  // The ids are copied because the loop extracts records from the map and may put them back.
  std::vector<std::uint64_t> ids;
  ids.reserve(offered_announces.size());
  for (const auto& [id, offered] : offered_announces) ids.push_back(id);

  for (std::uint64_t id : ids) {
    // From here the record is owned by this pass; unless it is inserted again below, it is
    // destroyed with its receipt and start receiver.
    auto node = offered_announces.extract(id);
    if (node.empty()) continue;
    OfferedAnnounce& offered = node.mapped();
    auto it = interfaces.find(id);
    // An id alone does not prove the same registration, so the channels are compared too.
    const bool same_registration = it != interfaces.end() && it->second.outbound_queue.same_channel(offered.outbound);

    auto start = offered.started.try_recv();
    if (start) {
      ++announce_counters.started_total;
      // The start is counted, but its airtime is not charged to an interface registered anew under
      // this id.
      if (!same_registration) continue;
      InterfaceEntry& entry = it->second;
      // The airtime is charged from when the writer really started, not from the offer.
      const double bitrate = pacing_bitrate(entry.bitrate);
      const double length = offered.packet ? static_cast<double>(offered.packet->size()) : 0.0;
      // With 200 bytes, a pacing rate of 1000 bit/s and a cap of 0.02, the airtime is 1.6 s and
      // the next announce must wait 80 s after the start. The floor of 0.001 keeps a zero cap from
      // dividing by zero.
      const double allowed = *start + length * 8.0 / bitrate / std::max(entry.announce_cap, 0.001);
      if (!std::isnan(allowed)) entry.announce_allowed_at = std::max(entry.announce_allowed_at, allowed);
      remove_from_queue(entry.announce_queue, offered.packet);
      entry.ingress.sent_announce();
      continue;
    }
    if (start.error() == platform::oneshot::TryRecvError::Closed) continue;  // refused or retired by the slot

    const bool still_queued = same_registration && queue_holds(it->second.announce_queue, offered.packet);
    const bool route_unchanged =
        route_versions_match(current_route(path_table, offered.destination), offered.route_version);
    const bool allowed = interface_allows_announce(id, offered.destination, std::nullopt);
    if (still_queued && route_unchanged && allowed) {
      const InterfaceEntry& entry = it->second;
      // A changed bitrate, cap or access code makes the offered image or its pacing outdated, so
      // the record is not put back.
      const bool sendable = entry.bitrate == offered.bitrate && entry.announce_cap == offered.announce_cap &&
                            same_access_code(entry.access_code, offered.access_code) &&
                            !(entry.announce_allowed_at > t) && (!entry.online || entry.online->load());
      if (sendable) offered_announces.insert(std::move(node));
      // Otherwise the offer is withdrawn; the announce stays queued and is offered again later.
      continue;
    }
    // The announce left the queue, its route changed or policy now forbids it, so it is dropped
    // rather than offered again.
    if (it != interfaces.end()) remove_from_queue(it->second.announce_queue, offered.packet);
    ++announce_counters.retired_total;
  }
}

}  // namespace cvn::transport
