#include "cvn/interface/i2p.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "cvn/crypto/random.hpp"
#include "cvn/interface/connection_caps.hpp"
#include "cvn/interface/hdlc.hpp"
#include "cvn/interface/socket_tuning.hpp"
#include "cvn/interface/tcp.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/platform/utf8.hpp"

namespace cvn::interface {

namespace log = platform::log;
using platform::IoError;

std::string SamError::message() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Io>) {
          return "SAM I/O error: " + v.error.message();
        } else if constexpr (std::is_same_v<V, Handshake>) {
          return "SAM handshake failed: " + v.text;
        } else if constexpr (std::is_same_v<V, SessionCreate>) {
          return "SAM session creation failed: " + v.text;
        } else if constexpr (std::is_same_v<V, StreamConnect>) {
          return "SAM stream connect failed: " + v.text;
        } else {
          return "SAM stream accept failed: " + v.text;
        }
      },
      v_);
}

std::uint64_t ReconnectPacer::next_backoff() {
  const std::uint64_t now = current_;
  current_ = current_ >= i2p::kMaxReconnectDelay / 2 ? i2p::kMaxReconnectDelay : current_ * 2;
  return now;
}

asio::awaitable<void> ReconnectPacer::wait(const platform::Clock& clock) {
  // A configured base beyond any real wait is held to 2^32 s, which keeps the duration finite.
  const auto seconds = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(next_backoff(), 1ull << 32)));
  co_await platform::sleep(std::chrono::duration_cast<platform::Duration>(seconds), clock);
}

bool ReconnectPacer::exhausted() {
  if (!max_tries_) return false;
  ++attempts_;
  return attempts_ >= *max_tries_;
}

void ReconnectPacer::reset() {
  attempts_ = 0;
  current_ = base_;
}

