// Announce processing and path learning: an announce that passed the inbound pipeline is checked
// (hop limit, payload, signature, blackhole, ingress control, destination binding), counted against
// the announce rate limits, tested for replay and staleness against the known path, and, when
// accepted, learnt as a path, scheduled for rebroadcast, cached and delivered to local handlers.
#include "cvn/identity/announce.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/transport/actor/actor.hpp"
#include "cvn/transport/transport.hpp"
#include "cvn/wire/hash.hpp"

#include <string>

namespace cvn::transport {

namespace log = platform::log;

namespace {

// The comparison is `>=`, so 127 is the highest hop count accepted and a packet arriving with 128
// is dropped.
constexpr std::uint8_t kAnnounceHopLimit = 128;
// Upper bound on the random blobs remembered per path for replay detection. Once it is reached the
// oldest blob makes room for the new one.
constexpr std::size_t kMaxRandomBlobs = 64;

}  // namespace

// Runs the checks in order and returns at the first refusal, so the steps further down can rely on
// a verified signature, a bound destination and a fresh announce. The early checks need only the
// header; the blackhole and binding checks need the announcer and therefore follow the signature.
// Tables for paths, rebroadcasts and recent announces are written only after these checks, apart
// from the rate table and the upkeep of a pending rebroadcast.
void TransportActor::process_announce(const SharedBytes& packet, const wire::PacketHeader& header,
                                      std::size_t header_len, std::uint64_t interface_id) {
  const bool debug = log::enabled(log::Level::Debug);
  // A refused announce is counted always; its warning's fields are built only when it can be seen.
  const bool warn = log::enabled(log::Level::Warn);
  const wire::DestHash dest = header.dest_hash();
  // An unknown interface id is not an error: `entry` stays null and the announce goes on without
  // ingress control or a per-interface rate limit, so every later use of `entry` has to allow for
  // null.
  auto entry_it = interfaces.find(interface_id);
  InterfaceEntry* entry = entry_it == interfaces.end() ? nullptr : &entry_it->second;
  const bool from_local_client = entry != nullptr && entry->role == InterfaceRole::local_client;
  const std::uint8_t hops = header.hops;

  if (hops >= kAnnounceHopLimit) {
    if (debug) inbound_event(log::Level::Debug, "announce exceeded hop limit", {{"hops", hops}});
    return;
  }
  if (local.addresses.contains(dest)) {
    if (debug) inbound_event(log::Level::Debug, "dropping own announce", {log::Field::hex("dest", dest.span())});
    return;
  }
  // `subspan` must not start past the end of the packet. Clamping the offset turns a header length
  // beyond the packet into an empty payload, which the next check refuses.
  const ByteSpan payload = ByteSpan(*packet).subspan(std::min(header_len, packet->size()));
  if (payload.empty()) {
    // `note` stands first in the condition so that it runs whatever the log level. The `warn` test
    // after it decides only about the log line.
    if (auto count = peer_warnings.note(interface_id, PeerWarning::AnnounceUnpackable); count && warn) {
      inbound_event(log::Level::Warn, "announce missing payload, dropping",
                    {log::Field::hex("dest", dest.span()), {"count", *count}});
    }
    return;
  }
  if (debug) {
    inbound_event(log::Level::Debug, "announce payload received",
                  {log::Field::hex("dest", dest.span()),
                   {"payload_len", payload.size()},
                   {"has_ratchet", header.context_flag},
                   {"header_type", header.transport_id ? "Header2" : "Header1"}});
  }

  // The context flag of the header tells the parser whether a ratchet key is part of the payload.
  // The same flag is part of the lookup of verified announces below, since it changes how the same
  // bytes are read.
  auto data = identity::AnnounceData::unpack(payload, header.context_flag);
  if (!data) {
    if (auto count = peer_warnings.note(interface_id, PeerWarning::AnnounceUnpackable); count && warn) {
      inbound_event(log::Level::Warn, "announce unpack failed, dropping",
                    {log::Field::hex("dest", dest.span()),
                     {"payload_len", payload.size()},
                     {"has_ratchet", header.context_flag},
                     {"error", data.error().message()},
                     {"count", *count}});
    }
    return;
  }
  if (debug) {
    inbound_event(log::Level::Debug, "announce unpacked",
                  {log::Field::hex("dest", dest.span()),
                   {"app_data_len", data->app_data ? std::to_string(data->app_data->size()) : std::string("absent")},
                   {"has_ratchet_key", data->ratchet.has_value()}});
  }
  // The same announce passed on by several neighbours: its signed bytes are checked once.
  const bool verified_before = verified_announces.contains(dest, header.context_flag, payload);
  // For bytes already verified only the announcer is taken from the data; otherwise the signature
  // is checked against `dest`. The hop count lies in the header and not in the payload, so copies
  // that arrived over routes of different length still match.
  auto announcer = verified_before ? data->announcer() : data->verify_signature(dest);
  if (!announcer) {
    if (auto count = peer_warnings.note(interface_id, PeerWarning::AnnounceInvalid); count && warn) {
      inbound_event(log::Level::Warn, "announce validation failed, dropping",
                    {log::Field::hex("dest", dest.span()),
                     {"payload_len", payload.size()},
                     {"error", announcer.error().message()},
                     {"count", *count}});
    }
    return;
  }
  // Added only after the check succeeded, so bytes that failed are verified again, and refused
  // again, each time they arrive.
  if (!verified_before) verified_announces.add(dest, header.context_flag, payload);
  const wire::IdentityHash identity_hash = announcer->hash();
  if (blackhole_table.is_blackholed(identity_hash)) {
    if (log::enabled(log::Level::Trace)) {
      inbound_event(log::Level::Trace, "announce from blackholed identity, dropping",
                    {log::Field::hex("identity", identity_hash.span()), log::Field::hex("dest", dest.span())});
    }
    return;
  }

  const double t_now = now();

  // Ingress control: announces the node asked for, or of destinations it already routes to, are
  // never held back.
  if (entry != nullptr) {
    // Counted before the exemptions are worked out, so exempt announces also add to the rate that
    // the ingress controller sees.
    entry->ingress.received_announce();
    bool exempt = from_local_client || last_path_request.contains(dest) || path_table.get(dest) != nullptr;
    // A discovery this node runs for others exempts the announce only while its deadline lies
    // ahead; an entry past its deadline that is still in the map does not count.
    if (!exempt) {
      auto discovery = recursive_discoveries.find(dest);
      exempt = discovery != recursive_discoveries.end() && discovery->second.deadline > t_now;
    }
    // A held announce leaves here with its packet, interface and hop count, before the rate table,
    // the path table or the handlers have seen it. Its signature is already remembered as verified
    // at this point.
    if (!exempt && entry->ingress.should_ingress_limit()) {
      entry->ingress.hold_announce(HeldAnnounce{packet, dest, interface_id, hops});
      if (debug) {
        inbound_event(log::Level::Debug, "announce held by ingress controller (burst active)",
                      {log::Field::hex("dest", dest.span()), {"interface", interface_id}});
      }
      return;
    }
  }

  // The public key kept from an earlier announce of this destination goes into the binding check
  // along with the new announcer. Without an earlier record, or with one that has no key, the
  // check runs without a known key. The iterator is used again when the record is updated at the
  // end.
  auto recent_it = recent_announces.find(dest);
  std::optional<identity::PublicKeyBytes> known_key;
  if (recent_it != recent_announces.end() && recent_it->second.public_key) known_key = *recent_it->second.public_key;
  if (auto bound = data->validate_destination_binding(dest, *announcer, known_key); !bound) {
    if (auto count = peer_warnings.note(interface_id, PeerWarning::AnnounceInvalid); count && warn) {
      inbound_event(log::Level::Warn, "announce validation failed, dropping",
                    {log::Field::hex("dest", dest.span()), {"error", bound.error().message()}, {"count", *count}});
    }
    return;
  }
  if (debug) {
    inbound_event(log::Level::Debug, "announce validated",
                  {log::Field::hex("dest", dest.span()), {"app_data_present", data->app_data.has_value()}});
  }

  // Rate limits decide only whether this node passes the announce on; the path is learnt anyway.
  const bool path_response = header.context == wire::PacketContext::PathResponse;
  bool rebroadcast_allowed = true;
  // Path responses, unknown interfaces and interfaces without a rate target are recorded but never
  // blocked. In the second branch a true result means the limit was hit, and that branch does not
  // call `record`.
  if (path_response || entry == nullptr || !entry->announce_rate_target) {
    rate_table.record(dest, t_now);
  } else if (rate_table.check_interface_rate(dest, entry->announce_rate_grace.value_or(0),
                                             *entry->announce_rate_target, entry->announce_rate_penalty.value_or(0.0),
                                             t_now)) {
    if (debug) {
      inbound_event(log::Level::Debug, "announce blocked by per-interface rate limit",
                    {log::Field::hex("dest", dest.span()), {"interface", interface_id}});
    }
    rebroadcast_allowed = false;
  } else {
    rate_table.record(dest, t_now);
  }

  const InterfaceMode mode = entry != nullptr ? entry->mode : InterfaceMode::Gateway;
  const RandomBlob blob = data->random_hash;
  // The emission time is read out of the random blob itself, so one value serves both to recognise
  // a replay and to order announces by age.
  const std::uint64_t emitted = blob_emission_time(blob);

  // A pending rebroadcast of ours: heard again from a neighbour at our own distance, or passed on
  // one hop further by another node.
  if (transport_enabled && hops != 0) {
    // This has to run before the replay test: the copies that neighbours send back carry a blob
    // already known for the path and would be refused there before they could settle our pending
    // rebroadcast.
    if (AnnounceEntry* pending = announce_table.get_mut(dest)) {
      // One hop is taken off to get the distance of the node that sent this copy. With a pending
      // entry at 2 hops, a copy arriving with 3 comes from a neighbour at our own distance (3 - 1
      // = 2), and one arriving with 4 was passed on a hop further (4 - 1 = 3 = 2 + 1).
      const int seen_hops = static_cast<int>(hops) - 1;
      const int entry_hops = pending->hops;
      const bool retried = pending->retries > 0;
      // `pending` points into the announce table and must not be read once its entry is removed;
      // this flag guards the second test against that.
      bool present = true;
      if (seen_hops == entry_hops && retried) {
        // The first such copy raises the counter from 0 to 1, the second makes 1 + 1 >= 2 true and
        // removes the entry. Copies heard before our own first transmission (`retries` still 0)
        // are not counted.
        if (pending->local_rebroadcasts + 1 >= 2) {
          if (debug) {
            inbound_event(log::Level::Debug, "announce dedup: local rebroadcast limit reached, removing from table",
                          {log::Field::hex("dest", dest.span())});
          }
          announce_table.remove(dest);
          present = false;
        } else {
          ++pending->local_rebroadcasts;
        }
      }
      // Another node has already carried the announce onward, so a retransmission that is not yet
      // due would add nothing. Once `retransmit_at` is reached the entry is left to the
      // retransmission pass.
      if (present && seen_hops == entry_hops + 1 && retried && t_now < pending->retransmit_at) {
        if (debug) {
          inbound_event(log::Level::Debug, "announce dedup: passed on by another node, cancelling rebroadcast",
                        {log::Field::hex("dest", dest.span())});
        }
        announce_table.remove(dest);
      }
    }
  }

  auto ignore = [&](bool suppressed) {
    if (!debug) return;
    inbound_event(log::Level::Debug, "ignoring replayed or stale announce",
                  {log::Field::hex("dest", dest.span()),
                   {"hops", hops},
                   {"announce_emitted", emitted},
                   {"interface_id", interface_id},
                   {"suppressed", suppressed}});
  };
  if (is_path_interface_suppressed(dest, interface_id, t_now)) {
    ignore(true);
    return;
  }

  // A destination without a known path skips the comparison and is accepted. The pointer is read
  // once more when the old blobs are copied, which has to happen before the new path is inserted
  // over this entry.
  const PathEntry* known = path_table.get(dest);
  if (known != nullptr) {
    const bool seen = known->has_random_blob(blob);
    std::uint64_t timebase = 0;
    for (const RandomBlob& b : known->random_blobs) timebase = std::max(timebase, blob_emission_time(b));
    bool accept = false;
    // With a known path of 3 hops whose newest blob was emitted at 1000, a copy at 2 hops also
    // emitted at 1000 is refused, while one with an unseen blob from 1001 is accepted. At 5 hops
    // an unseen blob from 1001 is accepted as well, and an older one only if the path has expired.
    // A copy at 5 hops from exactly 1000 is accepted, even if seen before, when the path is marked
    // unresponsive, which lets a longer route replace a dead one.
    if (hops <= known->hops) {
      accept = !seen && emitted > timebase;
    } else if (emitted > timebase || known->is_expired(*clock_)) {
      accept = !seen;
    } else {
      accept = emitted == timebase && path_table.get_state(dest) == PathState::Unresponsive;
    }
    if (!accept) {
      ignore(false);
      return;
    }
  }

  const Bytes& raw = *packet;
  SharedBytes local_client_announce;
  // Path responses are not rebroadcast from here. A node without transport enabled still passes on
  // what its own local clients announce.
  if (!path_response && (transport_enabled || from_local_client) && rebroadcast_allowed) {
    AnnounceEntry rebroadcast;
    rebroadcast.received_on = interface_id;
    rebroadcast.packet = transport_announce_from_raw(raw, dest, hops);
    rebroadcast.timestamp = t_now;
    // The random delay keeps neighbours that heard the same announce from all repeating it at the
    // same moment. A local client's announce is due at once and starts with one retry counted, so
    // copies heard from neighbours settle it from the beginning.
    rebroadcast.retransmit_at = from_local_client ? t_now : t_now + rand_window();
    // Without a transport id the announce came straight from its destination, so the destination
    // hash stands in as the sender.
    rebroadcast.received_from = header.transport_id ? *header.transport_id : dest.bytes;
    rebroadcast.retries = from_local_client ? 1 : 0;
    rebroadcast.hops = hops;
    // The shared copy is made here because the next statement moves the packet away with the
    // entry.
    if (from_local_client) local_client_announce = make_shared_bytes(rebroadcast.packet);
    announce_table.insert(dest, std::move(rebroadcast));
  }

  const wire::PacketHash packet_hash = wire::hash::packet_hash(raw, header.header_type());
  // A stored announce is replayed under interface id 0, which in a shared-instance server is the
  // listener and elsewhere names no interface at all: neither sends, so a path onto it would
  // swallow every packet routed that way for a week.
  const bool learn_path = !(replaying_cached_announce_ && (entry == nullptr || !entry->outbound));
  if (learn_path) {
    PathEntry path = PathEntry::create(header.transport_id, hops, interface_id, mode, *clock_);
    if (known != nullptr) path.random_blobs = known->random_blobs;
    // Blobs of the previous path are carried over so that a replay is still recognised after the
    // path has changed. With 64 stored, one is dropped from the front and the new one appended,
    // which leaves 64. A blob already present, possible when an unresponsive path is replaced, is
    // not added twice.
    if (!path.has_random_blob(blob)) {
      while (path.random_blobs.size() >= kMaxRandomBlobs) path.random_blobs.pop_front();
      path.random_blobs.push_back(blob);
    }
    path.packet_hash = packet_hash;
    // The tunnel gets its own copy of the path, which must be made before `path` is moved into the
    // path table. Each path learnt this way also renews the lifetime of the tunnel.
    if (TunnelEntry* tunnel = tunnel_table.get_mut_by_interface(interface_id); tunnel != nullptr && entry != nullptr) {
      const TunnelPathStore stored = tunnel_table.store_path(
          *tunnel, dest,
          TunnelPath{path.random_blobs, path.timestamp, path.expires, path.next_hop, path.packet_hash, path.hops});
      tunnel->expires = t_now + kTunnelLifetimeSecs;
      if (stored != TunnelPathStore::Stored) {
        if (auto count = peer_warnings.note(0, PeerWarning::TunnelPathsFull)) {
          inbound_event(log::Level::Warn,
                        stored == TunnelPathStore::Evicted ? "tunnel paths full: the tunnel's oldest path dropped"
                                                           : "tunnel paths full: path not kept in the tunnel",
                        {{"max_paths_per_tunnel", tunnel_table.max_paths_per_tunnel()},
                         {"tunnel_paths", tunnel_table.path_count()},
                         {"dropped", *count}});
        }
      }
    }
    // A true result is reported as an eviction: the new path is in, and the one closest to expiry
    // was given up for it.
    if (path_table.insert(dest, std::move(path))) {
      if (auto count = peer_warnings.note(0, PeerWarning::PathTableFull)) {
        inbound_event(log::Level::Warn, "path table full: the path closest to expiry dropped",
                      {{"max_paths", path_table.max_entries()}, {"dropped", *count}});
      }
    }

    routing_state_dirty = true;
    // Waiters are woken after the path is in the table, so that a lookup they make finds it.
    fire_path_waiters(dest);
    if (recursive_discoveries.contains(dest)) {
      if (auto response = path_response_from_cached_announce(raw, dest, hops)) {
        finish_recursive_discovery(dest, make_shared_bytes(std::move(*response)), interface_id, t_now);
      }
    }
    if (debug) {
      if (header.transport_id) {
        inbound_event(log::Level::Debug, "path learned from announce",
                      {log::Field::hex("dest", dest.span()), {"hops", hops}, log::Field::hex("next_hop", *header.transport_id)});
      } else {
        inbound_event(log::Level::Debug, "path learned from announce", {log::Field::hex("dest", dest.span()), {"hops", hops}});
      }
    }
  } else if (debug) {
    inbound_event(log::Level::Debug, "cached announce not learnt as a path: its interface does not send",
                  {log::Field::hex("dest", dest.span()), {"interface_id", interface_id}});
  }

  // A local client may hang up as soon as it has handed its announce over, and the path to it
  // goes with it: its announce leaves in this turn (the path is known now), not at the next
  // retransmission pass. The entry stays due and that pass broadcasts it again.
  if (local_client_announce) {
    broadcast_announce_on_interfaces(local_client_announce, interface_id);
    release_announce_queues(t_now, local_client_announce);
  }

  // Accepted announces are cached even when no path was learnt from them, and so are path
  // responses.
  cache_announce_to_disk(packet_hash, packet, interface_id);

  const std::optional<std::array<std::uint8_t, 32>> ratchet = data->ratchet;
  if (recent_it == recent_announces.end()) {
    recent_it = recent_announces.emplace(dest, RecentAnnounce{}).first;
    recent_it->second.destination = dest;
  }
  RecentAnnounce& recent = recent_it->second;
  recent.hops = hops;
  recent.app_data = data->app_data;
  recent.received = t_now;
  // This key is what the binding check receives as the known key when the destination announces
  // itself again.
  recent.public_key = data->public_key;
  recent.ratchet = ratchet;
  recent.name_hash = data->name_hash;
  recent.packet_hash = packet_hash;
  recent.is_path_response = path_response;
  note_recent_announce(dest, t_now);

  // A local client answered a path request that another interface made. The request is erased
  // before the response is built, so it is answered at most once, and a later response finds no
  // requester.
  if (path_response && from_local_client) {
    if (auto requester = local_client_path_requests.find(dest); requester != local_client_path_requests.end()) {
      const std::uint64_t requester_interface = requester->second;
      local_client_path_requests.erase(requester);
      if (auto response = path_response_from_cached_announce(raw, dest, hops)) {
        (void)send_to_interface(requester_interface, make_shared_bytes(std::move(*response)));
      }
    }
  }

  send_announce_to_local_clients(raw, dest, hops, interface_id);

  if (local.announce_handlers.empty()) return;
  // Built only when handlers are registered. One event serves the whole loop, so it must stay
  // unchanged between handlers.
  AnnounceHandlerEvent event;
  event.destination = dest;
  event.identity = identity_hash;
  event.packet_hash = packet_hash;
  event.name_hash = data->name_hash;
  event.public_key = data->public_key;
  event.ratchet = ratchet;
  event.app_data = data->app_data;
  event.hops = hops;
  event.is_path_response = path_response;
  bool any_closed = false;
  for (auto& handler : local.announce_handlers) {
    if (path_response && !handler.accepts_path_responses) continue;
    // The filter is a destination name. Hashing it with the identity of this announcer gives the
    // destination that the name would have for it, and only an exact match is delivered.
    if (handler.filter && identity::Destination::hash_from_name_and_identity(*handler.filter, identity_hash) != dest) {
      continue;
    }
    // `try_send` does not wait, so a slow handler cannot stall the actor: when its queue is full
    // it loses this event and its drop counter goes up, while the other handlers still receive
    // theirs.
    auto sent = handler.sender.try_send(event);
    if (sent) continue;
    if (sent.error().is_full()) {
      if (handler.dropped) handler.dropped->fetch_add(1, std::memory_order_relaxed);
    } else {
      // Only noted here, because erasing from the container inside the range loop would invalidate
      // its iterators.
      any_closed = true;
    }
  }
  if (any_closed) {
    std::erase_if(local.announce_handlers, [](const AnnounceHandlerRegistration& h) { return h.sender.is_closed(); });
  }
}

}  // namespace cvn::transport
