// The control destination's wire side: the reply values the daemon writes, the request payloads
// the query mode sends and how a reply reads back. Asio-free (the fuzz configuration builds it);
// the statistics map, which needs the router, is declared in control_stats.hpp.
#pragma once

#include <cstdint>
#include <variant>

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/msgpack.hpp"

namespace epistra::daemon {

inline constexpr std::string_view kControlStatsPath = "/pn/get/stats";
inline constexpr std::string_view kControlSyncPath = "/pn/peer/sync";
inline constexpr std::string_view kControlUnpeerPath = "/pn/peer/unpeer";

// Reply codes, written as positive integers.
inline constexpr std::uint8_t kControlNoIdentity = 0xF0;
inline constexpr std::uint8_t kControlAccessDenied = 0xF1;
inline constexpr std::uint8_t kControlBadPayload = 0xF4;
inline constexpr std::uint8_t kControlUnknownPeer = 0xFD;
inline constexpr std::uint8_t kControlQueueClosed = 0xFE;

// Replies nested deeper than this do not read.
inline constexpr std::size_t kControlReplyMaxDepth = 1024;

// A decoded reply.
struct ControlResponse {
  struct Stats {
    cvn::platform::msgpack::Value map;
  };
  struct Invalid {};
  struct Code {
    std::uint8_t code = 0;
  };
  struct Empty {};
  std::variant<Stats, Invalid, Code, Empty> value;

  bool is_empty() const { return std::holds_alternative<Empty>(value); }
  bool is_invalid() const { return std::holds_alternative<Invalid>(value); }
  const Code* code() const { return std::get_if<Code>(&value); }
  const Stats* stats() const { return std::get_if<Stats>(&value); }
};

// One value into a new buffer.
cvn::Bytes encode_value(const cvn::platform::msgpack::Value& value);
cvn::Bytes encode_nil_response();
cvn::Bytes encode_control_success();
cvn::Bytes encode_peer_error(std::uint8_t code);
// Nil for no peer (the statistics request), else bin of the peer's bytes.
cvn::Bytes encode_control_payload(cvn::ByteSpan peer);

// Never fails: bytes that do not read, or read as none of the accepted forms, are Invalid; bytes
// after the first value are ignored.
ControlResponse decode_control_response(cvn::ByteSpan bytes);

}  // namespace epistra::daemon
