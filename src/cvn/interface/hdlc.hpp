// HDLC-style byte stuffing: the default framing of every stream medium, and its incremental
// deframer. Pure code with no I/O; each connection's read loop owns one deframer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "cvn/platform/bytes.hpp"

namespace cvn::interface {

// An open frame is dropped once its still-escaped bytes would pass this many; exactly this many
// is still delivered. Shared by the HDLC and KISS deframers.
inline constexpr std::size_t kMaxEscapedFrame = 524288;

namespace hdlc {

inline constexpr std::uint8_t FLAG = 0x7E;
inline constexpr std::uint8_t ESC = 0x7D;
inline constexpr std::uint8_t ESC_MASK = 0x20;
inline constexpr std::uint8_t ESCAPED_FLAG = FLAG ^ ESC_MASK;  // 0x5E
inline constexpr std::uint8_t ESCAPED_ESC = ESC ^ ESC_MASK;    // 0x5D

// Appends `data` to `out` with every 0x7D and 0x7E escaped.
void escape_into(ByteSpan data, Bytes& out);
// Appends the unescaped form of `data`; an escape before any other byte, or at the end, is kept.
void unescape_into(ByteSpan data, Bytes& out);
// 0x7E, the escaped packet, 0x7E.
Bytes frame(ByteSpan packet);

}  // namespace hdlc

class HdlcDeframer {
 public:
  HdlcDeframer();
  // The frames (in order) that `bytes` completes; bytes before the first flag are ignored and
  // frames that unescape to nothing are dropped.
  std::vector<Bytes> feed(ByteSpan bytes);
  // Scans `bytes` from `pos` up to the end of the first frame it completes and returns that frame,
  // copied at its own size, with `pos` past its closing flag; nullopt with `pos` at the end when
  // the rest completes none.
  std::optional<Bytes> next(ByteSpan bytes, std::size_t& pos);

 private:
  void append_open(ByteSpan part);

  Bytes escaped_;
  bool in_frame_ = false;
  Bytes out_;
};

}  // namespace cvn::interface
