/*
 * Carries packets as HDLC frames over TCP, either by dialling one target and reconnecting, or by
 * listening and making each admitted connection a child interface. Both roles run the same two
 * loops: received bytes are deframed and delivered to the transport, and queued packets are framed
 * and written. A client keeps one outbound queue across its connections and relays it into a fresh
 * writer queue for each, while a child's writer drains its own queue directly. The two loops of a
 * connection share a flag that either one clears on ending. The server asks the connection caps
 * first, then the fast-flap check, and only then assigns a child id and hands the child over.
 */
#include "cvn/interface/backbone.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cvn/interface/connection_caps.hpp"
#include "cvn/interface/connection_writer.hpp"
#include "cvn/interface/hdlc.hpp"
#include "cvn/interface/reconnect_schedule.hpp"
#include "cvn/interface/socket_tuning.hpp"
#include "cvn/interface/tcp.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/timer.hpp"

namespace cvn::interface::backbone {

namespace log = platform::log;

namespace {

// An idle connection is probed after 5 seconds, and 12 probes 2 seconds apart span 24 seconds, the
// same figure as kUserTimeout. Changing the interval or the probe count alone makes the two limits
// disagree.
constexpr std::chrono::seconds kKeepaliveIdle{5};
constexpr std::chrono::seconds kKeepaliveInterval{2};
constexpr std::uint32_t kKeepaliveProbes = 12;
constexpr std::chrono::seconds kUserTimeout{24};

std::pair<transport::InterfaceOutboundSender, OutboundReceiver> make_queue(std::size_t capacity) {
  return std::move(*platform::mpsc::channel<SharedBytes>(capacity));  // capacity is a positive constant
}

// Relaxed order is enough because the counters are plain statistics: no other data is published
// through them.
void add(const SharedCounter& counter, std::uint64_t n) { counter->fetch_add(n, std::memory_order_relaxed); }

// Whole seconds as a deadline length; one too long to represent means no deadline.
platform::Duration seconds_or_forever(std::uint64_t secs) {
  // The largest count of whole seconds a Duration can hold. The comparison is made while the value
  // is still unsigned, so neither the signed cast nor the conversion to Duration can overflow: 30
  // gives thirty seconds, the largest 64-bit value gives no deadline.
  constexpr auto kMaxSecs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(platform::Duration::max()).count());
  if (secs >= kMaxSecs) return platform::Duration::max();
  return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

// ---- client ----

struct ClientContext {
  BackboneClientConfig config;
  std::uint64_t interface_id;
  transport::InterfaceTransportSender sender;
  SharedFlag online;
  // Shared because each connection's relay takes from it in turn. It outlives the connections, so
  // packets still in it when one ends wait for the next.
  SharedOutboundReceiver outbound;
  SharedCounter rx;
  SharedCounter tx;
  // Not owned: the clock has to outlive the client task.
  const platform::Clock* clock;
};

asio::awaitable<std::optional<platform::SocketAddr>> resolve_within(const ClientContext& c,
                                                                     platform::Duration limit) {
  // The result has two layers: the outer one is empty when the limit passed, the inner one holds
  // the resolver's error. Both are logged and reduced to an empty result, so client_task handles
  // them as one failed attempt.
  auto resolved =
      co_await platform::timeout(limit, resolve_target(c.config.target_host, c.config.target_port, c.config.prefer_ipv6),
                                 *c.clock);
  if (!resolved) {
    log::warn("backbone resolve timed out", {{"name", c.config.name}});
    co_return std::nullopt;
  }
  if (!*resolved) {
    log::warn("backbone resolve failed", {{"name", c.config.name}, {"error", resolved->error().message()}});
    co_return std::nullopt;
  }
  co_return **resolved;
}

asio::awaitable<std::optional<platform::TcpStream>> connect_within(const ClientContext& c, platform::SocketAddr addr,
                                                                   platform::Duration limit) {
  // Layered like the resolver's result: an empty outer value is a timeout, an inner error is a
  // failed connect. The stream is moved out because the connection has a single owner.
  auto connected = co_await platform::timeout(limit, platform::TcpStream::connect(addr), *c.clock);
  if (!connected) {
    log::warn("backbone connect timed out", {{"name", c.config.name}});
    co_return std::nullopt;
  }
  if (!*connected) {
    log::warn("backbone connect failed", {{"name", c.config.name}, {"error", connected->error().message()}});
    co_return std::nullopt;
  }
  co_return std::move(**connected);
}

// Runs one connection from tuning to teardown and returns after its relay and writer have been
// joined, so two connections of a client never overlap. The read loop is awaited here and decides
// when the connection is over. A write error merely clears `live`, and teardown still waits for
// the reader to return.
asio::awaitable<void> run_connection(const ClientContext& c, platform::TcpStream stream) {
  tune_stream(stream);
  c.online->exchange(true);
  // Separate from c.online, which the interface's handle exposes. The loops clear this flag, while
  // c.online stays set until the reader has returned.
  auto live = std::make_shared<std::atomic<bool>>(true);
  auto halves = stream.into_split();
  if (!halves) {
    // A stream that cannot be split is a connection that ended at once.
    log::warn("backbone read error", {{"interface_id", c.interface_id}, {"error", halves.error().message()}});
    live->exchange(false);
    c.online->exchange(false);
    co_return;
  }
  // A fresh queue for each connection. Packets the relay has already moved into it are dropped if
  // the connection ends before they are written, while those still in c.outbound are kept.
  auto [writer_tx, writer_rx] = make_queue(kWriterQueue);
  auto writer = platform::spawn(backbone_write_loop(std::move(halves->second), std::move(writer_rx), live, c.tx));
  auto relay = platform::spawn(outbound_relay(c.outbound, std::move(writer_tx)));
  co_await backbone_read_loop(std::move(halves->first), c.interface_id, c.sender, live, c.rx);
  c.online->exchange(false);
  // The relay is stopped and joined before the writer it feeds. Waiting for it also means it no
  // longer uses c.outbound when the next connection starts a relay on the same queue.
  relay.abort();
  (void)co_await relay.join();
  writer.abort();
  (void)co_await writer.join();
}

// Loops over resolve, connect, run and wait until the schedule gives up. A failed resolve skips
// the connect, and either failure leaves `stream` empty and goes straight to the give-up check.
asio::awaitable<void> client_task(ClientContext c) {
  // Both wait arguments are the same constant, which the reconnect message below prints as the
  // wait. If they were made to differ, that text would no longer match the schedule.
  ReconnectSchedule schedule(c.config.max_reconnect_tries, kReconnectWaitSecs, kReconnectWaitSecs);
  // The limit applies to resolving and connecting separately, so a connect_timeout of 5 allows an
  // attempt about 10 seconds.
  const platform::Duration limit = seconds_or_forever(c.config.connect_timeout);
  for (;;) {
    std::optional<platform::TcpStream> stream;
    auto addr = co_await resolve_within(c, limit);
    if (addr) stream = co_await connect_within(c, *addr, limit);
    if (stream) {
      const platform::Instant connected_at = c.clock->now();
      co_await run_connection(c, std::move(*stream));
      // The schedule hears of a connection only if it lasted at least kLastingConnection. One that
      // drops sooner counts like a failed attempt, so a target that accepts and closes at once
      // does not look like a success. The saturating difference keeps the age from going below
      // zero.
      if (platform::saturating_since(c.clock->now(), connected_at) >= kLastingConnection) schedule.connected();
    }
    // Asked after each attempt and before the wait, so the last failure is not followed by a
    // useless sleep. The transport is told to drop the interface before the task ends.
    if (schedule.give_up()) {
      (void)co_await c.sender.send(transport::TransportMessage::DeregisterInterface{c.interface_id});
      co_return;
    }
    // `stream` still tests true after its value was moved into run_connection, because moving from
    // an optional's content does not empty it. The message therefore appears after a connection
    // that ended, not after a failed attempt.
    if (stream) log::info(fmt::format("backbone: reconnecting in {}s", kReconnectWaitSecs), {{"name", c.config.name}});
    co_await platform::sleep(schedule.next_wait_duration(), *c.clock);
  }
}

// ---- server ----

// One live child in the server's clients count. Owned by the child task, so the count is lowered
// however the task ends: its connection closing, an error, or the task being aborted (aborting
// unwinds the task, and a task aborted before it ran still destroys its arguments).
class ClientSlot {
 public:
  explicit ClientSlot(SharedCounter clients) : clients_(std::move(clients)) { clients_->fetch_add(1); }
  // Moving a shared pointer leaves the source null, and the destructor skips a null one. A slot
  // passed through several moves thus lowers the count once.
  ClientSlot(ClientSlot&& o) noexcept : clients_(std::move(o.clients_)) {}
  ClientSlot& operator=(ClientSlot&&) = delete;
  ClientSlot(const ClientSlot&) = delete;
  ClientSlot& operator=(const ClientSlot&) = delete;
  ~ClientSlot() {
    if (clients_) clients_->fetch_sub(1);
  }

