// The inbound pipeline: every received packet is counted, checked against its interface's
// registration, size limit and access code, parsed, filtered (hop limit, packets for another
// transport node, link-request signalling, duplicates), has its hop count raised and is handed to
// the handler of its packet type. A refused packet is dropped, at most with a log event.
#include "cvn/platform/log.hpp"
#include "cvn/transport/actor/actor.hpp"
#include "cvn/transport/ifac.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/link_signalling.hpp"

#include <fmt/format.h>

namespace cvn::transport {

namespace log = platform::log;

namespace {

constexpr std::size_t kCachedAnnounceLimit = 500;
constexpr std::uint8_t kMaxReceivedHops = 128;  // a received count at or above this is invalid

// Packets of links in transit and of these contexts are never recorded in the duplicate filter:
// they may legitimately repeat (retransmitted parts, keepalives, channel frames, proofs of links).
bool exempt_from_duplicate_filter(wire::PacketContext context) {
  using C = wire::PacketContext;
  switch (context) {
    case C::Lrproof:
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

}  // namespace

void TransportActor::inbound_event(log::Level level, std::string_view message,
                                   std::initializer_list<log::Field> fields) const {
  if (inbound_span_) {
    inbound_span_->event(level, message, fields);
  } else {
    frame_event(level, message, fields);
  }
}

void TransportActor::on_inbound(InboundPacket packet) {
  // The span's fields are strings: build it only when its events can be seen.
  std::optional<log::Span> outer = std::exchange(inbound_span_, std::nullopt);
  if (log::enabled(log::Level::Trace)) {
    inbound_span_.emplace(log::Level::Trace, "actor.on_inbound",
                          std::initializer_list<log::Field>{{"interface_id", packet.interface_id},
                                                            {"raw_len", packet.raw ? packet.raw->size() : 0}});
  }
  on_inbound_inner(std::move(packet), false);
  inbound_span_ = std::move(outer);
}

void TransportActor::on_cached_announce(InboundPacket packet) {
  if (packet.raw == nullptr || packet.raw->size() > kCachedAnnounceLimit) return;
  auto header = wire::PacketHeader::unpack(*packet.raw);
  if (!header || header->first.packet_type != wire::PacketType::Announce) return;
  const bool outer = std::exchange(replaying_cached_announce_, true);
  on_inbound_inner(std::move(packet), true);
  replaying_cached_announce_ = outer;
}

void TransportActor::on_inbound_inner(InboundPacket packet, bool from_cache) {
  if (packet.raw == nullptr) return;
  const std::uint64_t id = packet.interface_id;
  const std::size_t raw_len = packet.raw->size();

  // 1. Traffic: every packet counts, dropped or not, with its length as received.
  if (auto it = interfaces.find(id); it != interfaces.end()) {
    it->second.rx_bytes->fetch_add(raw_len, std::memory_order_relaxed);
  }

  // 2. Registration, size limit and access code.
  SharedBytes plain;
  std::size_t limit = kCachedAnnounceLimit;
  if (from_cache) {
    plain = std::move(packet.raw);
  } else {
    auto it = interfaces.find(id);
    if (it == interfaces.end()) return;
    const InterfaceEntry& entry = it->second;
    if (!entry.registration_is_current()) return;
    if (raw_len > entry.wire_mtu) return;
    auto clear = entry.effective_clear_mtu();  // refuses code sizes outside 1..64 and zero capacities
    if (!clear) return;
    limit = *clear;
    if (entry.access_code) {
      const auto& code = *entry.access_code;
      if (code.key == nullptr) return;
      auto verified = ifac::ifac_verify(*packet.raw, code.key->span(), code.size);
      if (!verified) {
        if (log::enabled(log::Level::Trace)) {
          inbound_event(log::Level::Trace, "IFAC verification failed, dropping packet", {{"interface_id", id}});
        }
        return;
      }
      plain = std::make_shared<const Bytes>(std::move(*verified));
    } else {
      if (!packet.raw->empty() && ((*packet.raw)[0] & ifac::kCodeFlag) != 0) {
        if (log::enabled(log::Level::Trace)) {
          inbound_event(log::Level::Trace, "IFAC packet received on clear interface, dropping packet",
                        {{"interface_id", id}});
        }
        return;
      }
      plain = std::move(packet.raw);  // shared, not copied
    }
  }

  // 3. The plain packet within the interface's clear limit.
  if (plain->size() > limit) return;
  inbound_from_header(std::move(plain), id, packet.metrics);
}

void TransportActor::on_released_announce(HeldAnnounce announce) {
  if (announce.raw == nullptr) return;
  auto it = interfaces.find(announce.interface_id);
  if (it == interfaces.end() || !it->second.registration_is_current()) return;
  auto clear = it->second.effective_clear_mtu();
  if (!clear || announce.raw->size() > *clear) return;
  inbound_from_header(std::move(announce.raw), announce.interface_id, PacketMetrics{});
}

void TransportActor::inbound_from_header(SharedBytes plain, std::uint64_t id, const PacketMetrics& metrics) {
  const Bytes& p = *plain;

  // 4. Header.
  auto unpacked = wire::PacketHeader::unpack(p);
  if (!unpacked) {
    // Counted always; its fields are built only when the warning can be seen.
    if (auto count = peer_warnings.note(id, PeerWarning::HeaderUnparsable); count && log::enabled(log::Level::Warn)) {
      inbound_event(log::Level::Warn, "inbound packet dropped: header parse failed",
                    {{"interface_id", id},
                     {"raw_len", p.size()},
                     {"first_byte", fmt::format("0x{:02x}", p.empty() ? 0 : p[0])},
                     {"error", unpacked.error().message()},
                     {"count", *count}});
    }
    return;
  }
  wire::PacketHeader header = unpacked->first;
  const std::size_t header_len = unpacked->second;

  // 5. Hop limit.
  if (header.hops >= kMaxReceivedHops) {
    if (log::enabled(log::Level::Debug)) {
      inbound_event(log::Level::Debug, "inbound packet dropped: invalid hop count",
                    {{"hops", header.hops}, {"interface_id", id}});
    }
    return;
  }

  auto entry_it = interfaces.find(id);
  const InterfaceEntry* entry = entry_it == interfaces.end() ? nullptr : &entry_it->second;

  // 6. Packets relayed through another transport node are not ours to handle (announces excepted).
  if (header.transport_id && header.packet_type != wire::PacketType::Announce) {
    const bool ours = effective_transport_id && header.transport_id == effective_transport_id->bytes;
    const bool shared_peer = shared_connection_up && entry != nullptr && entry->role == InterfaceRole::shared_instance_peer;
    if (!ours && !shared_peer) {
      if (log::enabled(log::Level::Trace)) {
        inbound_event(log::Level::Trace, "packet for another transport dropped before hash admission",
                      {{"interface_id", id}});
      }
      return;
    }
  }

  // 7. Link requests: valid signalling, an interface that can carry links, and only the default
  // mode toward destinations of this process.
  if (header.packet_type == wire::PacketType::LinkRequest) {
    auto signalling = wire::link_signalling::parse_request_signalling(ByteSpan(p).subspan(header_len));
    if (!signalling || entry == nullptr) return;
    const std::size_t code_size = entry->access_code ? entry->access_code->size : 0;
    if (!InterfacePacketCapacity{entry->clear_mtu, entry->wire_mtu, entry->link_mtu_growth}.link_ceiling(id, code_size)) {
      return;
    }
    if (local.addresses.contains(header.dest_hash()) && signalling->mode != wire::kDefaultLinkMode) return;
  }

  // 8, 9. Packet hash; metrics for the signal queries, also of packets dropped as duplicates.
  const wire::PacketHash hash = wire::hash::packet_hash(p, header.header_type());
  if (has_any_metric(metrics)) packet_metrics.record(hash, metrics);

  // 10. Duplicate filter. A single destination's announce may arrive again along another path.
  const bool exempt = link_table.get(header.link_id()) != nullptr ||
                      header.packet_type == wire::PacketType::LinkRequest || exempt_from_duplicate_filter(header.context);
  if (!exempt && !packet_hashlist.insert(hash)) {
    const bool single_announce = header.packet_type == wire::PacketType::Announce && header.destination_type == 0;
    if (!single_announce) {
      if (log::enabled(log::Level::Trace)) inbound_event(log::Level::Trace, "duplicate packet dropped", {});
      return;
    }
  }

  // 11. The receiving hop. Packets from the local client side of a shared instance (or from the
  // shared instance, on its client) were not carried over a network and keep their count.
  std::uint8_t hops = header.hops == 255 ? 255 : static_cast<std::uint8_t>(header.hops + 1);
  bool any_local_client = false;
  for (const auto& [_, e] : interfaces) {
    if (e.role == InterfaceRole::local_client) {
      any_local_client = true;
      break;
    }
  }
  const InterfaceRole role = entry != nullptr ? entry->role : InterfaceRole::normal;
  if (any_local_client ? role == InterfaceRole::local_client : role == InterfaceRole::shared_instance_peer) {
    hops = header.hops;
  }
  header.hops = hops;

  // 12.
  if (log::enabled(log::Level::Debug)) {
    inbound_event(log::Level::Debug, "inbound packet received",
                  {{"pkt_type", wire::to_string(header.packet_type)},
                   log::Field::hex("dest", header.destination_hash),
                   {"hops", hops},
                   {"interface_id", id},
                   {"raw_len", p.size()}});
  }

  // 13. By packet type. The handlers may reuse the packet hash while they run.
  const wire::PacketHash* outer_hash = std::exchange(inbound_hash_, &hash);
  switch (header.packet_type) {
    case wire::PacketType::Announce:
      process_announce(plain, header, header_len, id);
      break;
    case wire::PacketType::LinkRequest:
      process_link_request(plain, header, header_len, id, metrics);
      break;
    case wire::PacketType::Proof:
      process_proof(plain, header, header_len, id, metrics);
      break;
    case wire::PacketType::Data:
      process_data(plain, header, header_len, id, metrics);
      break;
  }
  inbound_hash_ = outer_hash;
}

}  // namespace cvn::transport
