/*
 * Chooses one deframer at construction and lets it advance a shared read position through the
 * borrowed bytes.
 */
#include "cvn/interface/frame_stream.hpp"

namespace cvn::interface {

FrameStream::FrameStream(StreamFraming framing) {
  // The variant already holds an HdlcDeframer by default.
  if (framing == StreamFraming::Kiss) deframer_.emplace<RawKissDeframer>();
}

std::optional<Bytes> FrameStream::next() {
  if (auto* hdlc = std::get_if<HdlcDeframer>(&deframer_)) return hdlc->next(pending_, pos_);
  auto frame = std::get<RawKissDeframer>(deframer_).next(pending_, pos_);
  if (!frame) return std::nullopt;
  return std::move(frame->second);
}

}  // namespace cvn::interface
