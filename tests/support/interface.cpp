#include "cvn/test/interface.hpp"

#include <gtest/gtest.h>

#include "cvn/platform/net.hpp"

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
  // A null counter leaves in place whatever the entry was constructed with; handles from
  // handle_from_fake take this path for both counters.
  if (handle.rx_bytes) e.rx_bytes = handle.rx_bytes;
  if (handle.tx_bytes) e.tx_bytes = handle.tx_bytes;
  e.inspection = handle.inspection;
  return e;
}

interface::InterfaceHandle handle_from_fake(const FakeInterface& iface, platform::JoinHandle<void> task) {
  const auto& o = iface.options();
  return interface::InterfaceHandle{
      .parent_interface_id = std::nullopt,
      .name = o.name,
      .owner = iface.owner(),
      .online = o.online ? o.online : std::make_shared<std::atomic<bool>>(true),
      .outbound_queue = iface.outbound_queue(),
      .task = std::move(task),
      .interface_id = iface.id(),
      .bitrate = o.bitrate.value_or(0),
      .rx_bytes = nullptr,
      .tx_bytes = nullptr,
      .inspection = {},
      .accepts_inbound = true,
      .allows_outbound = o.outbound,
      .packet_capacity = transport::InterfacePacketCapacity{o.clear_mtu, o.wire_mtu, o.link_mtu_growth},
      .mtu = o.clear_mtu,
      .mode = interface::InterfaceMode::Full,
  };
}

bool register_handle(const transport::TransportMessageSender& main, const interface::InterfaceHandle& handle) {
  // The sender arrives const, so the send goes through a copy; try_send does not wait, and a send
  // that is not accepted comes back as false.
  auto tx = main;
  return tx.try_send(transport::TransportMessage::RegisterInterface{entry_from_handle(handle)}).has_value();
}

std::vector<Bytes> RecordingActor::packets_of(std::uint64_t id) const {
  std::vector<Bytes> out;
  for (const auto& [from, raw] : inbound)
    if (from == id) out.push_back(raw);
  return out;
}

asio::awaitable<void> run_recording_actor(RecordingActor* actor,
                                          platform::mpsc::Receiver<transport::TransportMessage> rx) {
  using transport::TransportMessage;
  while (auto msg = co_await rx.recv()) {
    if (auto* reg = std::get_if<TransportMessage::RegisterInterface>(&msg->value)) {
      // Registrations are sent without an interface's stamp, so they are dealt with before the
      // stamp check below.
      reg->entry->owner.mark_registered();
      actor->registered.push_back(std::move(*reg->entry));
      continue;
    }
    std::uint64_t stamped_id = 0;
    // The stamp must be read before unwrap_event consumes the message. A bare packet claiming
    // interface 7 leaves 0 here, so the expectation below compares 7 with 0 and fails the test.
    if (auto* ev = std::get_if<TransportMessage::InterfaceEvent>(&msg->value)) stamped_id = ev->interface_id;
    TransportMessage inner = transport::unwrap_event(std::move(*msg));
    if (auto* in = std::get_if<TransportMessage::Inbound>(&inner.value)) {
      EXPECT_EQ(in->packet.interface_id, stamped_id);
      actor->inbound.emplace_back(in->packet.interface_id, *in->packet.raw);
      // Runs after the packet is recorded, so the callback already finds it in `inbound`.
      if (actor->on_inbound) actor->on_inbound(in->packet.interface_id, *in->packet.raw);
    } else if (auto* d = std::get_if<TransportMessage::DeregisterInterface>(&inner.value)) {
      EXPECT_EQ(d->interface_id, stamped_id);
      actor->deregistered.push_back(d->interface_id);
    }
  }
}

asio::awaitable<std::uint16_t> free_tcp_port() {
  // Port 0 makes the system pick a free port, which local_port() then reports.
  const std::string any = "127.0.0.1:0";
  auto l = co_await platform::TcpListener::bind(any);
  co_return l->local_port();  // closed again when `l` goes
}

}  // namespace cvn::test
