/*
 * Builds KISS frames for sending and cuts a received byte stream back into frames. On the way out
 * every frame passes through frame_with_command_into, which escapes the payload but not the
 * command. On the way in the deframer keeps the open frame's command and still-escaped bytes
 * between calls, so a frame may be split over several reads. Escaped payloads hold no FEND, so
 * next can search for that byte alone and unescape only complete frames.
 */
#include "cvn/interface/kiss.hpp"

#include <cstring>

namespace cvn::interface {

namespace kiss {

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
    if (b != FEND && b != FESC) continue;
    // Plain bytes are copied as whole runs between escapes: for 01 C0 02, the run 01 is copied, DB
    // DC replaces C0, and the final run 02 is added after the loop.
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(run), data.begin() + static_cast<std::ptrdiff_t>(i));
    out.push_back(FESC);
    out.push_back(b == FEND ? TFEND : TFESC);
    run = i + 1;
  }
  out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(run), data.end());
}

void unescape_into(ByteSpan data, Bytes& out) {
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < data.size()) {
    if (data[i] != FESC || i + 1 == data.size()) {
      ++i;
      continue;
    }
    const std::uint8_t next = data[i + 1];
    if (next != TFEND && next != TFESC) {
      // Both bytes stay in the current run, and the second is not looked at as an escape of its
      // own: DB DB DC comes out unchanged.
      i += 2;
      continue;
    }
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(run), data.begin() + static_cast<std::ptrdiff_t>(i));
    out.push_back(next == TFEND ? FEND : FESC);
    i += 2;
    run = i;
  }
  out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(run), data.end());
}

void frame_with_command_into(std::uint8_t command, ByteSpan payload, Bytes& out) {
  out.push_back(FEND);
  out.push_back(command);
  escape_into(payload, out);
  out.push_back(FEND);
}

Bytes frame_with_command(std::uint8_t command, ByteSpan payload) {
  Bytes out;
  // The 3 covers two FENDs and the command; an eighth of the payload is room for escapes, and the
  // buffer grows if there are more.
  out.reserve(payload.size() + payload.size() / 8 + 3);
  frame_with_command_into(command, payload, out);
  return out;
}

Bytes frame(ByteSpan packet) { return frame_with_command(CMD_DATA, packet); }

}  // namespace kiss

RawKissDeframer::RawKissDeframer() : escaped_(kiss::fresh_buffer()), out_(kiss::fresh_buffer()) {}

void RawKissDeframer::append_open(ByteSpan part) {
  if (!has_command_ && !part.empty()) {
    // The first byte of a frame is its command, taken as received.
    command_ = part[0];
    has_command_ = true;
    part = part.subspan(1);
  }
  if (escaped_.size() + part.size() <= kMaxEscapedFrame) {
    escaped_.insert(escaped_.end(), part.begin(), part.end());
    return;
  }
  // An oversized frame is dropped whole. With in_frame_ false its remaining bytes are skipped
  // until the next FEND, which opens a new frame.
  escaped_.clear();
  kiss::shed_scratch(escaped_);
  in_frame_ = false;
  has_command_ = false;
}

std::optional<KissFrame> RawKissDeframer::next(ByteSpan bytes, std::size_t& pos) {
  while (pos < bytes.size()) {
    const auto* start = bytes.data() + pos;
    const auto* fend = static_cast<const std::uint8_t*>(std::memchr(start, kiss::FEND, bytes.size() - pos));
    if (fend == nullptr) {
      if (in_frame_) append_open(bytes.subspan(pos));
      pos = bytes.size();
      break;
    }
    const std::size_t i = static_cast<std::size_t>(fend - bytes.data());
    const bool was_open = in_frame_;
    if (was_open) append_open(bytes.subspan(pos, i - pos));
    const std::uint8_t command = command_;
    in_frame_ = true;
    has_command_ = false;
    pos = i + 1;
    // A FEND yields nothing when it is the first one, follows another directly, closes a frame
    // with only a command, or closes one that append_open has just dropped.
    if (!was_open || escaped_.empty()) continue;
    out_.clear();
    kiss::unescape_into(escaped_, out_);
    escaped_.clear();
    // The payload gets a buffer of exactly its size; the scratch buffers keep only their usual room.
    KissFrame frame(command, Bytes(out_.begin(), out_.end()));
    kiss::shed_scratch(escaped_);
    kiss::shed_scratch(out_);
    return frame;
  }
  return std::nullopt;
}

std::vector<KissFrame> RawKissDeframer::feed(ByteSpan bytes) {
  std::vector<KissFrame> frames;
  std::size_t pos = 0;
  while (auto frame = next(bytes, pos)) frames.push_back(std::move(*frame));
  return frames;
}

std::vector<KissFrame> KissDeframer::feed(ByteSpan bytes) {
  auto frames = raw_.feed(bytes);
  for (auto& f : frames) f.first &= 0x0F;
  return frames;
}

}  // namespace cvn::interface
