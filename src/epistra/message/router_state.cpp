// The message router's inbound bookkeeping, configuration lists, relay peer table, periodic jobs
// and saved state.
#include <algorithm>
#include <exception>
#include <vector>

#include "cvn/platform/log.hpp"
#include "cvn/transport/actor/peer_warnings.hpp"
#include "epistra/message/router.hpp"

namespace epistra::message {

namespace log = cvn::platform::log;
using cvn::platform::IoError;

namespace {

// Job divisors, counted in job runs.
constexpr std::uint64_t kDeadlineJobEvery = 6;
// The divisors here are all multiples of kDeadlineJobEvery, so a run that does one of these jobs
// also drops passed deadlines. Run 120, for example, cleans the caches, culls and drops deadlines,
// while run 336 rotates and drops deadlines.
constexpr std::uint64_t kCacheJobEvery = 60;
constexpr std::uint64_t kCullJobEvery = 120;
constexpr std::uint64_t kRotationJobEvery = 336;

// Rotation removes only candidates whose acceptance ratio is below this.
constexpr double kRotationRatio = 0.5;

// Both the refresh and the creation path in autopeer take their terms from here, so a known and a
// new peer see the same values. The values are matched by position, so their order must follow the
// fields of PeerAnnounceTerms.
PeerAnnounceTerms announce_terms(const AutopeerAnnounce& a) {
  return PeerAnnounceTerms{a.timebase,   a.transfer_limit,         a.sync_limit,
                           a.stamp_cost, a.stamp_cost_flexibility, a.peering_cost,
                           a.metadata};
}

template <class Cache>
persist::MessageTimes sorted_copy(const Cache& cache) {
  return persist::MessageTimes(cache.begin(), cache.end());
}

// A state file can list more ids than the cache keeps (a file this router did not write): only the
// newest of them are taken, so a load never leaves the cache above its bound.
template <class Cache>
void replace_cache(Cache& cache, const persist::MessageTimes& times) {
  // The loaded entries replace the old ones rather than joining them: ids recorded before the load
  // are forgotten.
  cache.clear();
  if (times.size() <= kMaxDeliveryCacheEntries) {
    cache.reserve(times.size());
    cache.insert(times.begin(), times.end());
    return;
  }
  // Pointers into times avoid copying every id just to pick the newest, so times must not change
  // until the last loop is done.
  std::vector<const persist::MessageTimes::value_type*> newest;
  newest.reserve(times.size());
  for (const auto& entry : times) newest.push_back(&entry);
  const auto bound = static_cast<std::ptrdiff_t>(kMaxDeliveryCacheEntries);
  // The newest entries move to the front in no particular order, which is cheaper than a full
  // sort. More entries than the bound are certain here, so the middle iterator points at a real
  // element. Entries that share the time at the cut are kept or lost arbitrarily.
  std::nth_element(newest.begin(), newest.begin() + bound, newest.end(),
                   [](const auto* a, const auto* b) { return a->second > b->second; });
  newest.resize(kMaxDeliveryCacheEntries);
  cache.reserve(newest.size());
  for (const auto* entry : newest) cache.emplace(entry->first, entry->second);
}

}  // namespace

// --- inbound ---------------------------------------------------------------------------------------

void EpmRouter::run_inbound_delivery_callback(const EpMessage& message) {
  // Without a callback the message still counts as delivered, because both callers have recorded
  // its id by now.
  if (!inbound_delivery_callback) return;
  // The owner's code: a throw must not undo bookkeeping already done.
  try {
    inbound_delivery_callback(message);
  } catch (const std::exception& e) {
    log::error("inbound delivery callback panicked", {log::Field::hex("message_id", message.message_id()), {"error", e.what()}});
  } catch (...) {
    log::error("inbound delivery callback panicked", {log::Field::hex("message_id", message.message_id())});
  }
}

// Sets the time of an id, making room first when the cache has reached its bound. A known id is
// only given the new time, so refreshing it never evicts anything, and the cache does not grow
// past the bound through this method.
void EpmRouter::record_delivery_id(std::unordered_map<TransientId, double, cvn::crypto::KeyedHash>& cache,
                                   const TransientId& id, double at) {
  if (auto it = cache.find(id); it != cache.end()) {
    it->second = at;
    return;
  }
  if (cache.size() >= kMaxDeliveryCacheEntries) {
    // Forgetting the oldest eighth at once keeps the cost per new id constant under a flood.
    const std::size_t keep = kMaxDeliveryCacheEntries - kMaxDeliveryCacheEntries / 8;
    std::vector<double> times;
    times.reserve(cache.size());
    for (const auto& entry : cache) times.push_back(entry.second);
    // If the bound were 8000, keep would be 7000 and drop 1000 for a full cache, and the threshold
    // below would be the 1000th oldest time, times[999].
    const std::size_t drop = cache.size() - keep;
    std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(drop - 1), times.end());
    const double threshold = times[drop - 1];
    // The strict comparison matters: if all entries had the same time, removing those equal to the
    // threshold as well would empty the whole cache. This pass removes fewer than drop entries,
    // and the loop below makes up the rest.
    std::erase_if(cache, [threshold](const auto& entry) { return entry.second < threshold; });
    // Ties at the threshold: only as many as still needed.
    for (auto it = cache.begin(); it != cache.end() && cache.size() > keep;) {
      // Erasing invalidates the iterator, so the walk goes on from the one that erase returns.
      if (it->second == threshold) it = cache.erase(it);
      else ++it;
    }
  }
  cache.emplace(id, at);
}

