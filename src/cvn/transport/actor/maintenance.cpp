/*
 * Runs the periodic upkeep of the transport actor: a tick reads the clock once and walks a fixed
 * list of jobs, many of them held back by a stamp in timers and a period. The jobs trim tables by
 * age, dead interface or size, resend and release announces, settle receipts and sweep the
 * announce cache on disk. Entries to remove are often gathered first and erased afterwards, and
 * interfaces are looked up again after calls that may change the map. A resume runs nothing
 * itself: it zeroes stamps, and the next tick does the work.
 */
#include "cvn/transport/actor/maintenance.hpp"

#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/transport/actor/actor.hpp"
#include "cvn/transport/actor/persistence.hpp"
#include "cvn/transport/constants.hpp"
#include "cvn/transport/pacing.hpp"
#include "cvn/wire/hash.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_set>

namespace cvn::transport {

namespace log = platform::log;

namespace {

constexpr double kTableCullIntervalSecs = 5.0;
constexpr double kOneSecond = 1.0;
constexpr double kMinuteSecs = 60.0;
constexpr double kKnownDestinationsIntervalSecs = 300.0;
constexpr double kAnnounceCacheSweepIntervalSecs = 900.0;
constexpr double kRoutingSaveIntervalSecs = 300.0;
constexpr double kHeldReleaseIntervalSecs = 5.0;
constexpr double kQueuedAnnounceMaxAgeSecs = 86'400.0;
constexpr double kLastRequestKeepSecs = 120.0;
constexpr double kPathRequestTagKeepSecs = 120.0;
constexpr std::size_t kMaxPathRequestTags = 32'000;
constexpr std::size_t kMaxTrackedReceipts = 1024;
constexpr double kRateRecordKeepSecs = 3600.0;
constexpr double kTunnelPathMaxAgeSecs = 28'800.0;
constexpr double kRouteAttemptKeepSecs = 3600.0;
constexpr double kStaleLinkAgeSecs = 900.0;
constexpr double kRediscoveryQuietSecs = 20.0;
constexpr double kAnnounceRetransmitDelaySecs = 5.0;
constexpr double kPathResponseWindowSecs = 120.0;
constexpr double kCachedAnnounceMinAgeSecs = 300.0;
constexpr double kPathlessRecordSecs = 360.0;
constexpr double kUsedRecordSecs = 756'000.0;

// The boundary counts as due: with last at 95 and a period of 5 the job runs from 100 on. A last
// of 0.0 is due once now has reached the period.
bool due(double now, double last, double period) { return now - last >= period; }

}  // namespace

// With a zero stamp due() holds for any now of at least 900 s, the longest period among these
// jobs. The pressure report, discovery request and routing save stamps keep their values.
void MaintenanceTimers::reset_for_resume() {
  last_table_cull = 0.0;
  last_traffic_update = 0.0;
  last_receipt_check = 0.0;
  last_announce_retransmit = 0.0;
  last_known_destinations_cleanup = 0.0;
  last_announce_cache_sweep = 0.0;
  last_blackhole_expiry = 0.0;
  last_rate_cull = 0.0;
  last_held_release = 0.0;
}

void TransportActor::on_tick() {
  const double t = now();  // read once; every step of the pass uses this value
  process_background_starts(t);
  drain_link_endpoints();  // a packet stuck behind a full medium is retried on every tick
  retry_pending_announces();
  report_announce_pressure(t);
  // A grace start of 0.0 means the period has not begun. Until the flag is set, the hash list
  // rotation and known-destinations cleanup below are held back.
  if (!cache_cleaning_enabled && grace_started_at > 0.0 && t - grace_started_at >= constants::kStartupGraceSecs) {
    cache_cleaning_enabled = true;
    log::debug("startup grace period complete, cache cleaning enabled");
  }
  // A save needs a storage path, a changed state and 300 s since the last one. The table cull and
  // the blackhole step set the dirty flag on each run, so their removals are written by a later
  // tick at the earliest.
  if (storage_path && routing_state_dirty && due(t, timers.last_routing_save, kRoutingSaveIntervalSecs)) {
    save_routing_state_async();
  }
  if (due(t, timers.last_table_cull, kTableCullIntervalSecs)) cull_tables(t);
  if (due(t, timers.last_announce_retransmit, kOneSecond)) {
    retransmit_announces(t);
    timers.last_announce_retransmit = t;
  }
  if (due(t, timers.last_held_release, kHeldReleaseIntervalSecs)) {
    process_held_announces();
    timers.last_held_release = t;
  }
  expire_queued_announces(t);
  if (due(t, timers.last_blackhole_expiry, kMinuteSecs)) {
    if (blackhole_table.cull_expired() > 0) publish_blackhole_snapshot();
    routing_state_dirty = true;
    timers.last_blackhole_expiry = t;
  }
  if (due(t, timers.last_rate_cull, kMinuteSecs)) {
    (void)rate_table.cull(t - kRateRecordKeepSecs);
    timers.last_rate_cull = t;
  }
  if (due(t, timers.last_traffic_update, kOneSecond)) {
    traffic.update_rates();
    timers.last_traffic_update = t;
  }
  if (due(t, timers.last_receipt_check, kOneSecond)) {
    check_receipts();
    timers.last_receipt_check = t;
  }
  if (cache_cleaning_enabled && due(t, timers.last_known_destinations_cleanup, kKnownDestinationsIntervalSecs)) {
    packet_hashlist.rotate();
    cleanup_known_destinations(t);
    timers.last_known_destinations_cleanup = t;
  }
  // The sweep stamps its timer only when it really starts a job, so a skipped one is tried again
  // on the next tick.
  if (due(t, timers.last_announce_cache_sweep, kAnnounceCacheSweepIntervalSecs)) maybe_sweep_announce_cache(t);
  expire_path_waiters(t);
  // Entries must outlive the 20 s quiet time that rediscovery_request_for_expired_link reads from
  // this map; 120 s leaves room for that.
  std::erase_if(last_path_request, [&](const auto& kv) { return t - kv.second >= kLastRequestKeepSecs; });
  cull_recursive_discovery(t);
  cull_path_request_tags(t);
  process_pending_discovery_path_requests(t);
  process_pending_path_request_admissions(t);
  release_announce_queues(t);
}

void TransportActor::on_resume() {
  log::debug("transport actor resume — forcing maintenance pass");
  timers.reset_for_resume();
}

// --- table culls ------------------------------------------------------------------------------

void TransportActor::cull_tables(double t) {
  (void)path_table.cull_expired_batch(100);
  // Every expired reverse entry goes, not a batch: a transit node makes one per forwarded packet,
  // so a bounded batch would let the table outgrow the forwarding rate. Expired entries sit at the
  // front of the insertion order, so each removal is O(1).
  (void)reverse_table.cull_expired();
  (void)tunnel_table.cull_expired_batch(50, t);
  cull_stale_tunnel_paths(t);
  std::erase_if(path_interface_suppressions, [&](const auto& kv) { return !(kv.second > t); });
  std::erase_if(failed_route_attempts,
                [&](const auto& kv) { return t - kv.second.recorded_at >= kRouteAttemptKeepSecs; });

  // The interface map itself is the set of registered ids.
  (void)path_table.cull_dead_interfaces(interfaces);
  (void)reverse_table.cull_dead_interfaces(interfaces);
  (void)link_table.cull_dead_interfaces(interfaces);

  auto [removed, expired] = link_table.cull_stale(kStaleLinkAgeSecs);
  (void)removed;
  // Shared by the loop so that several expired links to one destination queue a single discovery
  // request.
  std::unordered_set<wire::DestHash> handled;
  for (const ExpiredLink& link : expired) rediscovery_request_for_expired_link(link, t, handled);

  routing_state_dirty = true;
  timers.last_table_cull = t;
}

// A tunnel path goes for either of two reasons: it is older than 28800 s, or the path table holds
// an unexpired entry for the same destination with a newer time base.
void TransportActor::cull_stale_tunnel_paths(double t) {
  bool any = false;
  tunnel_table.for_each_mut([&](const TunnelId& tunnel_id, TunnelEntry& tunnel) {
    std::vector<wire::DestHash> stale;
    for (const auto& [destination, path] : tunnel.paths) {
      if (t > path.timestamp + kTunnelPathMaxAgeSecs) {
        stale.push_back(destination);
        continue;
      }
      const PathEntry* entry = path_table.get(destination);
      // With no path entry, or one already expired, nothing has replaced the tunnel path, so it
      // stays.
      if (entry == nullptr || t > entry->expires) continue;
      if (path_timebase_of(entry->random_blobs) > path_timebase_of(path.random_blobs)) {
        stale.push_back(destination);
      }
    }
    for (const auto& destination : stale) {
      tunnel_table.erase_path(tunnel, destination);
      log::debug("removed stale tunnel path",
                 {log::Field::hex("dest", destination.bytes),
                  log::Field::hex("tunnel", ByteSpan(tunnel_id.data(), 16))});
      any = true;
    }
  });
  if (any) routing_state_dirty = true;
}

void TransportActor::rediscovery_request_for_expired_link(const ExpiredLink& link, double t,
                                                          std::unordered_set<wire::DestHash>& handled) {
  auto last_it = last_path_request.find(link.destination);
  const double last = last_it == last_path_request.end() ? 0.0 : last_it->second;
  std::optional<std::uint64_t> blocked;
  if (path_table.has_path(link.destination)) {
    if (t - last < kRediscoveryQuietSecs) return;
    // Zero hops leaves blocked empty and still queues the request. One hop, on the link or on the
    // known path, blocks the interface the link was received on. With other counts, say 3 and 4,
    // the path is kept and nothing is asked.
    if (link.hops != 0) {
      if (link.hops == 1 || path_table.hops_to(link.destination) == std::uint8_t{1}) {
        blocked = link.received_on_interface;
        if (transport_enabled) {
          auto it = interfaces.find(link.received_on_interface);
          const bool boundary = it != interfaces.end() && it->second.mode == InterfaceMode::Boundary;
          if (!boundary) path_table.states()[link.destination] = PathState::Unresponsive;
        }
      } else {
        return;
      }
    }
  }
  // A node without transport does not mark the path state above, so it expires the entry instead.
  if (!transport_enabled && path_table.get(link.destination) != nullptr) (void)path_table.expire(link.destination);
  log::debug("unvalidated link expired -- queued re-discovery",
             {log::Field::hex("dest", link.destination.bytes),
              {"blocked_interface", blocked ? std::to_string(*blocked) : std::string("none")}});
  if (handled.insert(link.destination).second) (void)queue_discovery_path_request(link.destination, blocked, t);
}

// --- announce retransmission and held announces ---------------------------------------------------

void TransportActor::retransmit_announces(double t) {
  for (const wire::DestHash& destination : announce_table.due_for_retransmit(t)) {
    AnnounceEntry* entry = announce_table.get_mut(destination);
    if (entry == nullptr) continue;
    SharedBytes packet = make_shared_bytes(entry->packet);
    // An answer to a path request goes to the one interface it is attached to, through admission
    // with a deadline, and leaves the loop before the retry count and the next resend time are
    // changed.
    if (entry->path_response && entry->attached_interface) {
      // The window runs 120 s from the entry's timestamp: stamped at 1000 and handled at 1030
      // leaves 90 s. The outer clamp keeps a timestamp ahead of the clock from stretching it, the
      // inner one turns a window already over into 0.
      const double left =
          std::min(kPathResponseWindowSecs, std::max(0.0, entry->timestamp + kPathResponseWindowSecs - now()));
      const auto deadline = platform::saturating_add(
          clock_->now(), std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(left)));
      const std::uint64_t interface_id = *entry->attached_interface;
      const CachedResponseKey key{destination, entry->timestamp};
      (void)admit_announce(interface_id, std::move(packet), deadline, nullptr, true, key);
      continue;
    }
    // Counted and rescheduled before the broadcast. The next try comes 5 s plus a random part
    // after t, which spreads the resends out in time.
    entry->retries = static_cast<std::uint8_t>(entry->retries + 1);
    entry->retransmit_at = t + kAnnounceRetransmitDelaySecs + rand_window();
    const std::optional<std::uint64_t> source = entry->received_on;
    broadcast_announce_on_interfaces(packet, source);
  }
  (void)announce_table.cull_exhausted(1);
}

