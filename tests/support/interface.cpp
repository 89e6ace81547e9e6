#include "cvn/test/interface.hpp"

namespace cvn::test {

transport::InterfaceEntry entry_from_handle(const interface::InterfaceHandle& handle) {
  transport::InterfaceEntry e(handle.interface_id, handle.outbound_queue, handle.owner);
  e.name = handle.name;
  e.mode = interface::to_transport_mode(handle.mode);
  e.outbound = handle.allows_outbound;
  e.clear_mtu = handle.packet_capacity.clear_mtu;
  e.wire_mtu = handle.packet_capacity.wire_mtu;
  e.hardware_mtu = handle.packet_capacity.wire_mtu;
  e.link_mtu_growth = handle.packet_capacity.link_mtu_growth;
  e.bitrate = handle.bitrate;
  e.online = handle.online;
  if (handle.rx_bytes) e.rx_bytes = handle.rx_bytes;
  if (handle.tx_bytes) e.tx_bytes = handle.tx_bytes;
  e.inspection = handle.inspection;
  return e;
}

bool register_handle(const transport::TransportMessageSender& main, const interface::InterfaceHandle& handle) {
  auto tx = main;
  return tx.try_send(transport::TransportMessage::RegisterInterface{entry_from_handle(handle)}).has_value();
}

}  // namespace cvn::test
