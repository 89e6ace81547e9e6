/*
 * Keeps one running search per destination, with the interfaces that wait for its announce, and
 * passes the announce to them when it arrives. A request either starts a search or joins the
 * running one; the search ends with the announce, at its deadline, or when its last waiter is
 * gone. Each waiter remembers the outbound channel its interface had when it asked, so an
 * interface registered anew under the same id does not inherit the wait. Every path that removes
 * searches must then call retire_orphaned_discovery_admissions.
 */
#include "cvn/transport/actor/recursive_discovery.hpp"

#include "cvn/transport/actor/actor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>

namespace cvn::transport {

namespace {

// How long an answering announce may wait for a busy requester interface.
constexpr auto kDiscoveryAnswerWindow = std::chrono::seconds(120);

// Each call creates a separate object, so a marker is told apart by its address and matches only
// its own copies.
DiscoveryMarker fresh_marker() { return std::make_shared<const DiscoveryMarkerObject>(); }

// An interface without an online flag counts as online.
bool usable_for_sending(const InterfaceEntry& entry) {
  return entry.outbound && !entry.outbound_queue.is_closed() && (!entry.online || entry.online->load());
}

}  // namespace

// Does not look at the online flag, unlike usable_for_sending: an interface that is briefly
// offline keeps its place, but must be online again when the announce arrives.
bool TransportActor::waiter_is_live(const DiscoveryWaiter& waiter) const {
  auto it = interfaces.find(waiter.requester.interface_id);
  return it != interfaces.end() && it->second.outbound && !it->second.outbound_queue.is_closed() &&
         it->second.outbound_queue.same_channel(waiter.outbound);
}

void TransportActor::retain_live_requesters(DiscoveryOperation& operation) const {
  std::erase_if(operation.waiters, [&](const DiscoveryWaiter& w) { return !waiter_is_live(w); });
}

// True only when this request started the search. Joining a running one and being refused both
// give false.
bool TransportActor::begin_or_join_recursive_discovery(const wire::DestHash& destination,
                                                       std::uint64_t requester_interface, double now_secs) {
  auto admission = admit_discovery_requester(destination, requester_interface, now_secs);
  return admission && admission->kind == DiscoveryAdmission::Kind::Started;
}

std::expected<DiscoveryAdmission, DiscoveryError> TransportActor::admit_discovery_requester(
    const wire::DestHash& destination, std::uint64_t requester_interface, double now_secs) {
  if (!std::isfinite(now_secs)) return std::unexpected(DiscoveryError::InvalidTime);

  if (auto running = recursive_discoveries.find(destination); running != recursive_discoveries.end()) {
    retain_live_requesters(running->second);
    // A finished search is removed before the lookup below, so that the request starts a new one
    // instead of joining it. The deadline itself is already too late: with a deadline of 130, a
    // request at 130 starts afresh.
    if (!(running->second.deadline > now_secs) || running->second.waiters.empty()) {
      recursive_discoveries.erase(running);
      retire_orphaned_discovery_admissions();
    }
  }

  auto iface = interfaces.find(requester_interface);
  if (iface == interfaces.end()) return std::unexpected(DiscoveryError::UnregisteredInterface);
  if (!usable_for_sending(iface->second)) return std::unexpected(DiscoveryError::InterfaceUnavailable);
  const InterfaceOutboundSender& outbound = iface->second.outbound_queue;

  if (auto running = recursive_discoveries.find(destination); running != recursive_discoveries.end()) {
    DiscoveryOperation& operation = running->second;
    // A repeated request gets its existing requester back. It takes no second place, does not
    // extend the deadline, and is answered even when the list is full, because the limit is tested
    // afterwards.
    for (const DiscoveryWaiter& w : operation.waiters) {
      if (w.requester.interface_id == requester_interface && w.outbound.same_channel(outbound)) {
        return DiscoveryAdmission{DiscoveryAdmission::Kind::Joined, w.requester};
      }
    }
    if (operation.waiters.size() >= kMaxDiscoveryWaiters) return std::unexpected(DiscoveryError::LimitReached);
    // Carries the marker shared by the whole search and a marker of its own.
    DiscoveryRequester requester{operation.marker, fresh_marker(), destination, requester_interface};
    operation.waiters.push_back(DiscoveryWaiter{requester, outbound});
    return DiscoveryAdmission{DiscoveryAdmission::Kind::Joined, std::move(requester)};
  }

  // Finished searches are cleared only when the table is full; if none could go, the request is
  // refused.
  if (recursive_discoveries.size() >= kMaxDiscoveries) {
    cull_recursive_discovery(now_secs);
    if (recursive_discoveries.size() >= kMaxDiscoveries) return std::unexpected(DiscoveryError::LimitReached);
  }
  const double deadline = now_secs + recursive_discovery_timeout(requester_interface);
  // For a very large time the added timeout can be lost to rounding, which would leave a search
  // that is over as soon as it starts.
  if (!std::isfinite(deadline) || !(deadline > now_secs)) return std::unexpected(DiscoveryError::InvalidTime);
  DiscoveryOperation operation{{}, fresh_marker(), deadline};
  DiscoveryRequester requester{operation.marker, fresh_marker(), destination, requester_interface};
  operation.waiters.push_back(DiscoveryWaiter{requester, outbound});
  recursive_discoveries.insert_or_assign(destination, std::move(operation));
  return DiscoveryAdmission{DiscoveryAdmission::Kind::Started, std::move(requester)};
}

// Slow links get longer to answer: the slowest usable interface other than the requester's decides.
double TransportActor::recursive_discovery_timeout(std::uint64_t requester_interface) const {
  std::optional<std::uint64_t> slowest;
  for (const auto& [id, entry] : interfaces) {
    if (id == requester_interface || !usable_for_sending(entry)) continue;
    // An interface with an unknown or zero bitrate has no say in the timeout.
    if (!entry.bitrate || *entry.bitrate == 0) continue;
    slowest = std::min(slowest.value_or(std::numeric_limits<std::uint64_t>::max()), *entry.bitrate);
  }
  if (!slowest) return kMinDiscoveryTimeoutSecs;
  // Raising the rate to at least 5 bounds the result at 6 + 8000 / 5 = 1606 seconds. A rate of
  // 1000 gives 6 + 8 = 14 seconds, unless the minimum is longer.
  double b = static_cast<double>(std::max<std::uint64_t>(*slowest, 5));
  return std::max(kMinDiscoveryTimeoutSecs, 6.0 + 8000.0 / b);
}

void TransportActor::finish_recursive_discovery(const wire::DestHash& destination, const SharedBytes& announce,
                                                std::uint64_t interface_id, double now_secs) {
  auto running = recursive_discoveries.find(destination);
  if (running == recursive_discoveries.end()) return;
  // Taken out of the table before anything is sent, so the loop does not depend on the table and
  // each waiter is served at most once.
  DiscoveryOperation operation = std::move(running->second);
  recursive_discoveries.erase(running);
  retire_orphaned_discovery_admissions();
  // A late or null announce still ends the search, but nobody gets an answer.
  if (!std::isfinite(now_secs) || !(now_secs < operation.deadline) || announce == nullptr) return;

  for (const DiscoveryWaiter& w : operation.waiters) {
    const std::uint64_t target = w.requester.interface_id;
    auto it = interfaces.find(target);
    // Checked again because the interface may have gone, closed or been replaced since it asked;
    // the other waiters are still served.
    if (it == interfaces.end() || !usable_for_sending(it->second) || !it->second.outbound_queue.same_channel(w.outbound)) {
      continue;
    }
    // The arrival interface gets the announce back only when it is an ordinary, non-roaming medium.
    if (target == interface_id &&
        (it->second.role != InterfaceRole::normal || it->second.mode == InterfaceMode::Roaming)) {
      continue;
    }
    (void)admit_announce(target, announce, clock_->now() + kDiscoveryAnswerWindow, nullptr, true, std::nullopt);
  }
}

void TransportActor::cull_recursive_discovery(double now_secs) {
  for (auto it = recursive_discoveries.begin(); it != recursive_discoveries.end();) {
    retain_live_requesters(it->second);
    // A time that is not finite ends every search.
    const bool over = !std::isfinite(now_secs) || !(it->second.deadline > now_secs) || it->second.waiters.empty();
    it = over ? recursive_discoveries.erase(it) : std::next(it);
  }
  retire_orphaned_discovery_admissions();
}

void TransportActor::retire_recursive_discovery_interface(std::uint64_t interface_id) {
  for (auto it = recursive_discoveries.begin(); it != recursive_discoveries.end();) {
    // Matches by id alone, whichever channel the waiter holds. Searches with other waiters
    // continue with their deadline unchanged.
    std::erase_if(it->second.waiters,
                  [&](const DiscoveryWaiter& w) { return w.requester.interface_id == interface_id; });
    it = it->second.waiters.empty() ? recursive_discoveries.erase(it) : std::next(it);
  }
  retire_orphaned_discovery_admissions();
}

}  // namespace cvn::transport
