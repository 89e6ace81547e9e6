// Announce and path-request broadcast: which interfaces an announce may leave on, plain broadcast
// of a finished packet, the per-interface announce queue fed by rebroadcasts, the re-heading of a
// received announce as this node's transport announce or as a path response, delivery of announces
// to local clients of a shared instance, and the temporary suppression of one route.
#include "cvn/identity/announce.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/transport/actor/actor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace cvn::transport {

namespace log = platform::log;

namespace {

// Separates immediate sending from paced sending. Plain broadcasts go straight to
// send_to_interface, while rebroadcast announces are filtered by interface_allows_announce and
// then wait in a bounded queue per interface, with one entry per destination. Announces for local
// clients take a third way, through admission with a deadline. The re-heading methods build a new
// header around the unchanged payload, and route suppressions are expiry times that are cleared
// when looked up.
constexpr std::uint8_t kMaxCachedHops = 128;
// How long admission may keep an announce for a local client before its deadline passes.
constexpr auto kAnnounceAdmissionWindow = std::chrono::seconds(120);

// `header_len` is the length of the old header, which may differ from the packed new one. Clamping
// it to the packet size gives an empty payload instead of an out-of-range span.
Bytes with_payload(const wire::PacketHeader& header, ByteSpan raw, std::size_t header_len) {
  Bytes out = header.pack();
  const ByteSpan payload = raw.subspan(std::min(header_len, raw.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace

// Returns true when at least one interface took the packet. A null packet or an empty target list
// gives false.
bool TransportActor::broadcast_on_interfaces(const SharedBytes& packet, std::optional<std::uint64_t> excluded_interface) {
  if (packet == nullptr) return false;
  std::optional<log::Span> span;
  if (log::enabled(log::Level::Trace)) {
    span.emplace(log::Level::Trace, "broadcast_on_interfaces",
                 std::initializer_list<log::Field>{{"raw_len", packet->size()}});
  }
  std::vector<std::uint64_t> targets;
  for (const auto& [id, entry] : interfaces) {
    // An empty exclusion compares unequal to any id, so it excludes nothing.
    if (entry.outbound && excluded_interface != id) targets.push_back(id);
  }
  std::optional<wire::PacketHeader> header;
  // The header is needed just for the hop adjustment. If it does not parse, the packet goes out
  // unchanged.
  if (local_hops_delta != 0) {
    if (auto parsed = wire::PacketHeader::unpack(*packet)) header = parsed->first;
  }
  bool any = false;
  // Sends may deregister an interface whose queue closed, so the targets are fixed first.
  for (std::uint64_t id : targets) {
    SharedBytes out = packet;
    // The adjusted image is made per target, so interfaces that need no adjustment still share the
    // original buffer.
    if (header && should_apply_delta(header->destination_type, header->hops, id)) out = mangle_hops(*packet, *header, false);
    // The send stands left of the `||`; the other way round, the first success would skip all
    // remaining interfaces.
    any = send_to_interface(id, out) || any;
  }
  return any;
}

// The tests run from the interface itself to the route. Own destinations are decided before the
// path lookup, since they need no path entry, and other destinations need a live path because the
// mode of its next hop interface takes part in the decision.
bool TransportActor::interface_allows_announce(std::uint64_t interface_id, const wire::DestHash& destination,
                                               std::optional<std::uint64_t> excluded_interface) {
  auto it = interfaces.find(interface_id);
  if (it == interfaces.end() || !it->second.outbound) return false;
  const InterfaceEntry& entry = it->second;
  // The exclusion binds only interfaces whose role is not normal; a normal one may repeat an
  // announce on the interface it came from.
  if (excluded_interface == interface_id && entry.role != InterfaceRole::normal) return false;
  if (local.addresses.contains(destination)) return entry.mode != InterfaceMode::AccessPoint;

  const PathEntry* path = path_table.get_live(destination);
  if (path == nullptr) {
    if (log::enabled(log::Level::Trace)) {
      frame_event(log::Level::Trace, "blocking announce broadcast: next hop interface doesn't exist",
                  {log::Field::hex("dest", destination.span()), {"interface", interface_id}});
    }
    return false;
  }
  // Stays empty when the path's interface is no longer registered. Roaming, Boundary and Internal
  // interfaces then refuse the announce, while Full, PointToPoint and Gateway still let it pass.
  std::optional<InterfaceMode> next_hop_mode;
  if (auto next = interfaces.find(path->interface_id); next != interfaces.end()) next_hop_mode = next->second.mode;
  // Comes before the mode switch, so it also stops interfaces that would otherwise pass
  // everything, such as Full.
  if (next_hop_mode == InterfaceMode::Internal && !entry.passes_internal_announces) {
    if (log::enabled(log::Level::Trace)) {
      frame_event(log::Level::Trace, "blocking announce broadcast: internal-mode next hop interface",
                  {log::Field::hex("dest", destination.span()), {"interface", interface_id}});
    }
    return false;
  }
  switch (entry.mode) {
    case InterfaceMode::Full:
    case InterfaceMode::PointToPoint:
    case InterfaceMode::Gateway:
      return true;
    case InterfaceMode::AccessPoint:
      return false;
    case InterfaceMode::Roaming:
      // A route learned over a Full interface may leave here, one learned over a Roaming or
      // Boundary interface may not.
      return next_hop_mode && *next_hop_mode != InterfaceMode::Roaming && *next_hop_mode != InterfaceMode::Boundary;
    case InterfaceMode::Boundary:
      // Differs from Roaming in that a Boundary next hop is accepted.
      return next_hop_mode && *next_hop_mode != InterfaceMode::Roaming;
    case InterfaceMode::Internal:
      return next_hop_mode && *next_hop_mode != InterfaceMode::Boundary;
  }
  return false;
}

namespace {

// The emission time of the announce in `packet`, when it is an announce whose payload decodes.
std::optional<std::uint64_t> announce_emission_time(const Bytes& packet) {
  // A packet that ends with its header has no payload to decode and counts as having no emission
  // time.
  auto parsed = wire::PacketHeader::unpack(packet);
  if (!parsed || parsed->first.packet_type != wire::PacketType::Announce || packet.size() <= parsed->second) {
    return std::nullopt;
  }
  auto data = identity::AnnounceData::unpack(ByteSpan(packet).subspan(parsed->second), parsed->first.context_flag);
  if (!data) return std::nullopt;
  return blob_emission_time(data->random_hash);
}

}  // namespace

// Nothing is sent here; the announce is put into the queue of each eligible interface and leaves
// when pacing allows. A destination has at most one waiting announce per interface.
void TransportActor::broadcast_announce_on_interfaces(const SharedBytes& packet,
                                                      std::optional<std::uint64_t> excluded_interface) {
  if (packet == nullptr) return;
  auto parsed = wire::PacketHeader::unpack(*packet);
  const wire::DestHash destination = parsed ? parsed->first.dest_hash() : wire::DestHash{};
  const std::uint8_t hops = packet->size() >= 2 ? (*packet)[1] : 0;
  const std::optional<std::uint64_t> emitted = announce_emission_time(*packet);
  const double t = now();
  std::vector<std::uint64_t> targets;
  for (const auto& [id, entry] : interfaces) {
    if (interface_allows_announce(id, destination, excluded_interface)) targets.push_back(id);
  }
  for (std::uint64_t id : targets) {
    // `at` finds its entry because nothing between the collection of the ids and this loop removes
    // an interface.
    std::deque<QueuedAnnounce>& queue = interfaces.at(id).announce_queue;
    auto queued = std::find_if(queue.begin(), queue.end(),
                               [&](const QueuedAnnounce& q) { return q.destination == destination; });
    if (queued != queue.end()) {
      // Only a strictly newer emission replaces what waits; the buffer is swapped, not copied.
      const std::optional<std::uint64_t> waiting = queued->packet ? announce_emission_time(*queued->packet) : std::nullopt;
      // If the waiting announce was emitted at 1000, one from 1001 replaces it, while one from
      // 1000 or 900 is dropped. When either time cannot be read, the waiting one stays.
      if (emitted && waiting && *waiting < *emitted) {
        // The entry keeps its place in the queue, but its queueing time starts again. An offer
        // already made with the old buffer no longer matches the queue.
        queued->packet = packet;
        queued->queued_at = t;
        queued->hops = hops;
        ++replaced_announces;
        ++announce_counters.coalesced_total;
      }
      continue;
    }
    queue.push_back(QueuedAnnounce{packet, destination, t, hops});
    ++queued_announces;
    ++announce_counters.queued_total;
    // The newest announce is already at the back, so the excess is cut from the front, where the
    // oldest entries wait.
    if (queue.size() > kMaxQueuedAnnounces) {
      queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(queue.size() - kMaxQueuedAnnounces));
    }
  }
}

// Without a transport id, or when the packet does not parse, the input is returned as it is and
// `hops` is not applied. Otherwise the result names this node as transport, whatever header form
// the input had.
Bytes TransportActor::transport_announce_from_raw(const Bytes& packet, const wire::DestHash& destination,
                                                  std::uint8_t hops) const {
  auto parsed = wire::PacketHeader::unpack(packet);
  if (!effective_transport_id || !parsed) return packet;
  wire::PacketHeader h;
  // Must be carried over, because the payload is decoded differently depending on this flag.
  h.context_flag = parsed->first.context_flag;
  h.transport_type = 1;
  h.destination_type = 0;
  h.packet_type = wire::PacketType::Announce;
  h.transport_id = effective_transport_id->bytes;
  // Clears the context of the received packet, so a received path response goes on as an ordinary
  // announce.
  h.context = wire::PacketContext::None;
  h.hops = hops;
  h.destination_hash = destination.bytes;
  return with_payload(h, packet, parsed->second);
}

std::optional<Bytes> TransportActor::path_response_from_cached_announce(const Bytes& packet,
                                                                        const wire::DestHash& destination,
                                                                        std::uint8_t hops) const {
  auto parsed = wire::PacketHeader::unpack(packet);
  // A stored count of 127 is still answered, 128 is not. The limit tests the cached header, not
  // the `hops` argument.
  if (!parsed || parsed->first.hops >= kMaxCachedHops) return std::nullopt;
  wire::PacketHeader h;
  h.transport_type = parsed->first.transport_type;
  h.transport_id = parsed->first.transport_id;
  // Without a transport id of its own, the node leaves the cached transport fields in place.
  if (effective_transport_id) {
    h.transport_type = 1;
    h.transport_id = effective_transport_id->bytes;
  }
  h.context_flag = parsed->first.context_flag;
  h.destination_type = 0;
  h.packet_type = wire::PacketType::Announce;
  h.context = wire::PacketContext::PathResponse;
  h.hops = hops;
  h.destination_hash = destination.bytes;
  return with_payload(h, packet, parsed->second);
}

// The packet is re-headed once for all clients, and each admission gets its own copy of that
// image. There is no reply slot, so the outcome is not reported back.
void TransportActor::send_announce_to_local_clients(const Bytes& packet, const wire::DestHash& destination,
                                                    std::uint8_t hops, std::uint64_t except_interface) {
  const std::vector<std::uint64_t> targets = local_client_interface_ids_except(except_interface);
  if (targets.empty()) return;
  const SharedBytes image = make_shared_bytes(transport_announce_from_raw(packet, destination, hops));
  // Taken once before the loop, so the clients share the same deadline.
  const platform::Instant deadline = clock_->now() + kAnnounceAdmissionWindow;
  for (std::uint64_t id : targets) {
    (void)admit_announce(id, make_shared_bytes(*image), deadline, nullptr, true, std::nullopt);
  }
}

bool TransportActor::suppress_path_interface(const wire::DestHash& destination, std::uint64_t interface_id,
                                             double duration) {
  // Rejects NaN and infinity as well as zero and negative durations; an infinite expiry would
  // never clear.
  if (!std::isfinite(duration) || !(duration > 0.0)) return false;
  // A second call for the same pair replaces the expiry, even with an earlier one. At time 100 a
  // duration of 30 stores 130.
  path_interface_suppressions.insert_or_assign(std::pair(destination, interface_id), now() + duration);
  frame_event(log::Level::Debug, "temporarily suppressing path interface",
              {log::Field::hex("dest", destination.span()), {"interface_id", interface_id}, {"duration", duration}});
  return true;
}

// Expired entries are removed here on lookup, so asking can change the table. With a stored expiry
// of 130 the pair is suppressed at 129.9 and free at 130.
bool TransportActor::is_path_interface_suppressed(const wire::DestHash& destination, std::uint64_t interface_id,
                                                  double now_secs) {
  auto it = path_interface_suppressions.find(std::pair(destination, interface_id));
  if (it == path_interface_suppressions.end()) return false;
  if (it->second > now_secs) return true;
  path_interface_suppressions.erase(it);
  return false;
}

}  // namespace cvn::transport