namespace i2p {

namespace {

// --- UTF-8 text -----------------------------------------------------------------------------

// The code point starting at `i`; `i` moves past it. A byte that does not start a whole, well
// formed sequence within `s` (a line the public parser was handed unchecked) counts as one
// unit of its own, U+FFFD, so the scan never reads past the end.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  std::size_t len = 1;
  char32_t cp = b0;
  if (b0 >= 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else if (b0 >= 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  }
  const bool lead = b0 < 0x80 || (b0 >= 0xC0 && b0 < 0xF8);
  bool whole = lead && len <= s.size() - i;
  for (std::size_t k = 1; whole && k < len; ++k) whole = (static_cast<std::uint8_t>(s[i + k]) & 0xC0) == 0x80;
  if (!whole) {
    ++i;
    return U'\uFFFD';
  }
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// Unicode's White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (!is_space(next_code_point(s, i))) end = i;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
  s = trim_end(s);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    if (!is_space(next_code_point(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

// --- reply lines --------------------------------------------------------------------------------

IoError line_too_long() {
  return IoError(IoError::Kind::InvalidData, fmt::format("SAM line longer than {} bytes", kMaxSamLine));
}

std::expected<std::string, IoError> finish_line(std::string line) {
  if (!platform::utf8::valid(line)) return std::unexpected(IoError(IoError::Kind::InvalidData, "stream did not contain valid UTF-8"));
  line.resize(trim_end(line).size());
  return line;
}

asio::awaitable<std::expected<void, SamError>> send_line(SamSocket* socket, std::string line) {
  line.push_back('\n');
  auto written = co_await socket->stream.write_all(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  if (!written) co_return std::unexpected(SamError(SamError::Io{written.error()}));
  co_return std::expected<void, SamError>{};
}

// One command and its reply line.
asio::awaitable<std::expected<std::string, SamError>> exchange(SamSocket* socket, std::string command) {
  auto sent = co_await send_line(socket, std::move(command));
  if (!sent) co_return std::unexpected(sent.error());
  auto line = co_await read_sam_reply(socket);
  if (!line) co_return std::unexpected(SamError(SamError::Io{line.error()}));
  co_return std::move(*line);
}

// The checks shared by the SESSION and STREAM STATUS replies; the RESULT=OK pairs, or the text of
// the refusal.
std::expected<SamReply, std::string> check_status(const std::string& line, std::string_view kind,
                                                  std::string_view command) {
  SamReply pairs = parse_sam_reply(line);
  if (!sam_reply_has_token(pairs, kind) || !sam_reply_has_token(pairs, "STATUS")) {
    return std::unexpected(fmt::format("expected {} STATUS, got: {}", kind, line));
  }
  auto result = sam_reply_get(pairs, "RESULT");
  if (!result) return std::unexpected(fmt::format("no RESULT in {} STATUS: {}", kind, line));
  if (*result != "OK") {
    return std::unexpected(
        fmt::format("{} RESULT={}: {}", command, *result, sam_reply_get(pairs, "MESSAGE").value_or("no details")));
  }
  return pairs;
}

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
  SharedOutboundReceiver outbound;
  SharedCounter rx;
  SharedCounter tx;
  const platform::Clock* clock;
};

struct StopOnExit {
  explicit StopOnExit(platform::JoinHandle<void>* t) : task(t) {}
  platform::JoinHandle<void>* task;
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;
  ~StopOnExit() { task->abort(); }
};

// One attempt: session, stream, and the stream's life. False when the bridge failed before the
// stream connected. The sockets stay with the caller, which closes them after its wait.
asio::awaitable<bool> client_connect_and_run(ClientContext* c, ReconnectPacer* pacer, std::string session_id,
                                             std::optional<SamSocket>* control, std::optional<SamSocket>* data) {
  const std::string& name = c->config.name;
  auto ctl = co_await connect_to_sam(c->config.sam_host, c->config.sam_port);
  if (!ctl) {
    log::warn("I2P client: failed to connect to SAM bridge", {{"name", name}, {"error", ctl.error().message()}});
    co_return false;
  }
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
  pacer->reset();
  Bytes initial = std::move((*data)->pending);
  auto halves = (*data)->stream.into_split();
  data->reset();
  if (!halves) {
    // A stream that cannot be split is one that ended at once.
    log::warn("I2P read error", {{"interface_id", c->interface_id}, {"error", halves.error().message()}});
    c->online->store(false);
    co_return true;
  }
  auto [writer_tx, writer_rx] = make_queue(kQueue);
  auto writer = platform::spawn(client_write_loop(std::move(writer_rx), std::move(halves->second), c->online, c->tx));
  auto relay = platform::spawn(outbound_relay(c->outbound, std::move(writer_tx)));
  // When the client itself is aborted mid-stream, the connection's tasks go with it, and with them
  // the stream's write half.
  StopOnExit stop_relay{&relay};
  StopOnExit stop_writer{&writer};
  co_await i2p_read_loop(std::move(initial), std::move(halves->first), c->sender, c->interface_id, c->online, c->rx);
  c->online->store(false);
  // The relay gives the outbound queue's lock back before the next connection takes it.
  relay.abort();
  (void)co_await relay.join();
  writer.abort();
  (void)co_await writer.join();
  co_return true;
}

asio::awaitable<void> client_task(ClientContext c) {
  ReconnectPacer pacer(c.config.max_reconnect_tries, c.config.base_reconnect_delay);
  std::string session_id = generate_session_id();
  for (;;) {
    std::optional<SamSocket> control;
    std::optional<SamSocket> data;
    const bool ran = co_await client_connect_and_run(&c, &pacer, session_id, &control, &data);
    if (pacer.exhausted()) {
      log::warn("I2P client: max reconnect tries reached", {{"name", c.config.name}});
      (void)co_await c.sender.send(transport::TransportMessage::DeregisterInterface{c.interface_id});
      co_return;
    }
    if (ran) log::info("I2P client: reconnecting", {{"name", c.config.name}, {"delay", pacer.current_delay()}});
    co_await pacer.wait(*c.clock);
    // Closing the control socket ends the session at the bridge.
    data.reset();
    control.reset();
    session_id = generate_session_id();
  }
}

// --- server -------------------------------------------------------------------------------------

struct ServerContext {
  I2PServerConfig config;
  std::uint64_t interface_id;
  transport::TransportMessageSender transport;
  std::shared_ptr<std::atomic<std::uint64_t>> child_ids;
  AcceptedSender accepted;
  SharedFlag online;
  const platform::Clock* clock;
  ConnectionCaps caps;
};

asio::awaitable<void> child_write_loop(OutboundReceiver queue, platform::StreamWriteHalf write, SharedFlag online,
                                       SharedCounter tx_bytes) {
  for (;;) {
    auto packet = co_await queue.recv();
    if (!packet) break;
    Bytes framed = hdlc::frame(**packet);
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
                                      ConnectionCaps::Slot /*held for its end*/) {
  co_await i2p_read_loop(std::move(initial), std::move(read), sender, child_id, std::move(online), std::move(rx));
  log::info("I2P server: peer disconnected", {{"name", name}});
  (void)co_await sender.send(transport::TransportMessage::DeregisterInterface{child_id});
}

InterfaceHandle make_child(const ServerContext& c, std::uint64_t child_id, std::string name, Bytes initial,
                           platform::StreamReadHalf read, platform::StreamWriteHalf write, ConnectionCaps::Slot slot) {
  transport::InterfaceTransportSender sender(child_id, c.transport);
  auto online = std::make_shared<std::atomic<bool>>(true);
  auto rx = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto tx = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto [queue_tx, queue_rx] = make_queue(kQueue);
  platform::spawn(child_write_loop(std::move(queue_rx), std::move(write), online, tx)).detach();
  auto task = platform::spawn(
      child_read_task(std::move(initial), std::move(read), sender, child_id, online, rx, name, std::move(slot)));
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
  c->online->store(true);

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
    Bytes initial = std::move(waiting.pending);
    auto halves = waiting.stream.into_split();
    if (!halves) {
      log::warn("I2P server: STREAM ACCEPT failed",
                {{"name", name}, {"error", SamError(SamError::Io{halves.error()}).message()}});
      break;
    }
    const std::uint64_t child_id = c->child_ids->fetch_add(1);
    std::string child_name = fmt::format("{}/peer_{}", name, peer_tag(*peer));
    log::info("I2P server: accepted incoming stream", {{"name", child_name}, {"client_id", child_id}});
    InterfaceHandle child = make_child(*c, child_id, std::move(child_name), std::move(initial),
                                       std::move(halves->first), std::move(halves->second), std::move(*slot));
    const bool closed = co_await traits::handoff_accepted_interface(std::move(child), c->accepted);
    if (closed) {
      log::warn("I2P server: handle registry channel closed");
      c->online->store(false);
      co_return SessionEnd::Stop;
    }
  }
  c->online->store(false);
  log::info("I2P server: session lost, recreating", {{"name", name}, {"delay", c->config.session_recreate_wait}});
  co_return SessionEnd::Retry;
}

asio::awaitable<void> server_task(ServerContext c) {
  std::string session_id = generate_session_id();
  for (;;) {
    std::optional<SamSocket> control;
    const SessionEnd end = co_await server_session(&c, session_id, &control);
    if (end == SessionEnd::Stop) co_return;
    co_await platform::sleep(seconds(c.config.session_recreate_wait), *c.clock);
    control.reset();
    session_id = generate_session_id();
  }
}

}  // namespace

// --- the exchange -------------------------------------------------------------------------------

asio::awaitable<std::expected<SamSocket, SamError>> connect_to_sam(std::string host, std::uint16_t port) {
  auto stream = co_await platform::TcpStream::connect(tcp::host_port_text(host, port));
  if (!stream) co_return std::unexpected(SamError(SamError::Io{stream.error()}));
  (void)stream->set_nodelay(true);
  socket_tuning::apply_tuned_keepalive(*stream, std::chrono::seconds(10), std::chrono::seconds(9), 5,
                                       std::chrono::seconds(45));
  co_return SamSocket{std::move(*stream), {}};
}

asio::awaitable<std::expected<std::string, IoError>> read_sam_reply(SamSocket* socket) {
  Bytes& pending = socket->pending;
  std::vector<std::uint8_t> chunk(kSamReadChunk);
  std::size_t scanned = 0;
  for (;;) {
    const auto from = pending.begin() + static_cast<std::ptrdiff_t>(scanned);
    const auto nl = std::find(from, pending.end(), static_cast<std::uint8_t>('\n'));
    if (nl != pending.end()) {
      if (static_cast<std::size_t>(nl - pending.begin()) > kMaxSamLine) co_return std::unexpected(line_too_long());
      std::string line(pending.begin(), nl);
      pending.erase(pending.begin(), nl + 1);
      co_return finish_line(std::move(line));
    }
    scanned = pending.size();
    if (pending.size() > kMaxSamLine) co_return std::unexpected(line_too_long());
    auto n = co_await socket->stream.read(chunk);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) {
      if (pending.empty()) {
        co_return std::unexpected(IoError(IoError::Kind::UnexpectedEof, "SAM connection closed during handshake"));
      }
      std::string line(pending.begin(), pending.end());
      pending.clear();
      co_return finish_line(std::move(line));
    }
    pending.insert(pending.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

SamReply parse_sam_reply(std::string_view line) {
  SamReply pairs;
  auto add_word = [&pairs](std::string_view word) {
    const auto eq = word.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(std::string(word), std::string());
    } else {
      pairs.emplace_back(std::string(word.substr(0, eq)), std::string(word.substr(eq + 1)));
    }
  };
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t at = i;
    const bool space = is_space(next_code_point(line, i));
    if (space && start != std::string_view::npos) {
      add_word(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) add_word(line.substr(start));
  return pairs;
}

std::optional<std::string> sam_reply_get(const SamReply& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return std::nullopt;
}

bool sam_reply_has_token(const SamReply& pairs, std::string_view token) {
  return std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == token && p.second.empty(); });
}

asio::awaitable<std::expected<void, SamError>> sam_hello(SamSocket* socket) {
  auto line = co_await exchange(socket, "HELLO VERSION MIN=3.1 MAX=3.1");
  if (!line) co_return std::unexpected(line.error());
  const SamReply pairs = parse_sam_reply(*line);
  if (!sam_reply_has_token(pairs, "HELLO") || !sam_reply_has_token(pairs, "REPLY")) {
    co_return std::unexpected(SamError(SamError::Handshake{"expected HELLO REPLY, got: " + *line}));
  }
  auto result = sam_reply_get(pairs, "RESULT");
  if (!result) co_return std::unexpected(SamError(SamError::Handshake{"no RESULT in HELLO reply: " + *line}));
  if (*result != "OK") {
    co_return std::unexpected(SamError(SamError::Handshake{fmt::format("HELLO RESULT={}, expected OK", *result)}));
  }
  co_return std::expected<void, SamError>{};
}

asio::awaitable<std::expected<std::string, SamError>> sam_session_create(SamSocket* socket, std::string session_id,
                                                                         std::optional<std::string> destination) {
  auto line = co_await exchange(socket, fmt::format("SESSION CREATE STYLE=STREAM ID={} DESTINATION={}", session_id,
                                                    destination.value_or("TRANSIENT")));
  if (!line) co_return std::unexpected(line.error());
  auto pairs = check_status(*line, "SESSION", "SESSION");
  if (!pairs) co_return std::unexpected(SamError(SamError::SessionCreate{std::move(pairs.error())}));
  auto dest = sam_reply_get(*pairs, "DESTINATION");
  if (!dest) {
    co_return std::unexpected(SamError(SamError::SessionCreate{"SESSION STATUS OK but no DESTINATION returned"}));
  }
  co_return std::move(*dest);
}

asio::awaitable<std::expected<void, SamError>> sam_stream_connect(SamSocket* socket, std::string session_id,
                                                                  std::string peer) {
  auto line =
      co_await exchange(socket, fmt::format("STREAM CONNECT ID={} DESTINATION={} SILENT=false", session_id, peer));
  if (!line) co_return std::unexpected(line.error());
  auto pairs = check_status(*line, "STREAM", "STREAM CONNECT");
  if (!pairs) co_return std::unexpected(SamError(SamError::StreamConnect{std::move(pairs.error())}));
  co_return std::expected<void, SamError>{};
}

asio::awaitable<std::expected<std::string, SamError>> sam_stream_accept(SamSocket* socket, std::string session_id) {
  auto line = co_await exchange(socket, fmt::format("STREAM ACCEPT ID={} SILENT=false", session_id));
  if (!line) co_return std::unexpected(line.error());
  auto pairs = check_status(*line, "STREAM", "STREAM ACCEPT");
  if (!pairs) co_return std::unexpected(SamError(SamError::StreamAccept{std::move(pairs.error())}));
  auto peer = co_await read_sam_reply(socket);
  if (!peer) co_return std::unexpected(SamError(SamError::Io{peer.error()}));
  co_return std::string(trim(*peer));
}

std::string session_id_from(std::uint64_t value) { return fmt::format("corvane_{:016x}", value); }

std::string generate_session_id() {
  std::array<std::uint8_t, 8> raw{};
  crypto::fill_random(raw);
  std::uint64_t value = 0;
  for (const auto b : raw) value = (value << 8) | b;
  return session_id_from(value);
}

std::string session_log_text(std::string_view session_id) {
  return std::string(session_id.substr(0, kSessionLogPrefix));
}

std::string peer_tag(std::string_view destination) {
  if (destination.size() <= 16) return std::string(destination);
  std::size_t cut = 16;
  while (cut > 0 && (static_cast<std::uint8_t>(destination[cut]) & 0xC0) == 0x80) --cut;
  return std::string(destination.substr(0, cut)) + "...";
}

// --- data path ----------------------------------------------------------------------------------

asio::awaitable<void> i2p_read_loop(Bytes initial, platform::StreamReadHalf read,
                                    transport::InterfaceTransportSender sender, std::uint64_t interface_id,
                                    SharedFlag online, SharedCounter rx_bytes) {
  FrameStream frames(StreamFraming::Hdlc);
  std::vector<std::uint8_t> buf(kReadBuffer);
  // Bytes the bridge sent along with its reply come first, then the stream.
  ByteSpan got(initial);
  if (!initial.empty()) add(rx_bytes, initial.size());
  for (;;) {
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
  online->store(false);
}

asio::awaitable<void> client_write_loop(OutboundReceiver queue, platform::StreamWriteHalf write, SharedFlag online,
                                        SharedCounter tx_bytes) {
  for (;;) {
    auto packet = co_await queue.recv();
    if (!packet) break;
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
  auto online = std::make_shared<std::atomic<bool>>(false);
  auto [queue_tx, queue_rx] = make_queue(kQueue);
  auto outbound = std::make_shared<platform::AsyncMutex<OutboundReceiver>>(std::move(queue_rx));
  auto rx = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto tx = std::make_shared<std::atomic<std::uint64_t>>(0);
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
