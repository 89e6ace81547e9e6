/*
 * Stands in for network interfaces when testing a transport actor. A FakeInterface holds both ends
 * of a bounded queue: the actor gets the sending end through registration, and the test takes out
 * what was sent with take_sent. In the other direction, inbound wraps raw bytes as a message for
 * the actor. CrossWiredPair joins two such interfaces by feeding what one sent to the other's
 * actor.
 */
#include "cvn/test/transport.hpp"

#include "cvn/identity/ifac.hpp"

#include <stdexcept>

namespace cvn::test {

Bytes link_packet(const wire::LinkId& link_id, wire::PacketType type, wire::PacketContext context, ByteSpan payload,
                  std::uint8_t hops) {
  wire::PacketHeader header;
  header.packet_type = type;
  header.destination_type = 3;  // link
  header.context = context;
  header.hops = hops;
  header.destination_hash = link_id.bytes;
  Bytes packet = header.pack();
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

namespace {

std::pair<transport::InterfaceOutboundSender, platform::mpsc::Receiver<SharedBytes>> make_queue(std::size_t capacity) {
  auto ch = platform::mpsc::channel<SharedBytes>(capacity);
  // A capacity of 0 ends here as an exception, so a FakeInterface with that option cannot be
  // constructed.
  if (!ch) throw std::invalid_argument("fake interface queue capacity must be at least 1");
  return std::move(*ch);
}

}  // namespace

FakeInterface::FakeInterface(std::uint64_t id, transport::TransportMessageSender main, Options options)
    : options_(std::move(options)),
      sender_(id, std::move(main)),
      queue_tx_([&] {
        auto q = make_queue(options_.queue_capacity);
        queue_rx_.emplace(std::move(q.second));
        return std::move(q.first);
      }()) {}

// Builds a new entry from the current options and counters at each call. Changes made afterwards
// do not reach an entry that was already handed out.
transport::InterfaceEntry FakeInterface::entry() const {
  transport::InterfaceEntry e(id(), queue_tx_, owner());
  e.name = options_.name;
  e.role = options_.role;
  e.mode = options_.mode;
  e.outbound = options_.outbound;
  e.clear_mtu = options_.clear_mtu;
  e.wire_mtu = options_.wire_mtu;
  e.hardware_mtu = options_.wire_mtu;
  e.link_mtu_growth = options_.link_mtu_growth;
  if (options_.ifac_size) {
    // Every fake interface has the same network name, and the key is read-only: deriving it once
    // spares each registration a key derivation.
    static const auto key =
        std::make_shared<const identity::ifac::IfacKey>(identity::ifac::derive_ifac_key("fake", std::nullopt));
    e.access_code = transport::InterfaceAccessCode{*options_.ifac_size, key};
  }
  e.online = options_.online;
  e.rx_bytes = rx_bytes_;
  e.tx_bytes = tx_bytes_;
  e.bitrate = options_.bitrate;
  if (options_.role == transport::InterfaceRole::local_client ||
      options_.role == transport::InterfaceRole::shared_instance_peer) {
    // Interfaces in the two local roles get no ingress control; the others keep the entry's
    // default.
    e.ingress = transport::IngressController::disabled();
  }
  return e;
}

transport::TransportMessage FakeInterface::registration() const {
  return transport::TransportMessage::RegisterInterface{entry()};
}

transport::TransportMessage FakeInterface::inbound(ByteSpan raw) const { return sender_.event(bare_inbound(raw)); }

transport::TransportMessage FakeInterface::bare_inbound(ByteSpan raw) const {
  return transport::TransportMessage::Inbound{transport::InboundPacket{{}, make_shared_bytes(raw), id()}};
}

std::vector<SharedBytes> FakeInterface::take_sent() {
  std::vector<SharedBytes> out;
  take_sent(out);
  return out;
}

// Appends to out without clearing it and does not wait: it stops when the queue is empty at that
// moment. After close it adds nothing.
void FakeInterface::take_sent(std::vector<SharedBytes>& out) {
  if (!queue_rx_) return;
  while (auto p = queue_rx_->try_recv()) out.push_back(std::move(*p));
}

// Sends one shared marker until the queue refuses it. With a capacity of 4 and one packet waiting,
// three markers fit. They later come out of take_sent like real packets.
void FakeInterface::fill() {
  auto marker = make_shared_bytes(Bytes{0xff});
  while (queue_tx_.try_send(marker)) {
  }
}

// Drops the receiving end, along with any packets still waiting in it.
void FakeInterface::close() { queue_rx_.reset(); }

bool register_with_actor(transport::TransportMessageSender main, const FakeInterface& iface) {
  return main.try_send(iface.registration()).has_value();
}

// Makes one pass in each direction without waiting for the actors, so packets they send in reply
// need a further call. A packet that the receiving actor's queue refuses is not counted and is
// lost, since take_sent has already removed it.
std::size_t CrossWiredPair::pump() {
  std::size_t moved = 0;
  auto across = [&](FakeInterface& from, FakeInterface& to) {
    for (const auto& packet : from.take_sent()) {
      auto main = to.sender().main_sender();
      if (main.try_send(to.inbound(*packet))) ++moved;
    }
  };
  across(*a_, *b_);
  across(*b_, *a_);
  return moved;
}

}  // namespace cvn::test
