// Links through this node: link requests delivered to a destination of this process or forwarded
// one hop with their MTU signalling attenuated and a transit entry made, and later link packets
// moved along that entry in whichever direction they travel.
#include "cvn/platform/log.hpp"
#include "cvn/transport/actor/actor.hpp"
#include "cvn/transport/link_transit.hpp"
#include "cvn/wire/hash.hpp"

#include <algorithm>
#include <cmath>

namespace cvn::transport {

namespace log = platform::log;

namespace {


// Contexts whose packets may legitimately repeat on a link (resource parts and requests, resource
// proofs, cache requests, channel frames, keepalives): they skip the duplicate claim.
bool repeatable_link_context(wire::PacketContext context) {
  using C = wire::PacketContext;
  // A context listed here never enters the packet hash list, so the same bytes may cross the link
  // any number of times. Any context not listed, including one added to the enum later, falls to
  // the default and passes once only.
  switch (context) {
    case C::Resource:
    case C::ResourceReq:
    case C::ResourcePrf:
    case C::CacheRequest:
    case C::Channel:
    case C::Keepalive:
      return true;
    default:
      return false;
  }
}

// Only an entry that is not yet validated can run out. A timeout that is infinite or NaN counts as
// passed, so a bad value cannot keep a pending entry open, and the limit itself is outside: with a
// timeout of 118.0, 117.9 still forwards and 118.0 does not.
bool pending_proof_deadline_passed(const LinkEntry& entry, double now) {
  return !entry.validated && !(std::isfinite(entry.proof_timeout) && now < entry.proof_timeout);
}

}  // namespace

// Gives the reason a try_send on a destination channel failed, for log fields only; the callers
// here and in local.cpp treat a full channel and a closed one alike, as a counted drop.
const char* destination_send_error_text(bool full) { return full ? "no available capacity" : "channel closed"; }

// Works out whether a packet comes from a local client, leads to one, or merely concerns one. The
// second flag implies the third, and all stay at their defaults while no local client is
// registered.
TransportActor::LocalClientFlags TransportActor::local_client_flags(const wire::DestHash& destination,
                                                                    std::uint64_t interface_id) const {
  LocalClientFlags flags;
  // Every flag needs a registered local client; without one there is nothing to look up.
  if (local_client_ids.empty()) return flags;
  flags.from_local_client = is_local_client_interface(interface_id);
  if (const PathEntry* path = path_table.get_live(destination)) {
    flags.path_is_local_client = is_local_client_interface(path->interface_id);
  }
  flags.concerns_local_client = flags.path_is_local_client;
  // Without a path that leads to a local client, the destination may still be the hash of a packet
  // that passed through here. The same bytes are therefore looked up as a truncated hash in the
  // reverse table, and the interface that packet came in on decides.
  if (!flags.concerns_local_client) {
    if (const ReverseEntry* reverse = reverse_table.get(wire::TruncatedHash(destination.bytes))) {
      flags.concerns_local_client = is_local_client_interface(reverse->received_on_interface);
    }
  }
  return flags;
}

// An entry may be used only while both of its interfaces are still the registrations it was made
// with. An id alone cannot show that, because another registration can take the same id: an entry
// that recorded generation 3 is refused once the registration stands at 4.
bool TransportActor::link_registration_is_current(const LinkEntry& entry) const {
  if (interfaces.empty()) return false;
  auto side_current = [&](std::uint64_t interface_id, const std::optional<LinkInterfaceOwner>& recorded) {
    if (!recorded || recorded->registration == nullptr) return false;
    const RegistrationState& state = *recorded->registration;
    // Read once, so that the recorded generation and the one held by the interface table are both
    // compared with the same value, even if the registration moves on in between.
    const std::uint64_t current = state.current_generation();
    if (state.is_closed() || current != recorded->generation) return false;
    auto it = interfaces.find(interface_id);
    return it != interfaces.end() && it->second.owner.owner_id() == recorded->owner_id &&
           it->second.generation() == current;
  };
  return side_current(entry.next_hop_interface, entry.next_hop_owner) &&
         side_current(entry.received_on_interface, entry.received_on_owner);
}

// Moves a link packet one step along its table entry. True means the packet is dealt with, whether
// sent on or dropped; false means it is not this table's to handle and is left to the caller.
// Checks run from entry state to direction to duplicates, and the hash is claimed only once a
// packet has passed all the others.
bool TransportActor::route_link_packet_via_link_table(const SharedBytes& packet, const wire::PacketHeader& header,
                                                      std::uint64_t interface_id, std::string_view kind) {
  if (header.destination_type != kLinkDestination) return false;
  // Links that end in this process have their id among the local addresses, put there by
  // RegisterLink, so their packets must not be relayed even though a table entry exists for them.
  if (local.addresses.contains(Address(header.destination_hash))) return false;
  const wire::LinkId link_id = header.link_id();
  LinkEntry* entry = link_table.get_mut(link_id);
  if (entry == nullptr) return false;

  // A replaced interface or an oversized packet ends here without a log line, and with true, so
  // nothing else tries to carry it. A packet of exactly the entry's MTU still passes.
  if (!link_registration_is_current(*entry) || packet->size() > entry->mtu) return true;
  const double t = now();
  if (pending_proof_deadline_passed(*entry, t)) {
    if (log::enabled(log::Level::Trace)) {
      inbound_event(log::Level::Trace, "expired pending transit Link cannot forward traffic",
                    {log::Field::hex("link_id", link_id.span())});
    }
    return true;
  }

  const std::uint64_t next_hop = entry->next_hop_interface;
  const std::uint64_t received_on = entry->received_on_interface;
  const bool from_local_client = is_local_client_interface(interface_id);
  const bool next_hop_local = is_local_client_interface(next_hop);
  const bool received_on_local = is_local_client_interface(received_on);
  // With transport disabled this node still relays for its own local clients: one of them as the
  // sender or on either side of the entry is enough. Otherwise the packet is handed back
  // unclaimed.
  if (!(from_local_client || next_hop_local || received_on_local || transport_enabled)) return false;

  const std::uint8_t hops = header.hops;
  std::uint64_t out = 0;
  // Both sides lie on one interface, so the arrival interface cannot tell the direction. Either
  // recorded hop count is accepted, and the packet goes back out on that interface.
  if (next_hop == received_on) {
    if (hops != entry->remaining_hops && hops != entry->hops) {
      if (log::enabled(log::Level::Trace)) {
        inbound_event(log::Level::Trace, "link packet hop mismatch, not transporting",
                      {log::Field::hex("link_id", link_id.span()),
                       {"actual_hops", hops},
                       {"remaining_hops", entry->remaining_hops},
                       {"taken_hops", entry->hops}});
      }
      return true;
    }
    out = next_hop;
  } else if (interface_id == received_on) {
    // Packets from the initiator must show the hop count its request had on arrival. If the
    // request came in with 2, a later packet with 2 goes on to the next hop and one with 3 is
    // dropped.
    if (hops != entry->hops) {
      if (log::enabled(log::Level::Trace)) {
        inbound_event(log::Level::Trace, "link packet initiator-side hop mismatch, not transporting",
                      {log::Field::hex("link_id", link_id.span()), {"actual_hops", hops}, {"expected_hops", entry->hops}});
      }
      return true;
    }
    out = next_hop;
  } else if (interface_id == next_hop) {
    // From the other side the expected count is the path's hop count, as it stood when the request
    // was forwarded.
    if (hops != entry->remaining_hops) {
      if (log::enabled(log::Level::Trace)) {
        inbound_event(log::Level::Trace, "link packet destination-side hop mismatch, not transporting",
                      {log::Field::hex("link_id", link_id.span()),
                       {"actual_hops", hops},
                       {"expected_hops", entry->remaining_hops}});
      }
      return true;
    }
    out = received_on;
  } else {
    // The warning is written only when the note returns a count. Returning false before the
    // duplicate claim keeps this packet's hash out of the list, so a copy arriving on the right
    // interface is still accepted.
    if (auto count = peer_warnings.note(interface_id, PeerWarning::LinkPacketOffPath)) {
      inbound_event(log::Level::Warn, "link packet arrived on interface outside link table path, not transporting",
                    {log::Field::hex("link_id", link_id.span()),
                     {"interface_id", interface_id},
                     {"receiving_interface", received_on},
                     {"outbound_interface", next_hop},
                     {"count", *count}});
    }
    return false;
  }

  // The insert both tests and claims: false means the hash was there already. It comes after the
  // hop checks because a packet rejected by them must not use up the claim of the copy that
  // travels correctly. Repeatable contexts skip the insert altogether through the short circuit.
  if (!repeatable_link_context(header.context) &&
      !packet_hashlist.insert(wire::hash::packet_hash(*packet, header.header_type()))) {
    if (log::enabled(log::Level::Trace)) {
      inbound_event(log::Level::Trace, "duplicate link-table packet dropped after claim",
                    {log::Field::hex("link_id", link_id.span()), {"packet_kind", kind}});
    }
    return true;
  }

  // The received buffer is shared, so the hop byte is changed in a copy.
  Bytes copy = *packet;
  // For traffic from a local client the configured value replaces the hop count; it is not added
  // to it. With a value of 1, a packet that arrived with 0 leaves with 1. When both sides of the
  // link are local clients the count stays as received.
  const bool delta = local_hops_delta != 0 && from_local_client && !(next_hop_local && received_on_local);
  copy[1] = delta ? local_hops_delta : hops;
  // The send may deregister an interface and with it this entry: touch it first.
  entry->timestamp = t;
  (void)send_to_interface(out, make_shared_bytes(std::move(copy)));
  // From here on only values copied out earlier are used, since the entry may no longer exist
  // after the send.
  if (log::enabled(log::Level::Trace)) {
    inbound_event(log::Level::Trace, "link packet routed via link table",
                  {log::Field::hex("link_id", link_id.span()), {"via_interface", out}, {"hops", hops}, {"packet_kind", kind}});
  }
  return true;
}

// Either delivers a link request to a destination of this process or relays it. For a relay every
// check and every value the entry needs comes before the send, and the entry is inserted only
// after the send succeeds, so a request that did not leave this node leaves no entry behind.
void TransportActor::process_link_request(const SharedBytes& packet, const wire::PacketHeader& header,
                                          std::size_t header_len, std::uint64_t interface_id,
                                          const PacketMetrics& metrics) {
  const wire::DestHash destination = header.dest_hash();
  const LocalClientFlags flags = local_client_flags(destination, interface_id);

  // A destination of this process answers the request itself, transport or not.
  if (local.addresses.contains(destination)) {
    auto sender = local.senders.find(destination);
    // A destination can be registered without an event channel. Its requests end here and are not
    // forwarded, because the address is still local.
    if (sender == local.senders.end()) return;
    // Taken now and carried in the event, so the receiver knows which registration the request
    // came in on even if that interface is replaced before the event is read.
    const std::optional<InterfaceRegistrationStamp> owner = registration_stamp(interface_id);
    auto sent = sender->second.try_send(
        DestinationEvent{DestinationEvent::LinkRequest{packet, interface_id, metrics, owner}});
    // The actor does not wait or retry: a request that finds the channel full is lost and counted.
    if (!sent) {
      ++destination_event_drops;
      if (auto count = peer_warnings.note(interface_id, PeerWarning::LocalDeliveryDropped)) {
        inbound_event(log::Level::Error, "failed to deliver LinkRequest; link establishment will fail",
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
  const PathEntry* path = path_table.get_live(destination);
  if (path == nullptr) return;
  // Copied out because the path pointer must not be relied on after the send, which can change the
  // tables.
  const std::uint8_t path_hops = path->hops;
  const std::optional<std::array<std::uint8_t, 16>> path_next_hop = path->next_hop;

  // The id is computed from the packet as it arrived. A repeated request yields the same id and
  // stops at the next check, leaving the first entry with its direction, hop counts and deadline
  // intact.
  const wire::LinkId link_id = wire::hash::link_id_from_raw(*packet, header.header_type());
  if (link_table.contains(link_id)) {
    if (log::enabled(log::Level::Trace)) {
      inbound_event(log::Level::Trace, "Link request already has a transport owner",
                    {log::Field::hex("link_id", link_id.span())});
    }
    return;
  }
  // Refused before anything is sent; a request forwarded without an entry would have no way back
  // for its proof.
  if (link_table.size() >= kLinkTableCapacity) {
    if (log::enabled(log::Level::Debug)) {
      inbound_event(log::Level::Debug, "transit Link table capacity exhausted; request not forwarded",
                    {log::Field::hex("link_id", link_id.span()), log::Field::hex("dest", destination.span())});
    }
    return;
  }

  const std::uint64_t outbound_id = candidate->interface_id;
  auto receiving = interfaces.find(interface_id);
  auto outbound = interfaces.find(outbound_id);
  if (receiving == interfaces.end() || outbound == interfaces.end()) return;
  // The payload starts after the header of the arriving packet. The minimum keeps the offset
  // inside the buffer: a header length of 35 on a 20 byte packet gives offset 20 and an empty
  // payload, where a larger offset would be out of range.
  auto attenuated = link_transit::attenuate_request(ByteSpan(*packet).subspan(std::min(header_len, packet->size())),
                                                    interface_id, receiving->second, outbound_id, outbound->second);
  if (!attenuated) return;

  // The candidate's header is measured afresh, because rewriting for the next hop can change its
  // length and the arriving header's length would then cut at the wrong byte.
  auto rewritten = wire::PacketHeader::unpack(*candidate->packet);
  if (!rewritten) return;
  Bytes forwarded;
  // Only the header is taken from the candidate; its payload is replaced by the attenuated one.
  forwarded.reserve(rewritten->second + attenuated->payload.size());
  forwarded.assign(candidate->packet->begin(),
                   candidate->packet->begin() + static_cast<std::ptrdiff_t>(rewritten->second));
  forwarded.insert(forwarded.end(), attenuated->payload.begin(), attenuated->payload.end());

  // What the entry must remember of both interfaces, read before the send can change the table.
  const InterfaceEntry& out_entry = outbound->second;
  // Registration, owner id and generation are the three things link_registration_is_current later
  // compares for each side.
  const LinkInterfaceOwner next_hop_owner{out_entry.owner.registration(), out_entry.owner.owner_id(),
                                          out_entry.generation()};
  const LinkInterfaceOwner received_on_owner{receiving->second.owner.registration(),
                                             receiving->second.owner.owner_id(), receiving->second.generation()};
  double airtime = 0.0;
  // A missing bitrate becomes 0, which adds no airtime, and so does an interface that reports
  // itself offline. One without an online flag is taken as online.
  const std::uint64_t bitrate = out_entry.bitrate.value_or(0);
  const bool offline = out_entry.online && !out_entry.online->load();
  // The divisor is at least 5, which limits the allowance to 1600 seconds; at a bitrate of 1200 it
  // is about 6.7 seconds.
  if (bitrate != 0 && !offline) airtime = 8000.0 / static_cast<double>(std::max<std::uint64_t>(bitrate, 5));

  // A failed send leaves the tables as they were. After a successful one the path is looked up
  // again, as the earlier pointer may be stale, and touched because it has just been used.
  if (!send_to_interface(outbound_id, make_shared_bytes(std::move(forwarded)))) return;
  if (PathEntry* live = path_table.get_live_mut(destination)) live->touch(*clock_);

  const double t = now();
  LinkEntry entry;
  entry.destination = destination;
  entry.timestamp = t;
  entry.next_hop_interface = outbound_id;
  // Six seconds for each hop, counting at least one, plus the airtime. With 3 hops at a bitrate of
  // 8000 that is 18 + 1, so the proof is due within 19 seconds of the send; 0 hops still allow 6.
  entry.proof_timeout = t + 6.0 * static_cast<double>(std::max<std::uint8_t>(path_hops, 1)) + airtime;
  entry.received_on_interface = interface_id;
  entry.next_hop_owner = next_hop_owner;
  entry.received_on_owner = received_on_owner;
  entry.mtu = attenuated->mtu;
  // These two counts are what later packets are checked against: this one for traffic coming back
  // from the destination, the next one for traffic from the initiator.
  entry.remaining_hops = path_hops;
  entry.hops = header.hops;
  entry.mode = attenuated->mode;
  entry.next_hop = path_next_hop;
  // While this is false the entry carries packets only until the proof deadline.
  entry.validated = false;
  link_table.insert(link_id, std::move(entry));

  if (log::enabled(log::Level::Debug)) {
    inbound_event(log::Level::Debug, "link table relay entry created",
                  {log::Field::hex("link_id", link_id.span()),
                   log::Field::hex("dest", destination.span()),
                   {"receiving", interface_id},
                   {"outbound", outbound_id},
                   {"remaining_hops", path_hops}});
  }
  if (log::enabled(log::Level::Trace)) {
    inbound_event(log::Level::Trace, "link request forwarded",
                  {log::Field::hex("dest", destination.span()), {"via_interface", outbound_id}});
  }
}

}  // namespace cvn::transport
