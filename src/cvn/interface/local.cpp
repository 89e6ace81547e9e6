/*
 * Links programs on one host over Unix sockets, as a server with one child interface per
 * connection or as a client that reconnects. spawn_local_server binds the path and starts
 * accept_task, which hands admitted streams to wire_local_stream; spawn_local_client connects once
 * itself and leaves reconnecting to client_task. Outbound packets go from a queue through HDLC
 * framing to the socket, and received bytes are deframed and passed to the transport. A child has
 * a reader and a writer task and ends with its connection; the client serves both directions in
 * one task, so its queue outlives each connection.
 */
#include "cvn/interface/local.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <variant>
#include <vector>

#include "cvn/interface/connection_caps.hpp"
#include "cvn/interface/connection_writer.hpp"
#include "cvn/interface/hdlc.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/select.hpp"
#include "cvn/platform/timer.hpp"

namespace cvn::interface::local {

namespace log = platform::log;

namespace {

// A leading zero byte marks a name in Linux's abstract socket namespace, which has no file behind
// it. An empty path counts as an ordinary one.
bool is_abstract(std::string_view socket_path) { return !socket_path.empty() && socket_path.front() == '\0'; }

// Relaxed order is enough because the counters are plain totals; no other data is published
// through them.
void add(const SharedCounter& counter, std::uint64_t n) { counter->fetch_add(n, std::memory_order_relaxed); }

std::pair<transport::InterfaceOutboundSender, OutboundReceiver> make_queue(std::size_t capacity) {
  auto ch = platform::mpsc::channel<SharedBytes>(capacity);
  return std::move(*ch);  // capacity is a positive constant
}

SharedCounter new_counter() { return std::make_shared<std::atomic<std::uint64_t>>(0); }

transport::InterfacePacketCapacity packet_capacity() { return {kPacketMtu, kPacketMtu, true}; }

// Claims a socket path for one listener: an exclusive lock on "<path>.lock", which the listener
// holds for its life and the system drops with the process however it ends. Whoever gets the lock
// knows in one step that no listener is live on the path, so a socket file there is a leftover it
// may remove; nobody connects to find out (a probe would show up as a client of a live server).
// The lock file must be this user's own regular file: one placed there by another user (or a
// symlink to somewhere else) could be held by them for ever, or point the open at a file not ours.
std::expected<platform::FileLock, platform::IoError> claim_socket_path(const std::string& path) {
  const std::string lock_path = socket_lock_path(path);
  // O_NOFOLLOW makes the open fail on a symlink, and O_NONBLOCK keeps it from waiting on a special
  // file before the type check can refuse it.
  auto fd = platform::file::open(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (!fd) return std::unexpected(fd.error().naming(lock_path));
  // The checks go through the descriptor rather than the path, so they describe the very file that
  // is locked below even if the path is replaced in the meantime.
  auto st = platform::file::fstat(*fd);
  if (!st) return std::unexpected(st.error().naming(lock_path));
  if (st->type != platform::FileType::Regular) {
    return std::unexpected(platform::IoError(platform::IoError::Kind::InvalidInput,
                                             "socket lock is not a regular file: " + lock_path));
  }
  if (st->uid != ::geteuid()) {
    return std::unexpected(platform::IoError(platform::IoError::Kind::PermissionDenied,
                                             "socket lock belongs to another user: " + lock_path));
  }
  auto lock = platform::FileLock::try_lock(std::move(*fd), platform::LockMode::Exclusive);
  // A lock held elsewhere means a live listener, so the caller gets the same error as from binding
  // an address in use. The lock file is left in place afterwards: if it were deleted, a second
  // listener could create and lock a new one while the first still holds the old.
  if (!lock && lock.error().kind() == platform::IoError::Kind::WouldBlock) {
    return std::unexpected(platform::IoError::from_errno(EADDRINUSE));
  }
  return lock;
}

// ---- accepted connections ----

asio::awaitable<void> local_write_loop(platform::StreamWriteHalf write, OutboundReceiver queue, SharedFlag online,
                                       SharedCounter tx_bytes) {
  for (;;) {
    auto packet = co_await queue.recv();
    if (!packet) break;
    const Bytes frame = hdlc::frame(**packet);
    if (auto w = co_await write.write_all(frame); !w) {
      log::warn("local write error", {{"error", w.error().message()}});
      break;
    }
    add(tx_bytes, frame.size());
  }
  // Cleared on both ways out, so the handle shows the interface as offline even while the reader
  // is still waiting on the socket.
  online->exchange(false);
}

// Reads until the connection ends or the actor's channel closes.
asio::awaitable<void> local_read_loop(platform::StreamReadHalf& read, const transport::InterfaceTransportSender& sender,
                                      const SharedCounter& rx_bytes, std::uint64_t interface_id) {
  // Kept for the whole connection, because a frame may be cut anywhere between two reads and its
  // first part waits in here.
  FrameStream frames(StreamFraming::Hdlc);
  std::vector<std::uint8_t> buf(kReadBuffer);
  for (;;) {
    auto n = co_await read.read(buf);
    if (!n) {
      log::warn("local read error", {{"interface_id", interface_id}, {"error", n.error().message()}});
      co_return;
    }
    if (*n == 0) {
      log::info("local read: EOF", {{"interface_id", interface_id}});
      co_return;
    }
    add(rx_bytes, *n);
    if (!co_await deframe_and_deliver(frames, ByteSpan(buf.data(), *n), sender)) {
      log::warn("transport channel closed", {{"interface_id", interface_id}});
      co_return;
    }
  }
}

// Runs a child's reading side and then takes the connection down. The unnamed slot parameter lives
// as long as this coroutine, so the connection counts against the server's cap until the clean-up
// is through.
asio::awaitable<void> local_read_task(platform::StreamReadHalf read, transport::InterfaceTransportSender sender,
                                      SharedFlag online, SharedCounter rx_bytes, std::uint64_t interface_id,
                                      std::string name, bool announce_disconnect, ConnectionWriter writer,
                                      SharedSlot /*held for its end*/) {
  co_await local_read_loop(read, sender, rx_bytes, interface_id);
  online->exchange(false);
  // The writer is stopped and waited for before the read half is released, so the deregistration
  // below is sent only after both directions have ended.
  co_await writer.stop();
  { auto release = std::move(read); }
  if (!announce_disconnect) co_return;
  log::info("local client disconnected", {{"name", name}});
  (void)co_await sender.send(transport::TransportMessage::DeregisterInterface{interface_id});
}

// The accept task owns this by value. Only the clock is a plain pointer, so it must outlive the
// task; the id counter is shared, so ids stay distinct among all who draw from it.
struct ServerContext {
  std::string name;
  std::shared_ptr<std::atomic<std::uint64_t>> child_ids;
  transport::TransportMessageSender transport;
  AcceptedSender accepted;
  SharedFlag online;
  const platform::Clock* clock;
  std::uint64_t listener_id;
  ConnectionCaps caps;
};

asio::awaitable<void> accept_task(platform::UnixListener listener, ServerContext c) {
  std::uint64_t accept_errors = 0;
  for (;;) {
    auto stream = co_await listener.accept();
    if (!stream) {
      // Out of descriptors, every waiting connection fails the same way: thinned like the refusals.
      if (worth_warning(++accept_errors)) {
        log::warn("local accept error", {{"error", stream.error().message()}, {"errors", accept_errors}});
      }
      // A failed accept can fail again at once, for instance while descriptors are short; without
      // the pause this loop would spin.
      co_await platform::sleep(kAcceptErrorPause, *c.clock);
      continue;
    }
    // Every client of a local socket is a program on this host: only the server's cap applies.
    auto slot = c.caps.admit(std::nullopt);
    if (!slot) {
      ConnectionCaps::warn_refused("local server", c.name, "local", slot.error());
      continue;  // the stream closes as it goes
    }
    // The counter's old value becomes the id: with the counter at 7, the child gets id 7 and a
    // name ending in /client_7, and the next one gets 8.
    const std::uint64_t child_id = c.child_ids->fetch_add(1);
    std::string child_name = c.name + "/client_" + std::to_string(child_id);
    log::info("local client connected", {{"name", child_name}});
    auto [read, write] = stream->into_split();
    // From here the child owns the stream and its place under the cap. The true asks it to
    // deregister itself when the connection ends.
    auto child = wire_local_stream(child_id, std::move(child_name), c.listener_id, std::move(read),
                                   std::move(write), c.transport, true, std::move(*slot));
    // The next accept waits until this hand-off is done, so children reach the registry in the
    // order in which they connected.
    const bool registry_closed = co_await traits::handoff_accepted_interface(std::move(child), c.accepted);
    if (registry_closed) {
      log::warn("local handle registry closed");
      c.online->exchange(false);
      co_return;  // the listener goes with this frame, freeing the name
    }
  }
}

// ---- the client ----

enum class ConnectionEnd { Final, Reconnect };

// Everything that must survive a lost connection. Each connection in turn borrows it by reference,
// so packets queued while the socket is down wait for the next one, and the counters run on.
struct ClientContext {
  std::string name;
  std::string socket_path;
  std::uint64_t interface_id;
  transport::InterfaceTransportSender sender;
  SharedFlag online;
  OutboundReceiver outbound;  // kept across connections
  SharedCounter rx_bytes;
  SharedCounter tx_bytes;
  const platform::Clock* clock;

  // Nothing is left to serve: the actor is gone, or so is every sender of the outbound queue.
  bool interface_gone() const { return sender.is_closed() || outbound.is_closed(); }
};

// Serves one connection until it fails or the interface is gone. Socket trouble asks for a
// reconnect; a closed outbound queue or transport channel is final, since a new connection would
// have nobody to serve.
asio::awaitable<ConnectionEnd> run_local_client_connection(ClientContext& c, platform::UnixStream stream) {
  auto [read, write] = stream.into_split();
  // Fresh for each connection: half a frame left from a lost one must not be joined to the first
  // bytes of the next.
  FrameStream frames(StreamFraming::Hdlc);
  std::vector<std::uint8_t> buf(kReadBuffer);
  auto readable = read.readable();
  // A random start per wait, so a busy socket cannot starve the queue or the other way round.
  platform::Selector selector(platform::SelectOrder::RandomStart);
  for (;;) {
    std::optional<SharedBytes> packet;
    // True means the socket has something to read; false means the queue answered, either with a
    // packet or, when it is closed, with an empty value.
    const bool socket_ready =
        co_await selector(platform::on(readable, [](std::monostate) { return true; }),
                        platform::on(c.outbound, [&packet](std::optional<SharedBytes> p) {
                          packet = std::move(p);
                          return false;
                        }));
    if (!socket_ready) {
      if (!packet) co_return ConnectionEnd::Final;  // the interface is gone
      const Bytes frame = hdlc::frame(**packet);
      if (auto w = co_await write.write_all(frame); !w) {
        log::warn("local client write error", {{"interface_id", c.interface_id}, {"error", w.error().message()}});
        co_return ConnectionEnd::Reconnect;
      }
      add(c.tx_bytes, frame.size());
      continue;
    }
    auto n = read.try_read(buf);
    // Readiness is a hint and the read may still find nothing; that is no reason to give up the
    // connection, so the loop goes back to waiting.
    if (!n && n.error().kind() == platform::IoError::Kind::WouldBlock) continue;
    if (!n) {
      log::warn("local client read error", {{"interface_id", c.interface_id}, {"error", n.error().message()}});
      co_return ConnectionEnd::Reconnect;
    }
    if (*n == 0) {
      log::info("local client read: EOF", {{"interface_id", c.interface_id}});
      co_return ConnectionEnd::Reconnect;
    }
    add(c.rx_bytes, *n);
    if (!co_await deframe_and_deliver(frames, ByteSpan(buf.data(), *n), c.sender)) {
      log::warn("transport channel closed", {{"interface_id", c.interface_id}});
      co_return ConnectionEnd::Final;
    }
  }
}

// Alternates between serving a connection and regaining one. It owns the context and thus the
// outbound queue, so the queue closes when this task ends.
asio::awaitable<void> client_task(ClientContext c, platform::UnixStream first) {
  const std::string shown = display_socket_path(c.socket_path);
  std::optional<platform::UnixStream> stream(std::move(first));
  for (;;) {
    const ConnectionEnd end = co_await run_local_client_connection(c, std::move(*stream));
    // An optional whose value was moved out still counts as filled. Without the reset the
    // reconnect loop below would be skipped and the next round would run on an empty stream.
    stream.reset();
    c.online->exchange(false);
    if (end == ConnectionEnd::Final || c.interface_gone()) co_return;
    log::warn("local shared-instance connection lost; reconnecting",
              {{"name", c.name}, {"path", shown}, {"wait_seconds", kReconnectWait.count()}});
    while (!stream) {
      co_await platform::sleep(kReconnectWait, *c.clock);
      // Checked after every wait, so a client that nobody uses any more stops instead of trying
      // for ever against a server that does not come back.
      if (c.interface_gone()) co_return;
      auto connected = co_await connect_socket(c.socket_path);
      if (!connected) {
        log::debug("local shared-instance reconnect failed",
                   {{"name", c.name}, {"path", shown}, {"error", connected.error().message()}});
        continue;
      }
      stream.emplace(std::move(*connected));
    }
    // Set only once a new stream is in hand; it was cleared when the previous connection ended.
    c.online->exchange(true);
    log::info("local shared-instance client reconnected", {{"name", c.name}, {"path", shown}});
  }
}

}  // namespace

std::string shared_instance_socket_name(std::string_view instance_name) {
  // The zero byte is built by count because a literal beginning with one would be taken as an
  // empty C string. For the instance name "default" the result is 12 bytes: the zero, four for the
  // prefix and seven for the name.
  std::string name(1, '\0');
  name += "cvn/";
  name += instance_name;
  return name;
}

std::string display_socket_path(std::string_view socket_path) {
  if (!is_abstract(socket_path)) return std::string(socket_path);
  // Writes the leading zero byte as a backslash and the digit 0, so the name can be read in logs;
  // the result is for display and cannot be used to connect.
  return "\\0" + std::string(socket_path.substr(1));
}

asio::awaitable<std::expected<platform::UnixListener, platform::IoError>> bind_unix_listener(std::string socket_path) {
  if (is_abstract(socket_path)) {
    // The leading zero is not counted as part of the name. It takes one of the address's 108
    // bytes, so 107 remain: a path of 108 bytes in all passes and one of 109 is refused.
    if (socket_path.size() - 1 >= 108) {
      co_return std::unexpected(platform::IoError(platform::IoError::Kind::InvalidInput,
                                                  "abstract socket name must be shorter than SUN_LEN"));
    }
    // No lock and no unlink here: an abstract name disappears with its socket, so an ended
    // listener leaves nothing behind.
    auto listener = co_await platform::UnixListener::bind(std::move(socket_path));
    co_return listener;
  }
  // Only a socket file left by an ended listener is ours to clear: a live listener keeps the path's
  // lock, and anything other than a socket (a regular file, a symlink) stays and fails the bind.
  auto claim = claim_socket_path(socket_path);
  // The claim has to succeed before anything is removed; otherwise the unlink below could take the
  // socket file from under a live listener.
  if (!claim) co_return std::unexpected(claim.error());
  if (auto st = platform::file::lstat(socket_path); st && st->type == platform::FileType::Socket) {
    (void)platform::file::unlink(socket_path);
  }
  auto listener = co_await platform::UnixListener::bind(std::move(socket_path));
  // The listener takes over the lock and keeps the path claimed for as long as it lives. If the
  // bind failed, the claim ends with this function and the path is free to be tried again.
  if (listener) listener->hold(std::make_shared<platform::FileLock>(std::move(*claim)));
  co_return listener;
}

std::string socket_lock_path(std::string_view socket_path) { return std::string(socket_path) + ".lock"; }

// Takes the name without its zero byte, unlike bind_unix_listener, and puts the byte in front
// itself; the limit is the same 107 bytes.
asio::awaitable<std::expected<platform::UnixStream, platform::IoError>> connect_abstract_unix_stream(std::string name) {
  if (name.size() >= 108) {
    co_return std::unexpected(platform::IoError(platform::IoError::Kind::InvalidInput,
                                                "abstract socket name must be shorter than SUN_LEN"));
  }
  auto stream = co_await platform::UnixStream::connect(std::string(1, '\0') + name);
  co_return stream;
}

asio::awaitable<std::expected<platform::UnixStream, platform::IoError>> connect_socket(std::string socket_path) {
  if (is_abstract(socket_path)) {
    // The zero byte is cut off here because the callee adds it again.
    auto stream = co_await connect_abstract_unix_stream(socket_path.substr(1));
    co_return stream;
  }
  auto stream = co_await platform::UnixStream::connect(std::move(socket_path));
  co_return stream;
}

// Describes the listener as an interface that sends nothing. Its counters are new ones that the
// accept task does not touch; traffic is counted on the children.
InterfaceHandle server_listener_handle(std::string name, SharedFlag online, transport::InterfaceOutboundSender queue,
                                       platform::JoinHandle<void> task, transport::InterfaceOwner owner,
                                       std::uint64_t listener_id) {
  return InterfaceHandle{
      .parent_interface_id = std::nullopt,
      .name = std::move(name),
      .owner = std::move(owner),
      .online = std::move(online),
      .outbound_queue = std::move(queue),
      .task = std::move(task),
      .interface_id = listener_id,
      .bitrate = kBitrate,
      .rx_bytes = new_counter(),
      .tx_bytes = new_counter(),
      .inspection = {},
      .accepts_inbound = true,
      .allows_outbound = false,
      .packet_capacity = packet_capacity(),
      .mtu = kMtu,
      .mode = InterfaceMode::Full,
  };
}

InterfaceHandle wire_local_stream(std::uint64_t interface_id, std::string name,
                                  std::optional<std::uint64_t> parent_interface_id, platform::StreamReadHalf read,
                                  platform::StreamWriteHalf write, transport::TransportMessageSender transport,
                                  bool announce_disconnect, std::optional<ConnectionCaps::Slot> slot) {
  transport::InterfaceTransportSender sender(interface_id, std::move(transport));
  auto online = std::make_shared<std::atomic<bool>>(true);
  auto rx = new_counter();
  auto tx = new_counter();
  auto [queue_tx, queue_rx] = make_queue(kOutboundQueue);
  // Both tasks share one slot, so the connection keeps its place under the cap until the later of
  // the two has finished.
  SharedSlot held = share_slot(std::move(slot));
  // The writer is started first because the reader owns it and must be able to stop it at the end
  // of the connection.
  ConnectionWriter writer(
      platform::spawn(holding(held, local_write_loop(std::move(write), std::move(queue_rx), online, tx))));
  auto task =
      platform::spawn(local_read_task(std::move(read), sender, online, rx, interface_id, name, announce_disconnect,
                                      std::move(writer), std::move(held)));
  return InterfaceHandle{
      .parent_interface_id = parent_interface_id,
      .name = std::move(name),
      .owner = sender.owner(),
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
      .mtu = kMtu,
      .mode = InterfaceMode::Full,
  };
}

asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> spawn_local_server(
    LocalClientConfig config, std::shared_ptr<std::atomic<std::uint64_t>> child_ids,
    transport::TransportMessageSender transport, AcceptedSender accepted, const platform::Clock& clock,
    std::uint64_t listener_id) {
  const std::string shown = display_socket_path(config.socket_path);
  const log::Span span(log::Level::Debug, "local.server.accept", {{"name", config.name}, {"socket_path", shown}});
  transport::InterfaceOwner owner;
  // Binding happens before any task is started, so a path already in use is returned to the caller
  // as an error and leaves nothing running.
  auto listener = co_await bind_unix_listener(config.socket_path);
  if (!listener) co_return std::unexpected<InterfaceError>(InterfaceError::Io{listener.error()});
  span.info("local server listening", {{"name", config.name}, {"path", shown}});
  auto online = std::make_shared<std::atomic<bool>>(true);
  auto [queue_tx, queue_rx] = make_queue(1);
  // The name is copied into the context because the handle below takes the original; the online
  // flag is shared so that accept_task can clear it in the handle too.
  auto task = platform::spawn(accept_task(
      std::move(*listener),
      ServerContext{config.name, std::move(child_ids), std::move(transport), std::move(accepted), online, &clock,
                    listener_id, ConnectionCaps{}}));
  // Nothing is ever sent through the listener itself: its queue is closed from the start.
  { auto drop = std::move(queue_rx); }
  co_return server_listener_handle(std::move(config.name), std::move(online), std::move(queue_tx), std::move(task),
                                   std::move(owner), listener_id);
}

asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> spawn_local_client(
    LocalClientConfig config, transport::TransportMessageSender transport, std::uint64_t interface_id,
    const platform::Clock& clock) {
  const std::string shown = display_socket_path(config.socket_path);
  const log::Span span(log::Level::Debug, "local.client.connect",
                       {{"name", config.name}, {"client_id", interface_id}, {"socket_path", shown}});
  transport::InterfaceTransportSender sender(interface_id, std::move(transport));
  // The first connection is made within this call, so a missing server is reported to the caller
  // at once; only a connection lost later is retried in the background.
  auto stream = co_await connect_socket(config.socket_path);
  if (!stream) co_return std::unexpected<InterfaceError>(InterfaceError::Io{stream.error()});
  span.info("local client connected", {{"name", config.name}, {"path", shown}});
  auto online = std::make_shared<std::atomic<bool>>(true);
  auto rx = new_counter();
  auto tx = new_counter();
  auto [queue_tx, queue_rx] = make_queue(kOutboundQueue);
  // Owner and name are taken now because the sender and the configuration are moved into the
  // client's context next.
  transport::InterfaceOwner owner = sender.owner();
  std::string name = config.name;
  auto task = platform::spawn(client_task(ClientContext{std::move(config.name), std::move(config.socket_path),
                                                        interface_id, std::move(sender), online, std::move(queue_rx),
                                                        rx, tx, &clock},
                                          std::move(*stream)));
  co_return InterfaceHandle{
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
      .mtu = kMtu,
      .mode = InterfaceMode::Full,
  };
}

}  // namespace cvn::interface::local