// Claims a message id while the message is being admitted. The caller ends the claim with
// commit_inbound or abort_inbound; until then a second copy of the same message gets nothing here.
std::optional<InboundReservation> EpmRouter::reserve_inbound(const EpMessage& message) {
  const MessageId& id = message.message_id();
  // This comes before the size check, so a repeat of an id in progress is not counted or logged as
  // a refusal.
  if (inbound_reservations.contains(id)) return std::nullopt;
  if (inbound_reservations.size() >= kMaxInboundReservations) {
    ++refused_reservations_;
    if (cvn::transport::worth_reporting(refused_reservations_)) {
      log::warn("inbound reservation table full", {{"limit", kMaxInboundReservations},
                                                   {"refused", refused_reservations_},
                                                   log::Field::hex("message_id", id)});
    }
    return std::nullopt;
  }
  // A new number for each grant tells two reservations of the same id apart.
  ++reservation_counter;
  inbound_reservations.emplace(id, reservation_counter);
  return InboundReservation{id, reservation_counter};
}

// Does nothing when the reservation is no longer the current one. If a holder with number 7 was
// aborted and the id was reserved again as 8, a late abort with 7 leaves 8 in place.
void EpmRouter::abort_inbound(const InboundReservation& reservation) {
  auto it = inbound_reservations.find(reservation.message_id);
  if (it != inbound_reservations.end() && it->second == reservation.number) inbound_reservations.erase(it);
}

// Ends a reservation and returns true only when the message went to the delivery step for the
// first time. False covers a mismatched or outdated reservation as well as a duplicate or any
// disposition other than Committed. A throwing callback still gives true, since the exception is
// caught in run_inbound_delivery_callback.
bool EpmRouter::commit_inbound(const InboundReservation& reservation, const EpMessage& message,
                               const admission::AdmissionRecord& record, const EpMessage* received) {
  const MessageId& id = message.message_id();
  // A mismatch returns before anything is changed, so the holder can still abort the reservation.
  if (id != reservation.message_id || id != record.message_id) return false;
  auto it = inbound_reservations.find(id);
  if (it == inbound_reservations.end() || it->second != reservation.number) return false;
  // From here on the id is free again, whatever the disposition turns out to be.
  inbound_reservations.erase(it);

  using admission::DurableDisposition;
  const bool visible =
      record.disposition == DurableDisposition::Committed || record.disposition == DurableDisposition::Duplicate;
  // A ticket is learned only from a received message whose wire bytes equal the admitted one. The
  // sizes are compared first because this form of std::equal reads as many bytes from the second
  // range as the first one has. Duplicates count too, so a repeated message can still bring a
  // ticket.
  if (visible && received != nullptr && received->wire().size() == message.wire().size() &&
      std::equal(received->wire().begin(), received->wire().end(), message.wire().begin())) {
    learn_ticket_from_inbound(*received);
  }
  const double t = now();
  // The transient id goes into both caches for every disposition, while the message id goes into
  // local_deliveries only.
  record_delivery_id(relay_index.local_deliveries, record.scope.transient_id, t);
  record_delivery_id(relay_index.locally_processed, record.scope.transient_id, t);
  // This must be read before the next line records the id; afterwards it would be true for every
  // message and the callback would never run.
  const bool already = relay_index.local_deliveries.contains(id);
  record_delivery_id(relay_index.local_deliveries, id, t);
  if (record.disposition != DurableDisposition::Committed || already) return false;
  run_inbound_delivery_callback(message);
  return true;
}

