// Test doubles for the routing actor: in-memory interfaces with a bounded outbound queue and their
// own stamped sender, cross-wired pairs, and registration as the interface spawner does it.
#pragma once

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/transport/interface_ownership.hpp"
#include "cvn/transport/messages.hpp"
#include "cvn/wire/header.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cvn::test {

// A packet addressed to a link: the header for the link id (with the hop count given), then the
// payload as given.
Bytes link_packet(const wire::LinkId& link_id, wire::PacketType type, wire::PacketContext context, ByteSpan payload,
                  std::uint8_t hops = 0);

class FakeInterface {
 public:
  struct Options {
    std::string name = "fake";
    std::size_t queue_capacity = 8;
    transport::InterfaceRole role = transport::InterfaceRole::normal;
    transport::InterfaceMode mode = transport::InterfaceMode::Full;
    bool outbound = true;
    std::uint32_t clear_mtu = 500;
    std::uint32_t wire_mtu = 500;
    bool link_mtu_growth = false;
    std::optional<std::size_t> ifac_size{};
    std::shared_ptr<std::atomic<bool>> online{};
    std::optional<std::uint64_t> bitrate{};
  };

  FakeInterface(std::uint64_t id, transport::TransportMessageSender main) : FakeInterface(id, std::move(main), Options{}) {}
  FakeInterface(std::uint64_t id, transport::TransportMessageSender main, Options options);

  std::uint64_t id() const { return sender_.interface_id(); }
  const transport::InterfaceTransportSender& sender() const { return sender_; }
  const transport::InterfaceOwner& owner() const { return sender_.owner(); }
  const Options& options() const { return options_; }

  // The record registration builds from this interface, and the message that carries it.
  transport::InterfaceEntry entry() const;
  transport::TransportMessage registration() const;
  // A received packet stamped by this interface's sender, and the same packet bare.
  transport::TransportMessage inbound(ByteSpan raw) const;
  transport::TransportMessage bare_inbound(ByteSpan raw) const;

  // What the actor handed to this interface, oldest first; the queue is empty afterwards.
  std::vector<SharedBytes> take_sent();
  // The same, appended to `out`: a caller that drains after every step keeps one vector.
  void take_sent(std::vector<SharedBytes>& out);
  // Fills the outbound queue to capacity, so the next hand-off finds it full.
  void fill();
  // The interface's writer stops: the queue reports closed to the actor.
  void close();
  const transport::InterfaceOutboundSender& outbound_queue() const { return queue_tx_; }
  // The traffic counters the interface hands to registration (bytes received and sent).
  std::uint64_t rx_bytes() const { return rx_bytes_->load(); }
  std::uint64_t tx_bytes() const { return tx_bytes_->load(); }

 private:
  Options options_;
  transport::InterfaceTransportSender sender_;
  std::optional<platform::mpsc::Receiver<SharedBytes>> queue_rx_;  // before queue_tx_: its initialiser fills it
  transport::InterfaceOutboundSender queue_tx_;
  std::shared_ptr<std::atomic<std::uint64_t>> rx_bytes_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> tx_bytes_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// Sends the interface's registration on the actor's main channel without waiting.
bool register_with_actor(transport::TransportMessageSender main, const FakeInterface& iface);

// Two interfaces (usually of two actors) whose outbound packets arrive at each other as stamped
// inbound packets whenever the test pumps them.
class CrossWiredPair {
 public:
  CrossWiredPair(FakeInterface& a, FakeInterface& b) : a_(&a), b_(&b) {}
  // Moves every queued packet across in both directions; returns how many were delivered.
  std::size_t pump();

 private:
  FakeInterface* a_;
  FakeInterface* b_;
};

}  // namespace cvn::test
