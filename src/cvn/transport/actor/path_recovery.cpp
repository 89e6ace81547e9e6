/*
 * Remembers which path a local link's attempt used and, when recovery is asked for, decides
 * whether to expire that path and look for a new one. record_route_attempt stores a RouteVersion
 * snapshot under the attempt's key; recover_local_link_path takes the snapshot out and compares it
 * with the live entry. The path is expired only if it is still the one the attempt used, so a
 * newer path survives a late failure report. A new request goes through the discovery queue, not
 * straight to the interfaces.
 */
#include "cvn/transport/actor/path_recovery.hpp"

#include "cvn/transport/actor/actor.hpp"

#include <algorithm>
#include <compare>
#include <cstring>

namespace cvn::transport {

RouteVersion RouteVersion::from_path(const PathEntry& entry) {
  RouteVersion v;
  v.timestamp_only = entry.random_blobs.empty() && !entry.packet_hash;
  v.timestamp = entry.timestamp;
  v.interface_id = entry.interface_id;
  v.next_hop = entry.next_hop;
  v.packet_hash = entry.packet_hash;
  if (!entry.random_blobs.empty()) v.latest_random_blob = entry.random_blobs.back();
  v.hops = entry.hops;
  return v;
}

bool RouteVersion::matches(const RouteVersion& o) const {
  if (hops != o.hops || interface_id != o.interface_id || next_hop != o.next_hop || packet_hash != o.packet_hash ||
      latest_random_blob != o.latest_random_blob || timestamp_only != o.timestamp_only) {
    return false;
  }
  return !timestamp_only || timestamp == o.timestamp;
}

bool route_versions_match(const std::optional<RouteVersion>& a, const std::optional<RouteVersion>& b) {
  // Two absent versions match; an absent one never matches a present one.
  if (!a || !b) return !a && !b;
  return a->matches(*b);
}

std::size_t FailedRouteAttemptHash::operator()(const FailedRouteAttempt& a) const noexcept {
  if (const auto* link = std::get_if<FailedRouteAttempt::LinkRequest>(&a.value)) {
    return std::hash<wire::LinkId>{}(link->link_id);
  }
  const auto& packet = std::get<FailedRouteAttempt::Packet>(a.value);
  std::size_t h = 0;
  // The leading bytes of the packet hash serve as the value. Packets that share them merely
  // collide, since operator== still compares the full hashes.
  std::memcpy(&h, packet.packet_hash.data(), sizeof h);
  return h ^ 0x5bd1e995u;
}

namespace {

// A remembered route attempt is good for an hour.
constexpr double kRouteAttemptLifetimeSecs = 3600.0;

// Unordered differences (a NaN time) count as old.
bool still_fresh(double now_secs, double recorded_at) { return now_secs - recorded_at < kRouteAttemptLifetimeSecs; }

}  // namespace

void TransportActor::record_route_attempt(const FailedRouteAttempt& attempt, const wire::DestHash& destination) {
  const double t = now();
  // Purging comes first, so that an outdated entry under the same key can't block the new
  // recording and doesn't count towards the limit.
  std::erase_if(failed_route_attempts, [&](const auto& kv) { return !still_fresh(t, kv.second.recorded_at); });
  if (failed_route_attempts.contains(attempt)) return;  // the first recording stays
  const PathEntry* path = path_table.get_live(destination);
  // Without a live path there is nothing to snapshot; a later recovery then finds no attempt and
  // treats the request as stale.
  if (path == nullptr) return;
  if (failed_route_attempts.size() >= kMaxRouteAttempts) {
    auto oldest = std::min_element(failed_route_attempts.begin(), failed_route_attempts.end(),
                                   [](const auto& a, const auto& b) {
                                     // strong_order is a total order over doubles, so min_element
                                     // gets a valid comparison for every stored time.
                                     return std::strong_order(a.second.recorded_at, b.second.recorded_at) < 0;
                                   });
    failed_route_attempts.erase(oldest);
  }
  failed_route_attempts.emplace(attempt, LocalLinkRouteAttempt{RouteVersion::from_path(*path), destination, t});
}

void TransportActor::recover_local_link_path(PathRecoveryRequest request) {
  // When nobody waits for the answer, the attempt and the path stay untouched.
  if (request.reply.is_closed()) return;
  const double t = now();
  bool expired = false;
  // Stays true when no attempt was given, it is unknown, it belongs to another destination or it
  // is over an hour old. Such a request can't expire a path but may still ask for one.
  bool stale = true;

  if (request.failed_attempt) {
    auto found = failed_route_attempts.find(*request.failed_attempt);
    if (found != failed_route_attempts.end() && found->second.destination == request.destination) {
      // Moved out first, because the erase destroys the element.
      const LocalLinkRouteAttempt attempt = std::move(found->second);
      failed_route_attempts.erase(found);  // an attempt answers one recovery
      if (still_fresh(t, attempt.recorded_at)) {
        stale = false;
        const PathEntry* path = path_table.get_live(request.destination);
        if (path != nullptr && RouteVersion::from_path(*path).matches(attempt.route)) {
          (void)path_table.expire(request.destination);
          routing_state_dirty = true;
          expired = true;
        }
      }
    }
  }

  // Read after the expiry step, so it reports the table as that step left it.
  const bool available = path_table.has_path(request.destination);
  // A fresh attempt whose path has since changed, with a live path now, needs no rediscovery.
  const bool rediscover = expired || stale || !available;
  const bool wanted = rediscover && request.request_path;
  bool requested = false;
  const bool already_queued =
      std::any_of(pending_discovery_path_requests.begin(), pending_discovery_path_requests.end(),
                  [&](const PendingDiscoveryPathRequest& q) {
                    return q.destination == request.destination && !q.source_interface;
                  });
  if (already_queued) {
    // The queued request already serves this caller, but it is reported only to one that wanted a
    // request.
    requested = wanted;
  } else if (wanted) {
    auto last = last_path_request.find(request.destination);
    const bool recent = last != last_path_request.end() && t - last->second < kAutomaticPathRequestIntervalSecs;
    const bool queued = !recent && queue_discovery_path_request(request.destination, std::nullopt, t);
    // Even when nothing was queued, because of a recent request or a full queue, a request still
    // waiting for admission counts as requested.
    requested = queued || std::any_of(pending_admissions.begin(), pending_admissions.end(),
                                      [&](const PendingAdmission& p) { return p.destination == request.destination; });
  }

  process_background_starts();
  (void)std::move(request.reply).send(PathRecoveryOutcome{expired, available, requested});
}

}  // namespace cvn::transport