// Delivers without a reservation. With allow_duplicate the cache check is skipped, but the id's
// time is still renewed. The id is recorded before the callback runs, so a nested call for the
// same message already sees it as delivered.
bool EpmRouter::deliver_inbound(const EpMessage& message, bool allow_duplicate) {
  const MessageId& id = message.message_id();
  if (!allow_duplicate && relay_index.local_deliveries.contains(id)) return false;
  record_delivery_id(relay_index.local_deliveries, id, now());
  run_inbound_delivery_callback(message);
  return true;
}

// Returns whether the id was known. Afterwards deliver_inbound accepts the message again;
// locally_processed is left as it is.
bool EpmRouter::forget_inbound_delivery(const MessageId& message_id) {
  return relay_index.local_deliveries.erase(message_id) > 0;
}

// --- configuration lists ---------------------------------------------------------------------------

void EpmRouter::ignore_destination(const Hash16& destination_hash) {
  // The destination is kept twice, in a list and in the relay index's set. The list needs the
  // search to stay free of repeats, so it and the set must be changed together.
  if (std::ranges::find(ignored_list, destination_hash) == ignored_list.end()) ignored_list.push_back(destination_hash);
  relay_index.ignored_destinations.insert(destination_hash);
}

void EpmRouter::allow_control(const Hash16& identity_hash) {
  if (std::ranges::find(control_allowed, identity_hash) == control_allowed.end())
    control_allowed.push_back(identity_hash);
}

// A later call for the same destination replaces its level, while the set only notes that the
// destination is prioritised.
void EpmRouter::prioritise(const Hash16& destination_hash, std::uint8_t level) {
  prioritised_levels[destination_hash] = level;
  relay_index.prioritised_destinations.insert(destination_hash);
}

// --- relay peers -----------------------------------------------------------------------------------

bool EpmRouter::add_peer(EpmPeer peer) {
  if (peers.size() >= config.max_peers) return false;
  // The hash is copied out first, so the key does not refer into the peer that is being moved
  // from.
  const DestinationHash hash = peer.destination_hash;
  peers.insert_or_assign(hash, std::move(peer));
  return true;
}

void EpmRouter::remove_peer(const DestinationHash& destination_hash) { peers.erase(destination_hash); }

// Adds, refreshes or removes a peer according to its announce. Peers listed in static_peers skip
// the autopeer switch and the hop limit, but not the cost limit or, when new, the table size. The
// result is true for an added peer and otherwise follows the refresh; a removal returns false,
// just like a refusal.
bool EpmRouter::autopeer(AutopeerAnnounce announce) {
  const DestinationHash& hash = announce.destination_hash;
  const bool is_static_node = std::ranges::find(static_peers, hash) != static_peers.end();
  auto it = peers.find(hash);

  // This applies to static peers too. An announce that names no cost passes.
  if (announce.peering_cost && *announce.peering_cost > config.remote_peering_cost_max) {
    // An announce older than what the peer already took cannot speak for it.
    if (it != peers.end() && !(announce.timebase < it->second.peering_timebase)) peers.erase(it);
    return false;
  }

  const PeerAnnounceTerms terms = announce_terms(announce);
  if (it != peers.end()) {
    EpmPeer& peer = it->second;
    if (!is_static_node) {
      // With autopeering off, a known peer that is not static keeps its entry, but the announce
      // does not refresh it.
      if (!peer.is_static && !config.autopeer) return false;
      // An unknown hop count passes as near, and the limit is inclusive: with a depth of 4, an
      // announce from 4 hops away is near and one from 5 is not.
      const bool near = !announce.hops || *announce.hops <= config.autopeer_maxdepth;
      if (!peer.is_static && !near) {
        // The age rule is the same as for the cost: an equal timebase is enough to remove the
        // peer, an older one is not.
        if (!(announce.timebase < peer.peering_timebase)) peers.erase(it);
        return false;
      }
    }
    const bool refreshed = peer.refresh_from_announce_with_metadata(terms, *clock_);
    // The static marks are set even if the refresh turned the announce down, so a peer that was
    // autopeered before it was listed becomes static at its next announce within the cost limit.
    if (is_static_node) {
      peer.is_static = true;
      peer.autopeered = false;
    }
    return refreshed;
  }

  if (!is_static_node && !config.autopeer) return false;
  if (!is_static_node && announce.hops && *announce.hops > config.autopeer_maxdepth) return false;
  // Only new peers are held to the table size; refreshes above go through when it is full.
  if (peers.size() >= config.max_peers) return false;
  EpmPeer peer = EpmPeer::from_announce_with_metadata(hash, terms, *clock_);
  if (is_static_node) {
    peer.is_static = true;
    peer.autopeered = false;
  }
  peers.emplace(hash, std::move(peer));
  return true;
}

