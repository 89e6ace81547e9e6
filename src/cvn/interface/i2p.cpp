/*
 * Runs I2P streams as coroutine tasks: a client task that keeps one stream going, and a server
 * task that turns accepted streams into child interfaces with their own read and write tasks. Both
 * first create a session on a control connection to the bridge, then open a further connection per
 * stream. Inbound bytes pass through a deframer to the transport sender; outbound packets leave a
 * bounded queue, are framed and written. The tasks share an online flag and byte counters with the
 * returned handle. After a failure the client or server task waits, closes the control connection
 * and retries under a new session id.
 */
#include "cvn/interface/i2p.hpp"

#include "cvn/interface/connection_writer.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "cvn/interface/connection_caps.hpp"
#include "cvn/interface/hdlc.hpp"
#include "cvn/interface/socket_tuning.hpp"
#include "cvn/interface/tcp.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/timer.hpp"

namespace cvn::interface {

namespace log = platform::log;
using platform::IoError;

namespace i2p {

namespace {

// A null counter is skipped. Relaxed order is enough because the count is a plain tally and no
// other data is published through it.
void add(const SharedCounter& counter, std::uint64_t n) {
  if (counter) counter->fetch_add(n, std::memory_order_relaxed);
}

std::pair<transport::InterfaceOutboundSender, OutboundReceiver> make_queue(std::size_t capacity) {
  auto ch = platform::mpsc::channel<SharedBytes>(capacity);
  return std::move(*ch);  // capacity is a positive constant
}

transport::InterfacePacketCapacity packet_capacity() {
  return transport::InterfacePacketCapacity{kConfiguredMtu, kHardwareMtu, false};
}

// The cap of 2^32 seconds (about 136 years) keeps a huge configured delay from overflowing: even
// counted in nanoseconds it is about 4.3e18, below the signed 64-bit limit of about 9.2e18.
platform::Duration seconds(std::uint64_t s) {
  return std::chrono::duration_cast<platform::Duration>(
      std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(s, 1ull << 32))));
}

// --- client -------------------------------------------------------------------------------------

struct ClientContext {
  I2PClientConfig config;
  std::uint64_t interface_id;
  transport::InterfaceTransportSender sender;
  SharedFlag online;
  // Outlives single connections: each connection's relay takes the receiver through its lock, so
  // packets can go on being queued across a reconnect.
  SharedOutboundReceiver outbound;
  SharedCounter rx;
  SharedCounter tx;
  // Not owned, so the clock must outlive the task that sleeps on it.
  const platform::Clock* clock;
};

// Aborts the task when the scope ends, without waiting for it. It keeps only a pointer, so the
// handle has to be declared before the guard and is then destroyed after it.
struct StopOnExit {
  explicit StopOnExit(platform::JoinHandle<void>* t) : task(t) {}
  platform::JoinHandle<void>* task;
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;
  ~StopOnExit() { task->abort(); }
};

// One attempt: session, stream, and the stream's life. False when the bridge failed before the
// stream connected. The sockets stay with the caller, which closes them after its wait.
asio::awaitable<bool> client_connect_and_run(ClientContext* c, ReconnectSchedule* schedule, std::string session_id,
                                             std::optional<SamSocket>* control, std::optional<SamSocket>* data) {
  const std::string& name = c->config.name;
  auto ctl = co_await connect_to_sam(c->config.sam_host, c->config.sam_port);
  if (!ctl) {
    log::warn("I2P client: failed to connect to SAM bridge", {{"name", name}, {"error", ctl.error().message()}});
    co_return false;
  }
  // Stored in the caller's optional before the first exchange, so the socket stays open after this
  // coroutine returns, on the failing paths too.
  control->emplace(std::move(*ctl));
  auto hello = co_await sam_hello(&**control);
  if (!hello) {
    log::warn("I2P client: SAM HELLO failed", {{"name", name}, {"error", hello.error().message()}});
    co_return false;
  }
  auto created = co_await sam_session_create(&**control, session_id, std::nullopt);
  if (!created) {
    log::warn("I2P client: SESSION CREATE failed", {{"name", name}, {"error", created.error().message()}});
    co_return false;
  }
  log::info("I2P client: session created", {{"name", name}, {"session", session_log_text(session_id)}});

  // The stream needs a connection of its own, since the one that carries it stops being a command
  // channel. The control connection stays open beside it to keep the session alive.
  auto st = co_await connect_to_sam(c->config.sam_host, c->config.sam_port);
  if (!st) {
    log::warn("I2P client: failed to open stream connection to SAM", {{"name", name}, {"error", st.error().message()}});
    co_return false;
  }
  data->emplace(std::move(*st));
  auto stream_hello = co_await sam_hello(&**data);
  if (!stream_hello) {
    log::warn("I2P client: SAM HELLO on stream socket failed",
              {{"name", name}, {"error", stream_hello.error().message()}});
    co_return false;
  }
  auto connected = co_await sam_stream_connect(&**data, session_id, c->config.peer_destination);
  if (!connected) {
    log::warn("I2P client: STREAM CONNECT failed",
              {{"name", name}, {"peer", c->config.peer_destination}, {"error", connected.error().message()}});
    co_return false;
  }

  log::info("I2P client: stream connected", {{"name", name}, {"peer", c->config.peer_destination}});
  c->online->store(true);
  // Reported only once the peer's stream is up, so a bridge that answers but cannot reach the peer
  // does not count as a successful connection.
  schedule->connected();
  // Stream bytes may have arrived in the same read as the bridge's last reply line. They must be
  // taken out before the socket object is reset, or the start of the first frame would be lost.
  Bytes initial = std::move((*data)->pending);
  auto halves = (*data)->stream.into_split();
  data->reset();
  if (!halves) {
    // A stream that cannot be split is one that ended at once.
    log::warn("I2P read error", {{"interface_id", c->interface_id}, {"error", halves.error().message()}});
    c->online->store(false);
    co_return true;
  }
  // The writer owns its receiver and destroys it when it ends, so it gets a fresh queue for each
  // connection. The relay fills that queue from the lasting one, which stays usable for the next
  // connection.
  auto [writer_tx, writer_rx] = make_queue(kQueue);
  auto writer = platform::spawn(client_write_loop(std::move(writer_rx), std::move(halves->second), c->online, c->tx));
  auto relay = platform::spawn(outbound_relay(c->outbound, std::move(writer_tx)));
  // When the client itself is aborted mid-stream, the connection's tasks go with it, and with them
  // the stream's write half.
  StopOnExit stop_relay{&relay};
  StopOnExit stop_writer{&writer};
  // Awaited here rather than spawned, so its return marks the end of the connection and starts the
  // teardown below.
  co_await i2p_read_loop(std::move(initial), std::move(halves->first), c->sender, c->interface_id, c->online, c->rx);
  c->online->store(false);
  // The relay gives the outbound queue's lock back before the next connection takes it.
  relay.abort();
  (void)co_await relay.join();
  // Stopped after the relay that feeds it. The join makes sure the write half is gone before the
  // caller begins its reconnect wait.
  writer.abort();
  (void)co_await writer.join();
  co_return true;
}

// The context is taken by value and so lives in this coroutine's frame, which keeps the pointer to
// it valid through every attempt.
asio::awaitable<void> client_task(ClientContext c) {
  ReconnectSchedule schedule(c.config.max_reconnect_tries, c.config.base_reconnect_delay, kMaxReconnectDelay);
  std::string session_id = generate_session_id();
  for (;;) {
    std::optional<SamSocket> control;
    std::optional<SamSocket> data;
    // The result only decides whether the reconnect line is logged; whether to go on is up to the
    // schedule.
    const bool ran = co_await client_connect_and_run(&c, &schedule, session_id, &control, &data);
    // Checked after an attempt of either outcome. Giving up deregisters the interface, since no
    // further attempt will bring it back, and leaving the scope closes the sockets.
    if (schedule.give_up()) {
      log::warn("I2P client: max reconnect tries reached", {{"name", c.config.name}});
      (void)co_await c.sender.send(transport::TransportMessage::DeregisterInterface{c.interface_id});
      co_return;
    }
    if (ran) log::info("I2P client: reconnecting", {{"name", c.config.name}, {"delay", schedule.current_wait()}});
    co_await platform::sleep(schedule.next_wait_duration(), *c.clock);
    // Closing the control socket ends the session at the bridge.
    data.reset();
    control.reset();
    // A new id for each attempt keeps the next session from clashing with one the bridge may not
    // have cleared yet.
    session_id = generate_session_id();
  }
}

// --- server -------------------------------------------------------------------------------------

struct ServerContext {
  I2PServerConfig config;
  std::uint64_t interface_id;
  transport::TransportMessageSender transport;
  // Shared with whoever else holds the pointer, so ids are taken with an atomic add and two
  // holders never get the same one.
  std::shared_ptr<std::atomic<std::uint64_t>> child_ids;
  AcceptedSender accepted;
  SharedFlag online;
  const platform::Clock* clock;
  // Belongs to the whole server task, not to one session, so children that outlast a session still
  // count against the caps in the next one.
  ConnectionCaps caps;
};

// Ends when the queue's senders are gone or a write fails. It does not look at the online flag
// before writing, unlike the client's loop, because its queue belongs to this one stream and is
// not refilled by a relay.
asio::awaitable<void> child_write_loop(OutboundReceiver queue, platform::StreamWriteHalf write, SharedFlag online,
                                       SharedCounter tx_bytes) {
  for (;;) {
    auto packet = co_await queue.recv();
    if (!packet) break;
    Bytes framed = hdlc::frame(**packet);
    // Counts framed bytes, and before the write, so a failed write is included. A 3-byte packet
    // holding one 0x7E adds 6: three bytes, one escape byte and two flags.
    add(tx_bytes, framed.size());
    auto written = co_await write.write_all(framed);
    if (!written) {
      log::warn("I2P server peer: write error", {{"error", written.error().message()}});
      break;
    }
  }
  online->store(false);
}

asio::awaitable<void> child_read_task(Bytes initial, platform::StreamReadHalf read,
                                      transport::InterfaceTransportSender sender, std::uint64_t child_id,
                                      SharedFlag online, SharedCounter rx, std::string name,
                                      ConnectionWriter writer, SharedSlot /*held for its end*/) {
  co_await i2p_read_loop(std::move(initial), std::move(read), sender, child_id, std::move(online), std::move(rx));
  // The writer is stopped before the interface is deregistered, so no task is still using the
  // stream when the transport is told that the child has gone.
  co_await writer.stop();
  log::info("I2P server: peer disconnected", {{"name", name}});
  (void)co_await sender.send(transport::TransportMessage::DeregisterInterface{child_id});
}

// Builds a child around a stream that is already connected, which is why its online flag starts as
// true. The sender gets its own copy of the transport channel, as the context is still needed for
// later children.
InterfaceHandle make_child(const ServerContext& c, std::uint64_t child_id, std::string name, Bytes initial,
                           platform::StreamReadHalf read, platform::StreamWriteHalf write, ConnectionCaps::Slot slot) {
  transport::InterfaceTransportSender sender(child_id, c.transport);
  auto online = std::make_shared<std::atomic<bool>>(true);
  auto rx = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto tx = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto [queue_tx, queue_rx] = make_queue(kQueue);
  // Both of the child's tasks hold a share, so the place under the caps is freed only when the
  // later of the two has ended.
  SharedSlot held = share_slot(std::move(slot));
  ConnectionWriter writer(
      platform::spawn(holding(held, child_write_loop(std::move(queue_rx), std::move(write), online, tx))));
  // The name, flag and counters are copied into the task here because the handle below takes the
  // originals by move.
  auto task = platform::spawn(child_read_task(std::move(initial), std::move(read), sender, child_id, online, rx, name,
                                              std::move(writer), std::move(held)));
  return InterfaceHandle{
      .parent_interface_id = c.interface_id,
      .name = std::move(name),
      .owner = sender.owner(),
      .online = std::move(online),
      .outbound_queue = std::move(queue_tx),
      .task = std::move(task),
      .interface_id = child_id,
      .bitrate = kBitrate,
      .rx_bytes = std::move(rx),
      .tx_bytes = std::move(tx),
      .inspection = {},
      .accepts_inbound = true,
      .allows_outbound = true,
      .packet_capacity = packet_capacity(),
      .mtu = kHardwareMtu,
      .mode = c.config.mode,
  };
}

// Retry covers a failed setup as well as a lost session. Stop is returned only when the channel
// for accepted handles is closed, since new children would then have nowhere to go.
enum class SessionEnd { Retry, Stop };

// One session: created on `control`, then one waiting connection after another until one fails
// (the session is taken as lost) or the registry is gone.
asio::awaitable<SessionEnd> server_session(ServerContext* c, std::string session_id,
                                           std::optional<SamSocket>* control) {
  const std::string& name = c->config.name;
  auto ctl = co_await connect_to_sam(c->config.sam_host, c->config.sam_port);
  if (!ctl) {
    log::warn("I2P server: failed to connect to SAM bridge", {{"name", name}, {"error", ctl.error().message()}});
    co_return SessionEnd::Retry;
  }
  control->emplace(std::move(*ctl));
  auto hello = co_await sam_hello(&**control);
  if (!hello) {
    log::warn("I2P server: SAM HELLO failed", {{"name", name}, {"error", hello.error().message()}});
    co_return SessionEnd::Retry;
  }
  auto destination = co_await sam_session_create(&**control, session_id, c->config.session_destination);
  if (!destination) {
    log::warn("I2P server: SESSION CREATE failed", {{"name", name}, {"error", destination.error().message()}});
    co_return SessionEnd::Retry;
  }
  log::info("I2P server: session created, accepting streams",
            {{"name", name}, {"session", session_log_text(session_id)}, {"dest_len", destination->size()}});
  // Online here means that the session exists and peers can be accepted, not that one is
  // connected.
  c->online->store(true);

  // Each round opens a new connection, because an accepted one becomes the peer's stream. Only one
  // connection waits at a time, so the next peer is accepted after the current child has been
  // handed over.
  for (;;) {
    auto opened = co_await connect_to_sam(c->config.sam_host, c->config.sam_port);
    if (!opened) {
      log::warn("I2P server: failed to open accept connection", {{"name", name}, {"error", opened.error().message()}});
      break;
    }
    SamSocket waiting = std::move(*opened);
    auto greeted = co_await sam_hello(&waiting);
    if (!greeted) {
      log::warn("I2P server: SAM HELLO on accept socket failed",
                {{"name", name}, {"error", greeted.error().message()}});
      break;
    }
    auto peer = co_await sam_stream_accept(&waiting, session_id);
    if (!peer) {
      log::warn("I2P server: STREAM ACCEPT failed", {{"name", name}, {"error", peer.error().message()}});
      break;
    }
    // The stream is closed at once over a cap; the session goes on waiting for the next.
    auto slot = c->caps.admit_named(*peer);
    if (!slot) {
      ConnectionCaps::warn_refused("I2P server", name, peer_tag(*peer), slot.error());
      continue;
    }
    // Taken before the split for the same reason as in the client: these bytes already belong to
    // the peer's first frames.
    Bytes initial = std::move(waiting.pending);
    auto halves = waiting.stream.into_split();
    if (!halves) {
      log::warn("I2P server: STREAM ACCEPT failed",
                {{"name", name}, {"error", SamError(SamError::Io{halves.error()}).message()}});
      break;
    }
    // Drawn only after the caps and the split have passed, so a refused or broken stream uses up
    // no id.
    const std::uint64_t child_id = c->child_ids->fetch_add(1);
    std::string child_name = fmt::format("{}/peer_{}", name, peer_tag(*peer));
    log::info("I2P server: accepted incoming stream", {{"name", child_name}, {"client_id", child_id}});
    InterfaceHandle child = make_child(*c, child_id, std::move(child_name), std::move(initial),
                                       std::move(halves->first), std::move(halves->second), std::move(*slot));
    // The child and its running tasks move out with the handle. A true result means that the
    // receiver of accepted handles is gone.
    const bool closed = co_await traits::handoff_accepted_interface(std::move(child), c->accepted);
    if (closed) {
      log::warn("I2P server: handle registry channel closed");
      c->online->store(false);
      co_return SessionEnd::Stop;
    }
  }
  // Reached by the breaks above. Only the listener goes offline here; children handed over earlier
  // have their own flags and tasks.
  c->online->store(false);
  log::info("I2P server: session lost, recreating", {{"name", name}, {"delay", c->config.session_recreate_wait}});
  co_return SessionEnd::Retry;
}

// Retries without a limit and with the same configured wait each time, where the client follows a
// schedule that can give up.
asio::awaitable<void> server_task(ServerContext c) {
  std::string session_id = generate_session_id();
  for (;;) {
    std::optional<SamSocket> control;
    const SessionEnd end = co_await server_session(&c, session_id, &control);
    if (end == SessionEnd::Stop) co_return;
    co_await platform::sleep(seconds(c.config.session_recreate_wait), *c.clock);
    // Held open through the wait and closed just before the next attempt, so the old session's
    // connection is gone when the new one is created.
    control.reset();
    session_id = generate_session_id();
  }
}

}  // namespace

