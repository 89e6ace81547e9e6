// I2P interfaces through a router's SAM bridge: the bridge's line exchange, a client that keeps one
// stream to a peer destination, and a server whose accepted streams become child interfaces.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "cvn/interface/traits.hpp"
#include "cvn/platform/async_fd.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/io_error.hpp"
#include "cvn/platform/net.hpp"
#include "cvn/transport/interface_ownership.hpp"
#include "cvn/transport/messages.hpp"

namespace cvn::interface {

class SamError {
 public:
  struct Io {
    platform::IoError error;
  };
  struct Handshake {
    std::string text;
  };
  struct SessionCreate {
    std::string text;
  };
  struct StreamConnect {
    std::string text;
  };
  struct StreamAccept {
    std::string text;
  };
  using Variant = std::variant<Io, Handshake, SessionCreate, StreamConnect, StreamAccept>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  SamError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)

  const Variant& variant() const { return v_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  std::string message() const;

 private:
  Variant v_;
};

struct I2PClientConfig {
  std::string name;
  std::string sam_host = "127.0.0.1";
  std::uint16_t sam_port = 7656;
  std::string peer_destination;
  std::optional<std::uint64_t> max_reconnect_tries;
  std::uint64_t base_reconnect_delay = 15;  // seconds
  InterfaceMode mode = InterfaceMode::Full;

  I2PClientConfig(std::string name_, std::string peer) : name(std::move(name_)), peer_destination(std::move(peer)) {}
};

struct I2PServerConfig {
  std::string name;
  std::string sam_host = "127.0.0.1";
  std::uint16_t sam_port = 7656;
  std::optional<std::string> session_destination;  // none: a throw-away destination
  std::uint64_t session_recreate_wait = 15;       // seconds
  InterfaceMode mode = InterfaceMode::Full;

  explicit I2PServerConfig(std::string name_) : name(std::move(name_)) {}
};

// The doubling wait of the client between attempts, capped at five minutes.
class ReconnectPacer {
 public:
  ReconnectPacer(std::optional<std::uint64_t> max_tries, std::uint64_t base_delay)
      : max_tries_(max_tries), current_(base_delay), base_(base_delay) {}

  // The current wait in seconds; the next one is twice as long, at most 300.
  std::uint64_t next_backoff();
  asio::awaitable<void> wait(const platform::Clock& clock);
  // Counts one failure; true once the configured number of tries is used up (never without one).
  bool exhausted();
  // A stream connected: the count and the wait start over.
  void reset();
  std::uint64_t current_delay() const { return current_; }

 private:
  std::optional<std::uint64_t> max_tries_;
  std::uint64_t attempts_ = 0;
  std::uint64_t current_;
  std::uint64_t base_;
};

namespace i2p {

// A reply or destination line longer than this (without its line feed) ends the exchange.
inline constexpr std::size_t kMaxSamLine = 16384;
inline constexpr std::size_t kSamReadChunk = 8192;
inline constexpr std::size_t kReadBuffer = 4096;
inline constexpr std::size_t kQueue = 256;
inline constexpr std::uint64_t kBitrate = 256'000;
inline constexpr std::uint32_t kConfiguredMtu = 500;
inline constexpr std::uint32_t kHardwareMtu = 1064;
inline constexpr std::uint64_t kMaxReconnectDelay = 300;
// How much of a session id is logged: enough to tell sessions apart, too little to use one.
inline constexpr std::size_t kSessionLogPrefix = 12;

// A connection to the bridge and the bytes read past the last line taken from it; once a STREAM
// command succeeded those bytes are the start of the peer's stream.
struct SamSocket {
  platform::TcpStream stream;
  Bytes pending;
};

using SamReply = std::vector<std::pair<std::string, std::string>>;

// Connects to "host:port" (every resolved address in turn), then switches Nagle off and tunes
// keepalive (10 s idle, 9 s interval, 5 probes, 45 s user time-out).
asio::awaitable<std::expected<SamSocket, SamError>> connect_to_sam(std::string host, std::uint16_t port);
// One line, without its trailing whitespace. End of stream before any byte, a line that is not
// UTF-8, or one longer than kMaxSamLine is an error; bytes after the line stay in `pending`.
asio::awaitable<std::expected<std::string, platform::IoError>> read_sam_reply(SamSocket* socket);

SamReply parse_sam_reply(std::string_view line);
std::optional<std::string> sam_reply_get(const SamReply& pairs, std::string_view key);
// True when some word is exactly `token` (a word `token=...` with a value does not count).
bool sam_reply_has_token(const SamReply& pairs, std::string_view token);

asio::awaitable<std::expected<void, SamError>> sam_hello(SamSocket* socket);
// The DESTINATION the bridge returns.
asio::awaitable<std::expected<std::string, SamError>> sam_session_create(SamSocket* socket, std::string session_id,
                                                                         std::optional<std::string> destination);
asio::awaitable<std::expected<void, SamError>> sam_stream_connect(SamSocket* socket, std::string session_id,
                                                                  std::string peer);
// Waits without limit for a peer; its destination, trimmed.
asio::awaitable<std::expected<std::string, SamError>> sam_stream_accept(SamSocket* socket, std::string session_id);

// "corvane_" and 16 lower-case hex digits of a random 64-bit number.
std::string generate_session_id();
std::string session_id_from(std::uint64_t value);
// The part of a session id that logs show.
std::string session_log_text(std::string_view session_id);

// The name part of an accepted peer: its destination up to 16 bytes, a longer one cut there
// (back to a character boundary) and marked with "...".
std::string peer_tag(std::string_view destination);

// Deframes the stream (starting with `initial`, bytes that came with the last bridge line) and
// hands every packet to the actor, until the stream or the actor's channel ends; leaves `online`
// false.
asio::awaitable<void> i2p_read_loop(Bytes initial, platform::StreamReadHalf read,
                                    transport::InterfaceTransportSender sender, std::uint64_t interface_id,
                                    SharedFlag online, SharedCounter rx_bytes);
// The client's writer of one connection: drops the packet and stops once `online` is false.
asio::awaitable<void> client_write_loop(OutboundReceiver queue, platform::StreamWriteHalf write, SharedFlag online,
                                        SharedCounter tx_bytes);

// Returns at once (inside a task of the runtime); the bridge is reached from the client's task,
// whose waits run on `clock`.
InterfaceHandle spawn_i2p_client(I2PClientConfig config, std::uint64_t interface_id,
                                 transport::TransportMessageSender transport,
                                 const platform::Clock& clock = platform::system_clock());

// Returns at once. The listening interface is `interface_id`; every accepted stream becomes a child
// with the next id of `child_ids`, naming `interface_id` as its parent, handed to `accepted`.
InterfaceHandle spawn_i2p_server(I2PServerConfig config, std::uint64_t interface_id,
                                 transport::TransportMessageSender transport,
                                 std::shared_ptr<std::atomic<std::uint64_t>> child_ids, AcceptedSender accepted,
                                 const platform::Clock& clock = platform::system_clock());

}  // namespace i2p

}  // namespace cvn::interface