// Frees room in a nearly full peer table by removing the peers that accept the smallest share of
// what they are offered. It may remove fewer than it aims for, or none.
void EpmRouter::rotate_peers() {
  const auto n = static_cast<std::int64_t>(peers.size());
  if (n < 2) return;
  // The clamp keeps the multiplication by 10 on the next line within the signed range.
  const auto max_peers = static_cast<std::int64_t>(std::min<std::uint64_t>(config.max_peers, INT64_MAX / 10));
  // A tenth of the limit, but at least one: 50 gives 5, and 5 gives 1 because the division rounds
  // down to 0.
  const std::int64_t headroom = std::max<std::int64_t>(max_peers * 10 / 100, 1);
  // With a limit of 50 and 48 peers this is 5 + 48 - 50 = 3. With 45 peers it is 0, and nothing is
  // rotated.
  const std::int64_t to_drop = headroom + n - max_peers;
  if (to_drop <= 0) return;
  // While as many peers as the headroom have had no sync attempt yet, nothing is removed.
  const auto untried = std::ranges::count_if(peers, [](const auto& p) { return p.second.last_sync_attempt == 0.0; });
  if (untried >= headroom) return;

  struct Candidate {
    DestinationHash hash;
    double ratio;
  };
  std::vector<Candidate> candidates;
  for (const auto& [hash, peer] : peers) {
    // Static and syncing peers stay. The zero check also protects the division below, as a peer
    // that was offered nothing has no ratio.
    if (std::ranges::find(static_peers, hash) != static_peers.end() || peer.syncing || peer.first_offer_counter == 0)
      continue;
    candidates.push_back({hash, static_cast<double>(peer.second_offer_counter) /
                                    static_cast<double>(peer.first_offer_counter)});
  }
  // Lowest ratio first. The stable sort keeps peers with equal ratios in table order, so the
  // choice among them does not vary.
  std::ranges::stable_sort(candidates, {}, &Candidate::ratio);
  // The ratio limit is applied within this count, not before it. With to_drop at 3 and ratios 0.1,
  // 0.4, 0.6 and 0.9, the first three are looked at and only two are removed. The candidates hold
  // copies of the hashes, so erasing peers does not disturb the walk.
  const auto walk = std::min(static_cast<std::size_t>(to_drop), candidates.size());
  for (std::size_t i = 0; i < walk; ++i)
    if (candidates[i].ratio < kRotationRatio) peers.erase(candidates[i].hash);
}

// Lists the peers that are due for a sync and have not yet processed this generation. Two passes
// are needed, because a peer that is not alive is included only if no eligible peer is alive,
// which is not known until all have been seen.
std::vector<OutboundOfferPolicy> EpmRouter::sync_peer_policies_for_store(std::uint64_t generation) const {
  const double t = now();
  std::vector<const EpmPeer*> eligible;
  bool any_alive = false;
  for (const auto& [hash, peer] : peers) {
    // A peer whose next attempt is exactly now is not due yet, since the comparison is strict.
    if (peer.syncing || !(peer.next_sync_attempt < t) || peer.processed_offer_generation >= generation) continue;
    eligible.push_back(&peer);
    any_alive = any_alive || peer.alive;
  }
  std::vector<OutboundOfferPolicy> policies;
  policies.reserve(eligible.size());
  // The table is ordered by destination hash, so the list comes out sorted.
  for (const EpmPeer* peer : eligible)
    if (!any_alive || peer->alive) policies.push_back(OutboundOfferPolicy::from(*peer));
  return policies;
}

// --- periodic jobs ---------------------------------------------------------------------------------

void EpmRouter::run_jobs_tick() {
  const double t = now();
  // Calls may come as often as the caller likes; at most one run happens per interval. The next
  // interval counts from the actual run, so after a long pause there is one run, not one for each
  // interval missed.
  if (t - last_job_run < kJobInterval) return;
  last_job_run = t;
  // The count is raised first because run_periodic_jobs picks its jobs from it; the first run
  // after a count of 0 is number 1.
  ++job_runs;
  run_periodic_jobs();
}

