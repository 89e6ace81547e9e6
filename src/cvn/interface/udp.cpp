/*
 * Runs a packet interface over one UDP socket, with each datagram carrying one packet and no
 * framing. The spawn settles the addresses, binds, and then starts a reader and a writer that
 * share the socket on one strand. The reader passes datagrams to the routing actor and clears the
 * online flag when its loop ends; its task is the one the returned handle holds. The writer is
 * detached and lives until the outbound queue ends. Byte counters are shared between these tasks
 * and the handle.
 */
#include "cvn/interface/udp.hpp"

#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cvn/interface/socket_tuning.hpp"
#include "cvn/interface/tcp.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/net.hpp"

namespace cvn::interface::udp {

namespace log = platform::log;

namespace {

// Both tasks use the socket; they run on one strand, so its calls never overlap.
using SharedSocket = std::shared_ptr<platform::UdpSocket>;

// Tries the text as a literal address first and falls back to DNS, taking the first result. Both
// address and port must be set. The outcome is settled once at spawn and then kept by the writer;
// a failed lookup yields no address, so the interface still starts but sends nothing.
asio::awaitable<std::optional<platform::SocketAddr>> forward_address(const UdpInterfaceConfig& config) {
  if (!config.forward_ip || !config.forward_port) co_return std::nullopt;
  const std::string text = tcp::host_port_text(*config.forward_ip, *config.forward_port);
  auto parsed = platform::SocketAddr::parse(text);
  if (parsed) co_return *parsed;
  log::warn("invalid forward address, trying DNS", {{"error", parsed.error().message()}});
  auto resolved = co_await platform::resolve(text);
  if (!resolved || resolved->empty()) co_return std::nullopt;
  co_return resolved->front();
}

asio::awaitable<void> write_task(SharedSocket socket, OutboundReceiver queue,
                                 std::optional<platform::SocketAddr> forward, SharedCounter tx_bytes) {
  for (;;) {
    auto packet = co_await queue.recv();
    if (!packet) co_return;
    // Without a target the loop keeps draining the queue instead of returning, so the queue stays
    // open and does not fill up behind it.
    if (!forward) {
      log::debug("UDP write: no forward address configured, dropping packet");
      continue;
    }
    // The reference stays valid across the send because the packet lives in this coroutine's frame
    // until the next turn.
    const Bytes& raw = **packet;
    auto sent = co_await socket->send_to(raw, *forward);
    // A failed send costs only this datagram; it is not counted or retried, and the next packet is
    // tried as usual.
    if (!sent) {
      log::warn("UDP send_to failed", {{"error", sent.error().message()}});
      continue;
    }
    tx_bytes->fetch_add(raw.size(), std::memory_order_relaxed);
  }
}

asio::awaitable<void> read_task(SharedSocket socket, transport::InterfaceTransportSender sender, SharedFlag online,
                                SharedCounter rx_bytes, std::uint64_t interface_id) {
  std::vector<std::uint8_t> buf(kReceiveBuffer);
  for (;;) {
    auto d = co_await socket->recv_from(buf);
    if (!d) {
      log::warn("UDP recv_from error", {{"error", d.error().message()}});
      break;
    }
    // An empty datagram is legal in UDP and does not mean end of stream, so reading goes on.
    if (d->size == 0) continue;
    if (d->truncated) {
      // Only part of the datagram was taken: passing the cut packet on would hand the actor a
      // packet its sender never sent.
      log::debug("UDP read: dropped datagram longer than the receive buffer",
                 {{"interface_id", interface_id}, {"from", d->from.to_string()}});
      continue;
    }
    // Counted before delivery, so a packet refused by a closed channel is still included, while
    // empty and truncated datagrams are not.
    rx_bytes->fetch_add(d->size, std::memory_order_relaxed);
    if (log::enabled(log::Level::Debug)) {
      log::debug("UDP read: received packet",
                 {{"interface_id", interface_id}, {"from", d->from.to_string()}, {"len", d->size}});
    }
    const bool delivered = co_await deliver_inbound(sender, make_shared_bytes(ByteSpan(buf.data(), d->size)));
    if (!delivered) {
      log::warn("transport channel closed", {{"id", interface_id}});
      break;
    }
  }
  online->exchange(false);
}

}  // namespace

asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> spawn_udp_interface(
    UdpInterfaceConfig config, std::uint64_t interface_id, transport::TransportMessageSender transport) {
  transport::InterfaceTransportSender sender(interface_id, std::move(transport));
  // The device matters only when an address is missing, and its broadcast address fills just the
  // missing one: with listen_ip set, only forward_ip is taken from it.
  if (config.device && (!config.listen_ip || !config.forward_ip)) {
    auto broadcast = socket_tuning::iface_broadcast_for(*config.device);
    if (!broadcast) {
      co_return std::unexpected<InterfaceError>(InterfaceError::Unavailable{
          fmt::format("UDP device '{}' not found or has no IPv4 broadcast address", *config.device)});
    }
    const std::string text = broadcast->to_string();
    if (!config.listen_ip) config.listen_ip = text;
    if (!config.forward_ip) config.forward_ip = text;
  }
  const std::string listen = tcp::host_port_text(config.listen_ip.value_or("0.0.0.0"), config.listen_port.value_or(0));
  auto bound = co_await platform::UdpSocket::bind(listen);
  if (!bound) co_return std::unexpected<InterfaceError>(InterfaceError::Io{bound.error()});
  // The system refuses sends to a broadcast address unless this option is set, and the forward
  // address may be one.
  if (auto b = bound->set_broadcast(true); !b) co_return std::unexpected<InterfaceError>(InterfaceError::Io{b.error()});
  auto local = bound->local_addr();
  if (!local) co_return std::unexpected<InterfaceError>(InterfaceError::Io{local.error()});
  log::info("UDP interface bound", {{"name", config.name}, {"addr", local->to_string()}});

  auto online = std::make_shared<std::atomic<bool>>(true);
  auto queue = platform::mpsc::channel<SharedBytes>(kOutboundQueue);
  auto [queue_tx, queue_rx] = std::move(*queue);  // capacity is a positive constant
  auto rx = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto tx = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto forward = co_await forward_address(config);

  auto socket = std::make_shared<platform::UdpSocket>(std::move(*bound));
  // Dereferenced unchecked, so this coroutine must run inside a task of the runtime.
  platform::Runtime& rt = *platform::Runtime::current();
  const platform::Strand strand = rt.make_strand();
  rt.spawn_on(strand, write_task(socket, std::move(queue_rx), forward, tx)).detach();
  // The sender, flag and counter are passed without moving because the handle below still needs
  // them.
  auto task = rt.spawn_on(strand, read_task(socket, sender, online, rx, interface_id));
  co_return InterfaceHandle{
      .parent_interface_id = std::nullopt,
      .name = std::move(config.name),
      .owner = sender.owner(),
      .online = std::move(online),
      .outbound_queue = std::move(queue_tx),
      .task = std::move(task),
      .interface_id = interface_id,
      .bitrate = kIpBitrate,
      .rx_bytes = std::move(rx),
      .tx_bytes = std::move(tx),
      .inspection = {},
      .accepts_inbound = true,
      .allows_outbound = true,
      .packet_capacity = transport::InterfacePacketCapacity{kPacketMtu, kHardwareMtu, false},
      .mtu = kHardwareMtu,
      .mode = config.mode,
  };
}

}  // namespace cvn::interface::udp
