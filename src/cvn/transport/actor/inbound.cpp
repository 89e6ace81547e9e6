// The entry of received packets. So far it only counts the packet for its interface; checking,
// filtering and routing it come with the inbound pipeline.
#include "cvn/transport/actor/actor.hpp"

namespace cvn::transport {

void TransportActor::on_inbound(InboundPacket packet) {
  auto it = interfaces.find(packet.interface_id);
  if (it == interfaces.end() || packet.raw == nullptr) return;
  it->second.rx_bytes->fetch_add(packet.raw->size(), std::memory_order_relaxed);
}

}  // namespace cvn::transport