 private:
  SharedCounter clients_;
};

// The life of one child after its writer was started. The unnamed parameters live in the
// coroutine's frame, so the client count and the connection slot are held until the task is
// finished or destroyed.
asio::awaitable<void> child_task(platform::StreamReadHalf read, std::uint64_t child_id,
                                 transport::InterfaceTransportSender sender, SharedFlag online, SharedCounter rx,
                                 FastFlapConnection flap, std::string name, ClientSlot /*held for its end*/,
                                 ConnectionWriter writer, SharedSlot /*held for its end*/) {
  co_await backbone_read_loop(std::move(read), child_id, sender, online, rx);
  // The writer is stopped once reading has ended, and the disconnect is recorded before the
  // deregister message, whose send may have to wait.
  co_await writer.stop();
  flap.record_disconnect();
  log::info("backbone client disconnected", {{"name", name}});
  (void)co_await sender.send(transport::TransportMessage::DeregisterInterface{child_id});
}

struct ServerContext {
  std::string name;
  std::uint64_t interface_id;
  transport::TransportMessageSender transport;
  std::shared_ptr<std::atomic<std::uint64_t>> child_ids;
  AcceptedSender accepted;
  SharedFlag online;
  SharedCounter clients;
  FastFlapRuntime fast_flap;
  FastFlapSettings settings;
  InterfaceMode mode;
  const platform::Clock* clock;
  ConnectionCaps caps;
};

// Builds the tasks and the handle of one accepted connection. It does not suspend, so the child is
// complete when accept_loop hands it over.
InterfaceHandle spawn_child(platform::TcpStream stream, std::string name, std::uint64_t child_id,
                            const ServerContext& c, FastFlapConnection flap, ConnectionCaps::Slot slot) {
  tune_stream(stream);
  transport::InterfaceTransportSender sender(child_id, c.transport);
  auto online = std::make_shared<std::atomic<bool>>(true);
  auto rx = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto tx = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto [queue_tx, queue_rx] = make_queue(kOutboundQueue);
  platform::JoinHandle<void> task;
  // The slot is shared between the writer task and the child task. The connection keeps counting
  // against the caps until both have let go of it, even if one ends early.
  SharedSlot held = share_slot(std::move(slot));
  if (auto halves = stream.into_split()) {
    ConnectionWriter writer(
        platform::spawn(holding(held, backbone_write_loop(std::move(halves->second), std::move(queue_rx), online, tx))));
    // ClientSlot is built here, as an argument, so the client count is already raised when
    // spawn_child returns, whether or not the task has run yet. `name` is copied because the
    // handle below still needs it.
    task = platform::spawn(child_task(std::move(halves->first), child_id, sender, online, rx, std::move(flap), name,
                                      ClientSlot(c.clients), std::move(writer), std::move(held)));
  } else {
    // A connection that cannot be split is one that ended at once.
    log::warn("backbone read error", {{"interface_id", child_id}, {"error", halves.error().message()}});
    online->exchange(false);
    // Even a connection that failed at once gets a task, so its handle has the usual shape and its
    // deregistration is sent the usual way. The lambda takes everything as parameters: a coroutine
    // keeps those in its frame, whereas captures would be gone with the temporary lambda once this
    // statement ends.
    task = platform::spawn([](transport::InterfaceTransportSender s, FastFlapConnection f, std::string n,
                              std::uint64_t id, ClientSlot, SharedSlot) -> asio::awaitable<void> {
      f.record_disconnect();
      log::info("backbone client disconnected", {{"name", n}});
      (void)co_await s.send(transport::TransportMessage::DeregisterInterface{id});
    }(sender, std::move(flap), name, child_id, ClientSlot(c.clients), std::move(held)));
  }
  return InterfaceHandle{
      .parent_interface_id = c.interface_id,
      .name = std::move(name),
      .owner = sender.owner(),
      .online = std::move(online),
      .outbound_queue = std::move(queue_tx),
      .task = std::move(task),
      .interface_id = child_id,
      .bitrate = kConnectionBitrate,
      .rx_bytes = std::move(rx),
      .tx_bytes = std::move(tx),
      .inspection = {},
      .accepts_inbound = true,
      .allows_outbound = true,
      .packet_capacity = transport::InterfacePacketCapacity{kChildMtu, kHardwareMtu, true},
      .mtu = kChildMtu,
      .mode = c.mode,
  };
}

// Accepts until the registry of accepted handles closes. Each refusal closes its own stream and
// goes on with the next one, so a single bad connection does not end the listener.
asio::awaitable<void> accept_loop(platform::TcpListener listener, ServerContext c) {
  std::uint64_t accept_errors = 0;
  std::uint64_t flap_refusals = 0;
  for (;;) {
    auto stream = co_await listener.accept();
    if (!stream) {
      // Out of descriptors, every waiting connection fails the same way: thinned like the refusals.
      if (worth_warning(++accept_errors)) {
        log::warn("backbone accept error", {{"error", stream.error().message()}, {"errors", accept_errors}});
      }
      // Without the pause, an accept that keeps failing immediately would turn this loop into a
      // busy one.
      co_await platform::sleep(kAcceptErrorPause, *c.clock);
      continue;
    }
    // A connection whose peer address cannot be read is already gone (reset before it was taken):
    // admission has no key for it, so it is closed at once. No pause and no warning: a peer that
    // connects and resets over and over must not stall the loop or fill the log.
    auto peer = stream->peer_addr();
    if (!peer) {
      log::debug("backbone: accepted connection already gone", {{"error", peer.error().message()}});
      stream->close();
      continue;
    }
    // The caps come first, so a connection over a cap never reaches the fast-flap check. The slot
    // returned is a local of this iteration: if the next check refuses the peer, it is given back
    // when the iteration ends.
    auto slot = c.caps.admit(*peer);
    if (!slot) {
      ConnectionCaps::warn_refused("backbone server", c.name, peer->to_string(), slot.error());
      stream->close();
      continue;
    }
    // The value admitted here travels with the child, whose task calls record_disconnect on it
    // when the connection ends.
    auto admitted = c.fast_flap.admit(*peer, c.settings);
    if (!admitted) {
      // A refused peer may keep reconnecting: the first few refusals of this server, then powers of two.
      if (worth_warning(++flap_refusals)) {
        log::warn("backbone: rejecting fast-flapping connection",
                  {{"remote_ip", peer->ip().to_string()}, {"flaps", admitted.error().flaps}, {"refused", flap_refusals}});
      }
      stream->close();
      continue;
    }
    // fetch_add returns the value before the increment, so a counter at 7 gives child 7, named
    // "<server>/client_7". The counter is shared with whoever supplied it, and atomic steps keep
    // the ids distinct.
    const std::uint64_t child_id = c.child_ids->fetch_add(1);
    std::string child_name = fmt::format("{}/client_{}", c.name, child_id);
    log::info("backbone: accepted connection", {{"name", child_name}, {"peer", peer->to_string()}});
    auto child =
        spawn_child(std::move(*stream), std::move(child_name), child_id, c, std::move(*admitted), std::move(*slot));
    // A true result means that the receiving side is gone. No later child could be handed over
    // either, so the server goes offline and stops listening.
    if (co_await traits::handoff_accepted_interface(std::move(child), c.accepted)) {
      log::warn("backbone handle registry closed");
      c.online->exchange(false);
      co_return;  // the listener and the channel's sending end go with this frame
    }
  }
}

// Nothing is meant to be sent through the listener itself; whatever arrives is dropped and reported.
asio::awaitable<void> discard_task(OutboundReceiver queue, std::string name) {
  // Ends when the queue is closed and drained, since recv then yields nothing. No one has to abort
  // this task.
  for (;;) {
    auto packet = co_await queue.recv();
    if (!packet) break;
    log::warn("backbone listener tx received unexpected outbound data; dropping", {{"name", name}});
  }
}

}  // namespace

// ---- shared pieces ----

asio::awaitable<std::expected<platform::SocketAddr, platform::IoError>> resolve_target(std::string host,
                                                                                     std::uint16_t port,
                                                                                     bool prefer_ipv6) {
  auto all = co_await platform::resolve(host, port);
  if (!all) co_return std::unexpected(all.error());
  if (all->empty()) {
    co_return std::unexpected(platform::IoError(platform::IoError::Kind::Other,
                                                fmt::format("no addresses resolved for {}:{}", host, port)));
  }
  // Takes the first address of the preferred family, or the first of all if that family is absent:
  // with prefer_ipv6 and IPv4 results alone, the first IPv4 address is used. One address is
  // returned, so a connection attempt does not walk through the rest.
  auto preferred = std::find_if(all->begin(), all->end(),
                                [&](const platform::SocketAddr& a) { return a.is_v6() == prefer_ipv6; });
  co_return preferred != all->end() ? *preferred : all->front();
}

// Applied to the whole stream, before it is split into halves. A failure to turn off Nagle's
// algorithm is ignored, because it costs delay and not correctness.
void tune_stream(platform::TcpStream& stream) {
  (void)stream.set_nodelay(true);
  socket_tuning::apply_tuned_keepalive(stream, kKeepaliveIdle, kKeepaliveInterval, kKeepaliveProbes, kUserTimeout);
  socket_tuning::set_socket_buffers(stream, kSocketBuffer);
}

// Reads until an error, the end of the stream or a closed transport, and clears `live` on each of
// these ways out. It does not stop the writer itself: run_connection and child_task do that after
// it returns.
asio::awaitable<void> backbone_read_loop(platform::StreamReadHalf read, std::uint64_t interface_id,
                                         transport::InterfaceTransportSender sender, SharedFlag live, SharedCounter rx) {
  {
    // Kept across reads, because TCP does not preserve frame boundaries: a frame may arrive in
    // pieces over several reads, or several frames in one.
    FrameStream frames(StreamFraming::Hdlc);
    std::vector<std::uint8_t> buf(kReceiveBuffer);
    for (;;) {
      auto n = co_await read.read(buf);
      if (!n) {
        log::warn("backbone read error", {{"interface_id", interface_id}, {"error", n.error().message()}});
        break;
      }
      if (*n == 0) {
        log::info("backbone read: EOF", {{"interface_id", interface_id}});
        break;
      }
      // Counts bytes as they came off the socket, HDLC framing included. The write loop counts
      // framed bytes too, so the two totals can be compared.
      add(rx, *n);
      if (!co_await deframe_and_deliver(frames, ByteSpan(buf.data(), *n), sender)) {
        log::warn("transport channel closed", {{"interface_id", interface_id}});
        break;
      }
    }
  }
  live->exchange(false);
}

// Frames and writes one packet at a time, in queue order. It ends when the queue is closed and
// empty or when a write fails, and clears `live` either way.
asio::awaitable<void> backbone_write_loop(platform::StreamWriteHalf write, OutboundReceiver queue, SharedFlag live,
                                          SharedCounter tx) {
  for (;;) {
    auto packet = co_await queue.recv();
    if (!packet) break;
    const Bytes framed = hdlc::frame(**packet);
    // Added before the write, so a frame whose write fails is still counted in full.
    add(tx, framed.size());
    if (auto w = co_await write.write_all(framed); !w) {
      log::warn("backbone write error", {{"error", w.error().message()}});
      break;
    }
  }
  live->exchange(false);
}

// ---- spawns ----

InterfaceHandle spawn_backbone_client(BackboneClientConfig config, std::uint64_t interface_id,
                                      transport::TransportMessageSender transport, const platform::Clock& clock) {
  transport::InterfaceTransportSender sender(interface_id, std::move(transport));
  // Starts false because nothing is connected yet. run_connection raises it for each connection
  // and lowers it afterwards.
  auto online = std::make_shared<std::atomic<bool>>(false);
  auto [queue_tx, queue_rx] = make_queue(kOutboundQueue);
  auto outbound = std::make_shared<platform::AsyncMutex<OutboundReceiver>>(std::move(queue_rx));
  auto rx = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto tx = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The mode, the name and the owner are copied out first, because config and sender are moved
  // into the task's context below and the handle still needs them.
  const InterfaceMode mode = config.mode;
  std::string name = config.name;
  transport::InterfaceOwner owner = sender.owner();
  auto task = platform::spawn(client_task(ClientContext{std::move(config), interface_id, std::move(sender), online,
                                                        std::move(outbound), rx, tx, &clock}));
  // The handle shares the flag and the counters with the task and holds the sending end of the
  // queue. In packet_capacity the first size is held to kHardwareMtu, while mtu reports
  // child_mtu() as it is.
  return InterfaceHandle{
      .parent_interface_id = std::nullopt,
      .name = std::move(name),
      .owner = std::move(owner),
      .online = std::move(online),
      .outbound_queue = std::move(queue_tx),
      .task = std::move(task),
      .interface_id = interface_id,
      .bitrate = kConnectionBitrate,
      .rx_bytes = std::move(rx),
      .tx_bytes = std::move(tx),
      .inspection = {},
      .accepts_inbound = true,
      .allows_outbound = true,
      .packet_capacity = transport::InterfacePacketCapacity{std::min(child_mtu(), kHardwareMtu), kHardwareMtu, true},
      .mtu = child_mtu(),
      .mode = mode,
  };
}

std::string resolve_listen_addr(const BackboneServerConfig& config) {
  // A configured device takes precedence over listen_ip, which serves when no device is set or its
  // address cannot be found.
  if (!config.device) return config.listen_ip;
  if (auto ip = socket_tuning::iface_addr_for(*config.device, config.prefer_ipv6)) {
    // An IPv6 address is bracketed to keep its own colons apart from the one before the port:
    // fd00::1 becomes [fd00::1].
    return ip->is_v6() ? fmt::format("[{}]", ip->to_string()) : ip->to_string();
  }
  log::warn("backbone: device lookup failed, falling back to listen_ip",
            {{"device", *config.device}, {"listen_ip", config.listen_ip}});
  return config.listen_ip;
}

std::string listen_address_text(const std::string& host, std::uint16_t port) {
  return tcp::host_port_text(host, port);
}

asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> spawn_backbone_server(
    BackboneServerConfig config, std::uint64_t interface_id, std::shared_ptr<std::atomic<std::uint64_t>> child_ids,
    transport::TransportMessageSender transport, AcceptedSender accepted, const platform::Clock& clock) {
  co_return co_await spawn_backbone_server_with_runtime(std::move(config), interface_id, std::move(child_ids),
                                                        std::move(transport), std::move(accepted),
                                                        FastFlapRuntime::production(), clock);
}

asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> spawn_backbone_server_with_runtime(
    BackboneServerConfig config, std::uint64_t interface_id, std::shared_ptr<std::atomic<std::uint64_t>> child_ids,
    transport::TransportMessageSender transport, AcceptedSender accepted, FastFlapRuntime fast_flap,
    const platform::Clock& clock) {
  // The address text is built before config is moved into the next call.
  const std::string addr = listen_address_text(resolve_listen_addr(config), config.listen_port);
  // An IPv6 listener takes IPv4 peers too, so "::" serves both families whatever the system's default.
  auto listener = co_await platform::TcpListener::bind(addr, platform::TcpListener::Options{.only_v6 = false});
  if (!listener) co_return std::unexpected<InterfaceError>(InterfaceError::Io{listener.error()});
  co_return spawn_backbone_server_on_listener(std::move(config), interface_id, std::move(child_ids),
                                              std::move(transport), std::move(accepted), std::move(fast_flap),
                                              std::move(*listener), clock);
}

std::expected<InterfaceHandle, InterfaceError> spawn_backbone_server_on_listener(
    BackboneServerConfig config, std::uint64_t interface_id, std::shared_ptr<std::atomic<std::uint64_t>> child_ids,
    transport::TransportMessageSender transport, AcceptedSender accepted, FastFlapRuntime fast_flap,
    platform::TcpListener listener, const platform::Clock& clock) {
  // The transport is copied here and moved into the accept loop's context later. This sender just
  // supplies the owner recorded in the handle.
  transport::InterfaceTransportSender sender(interface_id, transport);
  // Read before any task is started, so a failure returns with nothing to undo. The socket's own
  // answer also shows the real port when port 0 was asked for.
  auto local = listener.local_addr();
  if (!local) return std::unexpected<InterfaceError>(InterfaceError::Io{local.error()});
  log::info("backbone server listening", {{"name", config.name}, {"addr", local->to_string()}});

  auto online = std::make_shared<std::atomic<bool>>(true);
  auto clients = std::make_shared<std::atomic<std::uint64_t>>(0);
  const FastFlapSettings settings = config.fast_flap_settings();
  // Captures the shared client count and a copy of fast_flap, which has to be taken before the
  // original is moved into the accept loop. Each call reads the figures at that moment.
  auto inspection = [clients, fast_flap, settings] {
    return transport::InterfaceInspectionSnapshot{clients->load(), fast_flap.blocked_count(settings)};
  };
  // The handle needs a sending end although the listener transmits nothing, so the smallest queue
  // will do. The detached discard task empties it and ends when the senders are gone.
  auto [queue_tx, queue_rx] = make_queue(1);
  platform::spawn(discard_task(std::move(queue_rx), config.name)).detach();
  auto task = platform::spawn(accept_loop(
      std::move(listener), ServerContext{config.name, interface_id, std::move(transport), std::move(child_ids),
                                         std::move(accepted), online, clients, std::move(fast_flap), settings,
                                         config.mode, &clock, ConnectionCaps{}}));
  return InterfaceHandle{
      .parent_interface_id = std::nullopt,
      .name = config.name,
      .owner = sender.owner(),
      .online = std::move(online),
      .outbound_queue = std::move(queue_tx),
      .task = std::move(task),
      .interface_id = interface_id,
      .bitrate = kListenerBitrate,
      .rx_bytes = std::make_shared<std::atomic<std::uint64_t>>(0),
      .tx_bytes = std::make_shared<std::atomic<std::uint64_t>>(0),
      .inspection = std::move(inspection),
      .accepts_inbound = true,
      .allows_outbound = false,
      .packet_capacity = transport::InterfacePacketCapacity{kListenerMtu, kListenerMtu, false},
      .mtu = kListenerMtu,
      .mode = config.mode,
  };
}

}  // namespace cvn::interface::backbone
