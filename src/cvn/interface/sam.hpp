// The SAM bridge of an I2P router as the I2P interfaces speak to it: text lines over TCP, the
// replies parsed into words, and the HELLO, SESSION and STREAM exchanges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/io_error.hpp"
#include "cvn/platform/net.hpp"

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

namespace i2p {

// A reply or destination line longer than this (without its line feed) ends the exchange.
inline constexpr std::size_t kMaxSamLine = 16384;
inline constexpr std::size_t kSamReadChunk = 8192;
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

}  // namespace i2p

}  // namespace cvn::interface