void TransportActor::process_held_announces() {
  // Ids are copied because handling a released announce may change the interface map; the lookup
  // in the loop then skips one that has gone.
  std::vector<std::uint64_t> ids;
  ids.reserve(interfaces.size());
  for (const auto& [id, entry] : interfaces) ids.push_back(id);
  for (std::uint64_t id : ids) {
    auto it = interfaces.find(id);
    if (it == interfaces.end()) continue;
    auto held = it->second.ingress.try_release_held();
    if (!held) continue;
    log::debug("releasing held announce", {log::Field::hex("dest", held->destination.bytes), {"interface", id}});
    on_released_announce(std::move(*held));
  }
}

// --- announce queues ------------------------------------------------------------------------------

void TransportActor::expire_queued_announces(double t) {
  // Announces queued for a day or more go first and are counted as expired. If the queue is still
  // over its limit, the surplus is cut from the front and does not enter that count.
  for (auto& [id, entry] : interfaces) {
    auto& queue = entry.announce_queue;
    if (queue.empty()) continue;
    const std::size_t expired =
        std::erase_if(queue, [&](const QueuedAnnounce& q) { return t - q.queued_at >= kQueuedAnnounceMaxAgeSecs; });
    announce_counters.expired_total += expired;
    if (queue.size() > kMaxQueuedAnnounces) {
      queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(queue.size() - kMaxQueuedAnnounces));
    }
  }
}

