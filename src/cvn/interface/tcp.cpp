/*
 * Carries packets between TCP connections and the transport channel, framed as HDLC or KISS. A
 * client task connects, serves one connection until its read loop ends, then waits and tries again
 * until its schedule gives up. A server task accepts connections and turns each admitted one into
 * an interface of its own. Both use the same read and write loops on the halves of a split stream.
 * A client's online flag and byte counters last across reconnects, while each connection gets a
 * new state object that also feeds those counters.
 */
#include "cvn/interface/tcp.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cvn/interface/connection_writer.hpp"
#include "cvn/interface/hdlc.hpp"
#include "cvn/interface/kiss.hpp"
#include "cvn/interface/reconnect_schedule.hpp"
#include "cvn/interface/socket_tuning.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/timer.hpp"

namespace cvn::interface {

namespace log = platform::log;

// The state's own counters belong to one connection; the shared ones can outlive it and are the
// ones an InterfaceHandle shows. Either pointer may be null, in which case add() skips it.
std::shared_ptr<TcpInterfaceState> TcpInterfaceState::with_shared_counters(SharedCounter rx, SharedCounter tx) {
  auto s = std::make_shared<TcpInterfaceState>();
  s->shared_rx = std::move(rx);
  s->shared_tx = std::move(tx);
  return s;
}

namespace tcp {

namespace {

// The emptiness check keeps packet[0] from being read when there is none. An empty packet prints
// as 0x00, just like one that starts with a zero byte; a first byte of 10 prints as 0x0a.
std::string first_byte_text(ByteSpan packet) {
  return fmt::format("0x{:02x}", packet.empty() ? 0 : packet[0]);
}

// Relaxed order is enough because the counters are plain totals and no other data is published
// through them.
void add(std::atomic<std::uint64_t>& counter, std::uint64_t n) { counter.fetch_add(n, std::memory_order_relaxed); }
void add(const SharedCounter& counter, std::uint64_t n) {
  if (counter) counter->fetch_add(n, std::memory_order_relaxed);
}

// Both callers run this while they still hold the whole stream, before into_split(). Nagle is
// switched off so that small frames are not held back, and no failure here ends the connection.
void tune(platform::TcpStream& stream) {
  set_tcp_keepalive_tuned(stream);
  (void)stream.set_nodelay(true);
  socket_tuning::set_socket_buffers(stream, kSocketBuffer);
}

std::pair<transport::InterfaceOutboundSender, OutboundReceiver> make_queue(std::size_t capacity) {
  auto ch = platform::mpsc::channel<SharedBytes>(capacity);
  return std::move(*ch);  // capacity is a positive constant
}

struct ClientContext {
  TcpClientConfig config;
  std::uint64_t interface_id;
  transport::InterfaceTransportSender sender;
  SharedFlag online;
  // Shared and locked because each connection's relay takes packets from the same queue. Packets
  // waiting here during an outage are still there for the next connection.
  SharedOutboundReceiver outbound;
  SharedCounter rx;
  SharedCounter tx;
  // Not owned; it must outlive the client task, which uses it for every time-out and wait.
  const platform::Clock* clock;
};

asio::awaitable<void> give_up(const ClientContext& c) {
  log::warn("max reconnect tries reached", {{"name", c.config.name}});
  (void)co_await c.sender.send(transport::TransportMessage::DeregisterInterface{c.interface_id});
}

asio::awaitable<void> run_connection(const ClientContext& c, platform::TcpStream stream) {
  tune(stream);
  auto state = TcpInterfaceState::with_shared_counters(c.rx, c.tx);
  state->connected.store(true);
  c.online->exchange(true);
  // A failed split is handled like a connection that ended at once: flags are cleared and
  // client_task goes on to its usual reconnect wait.
  auto halves = stream.into_split();
  if (!halves) {
    log::warn("TCP read error", {{"interface_id", c.interface_id}, {"error", halves.error().message()}});
    state->connected.store(false);
    c.online->exchange(false);
    co_return;
  }
  // The writer gets a new queue for each connection, filled by the relay from the long-lived
  // outbound queue. Packets already moved over go with the connection.
  auto [writer_tx, writer_rx] = make_queue(kWriterQueue);
  auto writer = platform::spawn(tcp_write_loop(std::move(halves->second), std::move(writer_rx), state, c.config.kiss_framing));
  auto relay = platform::spawn(outbound_relay(c.outbound, std::move(writer_tx)));
  // Awaited here rather than spawned, so the return of the read loop is what ends the connection.
  co_await tcp_read_loop(std::move(halves->first), c.sender, state, c.interface_id, c.config.kiss_framing);
  c.online->exchange(false);
  // The relay goes first, so nothing feeds the writer any more. Joining it makes sure it has let
  // go of the shared receiver before the next connection starts a relay of its own.
  relay.abort();
  (void)co_await relay.join();
  writer.abort();
  (void)co_await writer.join();
}

// Takes the context by value, so the coroutine's frame owns it and the references handed to
// run_connection and give_up stay valid across their waits.
asio::awaitable<void> client_task(ClientContext c) {
  ReconnectSchedule schedule(c.config.max_reconnect_tries, kFirstReconnectWait, kMaxReconnectWait);
  const std::string target = host_port_text(c.config.target_host, c.config.target_port);
  // The cap keeps a huge configured value from overflowing in the conversion: 2^32 s is about
  // 4.3e18 ns, still below the signed 64-bit limit of about 9.2e18.
  const auto connect_timeout = std::chrono::duration_cast<platform::Duration>(
      std::chrono::seconds(std::min<std::uint64_t>(c.config.connect_timeout, 1ull << 32)));
  for (;;) {
    auto connected = co_await platform::timeout(connect_timeout, platform::TcpStream::connect(target), *c.clock);
    // The outer value is empty when the time ran out, the inner one holds an error when the
    // connect itself failed. The outer one has to be tested first.
    if (!connected || !*connected) {
      if (!connected) {
        log::warn("TCP connect timed out", {{"name", c.config.name}});
      } else {
        log::warn("TCP connect failed", {{"name", c.config.name}, {"error", connected->error().message()}});
      }
      if (schedule.give_up()) {
        co_await give_up(c);
        co_return;
      }
      co_await platform::sleep(std::chrono::seconds(schedule.next_wait()), *c.clock);
      continue;
    }
    schedule.connected();
    co_await run_connection(c, std::move(**connected));
    // A connection that was up and then ended goes through the same schedule as a failed attempt,
    // so there is a wait before reconnecting in this case too.
    if (schedule.give_up()) {
      co_await give_up(c);
      co_return;
    }
    const auto wait = schedule.next_wait();
    log::info(fmt::format("reconnecting in {}s", wait), {{"name", c.config.name}});
    co_await platform::sleep(std::chrono::seconds(wait), *c.clock);
  }
}

// Sees an accepted connection to its end. The unnamed slot parameter lives in the coroutine's
// frame, so this task keeps its share of the connection's admission until it has finished.
asio::awaitable<void> accepted_read_task(platform::StreamReadHalf read, transport::InterfaceTransportSender sender,
                                         std::shared_ptr<TcpInterfaceState> state, std::uint64_t child_id, bool kiss,
                                         SharedFlag online, std::string name, ConnectionWriter writer,
                                         SharedSlot /*held for its end*/) {
  co_await tcp_read_loop(std::move(read), sender, state, child_id, kiss);
  online->exchange(false);
  // The writer is stopped before the deregistration is sent, so the child's writer is already done
  // with when the transport hears that the interface is gone.
  co_await writer.stop();
  log::info("accepted TCP client disconnected", {{"name", name}});
  (void)co_await sender.send(transport::TransportMessage::DeregisterInterface{child_id});
}

struct ServerContext {
  std::string name;
  std::uint64_t interface_id;
  transport::TransportMessageSender transport;
  std::shared_ptr<std::atomic<std::uint64_t>> child_ids;
  AcceptedSender accepted;
  SharedFlag online;
  bool kiss;
  InterfaceMode mode;
  const platform::Clock* clock;
  ConnectionCaps caps;
};

// An accept error does not end this loop; it returns by itself only when the channel for accepted
// handles is closed.
asio::awaitable<void> accept_loop(platform::TcpListener listener, ServerContext c) {
  std::uint64_t accept_errors = 0;
  for (;;) {
    auto stream = co_await listener.accept();
    if (!stream) {
      // Out of descriptors, every waiting connection fails the same way: thinned like the refusals.
      if (worth_warning(++accept_errors)) {
        log::warn("TCP accept error", {{"error", stream.error().message()}, {"errors", accept_errors}});
      }
      // Without the pause a lasting error would make the loop spin; with it there are at most
      // about ten attempts a second.
      co_await platform::sleep(std::chrono::milliseconds(100), *c.clock);
      continue;
    }
    const auto peer = stream->peer_addr();
    // A peer address that cannot be read does not refuse the connection by itself: its error text
    // stands in for the address in the logs, and the caps decide without an address.
    const std::string peer_text = peer ? peer->to_string() : peer.error().message();
    auto slot = peer ? c.caps.admit(*peer) : c.caps.admit(std::nullopt);
    if (!slot) {
      ConnectionCaps::warn_refused("TCP server", c.name, peer_text, slot.error());
      stream->close();
      continue;
    }
    // fetch_add returns the value before the increment: with the counter at 7, a server named
    // "srv" gets the child "srv/client_7", and the next child is 8.
    const std::uint64_t child_id = c.child_ids->fetch_add(1);
    std::string child_name = c.name + "/client_" + std::to_string(child_id);
    log::info("accepted TCP connection", {{"name", child_name}, {"peer", peer_text}});
    auto child = spawn_tcp_accepted(std::move(*stream), std::move(child_name), child_id, c.interface_id, c.transport,
                                    c.kiss, c.mode, std::move(*slot));
    // True means the handoff failed. The child's tasks were started before this point, by
    // spawn_tcp_accepted.
    if (co_await traits::handoff_accepted_interface(std::move(child), c.accepted)) {
      log::warn("handle registry channel closed, stopping accept loop");
      c.online->exchange(false);
      co_return;  // the listener and the channel's sending end go with this frame
    }
  }
}

}  // namespace

// An IPv6 literal needs brackets, or its last group and the port could not be told apart. A host
// that already starts with a bracket is left alone, and a plain name such as "box" with port 4242
// gives "box:4242".
std::string host_port_text(const std::string& host, std::uint16_t port) {
  if (host.find(':') != std::string::npos && !host.starts_with('[')) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Bytes frame_for_tcp(ByteSpan packet, bool kiss) { return kiss ? kiss::frame(packet) : hdlc::frame(packet); }

// Returns on a read error, on end of stream or when the transport channel is closed. The caller is
// not told which, as each of them means that the connection is finished.
asio::awaitable<void> tcp_read_loop(platform::StreamReadHalf read, transport::InterfaceTransportSender sender,
                                    std::shared_ptr<TcpInterfaceState> state, std::uint64_t interface_id, bool kiss) {
  FrameStream frames(kiss ? StreamFraming::Kiss : StreamFraming::Hdlc);
  // Called for each frame with its contents after deframing, so the received totals leave out
  // delimiters and escapes.
  const auto count = [&](const Bytes& frame) {
    const auto n = static_cast<std::uint64_t>(frame.size());
    add(state->rx_bytes, n);
    add(state->shared_rx, n);
    add(state->rx_packets, 1);
    // Asked first so that the text for the first byte is not built when debug output is off.
    if (!kiss && log::enabled(log::Level::Debug)) {
      log::debug("TCP read: deframed packet",
                 {{"interface_id", interface_id}, {"frame_len", frame.size()}, {"first_byte", first_byte_text(frame)}});
    }
  };
  std::vector<std::uint8_t> buf(kReceiveBuffer);
  for (;;) {
    auto n = co_await read.read(buf);
    if (!n) {
      log::warn("TCP read error", {{"interface_id", interface_id}, {"error", n.error().message()}});
      break;
    }
    if (*n == 0) {
      log::info("TCP read: EOF", {{"interface_id", interface_id}});
      break;
    }
    // Only the `*n` bytes just read are passed on; the rest of the buffer is old. A frame cut off
    // at their end is completed by later reads, since `frames` outlives the loop's turns.
    if (!co_await deframe_and_deliver(frames, ByteSpan(buf.data(), *n), sender, count)) {
      log::warn("transport channel closed", {{"interface_id", interface_id}});
      break;
    }
  }
  state->connected.store(false);
}

asio::awaitable<void> tcp_write_loop(platform::StreamWriteHalf write, OutboundReceiver queue,
                                     std::shared_ptr<TcpInterfaceState> state, bool kiss) {
  for (;;) {
    auto packet = co_await queue.recv();
    // No packet means that the queue was closed and is empty, which is the normal end of this
    // loop.
    if (!packet) break;
    // Refers into `packet`, which therefore has to stay alive for the whole turn.
    const Bytes& raw = **packet;
    Bytes framed = frame_for_tcp(raw, kiss);
    if (log::enabled(log::Level::Debug)) {
      log::debug("TCP write: sending frame",
                 {{"raw_len", raw.size()}, {"framed_len", framed.size()}, {"first_byte", first_byte_text(raw)}});
    }
    // Counts the size before framing, as the read side does: a 100-byte packet adds 100 however
    // long its frame is. The count is made before the write, so a packet whose write fails is
    // included.
    add(state->tx_bytes, raw.size());
    add(state->shared_tx, raw.size());
    add(state->tx_packets, 1);
    if (auto w = co_await write.write_all(framed); !w) {
      log::warn("TCP write error", {{"error", w.error().message()}});
      break;
    }
  }
  state->connected.store(false);
}

std::expected<InterfaceHandle, InterfaceError> spawn_tcp_client(TcpClientConfig config, std::uint64_t interface_id,
                                                                 transport::TransportMessageSender transport,
                                                                 const platform::Clock& clock) {
  transport::InterfaceTransportSender sender(interface_id, std::move(transport));
  // Both bounds are allowed values, so 500 and 262144 pass and 499 does not. With no fixed_mtu the
  // check is skipped and kDefaultMtu applies below.
  if (config.fixed_mtu && (*config.fixed_mtu < kMinFixedMtu || *config.fixed_mtu > kHardwareMtu)) {
    return std::unexpected<InterfaceError>(
        InterfaceError::Config{"fixed_mtu must be between 500 and 262144 clear packet bytes"});
  }
  // Starts offline, since no connection exists yet; run_connection sets the flag and clears it
  // with each connection.
  auto online = std::make_shared<std::atomic<bool>>(false);
  auto [queue_tx, queue_rx] = make_queue(kOutboundQueue);
  auto outbound = std::make_shared<platform::AsyncMutex<OutboundReceiver>>(std::move(queue_rx));
  auto rx = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto tx = std::make_shared<std::atomic<std::uint64_t>>(0);
  const std::uint32_t mtu = config.fixed_mtu.value_or(kDefaultMtu);
  // Mode, name and owner are copied out first, because `config` and `sender` are moved into the
  // task before the handle is built.
  const InterfaceMode mode = config.mode;
  std::string name = config.name;
  transport::InterfaceOwner owner = sender.owner();
  auto task = platform::spawn(client_task(ClientContext{std::move(config), interface_id, std::move(sender), online,
                                                        std::move(outbound), rx, tx, &clock}));
  return InterfaceHandle{
      .parent_interface_id = std::nullopt,
      .name = std::move(name),
      .owner = std::move(owner),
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
      .packet_capacity = transport::InterfacePacketCapacity{mtu, kHardwareMtu, true},
      .mtu = mtu,
      .mode = mode,
  };
}

asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> spawn_tcp_server(
    TcpServerConfig config, std::shared_ptr<std::atomic<std::uint64_t>> child_ids,
    transport::TransportMessageSender transport, AcceptedSender accepted, std::uint64_t interface_id,
    const platform::Clock& clock) {
  // Copies `transport`, which is still needed: it is moved into the accept loop's context further
  // down.
  transport::InterfaceTransportSender sender(interface_id, transport);
  // Only a placeholder so that both branches can assign to it; the empty error is never returned.
  std::expected<platform::TcpListener, platform::IoError> listener = std::unexpected(platform::IoError(platform::IoError::Kind::Other, ""));
  if (config.device) {
    // A configured device takes the place of listen_ip, which is then not used at all.
    auto ip = address_for_device(*config.device, config.prefer_ipv6);
    if (!ip) {
      co_return std::unexpected<InterfaceError>(
          InterfaceError::Unavailable{fmt::format("no usable address on device '{}'", *config.device)});
    }
    listener = co_await platform::TcpListener::bind(platform::SocketAddr(*ip, config.listen_port));
  } else {
    listener = co_await platform::TcpListener::bind(host_port_text(config.listen_ip, config.listen_port));
  }
  if (!listener) co_return std::unexpected<InterfaceError>(InterfaceError::Io{listener.error()});
  // Asked from the bound socket so that the log shows the real port, also when listen_port is 0
  // and the system chose one.
  auto local = listener->local_addr();
  if (!local) co_return std::unexpected<InterfaceError>(InterfaceError::Io{local.error()});
  log::info("TCP server listening", {{"name", config.name}, {"addr", local->to_string()}});

  auto online = std::make_shared<std::atomic<bool>>(true);
  auto task = platform::spawn(accept_loop(std::move(*listener),
                                          ServerContext{config.name, interface_id, std::move(transport),
                                                        std::move(child_ids), std::move(accepted), online,
                                                        config.kiss_framing, config.mode, &clock, ConnectionCaps{}}));
  // Nothing is ever sent through the listener's own interface: its queue is closed from the start.
  auto queue = make_queue(1);
  { auto drop = std::move(queue.second); }
  // These byte counters are new and no task holds them, so they stay at zero: traffic is counted
  // on the accepted children. allows_outbound is false to match the closed queue.
  co_return InterfaceHandle{
      .parent_interface_id = std::nullopt,
      .name = config.name,
      .owner = sender.owner(),
      .online = std::move(online),
      .outbound_queue = std::move(queue.first),
      .task = std::move(task),
      .interface_id = interface_id,
      .bitrate = kIpBitrate,
      .rx_bytes = std::make_shared<std::atomic<std::uint64_t>>(0),
      .tx_bytes = std::make_shared<std::atomic<std::uint64_t>>(0),
      .inspection = {},
      .accepts_inbound = true,
      .allows_outbound = false,
      .packet_capacity = transport::InterfacePacketCapacity{kDefaultMtu, kHardwareMtu, true},
      .mtu = kDefaultMtu,
      .mode = config.mode,
  };
}

InterfaceHandle spawn_tcp_accepted(platform::TcpStream stream, std::string name, std::uint64_t child_id,
                                   std::uint64_t parent_id, transport::TransportMessageSender transport, bool kiss,
                                   InterfaceMode mode, std::optional<ConnectionCaps::Slot> slot) {
  transport::InterfaceTransportSender sender(child_id, std::move(transport));
  auto online = std::make_shared<std::atomic<bool>>(true);
  auto [queue_tx, queue_rx] = make_queue(kOutboundQueue);
  auto rx = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto tx = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto state = TcpInterfaceState::with_shared_counters(rx, tx);
  state->connected.store(true);
  tune(stream);
  platform::JoinHandle<void> task;
  // Reader and writer tasks each hold a share, so the slot is given back only when the last of
  // them has ended.
  SharedSlot held = share_slot(std::move(slot));
  if (auto halves = stream.into_split()) {
    ConnectionWriter writer(
        platform::spawn(holding(held, tcp_write_loop(std::move(halves->second), std::move(queue_rx), state, kiss))));
    task = platform::spawn(accepted_read_task(std::move(halves->first), sender, state, child_id, kiss, online, name,
                                              std::move(writer), std::move(held)));
  } else {
    // A connection that cannot be split is treated as one that ended at once.
    log::warn("TCP read error", {{"interface_id", child_id}, {"error", halves.error().message()}});
    state->connected.store(false);
    // The lambda captures nothing and takes all it needs as parameters, which are copied into the
    // coroutine's frame. Captures would die with the temporary lambda at the end of this
    // statement, before the task is done.
    task = platform::spawn([](transport::InterfaceTransportSender s, SharedFlag flag, std::string n,
                              std::uint64_t id, SharedSlot) -> asio::awaitable<void> {
      flag->exchange(false);
      log::info("accepted TCP client disconnected", {{"name", n}});
      (void)co_await s.send(transport::TransportMessage::DeregisterInterface{id});
    }(sender, online, name, child_id, std::move(held)));
  }
  // Built after the tasks have been given their copies, so moving the name, flag and counters out
  // here takes nothing from them.
  return InterfaceHandle{
      .parent_interface_id = parent_id,
      .name = std::move(name),
      .owner = sender.owner(),
      .online = std::move(online),
      .outbound_queue = std::move(queue_tx),
      .task = std::move(task),
      .interface_id = child_id,
      .bitrate = kIpBitrate,
      .rx_bytes = std::move(rx),
      .tx_bytes = std::move(tx),
      .inspection = {},
      .accepts_inbound = true,
      .allows_outbound = true,
      .packet_capacity = transport::InterfacePacketCapacity{kDefaultMtu, kHardwareMtu, true},
      .mtu = kDefaultMtu,
      .mode = mode,
  };
}

}  // namespace tcp

}  // namespace cvn::interface