void EpmRouter::run_periodic_jobs() {
  const std::uint64_t c = job_runs;
  // Zero is divisible by every divisor, so without this check all jobs would run at once before
  // the first counted run.
  if (c == 0) return;
  if (c % kCacheJobEvery == 0) relay_index.clean_transient_caches(now());
  if (c % kCullJobEvery == 0 && config.enable_node) {
    // Age goes first, so the weight limit is then applied only to what remains. Without a
    // configured limit, age is the only criterion.
    relay_index.cull_expired(kRelayMessageMaxAge, *clock_);
    if (config.relay_storage_limit) relay_index.cull_by_weight(*config.relay_storage_limit, *clock_);
  }
  if (c % kDeadlineJobEvery == 0) {
    const double t = now();
    // A deadline equal to the current time has passed and is dropped.
    std::erase_if(deadlines, [t](const auto& entry) { return !(entry.second > t); });
  }
  if (c % kRotationJobEvery == 0 && config.enable_node) rotate_peers();
}

// --- state -----------------------------------------------------------------------------------------

RouterStateSnapshot EpmRouter::state_snapshot() const {
  // Gathers the parts that save_state writes. RouterStateSnapshot::save_state works from these
  // values alone and does not go back to the router.
  return RouterStateSnapshot{stamp_costs_, TicketPersistenceSnapshot::capture(ticket_store.snapshot()),
                             sorted_copy(relay_index.local_deliveries), sorted_copy(relay_index.locally_processed),
                             node_stats};
}

// Writes the parts one after another and stops at the first error. Parts written before it stay
// written, so after a failure the directory can hold new and old files side by side.
std::expected<void, IoError> RouterStateSnapshot::save_state(const std::string& dir) const {
  // A snapshot not taken from a router would write empty files over the saved ones.
  if (!tickets.snapshot) return std::unexpected(IoError(IoError::Kind::Other, "ticket snapshot holds no captured store"));
  if (auto r = persist::save_stamp_costs(dir, stamp_costs); !r) return r;
  // No single ticket is named here; OutboundTicketIntent::persist is the caller that passes one.
  if (auto r = tickets.save(dir, std::nullopt); !r) return r;
  if (auto r = persist::write_mpk(dir + "/" + std::string(persist::kLocalDeliveriesFile), local_deliveries); !r)
    return r;
  if (auto r = persist::write_mpk(dir + "/" + std::string(persist::kLocallyProcessedFile), locally_processed); !r)
    return r;
  return persist::save_node_stats(dir, node_stats);
}

std::expected<void, IoError> EpmRouter::save_state(const std::string& dir) const {
  return state_snapshot().save_state(dir);
}

// Takes over each part as soon as it is read. On an error the parts before it are already
// replaced, while the later ones keep their old content and the culling at the end does not run.
std::expected<void, IoError> EpmRouter::load_state(const std::string& dir) {
  auto costs = persist::load_stamp_costs(dir);
  if (!costs) return std::unexpected(costs.error());
  stamp_costs_ = std::move(*costs);

  auto tickets = persist::load_tickets(dir);
  if (!tickets) return std::unexpected(tickets.error());
  // The older form is one plain list of tickets, which replace_legacy uses for both directions.
  if (tickets->form == PersistedTickets::Form::Snapshot) ticket_store.replace_snapshot(tickets->snapshot);
  else ticket_store.replace_legacy(tickets->legacy);

  auto deliveries = persist::load_local_deliveries(dir);
  if (!deliveries) return std::unexpected(deliveries.error());
  replace_cache(relay_index.local_deliveries, *deliveries);

  auto processed = persist::load_locally_processed(dir);
  if (!processed) return std::unexpected(processed.error());
  replace_cache(relay_index.locally_processed, *processed);

  auto stats = persist::load_node_stats(dir);
  if (!stats) return std::unexpected(stats.error());
  node_stats = *stats;

  // Culling comes last because the files may hold tickets and costs that ran out since they were
  // saved.
  ticket_store.cull(now());
  cull_stamp_costs();
  return {};
}

// --- inbound resources -----------------------------------------------------------------------------

std::vector<InboundResourceSnapshot> EpmRouter::handle_inbound_resource_event(const InboundResourceEvent& event) {
  return inbound_resources.handle_event(event);
}

void EpmRouter::set_inbound_resource_cancel_sender(InboundResourceCancelSender sender) {
  inbound_resources.set_cancel_sender(std::move(sender));
}

}  // namespace epistra::message
