#include "cvn/interface/hdlc.hpp"

#include <algorithm>
#include <cstring>

namespace cvn::interface {

namespace hdlc {

namespace {

constexpr std::size_t kScratchCapacity = 2048;

Bytes fresh_buffer() {
  Bytes b;
  b.reserve(kScratchCapacity);
  return b;
}

// A scratch buffer that grew for one large frame is not kept for the rest of the connection: a
// peer could otherwise pin the largest frame's room (twice over) on every idle connection.
void shed_scratch(Bytes& buffer) {
  if (buffer.capacity() > kScratchCapacity) buffer = fresh_buffer();
}

}  // namespace

void escape_into(ByteSpan data, Bytes& out) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const std::uint8_t b = data[i];
    if (b != FLAG && b != ESC) continue;
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(run), data.begin() + static_cast<std::ptrdiff_t>(i));
    out.push_back(ESC);
    out.push_back(static_cast<std::uint8_t>(b ^ ESC_MASK));
    run = i + 1;
  }
  out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(run), data.end());
}

void unescape_into(ByteSpan data, Bytes& out) {
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < data.size()) {
    if (data[i] != ESC || i + 1 == data.size()) {
      ++i;
      continue;
    }
    const std::uint8_t next = data[i + 1];
    if (next != ESCAPED_ESC && next != ESCAPED_FLAG) {
      // An escape before any other byte stands for both bytes unchanged.
      i += 2;
      continue;
    }
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(run), data.begin() + static_cast<std::ptrdiff_t>(i));
    out.push_back(static_cast<std::uint8_t>(next ^ ESC_MASK));
    i += 2;
    run = i;
  }
  out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(run), data.end());
}

Bytes frame(ByteSpan packet) {
  Bytes out;
  out.reserve(packet.size() + packet.size() / 8 + 2);
  out.push_back(FLAG);
  escape_into(packet, out);
  out.push_back(FLAG);
  return out;
}

}  // namespace hdlc

HdlcDeframer::HdlcDeframer() : escaped_(hdlc::fresh_buffer()), out_(hdlc::fresh_buffer()) {}

void HdlcDeframer::append_open(ByteSpan part) {
  if (escaped_.size() + part.size() <= kMaxEscapedFrame) {
    escaped_.insert(escaped_.end(), part.begin(), part.end());
    return;
  }
  // Oversized: the frame is dropped and everything up to the next flag is ignored.
  escaped_.clear();
  hdlc::shed_scratch(escaped_);
  in_frame_ = false;
}

std::optional<Bytes> HdlcDeframer::next(ByteSpan bytes, std::size_t& pos) {
  while (pos < bytes.size()) {
    const auto* start = bytes.data() + pos;
    const auto* flag = static_cast<const std::uint8_t*>(std::memchr(start, hdlc::FLAG, bytes.size() - pos));
    if (flag == nullptr) {
      if (in_frame_) append_open(bytes.subspan(pos));
      pos = bytes.size();
      break;
    }
    const std::size_t i = static_cast<std::size_t>(flag - bytes.data());
    const bool was_open = in_frame_;
    if (was_open) append_open(bytes.subspan(pos, i - pos));
    in_frame_ = true;
    pos = i + 1;
    if (!was_open || escaped_.empty()) continue;
    out_.clear();
    hdlc::unescape_into(escaped_, out_);
    escaped_.clear();
    // The frame gets a buffer of exactly its size; the scratch buffers keep only their usual room.
    Bytes frame(out_.begin(), out_.end());
    hdlc::shed_scratch(escaped_);
    hdlc::shed_scratch(out_);
    if (!frame.empty()) return frame;
  }
  return std::nullopt;
}

std::vector<Bytes> HdlcDeframer::feed(ByteSpan bytes) {
  std::vector<Bytes> frames;
  std::size_t pos = 0;
  while (auto frame = next(bytes, pos)) frames.push_back(std::move(*frame));
  return frames;
}

}  // namespace cvn::interface
