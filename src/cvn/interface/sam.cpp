/*
 * Speaks the client side of SAM, the line-based text protocol of an I2P router's bridge.
 * connect_to_sam yields a SamSocket; each command then goes through exchange, which writes one
 * line and reads one back with read_sam_reply, and the command's own function parses that into
 * key/value pairs and checks RESULT. Bytes read beyond a line stay in the socket's `pending`,
 * which successive reads share. sam_hello comes first on a connection; the session id given to
 * sam_session_create is what the connect and accept commands name.
 */
#include "cvn/interface/sam.hpp"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

#include "cvn/crypto/random.hpp"
#include "cvn/interface/socket_tuning.hpp"
#include "cvn/interface/tcp.hpp"
#include "cvn/platform/log.hpp"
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
          // Reached by elimination, so a new alternative in the variant would get this text unless
          // it has a branch of its own.
          return "SAM stream accept failed: " + v.text;
        }
      },
      v_);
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
  // Excludes the continuation bytes 0x80 to 0xBF, so a lone 0x85 becomes U+FFFD and not the blank
  // U+0085; bytes from 0xF8 up are turned away too.
  const bool lead = b0 < 0x80 || (b0 >= 0xC0 && b0 < 0xF8);
  bool whole = lead && len <= s.size() - i;
  for (std::size_t k = 1; whole && k < len; ++k) whole = (static_cast<std::uint8_t>(s[i + k]) & 0xC0) == 0x80;
  if (!whole) {
    ++i;
    return U'\uFFFD';
  }
  // Each further byte adds six bits: E2 80 A8 starts as 0x2, goes to 0x80, then to 0x2028, the
  // line separator.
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
  // The scan runs forward because code points vary in length. `end` is the offset after the last
  // non-blank: `OK` followed by a space and a CR gives 2, a blank text 0.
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
  // The CR of a CRLF ending goes with the trailing blanks. The resize only shrinks, since trim_end
  // returns a prefix.
  line.resize(trim_end(line).size());
  return line;
}

// The line is taken by value so the coroutine frame keeps its bytes alive until the write is done;
// `socket` is only borrowed and has to outlive the await.
asio::awaitable<std::expected<void, SamError>> send_line(SamSocket* socket, std::string line) {
  line.push_back('\n');
  auto written = co_await socket->stream.write_all(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  if (!written) co_return std::unexpected(SamError(SamError::Io{written.error()}));
  co_return std::expected<void, SamError>{};
}

// One command and its reply line.
asio::awaitable<std::expected<std::string, SamError>> exchange(SamSocket* socket, std::string command) {
  // Only order ties a reply to its command, so one exchange at a time may run on a socket.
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
  // `kind` is matched in the reply, while `command` only labels the refusal: `STREAM STATUS
  // RESULT=TIMEOUT` after a connect gives `STREAM CONNECT RESULT=TIMEOUT: no details`.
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
  // Marks the part of `pending` known to hold no newline, so each round searches only the new
  // bytes.
  std::size_t scanned = 0;
  for (;;) {
    const auto from = pending.begin() + static_cast<std::ptrdiff_t>(scanned);
    const auto nl = std::find(from, pending.end(), static_cast<std::uint8_t>('\n'));
    if (nl != pending.end()) {
      if (static_cast<std::size_t>(nl - pending.begin()) > kMaxSamLine) co_return std::unexpected(line_too_long());
      std::string line(pending.begin(), nl);
      // What follows the newline is kept: the next reply, or the first stream data when the bridge
      // sends it right behind a status line.
      pending.erase(pending.begin(), nl + 1);
      co_return finish_line(std::move(line));
    }
    scanned = pending.size();
    // Checked before reading more, so the buffer grows to at most kMaxSamLine bytes plus one
    // chunk.
    if (pending.size() > kMaxSamLine) co_return std::unexpected(line_too_long());
    auto n = co_await socket->stream.read(chunk);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) {
      if (pending.empty()) {
        co_return std::unexpected(IoError(IoError::Kind::UnexpectedEof, "SAM connection closed during handshake"));
      }
      // A last line without a newline still counts; the next call finds `pending` empty and
      // reports the end.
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
    // Only the first `=` divides, so base64 padding stays in the value: `DESTINATION=ab==` gives
    // DESTINATION and `ab==`. A bare word gets an empty value, as does `KEY=`.
    const auto eq = word.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(std::string(word), std::string());
    } else {
      pairs.emplace_back(std::string(word.substr(0, eq)), std::string(word.substr(eq + 1)));
    }
  };
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < line.size();) {
    // `at` keeps the start of the code point, as the call moves `i` past it; a word has to end
    // there because a blank can be several bytes long.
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

// The first of duplicate keys wins, and a bare word gives an empty string rather than nullopt.
std::optional<std::string> sam_reply_get(const SamReply& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return std::nullopt;
}

bool sam_reply_has_token(const SamReply& pairs, std::string_view token) {
  return std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == token && p.second.empty(); });
}

// MIN and MAX are equal, so the bridge either agrees on 3.1 or refuses. Its answer says REPLY
// where the others say STATUS, hence no check_status here.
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

// Without a destination the bridge makes a new one. The returned text is the private key form,
// which can be passed in again to keep the same address. In SAM the session lasts only while this
// socket stays open.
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

// SILENT=false is needed: it makes the bridge send the status line that exchange waits for. After
// success the same socket carries the peer's bytes, starting with whatever is left in `pending`.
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
  // The status line only confirms the accept; a second line, the peer's destination, comes when a
  // peer connects, and no time limit is set here.
  auto peer = co_await read_sam_reply(socket);
  if (!peer) co_return std::unexpected(SamError(SamError::Io{peer.error()}));
  co_return std::string(trim(*peer));
}

// Zero-padded to 16 hex digits, so the length is fixed: 255 gives corvane_00000000000000ff.
std::string session_id_from(std::uint64_t value) { return fmt::format("corvane_{:016x}", value); }

std::string generate_session_id() {
  std::array<std::uint8_t, 8> raw{};
  crypto::fill_random(raw);
  std::uint64_t value = 0;
  for (const auto b : raw) value = (value << 8) | b;
  return session_id_from(value);
}

std::string session_log_text(std::string_view session_id) {
  // substr clamps the length, so an id shorter than the prefix comes back whole.
  return std::string(session_id.substr(0, kSessionLogPrefix));
}

}  // namespace i2p

}  // namespace cvn::interface