std::string peer_tag(std::string_view destination) {
  // Up to 16 bytes pass unchanged. This also makes the read of byte 16 below valid, as a longer
  // string has at least 17.
  if (destination.size() <= 16) return std::string(destination);
  std::size_t cut = 16;
  while (cut > 0 && (static_cast<std::uint8_t>(destination[cut]) & 0xC0) == 0x80) --cut;
  // Twenty ASCII letters give the first 16 and the dots. If a two-byte UTF-8 character starts at
  // index 15, byte 16 is a continuation byte, so the cut moves back to 15 and the character is
  // left out whole.
  return std::string(destination.substr(0, cut)) + "...";
}

// --- data path ----------------------------------------------------------------------------------

asio::awaitable<void> i2p_read_loop(Bytes initial, platform::StreamReadHalf read,
                                    transport::InterfaceTransportSender sender, std::uint64_t interface_id,
                                    SharedFlag online, SharedCounter rx_bytes) {
  // One deframer for the whole stream, so a frame split over several reads is completed by a later
  // one.
  FrameStream frames(StreamFraming::Hdlc);
  std::vector<std::uint8_t> buf(kReadBuffer);
  // Bytes the bridge sent along with its reply come first, then the stream.
  ByteSpan got(initial);
  if (!initial.empty()) add(rx_bytes, initial.size());
  for (;;) {
    // Every frame in the current bytes must be delivered before the next read, because the
    // deframer only borrows them and the read overwrites the buffer. With no initial bytes the
    // first pass delivers nothing.
    if (!co_await deframe_and_deliver(frames, got, sender)) {
      log::warn("I2P: transport channel closed", {{"interface_id", interface_id}});
      online->store(false);
      co_return;
    }
    auto n = co_await read.read(buf);
    if (!n) {
      log::warn("I2P read error", {{"interface_id", interface_id}, {"error", n.error().message()}});
      break;
    }
    if (*n == 0) {
      log::info("I2P read: EOF", {{"interface_id", interface_id}});
      break;
    }
    add(rx_bytes, *n);
    got = ByteSpan(buf.data(), *n);
  }
  // End of stream and read errors both arrive here; the difference is only in the log.
  online->store(false);
}

