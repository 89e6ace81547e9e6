// Control RPC over a byte stream (TCP or Unix): frame input and output, their time-bounded forms,
// both handshake roles, and the client's one-question exchange with the daemon.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/io_error.hpp"
#include "cvn/platform/net.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/rpc/auth.hpp"
#include "cvn/rpc/error.hpp"
#include "cvn/rpc/frame.hpp"
#include "cvn/rpc/records.hpp"

namespace cvn::rpc {

// A stream that reads what is there (0 at end of stream) and writes everything it is given.
template <class S>
concept RpcStream = requires(S& s, std::span<std::uint8_t> in, std::span<const std::uint8_t> out) {
  { s.read(in) } -> std::same_as<asio::awaitable<std::expected<std::size_t, platform::IoError>>>;
  { s.write_all(out) } -> std::same_as<asio::awaitable<std::expected<void, platform::IoError>>>;
};

namespace detail {

template <RpcStream S>
asio::awaitable<std::expected<void, RpcError>> fill(S& s, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = co_await s.read(out.subspan(got));
    if (!n) co_return std::unexpected(RpcError::io(n.error()));
    if (*n == 0) co_return std::unexpected(RpcError::io(early_end_of_stream()));
    got += *n;
  }
  co_return std::expected<void, RpcError>();
}

template <class T>
std::expected<T, RpcError> or_timed_out(std::expected<std::expected<T, RpcError>, platform::Elapsed> r,
                                        const char* text) {
  if (!r) return std::unexpected(RpcError::timed_out(text));
  return std::move(*r);
}

}  // namespace detail

// The time limit of the step under way, in a run of steps that each have their own. Moving on to
// the next step only sets its deadline and its name; `run_within_steps` keeps one watchdog that
// sleeps until the current deadline, and sleeps again when the steps have moved it on meanwhile.
// So a step costs no timer of its own.
class StepDeadline {
 public:
  explicit StepDeadline(const platform::Clock& clock) : clock_(&clock) {}
  // The next step: `bound` from now, called `name` should it run out.
  void begin(platform::Duration bound, const char* name) {
    deadline_ = platform::saturating_add(clock_->now(), bound);
    name_ = name;
  }
  // The next step, ending at a deadline fixed beforehand.
  void begin_until(platform::Instant deadline, const char* name) {
    deadline_ = deadline;
    name_ = name;
  }
  platform::Instant deadline() const { return deadline_; }
  const char* name() const { return name_; }
  const platform::Clock& clock() const { return *clock_; }

 private:
  const platform::Clock* clock_;
  platform::Instant deadline_ = platform::Instant::max();
  const char* name_ = "";
};

// Runs `op` until it ends or the current step of `steps` runs out of time; then `op` is cancelled
// (its guards run) and the answer is true. Both have finished when this returns. A cancellation of
// the caller passes through as the runtime's cancellation.
asio::awaitable<bool> run_within_steps(asio::awaitable<void> op, StepDeadline& steps);

// Frames read from a stream through one buffer: a read takes whatever has arrived, so a frame and
// the frames after it usually come in with one system call. Bytes past a frame wait for the next
// call, so only a reader that owns the stream for the rest of the exchange may use it.
template <RpcStream S>
class FrameReader {
 public:
  explicit FrameReader(S& s) : s_(&s) {}

  // The next frame of at most `limit` payload bytes; the length is checked before the payload's
  // room is made.
  asio::awaitable<std::expected<Bytes, RpcError>> next(std::uint64_t limit) {
    if (auto r = co_await want(4); !r) co_return std::unexpected(r.error());
    auto header = parse_frame_header(std::span<const std::uint8_t, 4>(buf_.data() + begin_, 4));
    if (!header) co_return std::unexpected(header.error());
    std::size_t head = 4;
    std::uint64_t length = header->length;
    if (header->extended) {
      if (auto r = co_await want(12); !r) co_return std::unexpected(r.error());
      length = parse_extended_length(std::span<const std::uint8_t, 8>(buf_.data() + begin_ + 4, 8));
      head = 12;
    }
    if (auto ok = check_frame_length(length, limit); !ok) co_return std::unexpected(ok.error());
    const std::size_t whole = head + static_cast<std::size_t>(length);
    if (auto r = co_await want(whole); !r) co_return std::unexpected(r.error());
    const auto first = buf_.begin() + static_cast<std::ptrdiff_t>(begin_ + head);
    Bytes payload(first, first + static_cast<std::ptrdiff_t>(length));
    begin_ += whole;
    if (begin_ == end_) begin_ = end_ = 0;
    co_return payload;
  }

