// Data packets after the inbound pipeline: plain broadcasts relayed for local shared-instance
// clients, link traffic along the link table, path requests, tunnel synthesis and cache requests
// to the transport's control destinations, delivery to destinations of this process, and transit
// forwarding along a known path with a reverse entry for the proof's way back.
#include "cvn/crypto/ed25519.hpp"
#include "cvn/crypto/sha.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/transport/actor/actor.hpp"
#include "cvn/transport/path_request_tags.hpp"
#include "cvn/wire/hash.hpp"

#include <algorithm>
#include <cstring>

namespace cvn::transport {

namespace log = platform::log;

namespace {

// Sorts each packet by a fixed order of tests: relay of plain broadcasts, link table, control
// destinations, cache requests, local delivery, and last transit forwarding. The first stage that
// claims a packet ends its way, except the broadcast relay, which lets it go on. Path requests are
// answered from the path table and the announce cache through the announce table, or passed on
// when no answer is known. Transit packets leave a reverse entry before they are sent, and the
// path they used is touched afterwards.
constexpr std::size_t kDestinationHashSize = 16;
constexpr std::size_t kMaxRequestTag = 16;
// Time span given to the duplicate check for a pair of requested destination and tag.
constexpr double kPathRequestTagWindowSecs = 120.0;
constexpr std::size_t kCacheRequestSize = 32;
// Cached announces with this many hops or more are treated as a miss.
constexpr std::uint8_t kMaxCachedHops = 128;

const wire::DestHash& tunnel_synthesis_destination() {
  // Computed on the first call and kept, since process_data compares it with the destination of
  // each packet.
  static const wire::DestHash hash =
      identity::Destination::hash_from_name_and_identity("cvntransport.tunnel.synthesize", std::nullopt);
  return hash;
}

// `header`'s image with the given header form and transport id, then `payload`, in one buffer.
Bytes rewrite_header(const wire::PacketHeader& header, const std::array<std::uint8_t, 16>* transport_id,
                     ByteSpan payload) {
  // The presence of a transport id alone picks the header form; the form the packet arrived with
  // plays no part.
  const std::size_t header_size = transport_id != nullptr ? wire::kHeader2Size : wire::kHeader1Size;
  // Sized in full beforehand, because the writes below go through a raw pointer without bounds
  // checks. Flags, hops, the 16-byte destination and the context make 19 bytes, and a transport id
  // makes it 35.
  Bytes out(header_size + payload.size());
  const wire::Flags flags{transport_id != nullptr ? wire::HeaderType::Header2 : wire::HeaderType::Header1,
                          header.context_flag, static_cast<std::uint8_t>(transport_id != nullptr ? 1 : 0),
                          header.destination_type, header.packet_type};
  std::uint8_t* p = out.data();
  *p++ = flags.pack();
  *p++ = header.hops;
  if (transport_id != nullptr) {
    std::memcpy(p, transport_id->data(), transport_id->size());
    p += transport_id->size();
  }
  std::memcpy(p, header.destination_hash.data(), header.destination_hash.size());
  p += header.destination_hash.size();
  *p++ = static_cast<std::uint8_t>(header.context);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(p, payload.data(), payload.size());
  return out;
}

// Path requests with these modes on the receiving interface may start a recursive discovery.
bool discovery_mode(InterfaceMode mode) {
  // The remaining modes start a discovery only when the interface has recursive_path_requests set.
  return mode == InterfaceMode::Gateway || mode == InterfaceMode::AccessPoint || mode == InterfaceMode::Roaming ||
         mode == InterfaceMode::Internal;
}

}  // namespace

// Decides whether a packet may be passed on and builds the image for the next hop, without sending
// or changing any table. An empty result means the packet is not forwarded.
std::optional<TransportActor::ForwardCandidate> TransportActor::transport_forward_candidate(
    const Bytes& packet, const wire::PacketHeader& header, const LocalClientFlags& flags) const {
  const PathEntry* path = path_table.get_live(header.dest_hash());
  if (path == nullptr) return std::nullopt;
  // Two missing ids do not count as a match; both must be present and equal.
  const bool addressed_here =
      header.transport_id && effective_transport_id && *header.transport_id == effective_transport_id->bytes;
  // With a local client at either end, the packet may lack a transport id and transport may be
  // switched off. Just an id that names another node stops it.
  if (flags.from_local_client || flags.path_is_local_client) {
    if (header.transport_id && !addressed_here) return std::nullopt;
  } else if (!addressed_here || !transport_enabled) {
    return std::nullopt;
  }
  const std::size_t header_len = header.size();
  if (packet.size() < header_len) return std::nullopt;
  const ByteSpan payload = ByteSpan(packet).subspan(header_len);

  Bytes out;
  // At two or more hops, the next node must find its own id in the header to take the packet on,
  // so the id is replaced with that of the next hop.
  if (path->hops >= 2) {
    if (!path->next_hop) return std::nullopt;
    out = rewrite_header(header, &*path->next_hop, payload);
  } else if (path->hops == 1 || (flags.concerns_local_client && local_hops_delta != 0 && header.transport_id)) {
    // One hop away there is no further transport node, so the id is removed and the packet gets
    // shorter by 16 bytes.
    out = rewrite_header(header, nullptr, payload);
  } else {
    // The length stays the same here; the hop byte is written from the parsed header, which holds
    // the count to pass on.
    out = packet;
    out[1] = header.hops;
  }
  // Comes after the three cases because it overrides the hop byte in whichever image was built.
  if (flags.from_local_client && !flags.concerns_local_client && local_hops_delta != 0) out[1] = local_hops_delta;
  return ForwardCandidate{path->interface_id, make_shared_bytes(std::move(out))};
}

// The order of the stages matters. Link traffic and control destinations have to be taken out
// before the local and transit stages, which look at the destination alone and would deliver or
// forward them as ordinary data.
void TransportActor::process_data(const SharedBytes& packet, const wire::PacketHeader& header, std::size_t header_len,
                                  std::uint64_t interface_id, const PacketMetrics& metrics) {
  const wire::DestHash destination = header.dest_hash();
  const LocalClientFlags flags = local_client_flags(destination, interface_id);
  const bool path_request = destination == path_request_destination();
  const bool tunnel_synthesis = destination == tunnel_synthesis_destination();

  // A plain broadcast reaches the local clients of a shared instance too, and goes on below.
  if (!path_request && !tunnel_synthesis && header.destination_type == kPlainDestination &&
      header.transport_type == 0) {
    // A client's broadcast goes to all other outbound interfaces, while one from outside is handed
    // to the local clients and not repeated elsewhere.
    if (flags.from_local_client) {
      (void)broadcast_on_interfaces(packet, interface_id);
    } else {
      for (std::uint64_t id : local_client_interface_ids_except(interface_id)) (void)send_to_interface(id, packet);
    }
  }

  if (route_link_packet_via_link_table(packet, header, interface_id, "data")) return;

  if (path_request) {
    handle_inbound_path_request(packet, header_len, interface_id, flags);
    return;
  }
  if (tunnel_synthesis) {
    handle_tunnel_synthesis(packet, header_len, interface_id);
    return;
  }
  // Chosen by context and not by destination, so a cache request is handled here even if its
  // destination is local.
  if (header.context == wire::PacketContext::CacheRequest) {
    handle_cache_request(packet, header_len);
    return;
  }

  const bool is_local = local.addresses.contains(destination);
  auto sender = local.senders.find(destination);
  if (log::enabled(log::Level::Debug)) {
    std::string registered;
    for (const Address& address : local.addresses) {
      if (!registered.empty()) registered += ",";
      registered += address.to_hex();
    }
    inbound_event(log::Level::Debug, "data packet routing",
                  {log::Field::hex("dest", destination.span()),
                   {"is_local", is_local},
                   {"has_channel", sender != local.senders.end()},
                   {"registered_dests", registered}});
  }

  if (is_local) {
    // An own address without a channel ends here; the packet is not forwarded as transit.
    if (sender == local.senders.end()) return;
    const std::optional<InterfaceRegistrationStamp> owner = registration_stamp(interface_id);
    // A try_send, so a slow receiver cannot hold up the actor. If the channel is full the packet
    // is lost and counted.
    auto sent = sender->second.try_send(
        DestinationEvent{DestinationEvent::InboundPacket{packet, interface_id, metrics, owner}});
    if (!sent) {
      ++destination_event_drops;
      // The drop counter rises with each loss, but the warning is logged only when `note` hands
      // back a count.
      if (auto count = peer_warnings.note(interface_id, PeerWarning::LocalDeliveryDropped)) {
        inbound_event(log::Level::Warn, "failed to deliver InboundPacket to local destination (channel full)",
                      {log::Field::hex("dest", destination.span()),
                       {"drops", destination_event_drops},
                       {"err", destination_send_error_text(sent.error().is_full())},
                       {"count", *count}});
      }
    }
    return;
  }

  auto candidate = transport_forward_candidate(*packet, header, flags);
  if (!candidate) return;
  // The pipeline hashed this packet already; the truncated hash is that hash's first 16 bytes.
  wire::TruncatedHash truncated;
  if (inbound_hash_ != nullptr) {
    std::copy_n(inbound_hash_->begin(), truncated.bytes.size(), truncated.bytes.begin());
  } else {
    // Without the pipeline's stored hash, the same value is computed from the packet.
    truncated = wire::hash::truncated_packet_hash(*packet, header.header_type());
  }
  // Written before the send, so the way back is known by the time a proof can arrive. It ties the
  // packet hash to the interface it came from and the one it leaves on.
  if (reverse_table.insert_with_outbound(truncated, interface_id, candidate->interface_id)) {
    if (auto count = peer_warnings.note(0, PeerWarning::ReverseTableFull)) {
      inbound_event(log::Level::Warn, "reverse table full: oldest entry dropped",
                    {{"max_entries", reverse_table.max_entries()}, {"dropped", *count}});
    }
  }
  const std::uint64_t via = candidate->interface_id;
  (void)send_to_interface(via, candidate->packet);
  // Looked up again because a send may deregister an interface. The send result is ignored, so the
  // path is touched even if the send failed.
  if (PathEntry* live = path_table.get_live_mut(destination)) live->touch(*clock_);
  if (log::enabled(log::Level::Trace)) {
    inbound_event(log::Level::Trace, "data packet forwarded",
                  {log::Field::hex("dest", destination.span()), {"via_interface", via}});
  }
}

// Handles a request in stages: parse, drop repeats, answer for an own destination, answer from the
// cache, and last pass it on. A later stage runs only when the earlier ones had no answer, and a
// request that must not be answered ends the method instead of falling through.
void TransportActor::handle_inbound_path_request(const SharedBytes& packet, std::size_t header_len,
                                                 std::uint64_t interface_id, const LocalClientFlags& flags) {
  const Bytes& raw = *packet;
  // The first test guards the unsigned subtraction in the second, which would wrap to a huge value
  // for a packet shorter than its header.
  if (raw.size() < header_len || raw.size() - header_len < kDestinationHashSize) return;
  const ByteSpan payload = ByteSpan(raw).subspan(header_len);
  wire::DestHash requested;
  std::copy_n(payload.begin(), kDestinationHashSize, requested.bytes.begin());
  std::optional<std::array<std::uint8_t, 16>> requester;
  ByteSpan tag;
  // The length alone tells the layouts apart. A payload of 24 bytes is a destination and an 8-byte
  // tag, 32 bytes a destination and a 16-byte tag, and 40 bytes a destination, a requester and an
  // 8-byte tag.
  if (payload.size() > 32) {
    requester.emplace();
    std::copy_n(payload.begin() + 16, 16, requester->begin());
    // Cuts the tag at 16 bytes: with a payload of 60 bytes, the last 12 are ignored.
    tag = payload.subspan(32, std::min<std::size_t>(payload.size(), 48) - 32);
  } else if (payload.size() > kDestinationHashSize) {
    tag = payload.subspan(kDestinationHashSize);
  }
  // Some of the messages are only of interest on a node that forwards for others.
  const log::Level chatty = transport_enabled ? log::Level::Debug : log::Level::Trace;
  const auto dest_field = [&] { return log::Field::hex("dest", requested.span()); };

  // Without a tag a repeat could not be told from a new request, so such requests are not
  // processed.
  if (tag.empty()) {
    if (log::enabled(chatty)) inbound_event(chatty, "ignoring tagless path request", {dest_field()});
    return;
  }
  auto receiving = interfaces.find(interface_id);
  // Counted before the duplicate check, so repeats add to the interface's request rate as well.
  if (receiving != interfaces.end()) receiving->second.ingress.received_path_request();

  const double t = now();
  const std::size_t tag_len = std::min(tag.size(), kMaxRequestTag);
  // The destination is part of the key, so the same tag used for two destinations counts as two
  // requests.
  Bytes unique(kDestinationHashSize + tag_len);
  std::memcpy(unique.data(), requested.bytes.data(), kDestinationHashSize);
  std::memcpy(unique.data() + kDestinationHashSize, tag.data(), tag_len);
  // Has to come before any answer or forwarding; otherwise a request that returns over another
  // interface would be passed on again and could circle between nodes.
  if (!note_path_request_tag(recent_path_request_tags, std::move(unique), t, kPathRequestTagWindowSecs)) {
    if (log::enabled(log::Level::Trace)) inbound_event(log::Level::Trace, "ignoring duplicate path request", {dest_field()});
    return;
  }
  const Bytes tag_bytes(tag.begin(), tag.end());

  if (local.addresses.contains(requested)) {
    if (log::enabled(log::Level::Debug)) {
      inbound_event(log::Level::Debug, "answering path request — destination is local", {dest_field()});
    }
    if (auto sender = local.senders.find(requested); sender != local.senders.end()) {
      AnnounceRequest request{interface_id, std::string(), tag_bytes, true};
      // The owner of the destination is asked to announce itself; no response is built here from
      // the cache.
      auto sent = sender->second.try_send(DestinationEvent{DestinationEvent::AnnounceRequested{std::move(request)}});
      if (!sent) {
        ++destination_event_drops;
        if (auto count = peer_warnings.note(interface_id, PeerWarning::LocalDeliveryDropped)) {
          inbound_event(log::Level::Warn, "failed to send AnnounceRequested for local path request",
                        {dest_field(),
                         {"drops", destination_event_drops},
                         {"err", destination_send_error_text(sent.error().is_full())},
                         {"count", *count}});
        }
      }
    }
    // Runs even when the destination has no channel or its channel was full, as the destination is
    // known to be here in either case.
    fire_path_waiters(requested);
    return;
  }

  const PathEntry* path = path_table.get_live(requested);
  // Remembers which interface asked for a destination behind a local client. A later request for
  // the same destination replaces the interface noted before.
  if (!flags.from_local_client && path != nullptr && is_local_client_interface(path->interface_id)) {
    local_client_path_requests.insert_or_assign(requested, interface_id);
  }

  const bool roaming = receiving != interfaces.end() && receiving->second.mode == InterfaceMode::Roaming;
  if ((flags.from_local_client || transport_enabled) && path != nullptr) {
    // The route to the destination leads through the requester itself, so an answer would point it
    // back at this node and form a loop.
    if (requester && path->next_hop && *requester == *path->next_hop) {
      if (log::enabled(log::Level::Debug)) {
        inbound_event(log::Level::Debug, "not answering path request — requester is our next hop", {dest_field()});
      }
      return;
    }
    // On a roaming interface, a path learned from that same interface is not offered back to it.
    if (roaming && path->interface_id == interface_id) {
      if (log::enabled(log::Level::Debug)) {
        inbound_event(log::Level::Debug, "not answering path request on roaming interface learned from same interface",
                      {dest_field()});
      }
      return;
    }
    // A path without a cached announce does not end the request; it falls through to the
    // forwarding stages below.
    std::optional<Bytes> cached;
    if (path->packet_hash) cached = cached_announce_raw(*path->packet_hash);
    if (cached) {
      const std::uint8_t path_hops = path->hops;
      const bool path_local_client = is_local_client_interface(path->interface_id);
      auto response = path_response_from_cached_announce(*cached, requested, path_hops);
      // A cached announce that does not parse or has too many hops ends the request here, unlike a
      // missing one.
      if (!response) return;
      if (log::enabled(chatty)) {
        inbound_event(chatty, "answering path request — path is known, queueing path response",
                      {dest_field(), {"hops", path_hops}});
      }
      // At time 100 the response is due at 100.4, or at 101.9 on a roaming interface. If a local
      // client is on either side it is due at once, and that case is tested first, so it also wins
      // over roaming.
      double delay = 0.4;
      if (flags.from_local_client || path_local_client) {
        delay = 0.0;
      } else if (roaming) {
        delay = 1.9;
      }
      // The response is not sent from here; it is stored in the announce table with its due time
      // and bound to the asking interface.
      AnnounceEntry entry;
      entry.attached_interface = interface_id;
      entry.packet = std::move(*response);
      entry.timestamp = t;
      entry.retransmit_at = t + delay;
      // All zeros when the request named no requester.
      entry.received_from = requester.value_or(std::array<std::uint8_t, 16>{});
      entry.path_response = true;
      entry.hops = path_hops;
      announce_table.insert(requested, std::move(entry));
      return;
    }
  }

  // Does not depend on transport_enabled, so clients of a shared instance can search for paths on
  // a node that does not forward for others.
  if (flags.from_local_client) {
    if (log::enabled(chatty)) inbound_event(chatty, "forwarding path request from local shared client", {dest_field()});
    forward_path_request(requested, interface_id, tag_bytes, false);
    return;
  }
  if (transport_enabled && receiving != interfaces.end() &&
      (receiving->second.recursive_path_requests || discovery_mode(receiving->second.mode))) {
    // Checked before the discovery is registered, so a limited request leaves no discovery behind.
    if (receiving->second.ingress.should_ingress_limit_pr()) {
      if (log::enabled(log::Level::Debug)) {
        inbound_event(log::Level::Debug, "not forwarding recursive path request — ingress PR burst active",
                      {dest_field(), {"interface_id", interface_id}});
      }
      return;
    }
    // A false result means the request is not sent out again, which keeps several askers for one
    // destination from multiplying the traffic.
    if (begin_or_join_recursive_discovery(requested, interface_id, t)) {
      forward_path_request(requested, interface_id, tag_bytes, true);
    }
    return;
  }
  const std::vector<std::uint64_t> clients = local_client_interface_ids_except(interface_id);
  // Also reached with transport off, so local clients are still asked for a destination this node
  // has no answer for.
  bool any_local_client = !clients.empty() || is_local_client_interface(interface_id);
  if (any_local_client) {
    if (log::enabled(chatty)) inbound_event(chatty, "forwarding path request to local shared clients", {dest_field()});
    for (std::uint64_t id : clients) send_path_request(requested, id, std::nullopt, false, now());
    return;
  }
  if (log::enabled(chatty)) {
    inbound_event(chatty, "ignoring unknown path request on non-discovery interface",
                  {dest_field(), {"interface_id", interface_id}});
  }
}

// Checks length, key and signature in this order, and each failure ends without a change to the
// tunnels. The state is touched in the last line, after the signature has matched.
void TransportActor::handle_tunnel_synthesis(const SharedBytes& packet, std::size_t header_len,
                                             std::uint64_t interface_id) {
  const Bytes& raw = *packet;
  // The length test comes first because a subspan that starts beyond the end is undefined.
  const auto data = raw.size() < header_len ? std::nullopt : TunnelSynthesisData::from_bytes(ByteSpan(raw).subspan(header_len));
  if (!data) {
    if (log::enabled(log::Level::Trace)) {
      inbound_event(log::Level::Trace, "tunnel synthesis data too short or malformed", {{"interface_id", interface_id}});
    }
    return;
  }
  // The signing key is the second half of the public key, bytes 32 to 63.
  auto key = crypto::Ed25519PublicKey::from_bytes(ByteSpan(data->public_key).subspan(32, 32));
  if (!key) {
    if (log::enabled(log::Level::Debug)) {
      inbound_event(log::Level::Debug, "tunnel synthesis invalid Ed25519 public key", {{"interface_id", interface_id}});
    }
    return;
  }
  // Verifies the bytes as received rather than a rebuilt form, so the result does not depend on
  // how the fields were decoded.
  if (!key->verify(ByteSpan(raw).subspan(header_len, TunnelSynthesisData::kSignedSize), data->signature)) {
    if (log::enabled(log::Level::Debug)) {
      inbound_event(log::Level::Debug, "tunnel synthesis signature verification failed",
                    {{"interface_id", interface_id}});
    }
    return;
  }
  const TunnelId tunnel_id = data->tunnel_id();
  if (log::enabled(log::Level::Debug)) {
    inbound_event(log::Level::Debug, "tunnel synthesis request validated",
                  {log::Field::hex("tunnel_id", ByteSpan(tunnel_id).first(16)), {"interface_id", interface_id}});
  }
  synthesize_tunnel_from_request(tunnel_id, data->random_hash, interface_id);
}

// Looks up the requested packet hash in the path table first and reads the cached announce only
// after a match. Each miss ends without an answer to the requester.
void TransportActor::handle_cache_request(const SharedBytes& packet, std::size_t header_len) {
  const Bytes& raw = *packet;
  // Keeps the subtraction below from wrapping around.
  if (raw.size() < header_len) {
    if (log::enabled(log::Level::Trace)) inbound_event(log::Level::Trace, "cache request: packet too short for header", {});
    return;
  }
  const std::size_t len = raw.size() - header_len;
  // The payload must be exactly one full packet hash; longer ones are ignored too, not cut.
  if (len != kCacheRequestSize) {
    if (log::enabled(log::Level::Trace)) {
      inbound_event(log::Level::Trace, "cache request: payload is not 32 bytes (expected packet hash), ignoring",
                    {{"len", len}});
    }
    return;
  }
  wire::PacketHash hash{};
  std::copy_n(raw.begin() + static_cast<std::ptrdiff_t>(header_len), kCacheRequestSize, hash.begin());
  // Cache requests skip the duplicate filter, so a replayed one must stay as cheap as a look-up.
  const wire::DestHash* found = path_table.find_by_packet_hash(hash);
  if (found == nullptr) {
    if (log::enabled(log::Level::Trace)) {
      inbound_event(log::Level::Trace, "cache request miss — no path entry with matching packet hash",
                    {log::Field::hex("hash", hash)});
    }
    return;
  }
  const wire::DestHash destination = *found;
  const PathEntry* held = path_table.get(destination);
  // Used for the log line alone; the replayed announce keeps the hop count of its stored header.
  const std::uint8_t hops = held != nullptr ? held->hops : 0;
  // Comes after the path table match, so a request with an unknown hash never causes a read of the
  // stored announces.
  auto cached = cached_announce_raw(hash);
  if (!cached) {
    if (log::enabled(log::Level::Trace)) {
      inbound_event(log::Level::Trace, "cache request: path entry found but no cached announce on disk",
                    {log::Field::hex("dest", destination.span())});
    }
    return;
  }
  auto parsed = wire::PacketHeader::unpack(*cached);
  // An entry that cannot be parsed, or has 128 or more hops, is not replayed.
  if (!parsed || parsed->first.hops >= kMaxCachedHops) {
    if (log::enabled(log::Level::Trace)) {
      inbound_event(log::Level::Trace, "cache request: cached announce failed to parse, treating as miss", {});
    }
    return;
  }
  if (log::enabled(log::Level::Debug)) {
    inbound_event(log::Level::Debug, "cache request hit — replaying cached announce",
                  {log::Field::hex("dest", destination.span()), {"hops", hops}, log::Field::hex("hash", hash)});
  }
  // Goes through the announce queues, so interface policy and pacing apply. If an announce of the
  // same emission already waits for this destination, the replay adds no second entry. With
  // transport off, a hit is logged but nothing is queued.
  if (transport_enabled) broadcast_announce_on_interfaces(make_shared_bytes(std::move(*cached)), std::nullopt);
}

}  // namespace cvn::transport