asio::awaitable<void> client_write_loop(OutboundReceiver queue, platform::StreamWriteHalf write, SharedFlag online,
                                        SharedCounter tx_bytes) {
  for (;;) {
    auto packet = co_await queue.recv();
    if (!packet) break;
    // Tested after the wait for a packet, since the flag may have changed while the queue was
    // empty.
    if (!online->load()) break;  // the stream has ended: the packet is dropped
    Bytes framed = hdlc::frame(**packet);
    add(tx_bytes, framed.size());
    auto written = co_await write.write_all(framed);
    if (!written) {
      log::warn("I2P client: write error", {{"error", written.error().message()}});
      break;
    }
  }
  online->store(false);
}

InterfaceHandle spawn_i2p_client(I2PClientConfig config, std::uint64_t interface_id,
                                 transport::TransportMessageSender transport, const platform::Clock& clock) {
  transport::InterfaceTransportSender sender(interface_id, std::move(transport));
  // Stays false until the client task has a connected stream, so the returned handle starts
  // offline.
  auto online = std::make_shared<std::atomic<bool>>(false);
  auto [queue_tx, queue_rx] = make_queue(kQueue);
  auto outbound = std::make_shared<platform::AsyncMutex<OutboundReceiver>>(std::move(queue_rx));
  auto rx = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto tx = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The name, mode and owner are copied out first because the config and the sender are moved into
  // the task below.
  std::string name = config.name;
  const InterfaceMode mode = config.mode;
  transport::InterfaceOwner owner = sender.owner();
  auto task = platform::spawn(client_task(
      ClientContext{std::move(config), interface_id, std::move(sender), online, std::move(outbound), rx, tx, &clock}));
  return InterfaceHandle{
      .parent_interface_id = std::nullopt,
      .name = std::move(name),
      .owner = std::move(owner),
      .online = std::move(online),
      .outbound_queue = std::move(queue_tx),
      .task = std::move(task),
      .interface_id = interface_id,
      .bitrate = kBitrate,
      .rx_bytes = std::move(rx),
      .tx_bytes = std::move(tx),
      .inspection = {},
      .accepts_inbound = true,
      .allows_outbound = true,
      .packet_capacity = packet_capacity(),
      .mtu = kHardwareMtu,
      .mode = mode,
  };
}