void TransportActor::release_announce_queues(double t, const SharedBytes& first) {
  std::vector<std::uint64_t> ids;
  ids.reserve(interfaces.size());
  for (const auto& [id, entry] : interfaces) ids.push_back(id);
  for (std::uint64_t id : ids) {
    auto it = interfaces.find(id);
    if (it == interfaces.end()) continue;
    InterfaceEntry& entry = it->second;
    auto& queue = entry.announce_queue;
    if (queue.empty() || t < entry.announce_allowed_at || !entry.outbound) continue;
    if (entry.online && !entry.online->load()) continue;
    if (offered_announces.contains(id)) continue;

    auto chosen = queue.begin();
    // Fewest hops win, then the longest wait. Of 3 hops queued at 10, 1 hop at 20 and 1 hop at 15,
    // the last is taken.
    for (auto q = queue.begin(); q != queue.end(); ++q) {
      if (q->hops < chosen->hops || (q->hops == chosen->hops && q->queued_at < chosen->queued_at)) chosen = q;
    }
    if (first) {
      if (auto f = std::find_if(queue.begin(), queue.end(), [&](const QueuedAnnounce& q) { return q.packet == first; });
          f != queue.end()) {
        chosen = f;
      }
    }
    const SharedBytes packet = chosen->packet;
    if (!packet) {
      queue.erase(chosen);
      continue;
    }
    auto parsed = wire::PacketHeader::unpack(*packet);
    if (!parsed) {
      queue.erase(chosen);
      continue;
    }
    const wire::DestHash destination = parsed->first.dest_hash();
    // For a destination that is not local, a live path learned from a different packet means the
    // queued announce has been overtaken, so it is dropped rather than sent.
    if (!local.addresses.contains(destination)) {
      const PathEntry* path = path_table.get_live(destination);
      if (path != nullptr && path->packet_hash &&
          *path->packet_hash != wire::hash::packet_hash(*packet, parsed->first.header_type())) {
        queue.erase(chosen);
        continue;
      }
    }
    if (!interface_allows_announce(id, destination, std::nullopt)) {
      auto again = interfaces.find(id);
      if (again != interfaces.end()) remove_queued(again->second.announce_queue, packet);
      continue;
    }
    // Copied so the offer does not depend on an entry that may leave the queue meanwhile. Only
    // NoSlot leads on to a direct send; with any other outcome this interface is done for this
    // call.
    const QueuedAnnounce announce = *chosen;
    const BackgroundOfferOutcome offered = offer_background_announce(id, announce, t);
    if (offered != BackgroundOfferOutcome::NoSlot) continue;

    const InterfaceSendOutcome sent = try_send_to_interface(id, packet);
    auto again = interfaces.find(id);
    if (again == interfaces.end()) continue;
    InterfaceEntry& after = again->second;
    switch (sent) {
      case InterfaceSendOutcome::Sent: {
        const double bitrate = pacing_bitrate(after.bitrate);
        // The next slot is the sending time divided by the announce share. For 200 bytes, a pacing
        // bitrate of 10000 and a cap of 0.02, 1600 bits take 0.16 s, so the interface waits 8 s.
        // The floor of 0.001 prevents a division by zero.
        after.announce_allowed_at =
            t + static_cast<double>(packet->size()) * 8.0 / bitrate / std::max(after.announce_cap, 0.001);
        after.ingress.sent_announce();
        remove_queued(after.announce_queue, packet);
        break;
      }
      case InterfaceSendOutcome::QueueFull:
      case InterfaceSendOutcome::Offline:
        break;
      // With other outcomes the entry is dropped, since a later call could choose the same one
      // again and hold up the rest of the queue.
      default:
        remove_queued(after.announce_queue, packet);
        break;
    }
  }
}

