// KISS framing for TCP connections configured with it and for the serial radio media, and its
// incremental deframers. Pure code with no I/O; each connection's read loop owns one deframer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "cvn/interface/hdlc.hpp"
#include "cvn/platform/bytes.hpp"

namespace cvn::interface {

namespace kiss {

inline constexpr std::uint8_t FEND = 0xC0;
inline constexpr std::uint8_t FESC = 0xDB;
inline constexpr std::uint8_t TFEND = 0xDC;
inline constexpr std::uint8_t TFESC = 0xDD;
inline constexpr std::uint8_t CMD_DATA = 0x00;

// Appends `data` with every 0xC0 and 0xDB escaped.
void escape_into(ByteSpan data, Bytes& out);
// Appends the unescaped form of `data`; an escape before any other byte, or at the end, is kept.
void unescape_into(ByteSpan data, Bytes& out);
// A data frame: 0xC0, 0x00, the escaped packet, 0xC0.
Bytes frame(ByteSpan packet);
// 0xC0, `command` (not escaped), the escaped payload, 0xC0.
Bytes frame_with_command(std::uint8_t command, ByteSpan payload);
void frame_with_command_into(std::uint8_t command, ByteSpan payload, Bytes& out);

}  // namespace kiss

// One received KISS frame: its command byte and its unescaped payload.
using KissFrame = std::pair<std::uint8_t, Bytes>;

// Keeps the whole command byte, port nibble included.
class RawKissDeframer {
 public:
  RawKissDeframer();
  // The (command, payload) pairs that `bytes` completes, in order; frames without payload are
  // dropped.
  std::vector<KissFrame> feed(ByteSpan bytes);
  // Scans `bytes` from `pos` up to the end of the first frame it completes and returns that frame,
  // its payload copied at its own size, with `pos` past its closing FEND; nullopt with `pos` at
  // the end when the rest completes none.
  std::optional<KissFrame> next(ByteSpan bytes, std::size_t& pos);

 private:
  void append_open(ByteSpan part);

  Bytes escaped_;
  bool in_frame_ = false;
  bool has_command_ = false;
  std::uint8_t command_ = 0;
  Bytes out_;
};

// Gives the command without its port nibble (low four bits only).
class KissDeframer {
 public:
  KissDeframer() = default;
  std::vector<KissFrame> feed(ByteSpan bytes);

 private:
  RawKissDeframer raw_;
};

}  // namespace cvn::interface