 private:
  // Reads until at least `n` unread bytes are held.
  asio::awaitable<std::expected<void, RpcError>> want(std::size_t n) {
    while (end_ - begin_ < n) {
      if (begin_ > 0) {
        std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(begin_), buf_.begin() + static_cast<std::ptrdiff_t>(end_),
                  buf_.begin());
        end_ -= begin_;
        begin_ = 0;
      }
      if (buf_.size() < n) buf_.resize(n);
      if (buf_.size() < kReadRoom) buf_.resize(kReadRoom);
      auto got = co_await s_->read(std::span<std::uint8_t>(buf_).subspan(end_));
      if (!got) co_return std::unexpected(RpcError::io(got.error()));
      if (*got == 0) co_return std::unexpected(RpcError::io(early_end_of_stream()));
      end_ += *got;
    }
    co_return std::expected<void, RpcError>();
  }

  static constexpr std::size_t kReadRoom = 512;
  S* s_;
  Bytes buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// One frame of at most `limit` payload bytes; the length is checked before anything is allocated.
template <RpcStream S>
asio::awaitable<std::expected<Bytes, RpcError>> read_mp_frame(S& s, std::uint64_t limit) {
  std::array<std::uint8_t, 4> head{};
  if (auto r = co_await detail::fill(s, head); !r) co_return std::unexpected(r.error());
  auto header = parse_frame_header(head);
  if (!header) co_return std::unexpected(header.error());
  std::uint64_t length = header->length;
  if (header->extended) {
    std::array<std::uint8_t, 8> ext{};
    if (auto r = co_await detail::fill(s, ext); !r) co_return std::unexpected(r.error());
    length = parse_extended_length(ext);
  }
  if (auto ok = check_frame_length(length, limit); !ok) co_return std::unexpected(ok.error());
  Bytes payload(static_cast<std::size_t>(length));
  if (auto r = co_await detail::fill(s, payload); !r) co_return std::unexpected(r.error());
  co_return payload;
}

template <RpcStream S>
asio::awaitable<std::expected<void, RpcError>> write_mp_frame(S& s, ByteSpan payload) {
  auto frame = encode_frame(payload);
  if (!frame) co_return std::unexpected(frame.error());
  if (auto r = co_await s.write_all(*frame); !r) co_return std::unexpected(RpcError::io(r.error()));
  co_return std::expected<void, RpcError>();
}

// The same operations raced against a time bound; Elapsed when the time ran out first (the
// operation is then abandoned).
template <RpcStream S>
asio::awaitable<std::expected<std::expected<Bytes, RpcError>, platform::Elapsed>> read_mp_frame_timeout(
    S& s, std::uint64_t limit, platform::Duration bound, const platform::Clock& clock = platform::system_clock()) {
  co_return co_await platform::timeout(bound, read_mp_frame(s, limit), clock);
}

template <RpcStream S>
asio::awaitable<std::expected<std::expected<void, RpcError>, platform::Elapsed>> write_mp_frame_timeout(
    S& s, ByteSpan payload, platform::Duration bound, const platform::Clock& clock = platform::system_clock()) {
  co_return co_await platform::timeout(bound, write_mp_frame(s, payload), clock);
}

