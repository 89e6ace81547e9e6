// Control RPC over a byte stream (TCP or Unix): frame input and output, their time-bounded forms,
// both handshake roles, and the client's one-question exchange with the daemon.
#pragma once

#include <cstdint>
#include <expected>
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

// The server's half of the handshake, up to the client's "#WELCOME#". A wrong answer to the
// server's challenge is the only failure that writes "#FAILURE#".
template <RpcStream S>
asio::awaitable<std::expected<void, RpcError>> serve_handshake(S& s, ByteSpan key) {
  const Bytes challenge = new_legacy_challenge();
  Bytes frame(kChallengePrefix.begin(), kChallengePrefix.end());
  frame.insert(frame.end(), challenge.begin(), challenge.end());
  if (auto r = co_await write_mp_frame(s, frame); !r) co_return std::unexpected(r.error());
  auto answer = co_await read_mp_frame(s, kHandshakeFrameLimit);
  if (!answer) co_return std::unexpected(answer.error());
  if (!verify_legacy_auth_response(key, challenge, *answer)) {
    (void)co_await write_mp_frame(s, as_bytes(kFailure));
    co_return std::unexpected(RpcError::authentication_failed());
  }
  if (auto r = co_await write_mp_frame(s, as_bytes(kWelcome)); !r) co_return std::unexpected(r.error());
  auto theirs = co_await read_mp_frame(s, kHandshakeFrameLimit);
  if (!theirs) co_return std::unexpected(theirs.error());
  const ByteSpan prefix = as_bytes(kChallengePrefix);
  if (theirs->size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), theirs->begin()))
    co_return std::unexpected(RpcError::authentication_failed());
  const ByteSpan message = ByteSpan(*theirs).subspan(prefix.size());
  const Bytes reply = compute_legacy_auth_response_for(detect_legacy_auth_protocol(message), key, message);
  if (auto r = co_await write_mp_frame(s, reply); !r) co_return std::unexpected(r.error());
  auto ack = co_await read_mp_frame(s, kHandshakeFrameLimit);
  if (!ack) co_return std::unexpected(ack.error());
  const ByteSpan welcome = as_bytes(kWelcome);
  if (!std::equal(ack->begin(), ack->end(), welcome.begin(), welcome.end()))
    co_return std::unexpected(RpcError::authentication_failed());
  co_return std::expected<void, RpcError>();
}

// The client role on a connected stream: both handshake halves, one request, one response. Every
// read and write is bounded by `step`; a step that runs out of time is an `Io` error of the
// timed-out kind naming the step.
template <RpcStream S>
asio::awaitable<std::expected<RpcResponse, RpcError>> request_over_stream(
    S& s, ByteSpan key, RpcRequest request, platform::Duration step,
    const platform::Clock& clock = platform::system_clock()) {
  using detail::or_timed_out;
  const ByteSpan prefix = as_bytes(kChallengePrefix);
  const ByteSpan welcome = as_bytes(kWelcome);

  auto challenge = or_timed_out(co_await read_mp_frame_timeout(s, kHandshakeFrameLimit, step, clock),
                                "challenge read timeout");
  if (!challenge) co_return std::unexpected(challenge.error());
  if (challenge->size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), challenge->begin()))
    co_return std::unexpected(RpcError::authentication_failed());
  const ByteSpan m1 = ByteSpan(*challenge).subspan(prefix.size());
  const bool modern = detect_legacy_auth_protocol(m1);

  const Bytes answer = compute_legacy_auth_response_for(modern, key, m1);
  if (auto r = or_timed_out(co_await write_mp_frame_timeout(s, answer, step, clock), "hmac write timeout"); !r)
    co_return std::unexpected(r.error());

  auto verdict = or_timed_out(co_await read_mp_frame_timeout(s, kHandshakeFrameLimit, step, clock),
                              "welcome read timeout");
  if (!verdict) co_return std::unexpected(verdict.error());
  if (!std::equal(verdict->begin(), verdict->end(), welcome.begin(), welcome.end()))
    co_return std::unexpected(RpcError::authentication_failed());

  const Bytes m2 = new_legacy_challenge_for(modern);
  Bytes ours(prefix.begin(), prefix.end());
  ours.insert(ours.end(), m2.begin(), m2.end());
  if (auto r = or_timed_out(co_await write_mp_frame_timeout(s, ours, step, clock), "client challenge write timeout");
      !r)
    co_return std::unexpected(r.error());

  auto reply = or_timed_out(co_await read_mp_frame_timeout(s, kHandshakeFrameLimit, step, clock),
                            "server auth response read timeout");
  if (!reply) co_return std::unexpected(reply.error());
  if (!verify_legacy_auth_response_for(modern, key, m2, *reply)) {
    (void)co_await write_mp_frame(s, as_bytes(kFailure));
    co_return std::unexpected(RpcError::authentication_failed());
  }
  if (auto r = or_timed_out(co_await write_mp_frame_timeout(s, welcome, step, clock), "client welcome write timeout");
      !r)
    co_return std::unexpected(r.error());

  auto encoded = encode_request(request);
  if (!encoded) co_return std::unexpected(encoded.error());
  if (auto r = or_timed_out(co_await write_mp_frame_timeout(s, *encoded, step, clock), "request write timeout"); !r)
    co_return std::unexpected(r.error());

  auto response = or_timed_out(co_await read_mp_frame_timeout(s, kResponseFrameLimit, step, clock),
                               "response read timeout");
  if (!response) co_return std::unexpected(response.error());
  co_return decode_response_for_request(*response, request);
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