void TransportActor::remove_queued(std::deque<QueuedAnnounce>& queue, const SharedBytes& packet) {
  auto it = std::find_if(queue.begin(), queue.end(), [&](const QueuedAnnounce& q) { return q.packet == packet; });
  if (it != queue.end()) queue.erase(it);
}

void TransportActor::cull_path_request_tags(double t) {
  std::erase_if(recent_path_request_tags, [&](const auto& kv) { return t - kv.second >= kPathRequestTagKeepSecs; });
  // A size cap follows the age cull: with 32005 tags left, the 5 seen longest ago are erased. The
  // sort is paid for only above the cap.
  if (recent_path_request_tags.size() <= kMaxPathRequestTags) return;
  std::vector<std::pair<double, Bytes>> by_age;
  by_age.reserve(recent_path_request_tags.size());
  for (const auto& [key, seen] : recent_path_request_tags) by_age.emplace_back(seen, key);
  std::stable_sort(by_age.begin(), by_age.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::size_t excess = recent_path_request_tags.size() - kMaxPathRequestTags;
  for (std::size_t i = 0; i < excess; ++i) recent_path_request_tags.erase(by_age[i].second);
}

// --- receipts and slow housekeeping ------------------------------------------------------------------

void TransportActor::settle_receipt(const wire::TruncatedHash& hash, ReceiptUpdate update) {
  // The hash must not refer to a key inside these maps, because the first erase would leave it
  // dangling. check_receipts passes copies in both places.
  receipts.erase(hash);
  local.receipt_message_ids.erase(hash);
  local.proof_owners.erase(hash);
  if (auto watcher = local.receipt_watchers.extract(hash); !watcher.empty()) {
    (void)watcher.mapped().send(std::move(update));  // a watcher nobody reads any more loses it
  }
}

void TransportActor::check_receipts() {
  std::vector<std::pair<wire::TruncatedHash, ReceiptUpdate>> settled;
  for (auto& [hash, receipt] : receipts) {
    ReceiptUpdate update;
    switch (receipt.status()) {
      case wire::PacketReceipt::Status::Sent:
        if (!receipt.is_timed_out()) continue;
        receipt.fail();
        // If fail() leaves the status at Sent, the receipt is not settled and is looked at again
        // in the next pass.
        if (receipt.status() == wire::PacketReceipt::Status::Sent) continue;
        update.value = ReceiptMark::TimedOut;
        break;
      case wire::PacketReceipt::Status::Delivered:
        if (auto rtt = receipt.get_rtt()) {
          update.value = *rtt;
        } else {
          update.value = ReceiptMark::ConcludedWithoutRtt;
        }
        break;
      case wire::PacketReceipt::Status::Failed:
        update.value = ReceiptMark::ConcludedWithoutRtt;
        break;
      case wire::PacketReceipt::Status::Culled:
        update.value = ReceiptMark::Culled;
        break;
    }
    settled.emplace_back(hash, std::move(update));
  }
  for (auto& [hash, update] : settled) settle_receipt(hash, std::move(update));

  if (receipts.size() <= kMaxTrackedReceipts) return;
  std::vector<std::pair<platform::Instant, wire::TruncatedHash>> by_age;
  by_age.reserve(receipts.size());
  for (const auto& [hash, receipt] : receipts) by_age.emplace_back(receipt.sent_at(), hash);
  std::stable_sort(by_age.begin(), by_age.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::size_t excess = receipts.size() - kMaxTrackedReceipts;
  for (std::size_t i = 0; i < excess; ++i) {
    const wire::TruncatedHash hash = by_age[i].second;
    if (auto it = receipts.find(hash); it != receipts.end()) it->second.cull();
    settle_receipt(hash, ReceiptUpdate{ReceiptMark::Culled});
  }
}

void TransportActor::cleanup_known_destinations(double t) {
  const std::size_t before = recent_announces.size();
  std::vector<wire::DestHash> doomed;
  for (const auto& [destination, record] : recent_announces) {
    if (record.retained) continue;
    const PathEntry* path = path_table.get(destination);
    if (path != nullptr && !(t > path->expires)) continue;
    // A record used before is kept 756000 s, which is 8.75 days, after the later of its receipt
    // and its last use; one never used goes after 360 s. Received at 1000 and unused, it is stale
    // once t is past 1360.
    const bool stale = record.last_used ? t - std::max(record.received, *record.last_used) > kUsedRecordSecs
                                        : t - record.received > kPathlessRecordSecs;
    if (stale) doomed.push_back(destination);
  }
  for (const auto& destination : doomed) recent_announces.erase(destination);
  if (!doomed.empty()) {
    log::debug("known-destinations cleanup swept pathless entries",
               {{"removed", doomed.size()}, {"remaining", recent_announces.size()}, {"before", before}});
  }
}

// Keeps recent_announces within its limit by dropping the record received longest ago. The order
// queue may hold outdated pairs, which are recognised by their stamp and skipped, so refreshing a
// record needs no search in the queue.
void TransportActor::note_recent_announce(const wire::DestHash& destination, double received) {
  recent_announce_order.emplace_back(destination, received);
  const auto rebuild_order = [&] {
    recent_announce_order.clear();
    for (const auto& [d, record] : recent_announces) recent_announce_order.emplace_back(d, record.received);
    std::stable_sort(recent_announce_order.begin(), recent_announce_order.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
  };
  if (recent_announce_order.size() > 2 * recent_announces.size() + 1024) rebuild_order();
  bool rebuilt = false;
  // Kept records are put back at the end, so without a bound on the visits the loop would circle
  // for ever when no record can go.
  std::size_t visits = recent_announce_order.size();
  while (recent_announces.size() > max_recent_announces) {
    if (visits == 0 || recent_announce_order.empty()) {
      // Only records that are retained, or that came in by another road, are left in the order.
      if (rebuilt) return;
      // One rebuild from the map brings in records that had no pair in the order. If the round
      // after it is not enough, the function returns with the map over its limit.
      rebuild_order();
      rebuilt = true;
      visits = recent_announce_order.size();
      continue;
    }
    --visits;
    const auto [oldest, stamp] = recent_announce_order.front();
    recent_announce_order.pop_front();
    auto it = recent_announces.find(oldest);
    if (it == recent_announces.end() || it->second.received != stamp) continue;  // refreshed or gone
    if (it->second.retained || oldest == destination) {
      recent_announce_order.emplace_back(oldest, stamp);
      continue;
    }
    recent_announces.erase(it);
    if (auto count = peer_warnings.note(0, PeerWarning::RecentAnnouncesFull)) {
      frame_event(log::Level::Warn, "recent announces full: the one received longest ago dropped",
                  {{"max_recent_announces", max_recent_announces}, {"dropped", *count}});
    }
  }
}

void TransportActor::maybe_sweep_announce_cache(double t) {
  // Returning without a stamp leaves the timer due, so the condition is checked again on the next
  // tick.
  if (shared_instance_client || !storage_path) return;
  if (announce_cache_sweep_in_flight->load(std::memory_order_acquire)) {
    log::trace("announce-cache sweep already in flight; retry next pass");
    return;
  }
  persistence::PacketHashKeepSet keep;
  for (const auto& [destination, entry] : path_table.entries()) {
    if (entry.packet_hash) keep.insert(*entry.packet_hash);
  }
  for (const auto& [id, tunnel] : tunnel_table.entries()) {
    for (const auto& [destination, path] : tunnel.paths) {
      if (path.packet_hash) keep.insert(*path.packet_hash);
    }
  }
  // A recent announce that is not retained does not keep its file: it is rebuilt from the path's
  // file at the next load, or heard again.
  for (const auto& [destination, record] : recent_announces) {
    if (record.retained && record.packet_hash) keep.insert(*record.packet_hash);
  }
  auto keep_staged = [&keep](const std::optional<Bytes>& hash) {
    if (!hash || hash->size() != wire::PacketHash{}.size()) return;
    wire::PacketHash h{};
    std::copy(hash->begin(), hash->end(), h.begin());
    keep.insert(h);
  };
  for (const auto& staged : staged_paths) keep_staged(staged.packet_hash);
  for (const auto& staged : staged_tunnels) {
    for (const auto& path : staged.paths) keep_staged(path.packet_hash);
  }

  // Set before the job starts: the job may run inline and clear the flag, and a store after that
  // would leave it set and stop all later sweeps.
  announce_cache_sweep_in_flight->store(true, std::memory_order_release);
  // The job owns its copies of the path and the keep set and shares only the flag, whose release
  // store pairs with the acquire load above.
  auto job = [storage = *storage_path, keep = std::move(keep), flag = announce_cache_sweep_in_flight]() {
    const auto started = std::chrono::steady_clock::now();
    // The minimum age of 300 s spares recent files, such as one written after the keep set was
    // taken.
    auto [removed, total] = persistence::sweep_announce_cache(storage, keep, kCachedAnnounceMinAgeSecs);
    if (removed > 0) {
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      log::debug("cleaned cached announces", {{"removed", removed}, {"total", total}, {"elapsed", elapsed}});
    }
    flag->store(false, std::memory_order_release);
  };
  if (platform::Runtime* rt = platform::Runtime::current()) {
    (void)rt->spawn_blocking(std::move(job));
  } else {
    job();
  }
  timers.last_announce_cache_sweep = t;
}

}  // namespace cvn::transport