namespace detail {

// A frame source that reads each frame on its own, never past it.
template <RpcStream S>
struct OneFrameAtATime {
  S* s;
  asio::awaitable<std::expected<Bytes, RpcError>> next(std::uint64_t limit) { return read_mp_frame(*s, limit); }
};

// The server's half of the handshake, frames read through `in`.
template <RpcStream S, class In>
asio::awaitable<std::expected<void, RpcError>> serve_handshake_through(S& s, In& in, ByteSpan key) {
  const Bytes challenge = new_legacy_challenge();
  Bytes frame(kChallengePrefix.begin(), kChallengePrefix.end());
  frame.insert(frame.end(), challenge.begin(), challenge.end());
  if (auto r = co_await write_mp_frame(s, frame); !r) co_return std::unexpected(r.error());
  auto answer = co_await in.next(kHandshakeFrameLimit);
  if (!answer) co_return std::unexpected(answer.error());
  if (!verify_legacy_auth_response(key, challenge, *answer)) {
    (void)co_await write_mp_frame(s, as_bytes(kFailure));
    co_return std::unexpected(RpcError::authentication_failed());
  }
  if (auto r = co_await write_mp_frame(s, as_bytes(kWelcome)); !r) co_return std::unexpected(r.error());
  auto theirs = co_await in.next(kHandshakeFrameLimit);
  if (!theirs) co_return std::unexpected(theirs.error());
  const ByteSpan prefix = as_bytes(kChallengePrefix);
  if (theirs->size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), theirs->begin()))
    co_return std::unexpected(RpcError::authentication_failed());
  const ByteSpan message = ByteSpan(*theirs).subspan(prefix.size());
  const Bytes reply = compute_legacy_auth_response_for(detect_legacy_auth_protocol(message), key, message);
  if (auto r = co_await write_mp_frame(s, reply); !r) co_return std::unexpected(r.error());
  auto ack = co_await in.next(kHandshakeFrameLimit);
  if (!ack) co_return std::unexpected(ack.error());
  const ByteSpan welcome = as_bytes(kWelcome);
  if (!std::equal(ack->begin(), ack->end(), welcome.begin(), welcome.end()))
    co_return std::unexpected(RpcError::authentication_failed());
  co_return std::expected<void, RpcError>();
}

}  // namespace detail

// The server's half of the handshake, up to the client's "#WELCOME#", reading through `in`. A wrong
// answer to the server's challenge is the only failure that writes "#FAILURE#".
template <RpcStream S>
asio::awaitable<std::expected<void, RpcError>> serve_handshake(S& s, FrameReader<S>& in, ByteSpan key) {
  co_return co_await detail::serve_handshake_through(s, in, key);
}

// The same on a stream whose next frame, the request, the caller reads with `read_mp_frame`: it
// reads frame by frame, never past the handshake.
template <RpcStream S>
asio::awaitable<std::expected<void, RpcError>> serve_handshake(S& s, ByteSpan key) {
  detail::OneFrameAtATime<S> in{&s};
  co_return co_await detail::serve_handshake_through(s, in, key);
}

namespace detail {

// The client role's steps on a connected stream, each begun on `steps` with the bound `step` and
// the name a time-out gives it.
template <RpcStream S>
asio::awaitable<std::expected<RpcResponse, RpcError>> client_exchange(S& s, ByteSpan key, const RpcRequest& request,
                                                                      platform::Duration step, StepDeadline& steps) {
  const ByteSpan prefix = as_bytes(kChallengePrefix);
  const ByteSpan welcome = as_bytes(kWelcome);
  FrameReader<S> in(s);

  steps.begin(step, "challenge read timeout");
  auto challenge = co_await in.next(kHandshakeFrameLimit);
  if (!challenge) co_return std::unexpected(challenge.error());
  if (challenge->size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), challenge->begin()))
    co_return std::unexpected(RpcError::authentication_failed());
  const ByteSpan m1 = ByteSpan(*challenge).subspan(prefix.size());
  const bool modern = detect_legacy_auth_protocol(m1);

  steps.begin(step, "hmac write timeout");
  const Bytes answer = compute_legacy_auth_response_for(modern, key, m1);
  if (auto r = co_await write_mp_frame(s, answer); !r) co_return std::unexpected(r.error());

  steps.begin(step, "welcome read timeout");
  auto verdict = co_await in.next(kHandshakeFrameLimit);
  if (!verdict) co_return std::unexpected(verdict.error());
  if (!std::equal(verdict->begin(), verdict->end(), welcome.begin(), welcome.end()))
    co_return std::unexpected(RpcError::authentication_failed());

  steps.begin(step, "client challenge write timeout");
  const Bytes m2 = new_legacy_challenge_for(modern);
  Bytes ours(prefix.begin(), prefix.end());
  ours.insert(ours.end(), m2.begin(), m2.end());
  if (auto r = co_await write_mp_frame(s, ours); !r) co_return std::unexpected(r.error());

  steps.begin(step, "server auth response read timeout");
  auto reply = co_await in.next(kHandshakeFrameLimit);
  if (!reply) co_return std::unexpected(reply.error());
  if (!verify_legacy_auth_response_for(modern, key, m2, *reply)) {
    (void)co_await write_mp_frame(s, as_bytes(kFailure));
    co_return std::unexpected(RpcError::authentication_failed());
  }
  // Our "#WELCOME#" and the request leave in one write, the same bytes as two: the server reads
  // them with one call, and neither side pays a system call and a wake-up for the welcome alone.
  auto encoded = encode_request(request);
  auto request_header = encoded ? frame_header_for(encoded->size())
                                : std::expected<std::array<std::uint8_t, 4>, RpcError>(std::unexpected(encoded.error()));
  if (!request_header) {
    steps.begin(step, "client welcome write timeout");
    if (auto r = co_await write_mp_frame(s, welcome); !r) co_return std::unexpected(r.error());
    co_return std::unexpected(request_header.error());
  }
  Bytes both;
  both.reserve(4 + welcome.size() + 4 + encoded->size());
  const auto welcome_header = frame_header_for(welcome.size()).value();
  both.insert(both.end(), welcome_header.begin(), welcome_header.end());
  both.insert(both.end(), welcome.begin(), welcome.end());
  both.insert(both.end(), request_header->begin(), request_header->end());
  both.insert(both.end(), encoded->begin(), encoded->end());
  steps.begin(step, "request write timeout");
  if (auto r = co_await s.write_all(both); !r) co_return std::unexpected(RpcError::io(r.error()));

  steps.begin(step, "response read timeout");
  auto response = co_await in.next(kResponseFrameLimit);
  if (!response) co_return std::unexpected(response.error());
  co_return decode_response_for_request(*response, request);
}

