/*
 * Puts announces on the outbound queues of interfaces without blocking, and keeps those that find
 * a queue full or an interface offline in one pending queue until they are sent, become pointless
 * or reach their deadline. A first attempt signs the packet if needed and records the state it
 * depended on: the channel, the local owner and the route. Retry passes compare that record with
 * the present state before they go through the same send step again. A reply slot, which several
 * entries may share, carries one result back to the requester. When an entry that serves a cached
 * path response is settled, the response leaves the announce table and an announce set aside for
 * it returns.
 */
#include "cvn/transport/actor/announce_admission.hpp"

#include "cvn/platform/log.hpp"
#include "cvn/transport/actor/actor.hpp"
#include "cvn/transport/constants.hpp"
#include "cvn/transport/ifac.hpp"
#include "cvn/wire/header.hpp"

#include <algorithm>
#include <utility>

namespace cvn::transport {

namespace log = platform::log;

namespace {

// Gives nothing when there is no live path, so comparing a stored version with a fresh one also
// notices a route that has expired or vanished.
std::optional<RouteVersion> live_route_version(const PathTable& paths, const wire::DestHash& destination) {
  const PathEntry* path = paths.get_live(destination);
  if (path == nullptr) return std::nullopt;
  return RouteVersion::from_path(*path);
}

std::optional<wire::DestHash> announced_destination(const SharedBytes& packet) {
  if (!packet) return std::nullopt;
  auto header = wire::PacketHeader::unpack(*packet);
  if (!header) return std::nullopt;
  return header->first.dest_hash();
}

// Two absent keys count as equal and an absent one never equals a present one, so a plain announce
// is not merged with a cached response of the same bytes.
bool same_key(const std::optional<CachedResponseKey>& a, const std::optional<CachedResponseKey>& b) {
  if (!a || !b) return !a && !b;
  return a->destination == b->destination && a->timestamp == b->timestamp;
}

// The pointer test comes first and spares comparing contents when both share one buffer. It also
// makes two null packets equal, while null against a real packet is unequal.
bool same_bytes(const SharedBytes& a, const SharedBytes& b) {
  if (a == b) return true;
  return a && b && *a == *b;
}

// The slot is held by nothing but the caller's share.
bool sole_holder(const std::shared_ptr<AnnounceReplySlot>& slot) { return slot && slot.use_count() == 1; }

}  // namespace

// The sender is taken out under the lock, so the first result wins and later calls find nothing to
// send. The send itself runs after the lock is released, so `mu_` is not held while the receiver
// is notified.
void AnnounceReplySlot::complete(AnnounceDispatchResult result) {
  std::optional<platform::oneshot::Sender<AnnounceDispatchResult>> sender;
  {
    std::lock_guard lock(mu_);
    sender.swap(sender_);
  }
  if (sender) (void)std::move(*sender).send(result);
}

bool AnnounceReplySlot::answered() const {
  std::lock_guard lock(mu_);
  return !sender_.has_value();
}

// False both when the requester has gone and when the answer was already given. A caller that
// wants to know whether the requester gave up must also ask `answered()`, as the retry pass does.
bool AnnounceReplySlot::requester_waiting() const {
  std::lock_guard lock(mu_);
  return sender_ && !sender_->is_closed();
}

void TransportActor::complete_announce_reply(const std::shared_ptr<AnnounceReplySlot>& slot,
                                             AnnounceDispatchResult result) {
  if (slot) slot->complete(result);
}

// Makes one attempt and reports why it failed; it neither retains the packet nor touches the
// reply. The packet must already be in wire form, access code included. The size is checked before
// the online state, so a packet that can never fit is not kept waiting for an offline interface.
PreparedAnnounceOutcome TransportActor::try_prepared_announce(InterfaceEntry& entry, const SharedBytes& wire_packet) {
  if (!entry.registration_is_current()) return PreparedAnnounceOutcome::StaleRegistration;
  if (wire_packet == nullptr) return PreparedAnnounceOutcome::DoesNotFit;
  const std::size_t code = entry.access_code ? entry.access_code->size : 0;
  const std::size_t length = wire_packet->size();
  const std::size_t hardware = entry.wire_mtu;
  // Compares the packet without its access code to the room left for clear data. With no code, a
  // hardware limit of 1000 and a clear limit of 500, a packet of 500 bytes fits and one of 501
  // does not. With a code of 16 bytes and a ceiling of 500, the usable size is min(500, 484) =
  // 484, so a wire length of 500 just fits.
  const bool fits = [&] {
    // All sizes are unsigned: a packet shorter than its code would make `length - code` wrap round
    // to a huge number further down. The test of `ceiling <= code` guards the other subtraction in
    // the same way.
    if (length > hardware || length < code) return false;
    if (entry.access_code && (code < 1 || code > constants::kIfacMaxSize)) return false;
    if (hardware == 0 || entry.clear_mtu == 0) return false;
    const std::size_t ceiling = code > 0 ? std::min<std::size_t>(hardware, constants::kIfacWireCap) : hardware;
    if (ceiling <= code) return false;
    const std::size_t usable = std::min<std::size_t>(entry.clear_mtu, ceiling - code);
    return usable > 0 && usable >= length - code;
  }();
  if (!fits) return PreparedAnnounceOutcome::DoesNotFit;
  if (!entry.outbound) return PreparedAnnounceOutcome::NotOutbound;
  // An interface without an online flag is treated as online.
  if (entry.online && !entry.online->load()) return PreparedAnnounceOutcome::Offline;
  auto sent = entry.outbound_queue.try_send(wire_packet);
  if (!sent) return sent.error().is_full() ? PreparedAnnounceOutcome::Busy : PreparedAnnounceOutcome::Closed;
  // Counted only once the queue has taken the packet, so retries of a busy interface do not
  // inflate the total. The length includes the access code.
  entry.tx_bytes->fetch_add(length, std::memory_order_relaxed);
  return PreparedAnnounceOutcome::Sent;
}

// Returns true only if the packet went onto the queue in this call. False covers a retained
// announce as well as a refused one, so the caller must not take it as final; the result of a
// retained announce comes through `reply`.
bool TransportActor::admit_announce(std::uint64_t interface_id, SharedBytes packet, platform::Instant deadline,
                                    std::shared_ptr<AnnounceReplySlot> reply, bool skip_policy_recheck,
                                    std::optional<CachedResponseKey> cached_response) {
  if (packet == nullptr) return false;
  auto it = interfaces.find(interface_id);

  // An identical admission already waiting for this registration is enough.
  if (it != interfaces.end()) {
    // The channel is compared besides the id, so an entry left from an earlier registration under
    // the same id does not stand in for this one. The newcomer's reply is completed with `Expired`
    // while the waiting entry keeps its place in the queue.
    for (const PendingAnnounce& pending : pending_announces) {
      if (pending.interface_id == interface_id && same_bytes(pending.packet, packet) &&
          same_key(pending.cached_response, cached_response) &&
          pending.outbound.same_channel(it->second.outbound_queue)) {
        complete_announce_reply(reply, AnnounceDispatchResult::Expired);
        return false;
      }
    }
  }

  if (clock_->now() >= deadline || it == interfaces.end() || !it->second.accepts_clear_packet(packet->size())) {
    finish_cached_response(cached_response, packet, interface_id);
    return false;
  }
  InterfaceEntry& entry = it->second;

  // Both forms are kept. The signed one goes to the interface, while the clear one is needed to
  // read the destination and to match the entry in the announce table.
  SharedBytes wire_packet = packet;
  if (entry.access_code) {
    if (!entry.access_code->key) return false;
    auto signed_packet = ifac::try_ifac_sign(*packet, entry.access_code->key->span(), entry.access_code->size);
    if (!signed_packet) return false;
    wire_packet = make_shared_bytes(std::move(*signed_packet));
  }

  // Records on whose behalf a local announce is sent: the address and, if registered, its event
  // channel. The retry pass uses this to notice that the destination was registered anew in the
  // meantime.
  std::optional<LocalAnnounceOwner> owner;
  std::optional<RouteVersion> route_version;
  if (auto destination = announced_destination(packet)) {
    if (local.addresses.contains(*destination)) {
      owner = LocalAnnounceOwner{*destination, std::nullopt};
      if (auto s = local.senders.find(*destination); s != local.senders.end()) owner->events = s->second;
    }
    route_version = live_route_version(path_table, *destination);
  }

  const PreparedAnnounceOutcome outcome = try_prepared_announce(entry, wire_packet);
  switch (outcome) {
    case PreparedAnnounceOutcome::Sent:
      entry.ingress.sent_announce();
      complete_announce_reply(reply, AnnounceDispatchResult::Admitted);
      finish_cached_response(cached_response, packet, interface_id);
      return true;
    // Deregistering may remove the entry that `entry` refers to, so the cached response is
    // finished first and the function returns without using the reference again.
    case PreparedAnnounceOutcome::Closed:
      finish_cached_response(cached_response, packet, interface_id);
      deregister_interface_with_link_reason(interface_id, LinkEndpointTerminalReason::InterfaceClosed);
      return false;
    // A local client that is offline is treated as gone and deregistered. Other interfaces may
    // come back, so their announces wait in the same way as for a full queue.
    case PreparedAnnounceOutcome::Offline:
      if (entry.role == InterfaceRole::local_client) {
        finish_cached_response(cached_response, packet, interface_id);
        deregister_interface_with_link_reason(interface_id, LinkEndpointTerminalReason::InterfaceOffline);
        return false;
      }
      [[fallthrough]];
    case PreparedAnnounceOutcome::Busy:
      // The bound keeps interfaces that stay busy from growing the queue without end. The packets
      // and the reply are moved into the entry, which is why this branch returns and does not
      // reach the code after the switch.
      if (pending_announces.size() < kMaxPendingAnnounces) {
        pending_announces.push_back(PendingAnnounce{std::move(owner), std::move(cached_response),
                                                    std::move(route_version), deadline, entry.outbound_queue,
                                                    std::move(packet), std::move(wire_packet), interface_id,
                                                    std::move(reply), skip_policy_recheck});
        ++announce_counters.retained_total;
        return false;
      }
      break;
    default:
      break;
  }
  // Reached when the announce was neither sent nor retained. A cached response that merely found
  // the interface busy or offline, with the pending queue full, stays in the announce table; in
  // the other cases the announce is counted as retired and its cached response finished.
  const bool only_busy = outcome == PreparedAnnounceOutcome::Busy || outcome == PreparedAnnounceOutcome::Offline;
  if (!cached_response || !only_busy) {
    ++announce_counters.retired_total;
    finish_cached_response(cached_response, packet, interface_id);
  }
  return false;
}

void TransportActor::finish_cached_response(const std::optional<CachedResponseKey>& key, const SharedBytes& packet,
                                            std::uint64_t interface_id) {
  if (!key || !packet) return;
  const AnnounceEntry* entry = announce_table.get(key->destination);
  // The entry must still be the very one that was served. If a newer announce or a response for
  // another interface has taken its place in the meantime, a late call must not remove it.
  if (entry == nullptr || !entry->path_response || entry->attached_interface != interface_id ||
      entry->packet != *packet || entry->timestamp != key->timestamp) {
    return;
  }
  (void)announce_table.remove(key->destination);
  // An announce set aside while the response occupied the table goes back now. It is moved out
  // before its map entry is erased, and inserted only after the response is gone, since both use
  // the same key.
  auto held = held_announces.find(key->destination);
  if (held != held_announces.end()) {
    AnnounceEntry restored = std::move(held->second);
    held_announces.erase(held);
    announce_table.insert(key->destination, std::move(restored));
  }
}

// Handles at most one batch per pass, taking entries from the front and putting those still
// waiting at the back. When the queue is longer than a batch, the next pass therefore begins with
// entries that this one did not reach.
void TransportActor::retry_pending_announces() {
  const std::uint64_t pass = ++announce_retry_passes;
  std::size_t budget = std::min(pending_announces.size(), kPendingAnnounceBatch);
  const auto requeue = [&](PendingAnnounce p) {
    p.visited_in_pass = pass;
    pending_announces.push_back(std::move(p));
  };
  // Entries settled without a send: the cached response is finished and a request that no other
  // entry still carries learns that its announce expired.
  const auto give_up = [&](PendingAnnounce& p) {
    finish_cached_response(p.cached_response, p.packet, p.interface_id);
    if (sole_holder(p.reply)) complete_announce_reply(p.reply, AnnounceDispatchResult::Expired);
  };

  // The budget alone is not enough, because deregistering an interface can remove further entries
  // during the pass. With 5 entries, if the first takes 3 others with it, a budget of 4 remains
  // for a single entry; once that is requeued with this pass's stamp, the loop stops instead of
  // trying it again.
  while (budget > 0 && !pending_announces.empty() && pending_announces.front().visited_in_pass != pass) {
    --budget;
    PendingAnnounce p = std::move(pending_announces.front());
    pending_announces.pop_front();

    auto it = interfaces.find(p.interface_id);
    // An interface id may have been registered again since admission. The announce belongs to the
    // old channel, and sending it over a new one under the same id would bypass the checks made
    // for that registration.
    const bool same_registration = it != interfaces.end() && it->second.outbound_queue.same_channel(p.outbound);
    if (same_registration) {
      const InterfaceEntry& entry = it->second;
      const bool offline_client = entry.role == InterfaceRole::local_client && entry.online && !entry.online->load();
      if (entry.outbound_queue.is_closed() || offline_client) {
        give_up(p);
        const auto reason =
            offline_client && !entry.outbound_queue.is_closed() ? LinkEndpointTerminalReason::InterfaceOffline
                                                                : LinkEndpointTerminalReason::InterfaceClosed;
        const std::uint64_t id = p.interface_id;
        PendingAnnounce gone = std::move(p);  // released before the interface's other entries are retired
        // `sole_holder` looks at the use count, so a share still held here would make the last
        // remaining entry believe that another one carries the request, and its requester would
        // not hear `Expired`.
        gone.reply.reset();
        deregister_interface_with_link_reason(id, reason);
        continue;
      }
    }

    const bool valid = [&] {
      // An unanswered request whose requester has gone is dropped. If the slot was already
      // answered, for instance through another interface, the announce is still sent here.
      if (p.reply && !p.reply->answered() && !p.reply->requester_waiting()) return false;
      if (!same_registration || !it->second.outbound || it->second.outbound_queue.is_closed()) return false;
      const std::optional<wire::DestHash> destination = announced_destination(p.packet);
      if (!p.skip_policy_recheck && (!destination || !interface_allows_announce(p.interface_id, *destination, std::nullopt))) {
        return false;
      }
      if (p.owner && local.addresses.contains(p.owner->destination)) {
        auto now_registered = local.senders.find(p.owner->destination);
        // If the owner had an event channel at admission, the same channel must still be
        // registered and open. If it had none, a channel registered since then means a new owner,
        // and the old announce must not go out in its name.
        if (p.owner->events) {
          if (p.owner->events->is_closed() || now_registered == local.senders.end() ||
              !now_registered->second.same_channel(*p.owner->events)) {
            return false;
          }
        } else if (now_registered != local.senders.end()) {
          return false;
        }
      }
      // The response must still be the one in the announce table, and the route it describes must
      // not have changed. Otherwise a requester would be given a path that no longer holds.
      if (p.cached_response) {
        const AnnounceEntry* cached = announce_table.get(p.cached_response->destination);
        if (cached == nullptr || !cached->path_response || cached->attached_interface != p.interface_id ||
            cached->packet != *p.packet || cached->timestamp != p.cached_response->timestamp) {
          return false;
        }
        if (!route_versions_match(live_route_version(path_table, p.cached_response->destination), p.route_version)) {
          return false;
        }
      }
      // Applies to announces of other nodes that had a live route at admission. Where there was
      // none, nothing was recorded to compare with and the announce stays valid.
      if (!p.owner && p.route_version) {
        if (!destination || !route_versions_match(live_route_version(path_table, *destination), p.route_version)) {
          return false;
        }
      }
      return true;
    }();

    const bool past_deadline = clock_->now() >= p.deadline;
    if (!valid || past_deadline) {
      // An entry that is both invalid and late counts as expired, so each entry given up here adds
      // to exactly one of the two counters.
      if (past_deadline) {
        ++announce_counters.expired_total;
      } else {
        ++announce_counters.retired_total;
      }
      give_up(p);
      continue;
    }

    InterfaceEntry& entry = it->second;
    if (entry.online && !entry.online->load()) {
      requeue(std::move(p));
      continue;
    }
    switch (try_prepared_announce(entry, p.wire_packet)) {
      case PreparedAnnounceOutcome::Sent:
        entry.ingress.sent_announce();
        complete_announce_reply(p.reply, AnnounceDispatchResult::Admitted);
        finish_cached_response(p.cached_response, p.packet, p.interface_id);
        break;
      case PreparedAnnounceOutcome::Busy:
      case PreparedAnnounceOutcome::Offline:
        requeue(std::move(p));
        break;
      // The remaining outcomes, such as a packet that no longer fits or a closed queue, cannot be
      // cured by waiting under this registration, so the entry is settled instead of requeued.
      default:
        give_up(p);
        break;
    }
  }
}

void TransportActor::report_announce_pressure(double now) {
  if (now - timers.last_pressure_report < kAnnouncePressureReportSecs) return;
  // Advanced before the log level is tested, so the interval runs on even when nothing is printed.
  timers.last_pressure_report = now;
  if (!log::enabled(log::Level::Debug)) return;
  std::size_t queued = 0;
  double oldest_age = 0.0;
  for (const auto& [id, entry] : interfaces) {
    queued += entry.announce_queue.size();
    // The age covers only the queues kept per interface; entries in the pending queue appear in
    // the report as a number.
    for (const QueuedAnnounce& q : entry.announce_queue) oldest_age = std::max(oldest_age, now - q.queued_at);
  }
  const AnnounceAdmissionCounters& c = announce_counters;
  log::debug("announce admission pressure", {{"queued", queued},
                                             {"offered", offered_announces.size()},
                                             {"retained", pending_announces.size()},
                                             {"oldest_age", oldest_age},
                                             {"queued_total", c.queued_total},
                                             {"offered_total", c.offered_total},
                                             {"started_total", c.started_total},
                                             {"expired_total", c.expired_total},
                                             {"coalesced_total", c.coalesced_total},
                                             {"retained_total", c.retained_total},
                                             {"retired_total", c.retired_total}});
}

void TransportActor::retire_announce_interface(std::uint64_t interface_id) {
  offered_announces.erase(interface_id);  // dropping the record withdraws the offer
  // Most interfaces that go hold nothing here: the queue is left as it is instead of rebuilt.
  if (std::none_of(pending_announces.begin(), pending_announces.end(),
                   [&](const PendingAnnounce& p) { return p.interface_id == interface_id; })) {
    return;
  }
  // The split keeps the order within both groups, so announces for other interfaces do not lose
  // their place in the queue.
  std::deque<PendingAnnounce> kept;
  std::vector<PendingAnnounce> retired;
  for (PendingAnnounce& p : pending_announces) {
    if (p.interface_id == interface_id) {
      retired.push_back(std::move(p));
    } else {
      kept.push_back(std::move(p));
    }
  }
  pending_announces = std::move(kept);
  // Answered only after every entry of this interface is out, so a request carried by several of
  // them hears Expired once its last entry goes.
  for (std::size_t i = 0; i < retired.size(); ++i) {
    // Moved into the loop body so that its share of the reply ends with each round. If two retired
    // entries share a slot with no other holder, the first sees a use count of 2 and stays silent,
    // and the second sees 1 and reports `Expired`.
    PendingAnnounce p = std::move(retired[i]);
    finish_cached_response(p.cached_response, p.packet, p.interface_id);
    if (sole_holder(p.reply)) complete_announce_reply(p.reply, AnnounceDispatchResult::Expired);
  }
}

// Clears the announces waiting per interface, the offers, the scheduled rebroadcasts and the
// announces set aside. Path responses in the announce table and the entries in the pending queue
// are left alone.
void TransportActor::cancel_background_announcements() {
  process_background_starts();
  offered_announces.clear();
  for (auto& [id, entry] : interfaces) entry.announce_queue.clear();
  // The keys are collected first because removing entries while walking the table would invalidate
  // the iteration.
  std::vector<wire::DestHash> dropped;
  for (const auto& [destination, entry] : announce_table.entries()) {
    if (!entry.path_response) dropped.push_back(destination);
  }
  for (const auto& destination : dropped) (void)announce_table.remove(destination);
  // Without this, finishing a path response later would put a cancelled announce back into the
  // table.
  held_announces.clear();
}

}  // namespace cvn::transport
