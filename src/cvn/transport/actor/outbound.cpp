// The routing actor's way out: locally originated packets routed by destination (in-process link
// ends, a known path with the transport header added for the next hop, or a broadcast with an
// automatic path request), sends on a named interface, checked link requests, and the single
// non-blocking hand-off of a finished packet to one interface's outbound queue.
#include "cvn/crypto/random.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/transport/actor/actor.hpp"
#include "cvn/transport/constants.hpp"
#include "cvn/transport/ifac.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/link_signalling.hpp"

#include <bit>
#include <chrono>

namespace cvn::transport {

namespace log = platform::log;

namespace {

constexpr std::uint8_t kGroupDestination = 1;
constexpr platform::Duration kOutboundReceiptTimeout = std::chrono::seconds(180);
constexpr auto kAnnounceAdmissionWindow = std::chrono::seconds(120);

// A link request this node may send: its signalling parses, asks for the default mode and an MTU
// the floor can carry.
bool acceptable_link_request(ByteSpan raw, std::size_t header_len) {
  // header_len must be the length that unpack returned for this raw; what follows it is read as
  // the request. A payload that does not parse gives false, and an MTU equal to the default still
  // passes.
  auto signalling = wire::link_signalling::parse_request_signalling(raw.subspan(header_len));
  return signalling && signalling->mode == wire::kDefaultLinkMode && signalling->mtu <= wire::kDefaultLinkMtu;
}

// A Header2 image of `header` carrying `transport_id`, with `hops` as its hop byte, followed by
// everything after `header_len` bytes of `raw`.
Bytes rebuild_as_transport(ByteSpan raw, const wire::PacketHeader& header, std::size_t header_len,
                           const std::array<std::uint8_t, 16>& transport_id, std::uint8_t hops) {
  // Works on a copy, so the caller's header keeps its type and hops. The new header may differ in
  // length from the old one, which is why the payload is appended to it rather than the bytes
  // patched in place.
  wire::PacketHeader h = header;
  h.transport_type = 1;
  h.transport_id = transport_id;
  h.hops = hops;
  Bytes out = h.pack();
  const ByteSpan payload = raw.subspan(std::min(header_len, raw.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}


}  // namespace

// --- hop rewriting ---------------------------------------------------------------------------

bool TransportActor::should_apply_delta(std::uint8_t destination_type, std::uint8_t hops,
                                        std::uint64_t interface_id) const {
  // The delta is for packets still at hop 0, and a zero delta or a live shared connection rules it
  // out. Further down, an interface id that is not registered passes, while a local client or a
  // shared-instance peer does not.
  if (hops != 0 || local_hops_delta == 0 || shared_connection_up) return false;
  if (destination_type == kGroupDestination || destination_type == kPlainDestination) return false;
  auto it = interfaces.find(interface_id);
  if (it == interfaces.end()) return true;
  return it->second.role != InterfaceRole::local_client && it->second.role != InterfaceRole::shared_instance_peer;
}

SharedBytes TransportActor::mangle_hops(const Bytes& packet, const wire::PacketHeader& header, bool rebuild) const {
  // Two ways to set the hop count: a one-byte change in a copy, or, for a rebuild with a transport
  // id at hand, a new header that carries that id. A rebuild without such an id falls back to the
  // first.
  if (!rebuild || !effective_transport_id) {
    Bytes copy = packet;
    // Byte 1 is the hop count. It is replaced, not added to, which gives the same result because
    // should_apply_delta lets through only packets at 0: with a delta of 1, 0 becomes 1.
    if (copy.size() > 1) copy[1] = local_hops_delta;
    return make_shared_bytes(std::move(copy));
  }
  return make_shared_bytes(
      rebuild_as_transport(packet, header, header.size(), effective_transport_id->bytes, local_hops_delta));
}

// --- interface roles -------------------------------------------------------------------------

std::optional<InterfaceRegistrationStamp> TransportActor::registration_stamp(std::uint64_t interface_id) const {
  auto it = interfaces.find(interface_id);
  if (it == interfaces.end()) return std::nullopt;
  // Owner and generation together tell one registration from a later one under the same interface
  // id.
  return InterfaceRegistrationStamp{it->second.owner.owner_id(), it->second.generation()};
}

bool TransportActor::is_local_client_interface(std::uint64_t interface_id) const {
  auto it = interfaces.find(interface_id);
  return it != interfaces.end() && it->second.role == InterfaceRole::local_client;
}

std::vector<std::uint64_t> TransportActor::local_client_interface_ids_except(std::uint64_t interface_id) const {
  std::vector<std::uint64_t> ids;
  for (std::uint64_t id : local_client_ids) {
    // The id list may name an interface that has gone or has another role, so each is checked
    // against the map.
    if (id != interface_id && is_local_client_interface(id)) ids.push_back(id);
  }
  return ids;
}

// --- one interface ---------------------------------------------------------------------------

InterfaceSendOutcome TransportActor::try_send_to_interface(std::uint64_t interface_id, const SharedBytes& packet) {
  // Makes one attempt and returns a refusal as an outcome, with no clean-up here, so that
  // send_to_interface or the announce queue can choose between retry, drop and deregistration. The
  // span is built only with trace logging on and copes with a null packet, which is refused below.
  std::optional<log::Span> span;
  if (log::enabled(log::Level::Trace)) {
    span.emplace(log::Level::Trace, "try_send_to_interface",
                 std::initializer_list<log::Field>{{"interface_id", interface_id},
                                                   {"raw_len", packet ? packet->size() : std::size_t{0}}});
  }
  auto it = interfaces.find(interface_id);
  if (it == interfaces.end() || packet == nullptr) return InterfaceSendOutcome::Unregistered;
  InterfaceEntry& entry = it->second;
  if (!entry.registration_is_current()) return InterfaceSendOutcome::Unregistered;
  const std::size_t code_size = entry.access_code ? entry.access_code->size : 0;
  // The size must lie between 1 and kIfacMaxSize, because it is used below for the link ceiling
  // and the signature.
  if (entry.access_code && (code_size < 1 || code_size > constants::kIfacMaxSize)) {
    return InterfaceSendOutcome::Rejected;
  }
  if (!entry.accepts_clear_packet(packet->size())) return InterfaceSendOutcome::Rejected;
  // Only a local client is refused for being offline. Since send_to_interface deregisters on
  // Offline, an interface in another role can be offline and still have packets queued without
  // losing its registration.
  if (entry.role == InterfaceRole::local_client && entry.online && !entry.online->load()) {
    return InterfaceSendOutcome::Offline;
  }
  if (!entry.outbound) return InterfaceSendOutcome::NotOutbound;

  // Link requests need room for a whole link MTU floor; one of a link of this process also marks
  // which interface registration carried it, so the established link can later bind to it.
  std::optional<wire::LinkId> carried_link;
  auto parsed = wire::PacketHeader::unpack(*packet);
  if (parsed && parsed->first.packet_type == wire::PacketType::LinkRequest) {
    auto clear = entry.effective_clear_mtu();
    if (!clear || *clear < constants::kLinkMtuFloor) return InterfaceSendOutcome::Rejected;
    const wire::LinkId link_id = wire::hash::link_id_from_raw(*packet, parsed->first.header_type());
    // A sender under the link id means the link starts in this process; a request merely passed on
    // needs only the MTU floor above.
    if (local.senders.contains(Address(link_id.bytes))) {
      if (!acceptable_link_request(*packet, parsed->second)) return InterfaceSendOutcome::Rejected;
      if (!InterfacePacketCapacity{entry.clear_mtu, entry.wire_mtu, entry.link_mtu_growth}.link_ceiling(interface_id,
                                                                                                          code_size)) {
        return InterfaceSendOutcome::Rejected;
      }
      auto owners = local.link_interface_owners.find(link_id);
      // The limits are checked before the send, so the record made after it cannot exceed them. A
      // known interface must still have the same owner; a new one counts towards
      // kMaxInterfacesPerLink, a new link towards kMaxLinkInterfaceOwners.
      if (owners != local.link_interface_owners.end()) {
        auto held = owners->second.find(interface_id);
        if (held != owners->second.end()) {
          if (held->second != entry.owner.owner_id()) return InterfaceSendOutcome::Unregistered;
        } else if (owners->second.size() >= kMaxInterfacesPerLink) {
          return InterfaceSendOutcome::Unregistered;
        }
      } else if (local.link_interface_owners.size() >= kMaxLinkInterfaceOwners) {
        return InterfaceSendOutcome::QueueFull;
      }
      carried_link = link_id;
    }
  }

  SharedBytes bytes = packet;  // immutable, so the interface may share the caller's buffer
  if (entry.access_code) {
    if (entry.access_code->key == nullptr) return InterfaceSendOutcome::Rejected;
    auto signed_packet = ifac::try_ifac_sign(*packet, entry.access_code->key->span(), code_size);
    if (!signed_packet) return InterfaceSendOutcome::Rejected;
    bytes = make_shared_bytes(std::move(*signed_packet));
  }
  // Read before the move gives the buffer away, and after signing, so tx_bytes counts the bytes
  // really handed over.
  const std::size_t length = bytes->size();
  auto sent = entry.outbound_queue.try_send(std::move(bytes));
  if (!sent) return sent.error().is_full() ? InterfaceSendOutcome::QueueFull : InterfaceSendOutcome::Closed;
  entry.tx_bytes->fetch_add(length, std::memory_order_relaxed);
  // Recorded only once the queue has taken the packet. try_emplace keeps the owner already noted
  // when the same request is sent again.
  if (carried_link) local.link_interface_owners[*carried_link].try_emplace(interface_id, entry.owner.owner_id());
  return InterfaceSendOutcome::Sent;
}

// Adds the consequences to try_send_to_interface: a full queue costs the packet and is counted, a
// closed or offline interface is deregistered, and the other refusals simply return false. A
// caller must look up its interface or path again afterwards.
bool TransportActor::send_to_interface(std::uint64_t interface_id, const SharedBytes& packet) {
  const InterfaceSendOutcome outcome = try_send_to_interface(interface_id, packet);
  switch (outcome) {
    case InterfaceSendOutcome::Sent:
      return true;
    case InterfaceSendOutcome::QueueFull: {
      auto it = interfaces.find(interface_id);
      if (it == interfaces.end()) return false;
      const InterfaceEntry& entry = it->second;
      const std::uint64_t drops = entry.tx_drops->fetch_add(1, std::memory_order_relaxed) + 1;
      // Every drop counts; the log thins out to powers of two after the first few.
      if (worth_reporting(drops)) {
        frame_event(log::Level::Error, "PACKET DROPPED: interface TX channel full",
                    {{"interface_id", interface_id},
                     {"interface_name", entry.name},
                     {"queue_remaining", entry.outbound_queue.capacity()},
                     {"queue_max", entry.outbound_queue.max_capacity()},
                     {"tx_drops", drops}});
      }
      return false;
    }
    case InterfaceSendOutcome::Closed:
    case InterfaceSendOutcome::Offline: {
      const bool closed = outcome == InterfaceSendOutcome::Closed;
      auto it = interfaces.find(interface_id);
      const std::string name = it == interfaces.end() ? std::string("unknown") : it->second.name;
      frame_event(log::Level::Info,
                  closed ? "interface TX channel closed (downstream task exited); auto-deregistering"
                         : "interface marked offline; auto-deregistering",
                  {{"interface_id", interface_id}, {"interface_name", name}});
      deregister_interface_with_link_reason(
          interface_id, closed ? LinkEndpointTerminalReason::InterfaceClosed : LinkEndpointTerminalReason::InterfaceOffline);
      return false;
    }
    case InterfaceSendOutcome::Unregistered:
    case InterfaceSendOutcome::NotOutbound:
    case InterfaceSendOutcome::Rejected:
      return false;
  }
  return false;
}

// --- locally originated packets --------------------------------------------------------------

bool TransportActor::on_outbound_with_receipt_policy(const OutboundPacket& packet, bool generate_receipt) {
  // Routes one packet from this node. Order matters: in-process links are served first, then the
  // hash is noted and a receipt made, and only then does the packet leave as an announce, by
  // destination type or by path. False means that no hand-off succeeded.
  if (packet.raw == nullptr) return false;
  const Bytes& raw = *packet.raw;
  traffic.record_tx(0, raw.size());
  auto parsed = wire::PacketHeader::unpack(raw);
  if (!parsed) return false;
  const wire::PacketHeader& header = parsed->first;
  const std::size_t header_len = parsed->second;

  if (header.packet_type == wire::PacketType::LinkRequest && !acceptable_link_request(raw, header_len)) return false;

  // Both ends of a link in this process: the request goes straight to the destination's channel.
  // A link request to a local destination is never taken for a packet of an in-process link, even
  // when one of the two ends has no channel and it goes out on the network instead.
  const bool local_request =
      header.packet_type == wire::PacketType::LinkRequest && local.addresses.contains(packet.destination);
  if (local_request) {
    const wire::LinkId link_id = wire::hash::link_id_from_raw(raw, header.header_type());
    auto initiator = local.senders.find(Address(link_id.bytes));
    auto responder = local.senders.find(packet.destination);
    // If either end has no channel, the request goes on to the network part below and no route is
    // stored.
    if (initiator != local.senders.end() && responder != local.senders.end()) {
      // The route goes in before the hand-off, because the responder's packets are matched against
      // it below. A failed hand-off takes it out again, so no later packet is sent along a link
      // that was never offered.
      local.local_link_routes.insert_or_assign(link_id, LocalLinkRoute{initiator->second, responder->second});
      auto sent = responder->second.try_send(DestinationEvent{DestinationEvent::LinkRequest{
          make_shared_bytes(raw), constants::kLocalLinkResponderInterface, PacketMetrics{}, std::nullopt}});
      if (sent) {
        traffic.record_rx(0, raw.size());
        frame_event(log::Level::Debug, "in-process Link request routed to local destination",
                    {log::Field::hex("link_id", link_id.span()), log::Field::hex("dest", packet.destination.span())});
        return true;
      }
      local.local_link_routes.erase(link_id);
      ++destination_event_drops;
      frame_event(log::Level::Warn, "failed to deliver in-process Link request",
                  {log::Field::hex("link_id", link_id.span()),
                   {"drops", destination_event_drops},
                   {"err", destination_send_error_text(sent.error().is_full())}});
      return false;
    }
  }
  if (!local_request) {
    // The destination bytes are read as a link id. A packet without an attached interface is taken
    // as coming from the responder, so it goes to the initiator's channel; a failed delivery ends
    // here and does not try the network.
    const wire::LinkId as_link(packet.destination.bytes);
    if (auto route = local.local_link_routes.find(as_link); route != local.local_link_routes.end()) {
      std::optional<DestinationEventSender>& initiator = route->second.initiator;
      bool full = false;
      if (initiator) {
        auto sent = initiator->try_send(DestinationEvent{DestinationEvent::InboundPacket{
            make_shared_bytes(raw), constants::kLocalLinkInitiatorInterface, PacketMetrics{}, std::nullopt}});
        if (sent) {
          traffic.record_rx(0, raw.size());
          return true;
        }
        full = sent.error().is_full();
      }
      ++destination_event_drops;
      frame_event(log::Level::Warn, "failed to deliver in-process responder Link packet",
                  {log::Field::hex("link_id", as_link.span()),
                   {"drops", destination_event_drops},
                   {"err", destination_send_error_text(full)}});
      return false;
    }
  }

  // Noted before the packet leaves, so the list already holds it if a copy comes back. The full
  // hash serves the list, the truncated one is the key of the receipt.
  const auto [packet_hash, truncated] = wire::hash::packet_hash_pair(raw, header.header_type());
  (void)packet_hashlist.insert(packet_hash);

  if (generate_receipt && header.packet_type == wire::PacketType::Data &&
      (header.destination_type == 0 || header.destination_type == kGroupDestination)) {
    std::optional<wire::PacketReceipt::PublicKey> key;
    if (auto recent = recent_announces.find(packet.destination); recent != recent_announces.end()) {
      key = recent->second.public_key;
    }
    // Sending the same packet again keeps its receipt and the running timeout; only missing fields
    // are filled in, and the key only when the destination matches. A new receipt would start the
    // 180 s over.
    if (auto existing = receipts.find(truncated); existing != receipts.end()) {
      wire::PacketReceipt& receipt = existing->second;
      if (!receipt.destination_hash) {
        receipt.destination_hash = packet.destination;
      } else if (*receipt.destination_hash == packet.destination && !receipt.destination_public_key && key) {
        receipt.destination_public_key = key;
      }
    } else {
      wire::PacketReceipt receipt(packet_hash, truncated, kOutboundReceiptTimeout, *clock_);
      receipt.destination_hash = packet.destination;
      receipt.destination_public_key = key;
      receipts.insert_or_assign(truncated, std::move(receipt));
      if (log::enabled(log::Level::Trace)) {
        frame_event(log::Level::Trace, "generated receipt for outbound packet", {log::Field::hex("trunc", truncated.span())});
      }
    }
  }

  if (log::enabled(log::Level::Info)) {
    frame_event(log::Level::Info, "outbound packet routing",
                {{"pkt_type", wire::to_string(header.packet_type)},
                 log::Field::hex("dest", packet.destination.span()),
                 {"has_path", path_table.has_path(packet.destination)},
                 {"num_interfaces", interfaces.size()}});
  }

  if (header.packet_type == wire::PacketType::Announce) {
    const wire::DestHash announced = header.dest_hash();
    std::vector<std::uint64_t> targets;
    for (const auto& [id, entry] : interfaces) {
      if (interface_allows_announce(id, announced, std::nullopt)) targets.push_back(id);
    }
    bool any = false;
    const platform::Instant deadline = clock_->now() + kAnnounceAdmissionWindow;
    for (std::uint64_t id : targets) {
      // Each interface needs its own decision: one may take the delta while a local client gets
      // the packet unchanged. An announce without a transport id is rebuilt to carry the effective
      // one, if there is one.
      SharedBytes copy = should_apply_delta(header.destination_type, header.hops, id)
                             ? mangle_hops(raw, header, !header.transport_id)
                             : make_shared_bytes(raw);
      // The call stands first in the expression, since with the order reversed the first success
      // would skip the remaining interfaces.
      any = admit_announce(id, std::move(copy), deadline, nullptr, false, std::nullopt) || any;
    }
    return any;
  }

  switch (header.destination_type) {
    // Link traffic has to leave on the interface of its link, which this method is not told;
    // on_outbound_attached is.
    case kLinkDestination:
      frame_event(log::Level::Warn, "dropping unattached locally-originated Link packet",
                  {log::Field::hex("link_id", packet.destination.span())});
      return false;
    case kGroupDestination:
    case kPlainDestination:
      return broadcast_on_interfaces(packet.raw, std::nullopt);
    default:
      break;
  }

  const PathEntry* path = path_table.get_live(packet.destination);
  if (path == nullptr) {
    if (log::enabled(log::Level::Info)) {
      std::string names;
      for (const auto& [id, entry] : interfaces) {
        if (!entry.outbound) continue;
        if (!names.empty()) names += ",";
        names += entry.name;
      }
      frame_event(log::Level::Info, "outbound: no path, broadcasting",
                  {log::Field::hex("dest", packet.destination.span()), {"broadcast_to", names}});
    }
    const bool sent = broadcast_on_interfaces(packet.raw, std::nullopt);
    // The packet itself goes out first, then a path is asked for, whether or not the broadcast
    // succeeded. A proof asks for none.
    if (header.packet_type != wire::PacketType::Proof) on_automatic_path_request(packet.destination);
    return sent;
  }

  // Copied out of the entry: sending may deregister the interface and change the path table, which
  // could leave the pointer invalid.
  const std::uint64_t interface_id = path->interface_id;
  const std::uint8_t path_hops = path->hops;
  const std::optional<std::array<std::uint8_t, 16>> next_hop = path->next_hop;
  const bool delta = should_apply_delta(header.destination_type, header.hops, interface_id);
  if (log::enabled(log::Level::Info)) {
    auto it = interfaces.find(interface_id);
    const std::string name = it == interfaces.end() ? std::string("unknown") : it->second.name;
    if (next_hop) {
      frame_event(log::Level::Info, "outbound: routed via path",
                  {log::Field::hex("dest", packet.destination.span()),
                   {"interface_id", interface_id},
                   {"interface_name", name},
                   {"hops", path_hops},
                   log::Field::hex("next_hop", *next_hop)});
    } else {
      frame_event(log::Level::Info, "outbound: routed via path",
                  {log::Field::hex("dest", packet.destination.span()),
                   {"interface_id", interface_id},
                   {"interface_name", name},
                   {"hops", path_hops}});
    }
  }
  SharedBytes out;
  // Wrapped only with a next hop, a path of at least one hop and no transport id yet. The hop byte
  // is set in the same step: a packet at 0 leaves with 1 when a delta of 1 applies, and with 0
  // otherwise.
  if (next_hop && path_hops != 0 && !header.transport_id) {
    // The next transport node only forwards packets that name it.
    Bytes image = rebuild_as_transport(raw, header, wire::kHeader1Size, *next_hop, delta ? local_hops_delta : header.hops);
    if (log::enabled(log::Level::Debug)) {
      frame_event(log::Level::Debug, "outbound: wrapped Header1 -> Header2 for transport",
                  {{"original_len", raw.size()}, {"new_len", image.size()}, log::Field::hex("transport_id", *next_hop)});
    }
    out = make_shared_bytes(std::move(image));
  } else {
    out = delta ? mangle_hops(raw, header, false) : packet.raw;
  }
  if (!send_to_interface(interface_id, out)) return false;
  // Only a successful send refreshes the path, and the entry is looked up anew because the send
  // may have changed the table.
  if (PathEntry* live = path_table.get_live_mut(packet.destination)) live->touch(*clock_);
  return true;
}

// Sends on the interface the caller names, with no path lookup and no fallback. The ends of an
// in-process link use one of two pseudo ids; any other link packet must belong to a link bound to
// that interface.
bool TransportActor::on_outbound_attached(const OutboundPacket& packet, std::uint64_t interface_id) {
  if (packet.raw == nullptr) return false;
  const Bytes& raw = *packet.raw;
  traffic.record_tx(0, raw.size());

  const bool pseudo = interface_id == constants::kLocalLinkInitiatorInterface ||
                      interface_id == constants::kLocalLinkResponderInterface;
  const wire::LinkId as_link(packet.destination.bytes);
  if (auto route = local.local_link_routes.find(as_link); pseudo && route != local.local_link_routes.end()) {
    const bool from_responder = interface_id == constants::kLocalLinkResponderInterface;
    // The id names the sending side, so the target is the opposite end and the event carries the
    // opposite pseudo id: what the responder sends arrives as received on the initiator interface.
    std::optional<DestinationEventSender>& target = from_responder ? route->second.initiator : route->second.responder;
    const std::uint64_t receiving =
        from_responder ? constants::kLocalLinkInitiatorInterface : constants::kLocalLinkResponderInterface;
    const std::optional<InterfaceRegistrationStamp> owner = registration_stamp(receiving);
    bool full = false;
    bool sent = false;
    if (target) {
      auto r = target->try_send(DestinationEvent{
          DestinationEvent::InboundPacket{make_shared_bytes(raw), receiving, PacketMetrics{}, owner}});
      sent = r.has_value();
      full = !sent && r.error().is_full();
    }
    if (sent) {
      traffic.record_rx(0, raw.size());
      return true;
    }
    ++destination_event_drops;
    frame_event(log::Level::Warn, "failed to deliver in-process attached Link packet",
                {log::Field::hex("link_id", as_link.span()),
                 {"side", from_responder ? "responder" : "initiator"},
                 {"drops", destination_event_drops},
                 {"err", destination_send_error_text(full)}});
    return false;
  }

  auto parsed = wire::PacketHeader::unpack(raw);
  if (!parsed) return false;
  const wire::PacketHeader& header = parsed->first;

  if (header.destination_type == kLinkDestination) {
    auto it = interfaces.find(interface_id);
    if (it == interfaces.end()) return false;
    const InterfaceEntry& entry = it->second;
    if (!entry.registration_is_current()) return false;
    const wire::LinkId link_id = header.link_id();
    // An owner matches only if id, owner and generation agree and its registration is open and
    // still at that generation. An interface registered again under the same id at generation 5
    // does not match a link bound at 4.
    auto owned_by_entry = [&](std::uint64_t id, const std::optional<LinkInterfaceOwner>& owner) {
      return id == interface_id && owner && owner->owner_id == entry.owner.owner_id() &&
             owner->generation == entry.generation() && owner->registration && !owner->registration->is_closed() &&
             owner->registration->current_generation() == owner->generation;
    };
    bool bound = false;
    // A link in the table may use either of its two sides. If neither matches, the link endpoints
    // are tried in both roles.
    if (const LinkEntry* link = link_table.get(link_id)) {
      bound = owned_by_entry(link->next_hop_interface, link->next_hop_owner) ||
              owned_by_entry(link->received_on_interface, link->received_on_owner);
    }
    for (LinkEndpointRole role : {LinkEndpointRole::Initiator, LinkEndpointRole::Responder}) {
      if (bound) break;
      auto endpoint = link_endpoints.find(LinkEndpointKey{link_id, role});
      if (endpoint == link_endpoints.end()) continue;
      const LinkEndpointBinding& binding = endpoint->second.binding;
      bound = binding.interface_id == interface_id && binding.interface_owner &&
              binding.interface_owner->owner_id == entry.owner.owner_id() &&
              binding.interface_owner->generation == entry.generation();
    }
    if (!bound) return false;
  }

  // Noted only after the binding check, so a refused link packet is not recorded as seen.
  const wire::PacketHash packet_hash = wire::hash::packet_hash(raw, header.header_type());
  (void)packet_hashlist.insert(packet_hash);

  SharedBytes out = packet.raw;
  // Only an announce without a transport id gets a new header; for other packets the hop byte
  // alone is changed.
  if (should_apply_delta(header.destination_type, header.hops, interface_id)) {
    out = mangle_hops(raw, header, header.packet_type == wire::PacketType::Announce && !header.transport_id);
  }
  if (header.packet_type == wire::PacketType::Announce) {
    return admit_announce(interface_id, std::move(out), clock_->now() + kAnnounceAdmissionWindow, nullptr, true,
                          std::nullopt);
  }
  return send_to_interface(interface_id, out);
}

// Checks a link request in advance so the caller learns why it cannot go, where
// on_outbound_with_receipt_policy only returns false. State changes begin with that call; what
// comes before it only reads.
std::expected<void, LinkRequestDispatchError> TransportActor::dispatch_link_request_checked(
    const OutboundPacket& packet) {
  using E = LinkRequestDispatchError;
  if (packet.raw == nullptr) return std::unexpected(E(E::InvalidRequest{}));
  const Bytes& raw = *packet.raw;
  auto parsed = wire::PacketHeader::unpack(raw);
  if (!parsed || parsed->first.destination_type != 0 || parsed->first.packet_type != wire::PacketType::LinkRequest ||
      parsed->first.dest_hash() != packet.destination || !acceptable_link_request(raw, parsed->second)) {
    return std::unexpected(E(E::InvalidRequest{}));
  }

  // A local destination skips the capacity check, as its request may be delivered in process.
  if (!local.addresses.contains(packet.destination)) {
    // Same calculation as in try_send_to_interface, so a request that would be refused there for
    // its ceiling is caught here with the error.
    auto ceiling_of = [&](const InterfaceEntry& entry) {
      const std::size_t code_size = entry.access_code ? entry.access_code->size : 0;
      return InterfacePacketCapacity{entry.clear_mtu, entry.wire_mtu, entry.link_mtu_growth}.link_ceiling(
          entry.interface_id, code_size);
    };
    // A live path settles the interface, so only its ceiling counts. Without one the request is
    // broadcast, and a single interface with room is enough.
    if (const PathEntry* path = path_table.get_live(packet.destination)) {
      auto it = interfaces.find(path->interface_id);
      if (it == interfaces.end()) return std::unexpected(E(E::NoEligibleInterface{}));
      if (auto ceiling = ceiling_of(it->second); !ceiling) return std::unexpected(E(E::Capacity{ceiling.error()}));
    } else {
      std::optional<InterfaceCapacityError> first_error;
      bool any = false;
      for (const auto& [id, entry] : interfaces) {
        if (!entry.outbound || !entry.registration_is_current() || entry.outbound_queue.is_closed()) continue;
        auto ceiling = ceiling_of(entry);
        if (ceiling) {
          any = true;
          break;
        }
        // If none has room, the first error met is reported: two interfaces both too small give
        // Capacity, no usable interface at all gives NoEligibleInterface.
        if (!first_error) first_error = ceiling.error();
      }
      if (!any) {
        if (first_error) return std::unexpected(E(E::Capacity{*first_error}));
        return std::unexpected(E(E::NoEligibleInterface{}));
      }
    }
  }

  std::optional<wire::LinkId> noted;
  // The attempt is remembered only for a link id registered among the local addresses, and it is
  // recorded below only after the send worked.
  if (path_recovery) {
    const wire::LinkId link_id = wire::hash::link_id_from_raw(raw, parsed->first.header_type());
    if (local.addresses.contains(Address(link_id.bytes))) noted = link_id;
  }
  if (!on_outbound_with_receipt_policy(packet, false)) return std::unexpected(E(E::NoEligibleInterface{}));
  if (noted) record_route_attempt(FailedRouteAttempt{FailedRouteAttempt::LinkRequest{*noted}}, packet.destination);
  return {};
}

void TransportActor::broadcast_path_request(const wire::DestHash& destination) {
  // Sixteen fresh random bytes go with each request, so two requests for one destination differ.
  forward_path_request(destination, std::nullopt, crypto::random_bytes(16), false);
  // The hash's hex text is built only when the event can be seen.
  if (log::enabled(log::Level::Debug)) {
    frame_event(log::Level::Debug, "path request broadcast", {log::Field::hex("dest", destination.span())});
  }
}

}  // namespace cvn::transport
