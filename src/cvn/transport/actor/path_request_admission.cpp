/*
 * Builds path requests and gets them onto interfaces, keeping those whose interface queue is full
 * for a later try. send_path_request builds the packet and offers it through
 * try_admit_path_request; a Busy outcome puts it in pending_admissions, and
 * process_pending_path_request_admissions offers it again until it is sent, fails, expires or no
 * longer applies. Discovery requests first wait in a queue of their own, from which
 * process_pending_discovery_path_requests takes one per spacing interval and fans it out. A send
 * may deregister an interface, so interfaces are looked up by id again after one.
 */
#include "cvn/transport/actor/path_request_admission.hpp"

#include "cvn/crypto/random.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/transport/actor/actor.hpp"
#include "cvn/transport/pacing.hpp"
#include "cvn/wire/header.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

namespace cvn::transport {

namespace log = platform::log;

namespace {

// Egress control looks at the path requests sent in this window.
constexpr auto kEgressWindow = std::chrono::seconds(10);
// The rate decides only once more than this many requests were sent.
constexpr std::size_t kEgressMinHistory = 5;

}  // namespace

const wire::DestHash& path_request_destination() {
  // Computed on the first call and kept, so the returned reference stays valid until program exit.
  static const wire::DestHash hash =
      identity::Destination::hash_from_name_and_identity("cvntransport.path.request", std::nullopt);
  return hash;
}

// The payload after the header is the destination hash, then the transport id if there is one,
// then the tag. A receiver has no length fields to go by, so this order must stay.
Bytes build_path_request(const wire::DestHash& destination, const std::optional<wire::IdentityHash>& transport_id,
                         const std::optional<Bytes>& tag) {
  wire::PacketHeader header;
  header.destination_type = kPlainDestination;
  header.packet_type = wire::PacketType::Data;
  header.destination_hash = path_request_destination().bytes;
  Bytes packet = header.pack();
  packet.insert(packet.end(), destination.bytes.begin(), destination.bytes.end());
  if (transport_id) packet.insert(packet.end(), transport_id->bytes.begin(), transport_id->bytes.end());
  if (tag) {
    // A longer tag is cut to kPathRequestTagSize; a shorter one goes out as it is, without
    // padding.
    const std::size_t n = std::min(tag->size(), kPathRequestTagSize);
    packet.insert(packet.end(), tag->begin(), tag->begin() + static_cast<std::ptrdiff_t>(n));
  } else {
    const Bytes fresh = crypto::random_bytes(kPathRequestTagSize);
    packet.insert(packet.end(), fresh.begin(), fresh.end());
  }
  return packet;
}

void TransportActor::send_path_request(const wire::DestHash& destination, std::uint64_t interface_id,
                                       std::optional<Bytes> tag, bool paced, double t) {
  // One waiting request per destination and interface is enough; it carries the same question.
  for (const PendingAdmission& pending : pending_admissions) {
    if (pending.destination == destination && pending.interface_id == interface_id) return;
  }
  std::optional<wire::IdentityHash> requester;
  if (transport_enabled) requester = effective_transport_id;
  SharedBytes packet = make_shared_bytes(build_path_request(destination, requester, tag));

  // Only a full queue leads to a retry entry. A Held request is dropped here, whereas the retry
  // pass keeps one that turns out Held.
  if (try_admit_path_request(destination, interface_id, packet, paced, t) != PathRequestOutcome::Busy) return;
  if (pending_admissions.size() >= kMaxPendingAdmissions) {
    if (auto count = peer_warnings.note(interface_id, PeerWarning::PathRequestNotAdmitted)) {
      frame_event(log::Level::Warn, "path request not admitted; bounded retry inventory full",
                  {{"interface_id", interface_id}, {"reason", "path_request_admission_capacity"}, {"count", *count}});
    }
    return;
  }
  // Looked up after the attempt, which can deregister interfaces and so invalidate an iterator
  // taken earlier.
  auto it = interfaces.find(interface_id);
  if (it == interfaces.end()) return;

  double expires_at = t + kPathRequestAdmissionWindowSecs;
  DiscoveryMarker discovery;
  if (paced) {
    if (auto d = recursive_discoveries.find(destination); d != recursive_discoveries.end()) {
      // The request must not outlive the discovery it serves: with a deadline of 101 and a window
      // ending at 115, it expires at 101.
      expires_at = std::min(d->second.deadline, expires_at);
      // The marker tells this discovery from a later one for the same destination, which the retry
      // pass must not mistake for it.
      discovery = d->second.marker;
    }
  }
  std::optional<RouteVersion> route_version;
  // Left empty when there is no live path; any live path that turns up later then retires the
  // request.
  if (const PathEntry* path = path_table.get_live(destination)) route_version = RouteVersion::from_path(*path);
  // The queue handle is stored beside the id so that the retry pass notices when the id has come
  // to stand for another channel.
  pending_admissions.push_back(PendingAdmission{std::move(route_version), destination, interface_id,
                                                it->second.outbound_queue, std::move(packet), paced, expires_at,
                                                t + kPathRequestRetrySecs, std::move(discovery), 0});
  if (log::enabled(log::Level::Trace)) {
    frame_event(log::Level::Trace, "path request retained after driver backpressure; not transmitted",
                {{"interface_id", interface_id}});
  }
}

// Makes one attempt and keeps nothing for later; the caller decides what to do with Busy and Held.
// Unpaced requests skip both the egress control and the announce budget, and leave that budget
// unchanged.
PathRequestOutcome TransportActor::try_admit_path_request(const wire::DestHash& destination,
                                                          std::uint64_t interface_id, SharedBytes packet,
                                                          bool paced, double now_secs) {
  auto it = interfaces.find(interface_id);
  if (it == interfaces.end() || !it->second.outbound || packet == nullptr) return PathRequestOutcome::Failed;
  {
    InterfaceEntry& entry = it->second;
    if (paced) {
      const IngressSettings& settings = entry.ingress.settings();
      if (settings.egress_control) {
        IngressHistory& sent = entry.ingress.sent_path_requests_mut();
        const double rate = frequency_from_deque_mut(sent, 1, kEgressWindow, clock_->now());
        // Both conditions must hold: with 5 requests in the history even a high rate passes, from
        // 6 on a rate above ec_pr_freq holds the request back.
        if (rate > settings.ec_pr_freq && sent.size() > kEgressMinHistory) return PathRequestOutcome::Held;
      }
      // A paced request waits behind the interface's announces and within its announce budget.
      if (!entry.announce_queue.empty() || entry.announce_allowed_at > now_secs) return PathRequestOutcome::Held;
    }
  }

  switch (try_send_to_interface(interface_id, packet)) {
    case InterfaceSendOutcome::Sent: {
      InterfaceEntry& entry = interfaces.at(interface_id);
      entry.ingress.sent_path_request();
      if (paced) {
        const double bits = static_cast<double>(packet->size()) * 8.0;
        const double bitrate = pacing_bitrate(entry.bitrate);
        // The airtime is stretched by the announce cap: 50 bytes are 400 bits, which at a pacing
        // bitrate of 1000 take 0.4 s, and with a cap of 0.02 block the next paced request for 20
        // s. The floor of 0.001 avoids a division by zero.
        entry.announce_allowed_at = now_secs + bits / bitrate / std::max(entry.announce_cap, 0.001);
      }
      // Stamped only on a real send, so a request that was held or is still waiting doesn't start
      // the interval that automatic requests and path recovery check.
      last_path_request.insert_or_assign(destination, now_secs);
      return PathRequestOutcome::Sent;
    }
    case InterfaceSendOutcome::QueueFull:
      return PathRequestOutcome::Busy;
    case InterfaceSendOutcome::Closed:
    case InterfaceSendOutcome::Offline: {
      const InterfaceEntry& entry = interfaces.at(interface_id);
      // Read before the deregistration below, after which entry must not be used. An interface
      // without an online flag counts as closed.
      const bool offline = entry.online && !entry.online->load();
      deregister_interface_with_link_reason(
          interface_id, offline ? LinkEndpointTerminalReason::InterfaceOffline : LinkEndpointTerminalReason::InterfaceClosed);
      return PathRequestOutcome::Failed;
    }
    default:
      return PathRequestOutcome::Failed;
  }
}

void TransportActor::forward_path_request(const wire::DestHash& destination,
                                          std::optional<std::uint64_t> excluded_interface, std::optional<Bytes> tag,
                                          bool paced) {
  // Targets are fixed first: a send may deregister an interface.
  std::vector<std::uint64_t> targets;
  for (const auto& [id, entry] : interfaces) {
    if (entry.outbound && !(excluded_interface && *excluded_interface == id)) targets.push_back(id);
  }
  const double t = now();
  for (std::uint64_t id : targets) send_path_request(destination, id, tag, paced, t);
}

void TransportActor::on_automatic_path_request(const wire::DestHash& destination) {
  if (path_table.has_path(destination)) return;
  // The interval runs from the last request sent to this destination on any interface, whatever
  // caused it.
  if (auto last = last_path_request.find(destination);
      last != last_path_request.end() && now() - last->second < kAutomaticPathRequestIntervalSecs) {
    return;
  }
  broadcast_path_request(destination);
}

bool TransportActor::queue_discovery_path_request(const wire::DestHash& destination,
                                                  std::optional<std::uint64_t> source_interface, double now_secs) {
  // A full queue refuses the new request and keeps the older ones. Duplicates are not checked
  // here; path recovery looks for them before it calls.
  if (pending_discovery_path_requests.size() >= kMaxPendingDiscoveryPathRequests) {
    if (log::enabled(log::Level::Trace)) {
      frame_event(log::Level::Trace, "dropping queued discovery path request because queue is full",
                  {log::Field::hex("dest", destination.span())});
    }
    return false;
  }
  // The first request of an idle queue still waits one spacing.
  if (pending_discovery_path_requests.empty()) timers.last_discovery_path_request = now_secs;
  pending_discovery_path_requests.push_back(PendingDiscoveryPathRequest{source_interface, destination});
  return true;
}

void TransportActor::process_pending_discovery_path_requests(double t) {
  if (pending_discovery_path_requests.empty()) return;
  if (t - timers.last_discovery_path_request < kDiscoveryPathRequestSpacingSecs) return;
  // Copied, since pop_front destroys the element. Each call takes at most one request, so a
  // backlog drains at one per spacing interval.
  const PendingDiscoveryPathRequest request = pending_discovery_path_requests.front();
  pending_discovery_path_requests.pop_front();
  timers.last_discovery_path_request = t;

  std::vector<std::uint64_t> targets;
  for (const auto& [id, entry] : interfaces) {
    if (entry.outbound && !(request.source_interface && *request.source_interface == id)) targets.push_back(id);
  }
  // Without a source the same tag goes everywhere; with one, every interface gets its own tag.
  std::optional<Bytes> tag;
  if (!request.source_interface) tag = crypto::random_bytes(kPathRequestTagSize);
  // Sent unpaced, so these requests are spaced by the discovery queue alone and carry no discovery
  // marker.
  for (std::uint64_t id : targets) send_path_request(request.destination, id, tag, false, t);
}

// Visits a bounded batch from the front of the queue. Entries that must wait go to the back, so
// successive passes rotate through a queue longer than the batch.
void TransportActor::process_pending_path_request_admissions(double t) {
  const std::uint64_t pass = ++path_request_retry_passes;
  std::size_t budget = std::min(pending_admissions.size(), kPendingAdmissionBatch);
  const auto requeue = [&](PendingAdmission p) {
    p.visited_in_pass = pass;
    pending_admissions.push_back(std::move(p));
  };
  // A send can deregister an interface and so retire entries of this very pass; the stamp keeps
  // the pass from visiting an entry twice.
  while (budget > 0 && !pending_admissions.empty() && pending_admissions.front().visited_in_pass != pass) {
    --budget;
    // Taken off the queue before the send: retiring an interface's entries during it would
    // otherwise destroy the one in use.
    PendingAdmission p = std::move(pending_admissions.front());
    pending_admissions.pop_front();

    const bool deliverable = [&] {
      auto it = interfaces.find(p.interface_id);
      // An interface that was replaced under the same id has another channel, and the request was
      // not meant for it.
      if (it == interfaces.end() || !it->second.outbound || !it->second.outbound_queue.same_channel(p.outbound)) {
        return false;
      }
      if (p.discovery) {
        auto d = recursive_discoveries.find(p.destination);
        // The discovery must still be the same one and not past its deadline; a new discovery for
        // this destination has another marker.
        if (d == recursive_discoveries.end() || d->second.marker != p.discovery || !(d->second.deadline > t)) {
          return false;
        }
      }
      return true;
    }();
    const bool route_unchanged = [&] {
      const PathEntry* path = path_table.get_live(p.destination);
      // With no live path the question is still open. A path that matches the snapshot changes
      // nothing, but one that went from, say, 3 hops to 2 makes the request pointless.
      return path == nullptr || (p.route_version && p.route_version->matches(RouteVersion::from_path(*path)));
    }();
    // Written as a negated comparison, so a request is also retired at exactly its expiry time.
    if (!deliverable || !route_unchanged || !(t < p.expires_at)) {
      if (log::enabled(log::Level::Trace)) {
        frame_event(log::Level::Trace, "retiring unadmitted path request",
                    {{"interface_id", p.interface_id}, {"reason", "path_request_admission_retired"}});
      }
      continue;
    }
    // An entry that isn't due yet still uses up budget, which keeps the work of a pass bounded.
    if (t < p.next_attempt) {
      requeue(std::move(p));
      continue;
    }
    const PathRequestOutcome outcome = try_admit_path_request(p.destination, p.interface_id, p.packet, p.paced, t);
    // Sent and Failed let the entry go. The retry time moves on but expires_at doesn't, so
    // repeated retries can't extend the request's life.
    if (outcome == PathRequestOutcome::Busy || outcome == PathRequestOutcome::Held) {
      p.next_attempt = t + kPathRequestRetrySecs;
      requeue(std::move(p));
    }
  }
}

void TransportActor::retire_path_request_admissions(std::uint64_t interface_id) {
  std::erase_if(pending_admissions, [&](const PendingAdmission& p) { return p.interface_id == interface_id; });
}

// Drops requests whose discovery has ended or been replaced by another for the same destination.
// Requests without a marker belong to no discovery and stay.
void TransportActor::retire_orphaned_discovery_admissions() {
  std::erase_if(pending_admissions, [&](const PendingAdmission& p) {
    if (!p.discovery) return false;
    auto d = recursive_discoveries.find(p.destination);
    return d == recursive_discoveries.end() || d->second.marker != p.discovery;
  });
}

// Drops every request tied to a discovery, even if that discovery is still running.
void TransportActor::retire_recursive_path_request_admissions() {
  std::erase_if(pending_admissions, [](const PendingAdmission& p) { return p.discovery != nullptr; });
}

}  // namespace cvn::transport