InterfaceHandle spawn_i2p_server(I2PServerConfig config, std::uint64_t interface_id,
                                 transport::TransportMessageSender transport,
                                 std::shared_ptr<std::atomic<std::uint64_t>> child_ids, AcceptedSender accepted,
                                 const platform::Clock& clock) {
  // Used only to obtain the owner for the handle. The transport channel is copied here, which
  // leaves the original to be moved into the server's context for its children.
  transport::InterfaceTransportSender sender(interface_id, transport);
  auto online = std::make_shared<std::atomic<bool>>(false);
  std::string name = config.name;
  const InterfaceMode mode = config.mode;
  auto task = platform::spawn(server_task(ServerContext{std::move(config), interface_id, std::move(transport),
                                                        std::move(child_ids), std::move(accepted), online, &clock,
                                                        ConnectionCaps{}}));
  // Nothing is ever sent through the listener's own interface: its queue is closed from the start.
  auto queue = make_queue(1);
  { auto drop = std::move(queue.second); }
  // The counters in this handle are its own and are not passed to the server task, so they stay at
  // zero: traffic is counted on the children.
  return InterfaceHandle{
      .parent_interface_id = std::nullopt,
      .name = std::move(name),
      .owner = sender.owner(),
      .online = std::move(online),
      .outbound_queue = std::move(queue.first),
      .task = std::move(task),
      .interface_id = interface_id,
      .bitrate = kBitrate,
      .rx_bytes = std::make_shared<std::atomic<std::uint64_t>>(0),
      .tx_bytes = std::make_shared<std::atomic<std::uint64_t>>(0),
      .inspection = {},
      .accepts_inbound = true,
      .allows_outbound = false,
      .packet_capacity = packet_capacity(),
      .mtu = kHardwareMtu,
      .mode = mode,
  };
}

}  // namespace i2p

}  // namespace cvn::interface