template <RpcStream S>
asio::awaitable<void> client_exchange_into(S& s, ByteSpan key, const RpcRequest& request, platform::Duration step,
                                           StepDeadline& steps, std::optional<std::expected<RpcResponse, RpcError>>& out) {
  out.emplace(co_await client_exchange(s, key, request, step, steps));
}

// What a run of steps gave: its result, else the time-out of the step that ran out.
inline std::expected<RpcResponse, RpcError> outcome_of(std::optional<std::expected<RpcResponse, RpcError>>& out,
                                                       const StepDeadline& steps) {
  if (out) return std::move(*out);
  return std::unexpected(RpcError::timed_out(steps.name()));
}

}  // namespace detail

// The client role on a connected stream: both handshake halves, one request, one response. Every
// read and write is bounded by `step`; a step that runs out of time is an `Io` error of the
// timed-out kind naming the step.
template <RpcStream S>
asio::awaitable<std::expected<RpcResponse, RpcError>> request_over_stream(
    S& s, ByteSpan key, RpcRequest request, platform::Duration step,
    const platform::Clock& clock = platform::system_clock()) {
  StepDeadline steps(clock);
  steps.begin(step, "challenge read timeout");
  std::optional<std::expected<RpcResponse, RpcError>> out;
  (void)co_await run_within_steps(detail::client_exchange_into(s, key, request, step, steps, out), steps);
  co_return detail::outcome_of(out, steps);
}

// A control socket: a leading 0 byte names a Linux abstract socket (the rest is the name, exactly);
// anything else, an empty path included, is a filesystem path.
asio::awaitable<std::expected<platform::UnixStream, platform::IoError>> connect_unix_stream(ByteSpan path);
// The abstract name without its leading 0; 108 bytes or more fail with InvalidInput "abstract
// socket name must be shorter than SUN_LEN".
asio::awaitable<std::expected<platform::UnixStream, platform::IoError>> connect_abstract_unix_stream(ByteSpan name);

// Connects to a control socket (bounded by `step`, "connect timeout") and runs the exchange; the
// connection is closed when the call returns.
asio::awaitable<std::expected<RpcResponse, RpcError>> connect_unix_and_request(
    Bytes path, ByteSpan key, RpcRequest request, platform::Duration step,
    const platform::Clock& clock = platform::system_clock());

// "127.0.0.1:<port>", the only address the control port is reached at.
std::string control_address(std::uint16_t port);

// Connects to 127.0.0.1 on the control port (bounded by `step`, "connect timeout") and runs the
// exchange; the connection is closed when the call returns.
asio::awaitable<std::expected<RpcResponse, RpcError>> connect_and_request(
    std::uint16_t port, ByteSpan key, RpcRequest request, platform::Duration step,
    const platform::Clock& clock = platform::system_clock());

}  // namespace cvn::rpc
