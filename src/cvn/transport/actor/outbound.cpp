// Routing of locally originated packets. For now a packet goes out only along a live path, or on
// the interface it is attached to; no receipt is created, no transport header is added and no path
// is requested. The full routing replaces these bodies.
#include "cvn/transport/actor/actor.hpp"

namespace cvn::transport {

bool TransportActor::send_to_interface(std::uint64_t interface_id, const SharedBytes& packet) {
  auto it = interfaces.find(interface_id);
  if (it == interfaces.end() || packet == nullptr) return false;
  InterfaceEntry& entry = it->second;
  if (!entry.outbound || (entry.online && !entry.online->load())) return false;
  if (entry.access_code || !entry.accepts_clear_packet(packet->size())) return false;
  if (!entry.outbound_queue.try_send(packet)) return false;
  entry.tx_bytes->fetch_add(packet->size(), std::memory_order_relaxed);
  return true;
}

bool TransportActor::on_outbound_with_receipt_policy(const OutboundPacket& packet, bool /*generate_receipt*/) {
  const PathEntry* path = path_table.get_live(packet.destination);
  return path != nullptr && send_to_interface(path->interface_id, packet.raw);
}

bool TransportActor::on_outbound_attached(const OutboundPacket& packet, std::uint64_t interface_id) {
  return send_to_interface(interface_id, packet.raw);
}

std::expected<void, LinkRequestDispatchError> TransportActor::dispatch_link_request_checked(
    const OutboundPacket& packet) {
  if (on_outbound_with_receipt_policy(packet, false)) return {};
  return std::unexpected(LinkRequestDispatchError(LinkRequestDispatchError::NoEligibleInterface{}));
}

void TransportActor::broadcast_path_request(const wire::DestHash& destination) {
  forward_path_request(destination, std::nullopt, std::nullopt, false);
}

}  // namespace cvn::transport
