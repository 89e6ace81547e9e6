// The receive side shared by every stream medium (TCP, backbone, local socket, I2P, pipe): the
// bytes of one read go in, and the frames they complete come out one at a time, each copied at its
// own size. A read loop hands each frame on before asking for the next, so one read of many small
// frames never holds more than the frame in hand. Pure code with no I/O.
#pragma once

#include <cstddef>
#include <optional>
#include <variant>

#include "cvn/interface/hdlc.hpp"
#include "cvn/interface/kiss.hpp"
#include "cvn/platform/bytes.hpp"

namespace cvn::interface {

enum class StreamFraming { Hdlc, Kiss };

class FrameStream {
 public:
  explicit FrameStream(StreamFraming framing);

  // Takes the bytes of one read. They are only borrowed: they must stay untouched until next()
  // has returned nullopt, and any bytes still unread from an earlier push are dropped.
  void push(ByteSpan bytes) {
    pending_ = bytes;
    pos_ = 0;
  }

  // The next frame the pushed bytes complete. KISS frames give their payload whatever their
  // command byte (peers may tag data frames with a port). nullopt once the pushed bytes are used
  // up; a frame still open then continues with the next push.
  std::optional<Bytes> next();

 private:
  std::variant<HdlcDeframer, RawKissDeframer> deframer_;
  ByteSpan pending_;
  std::size_t pos_ = 0;
};

}  // namespace cvn::interface
