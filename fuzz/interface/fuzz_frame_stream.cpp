// Hostile byte streams through the stream media's receive step, cut at points drawn from the
// input: never a crash; the frames that come out are those of the whole stream deframed at once,
// each non-empty, within the size bound and held in a buffer of exactly its size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cvn/interface/frame_stream.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvn::interface;
  if (size == 0) return 0;
  // The first byte picks the framing and seeds the cuts; the rest is the stream.
  const std::uint8_t control = data[0];
  const cvn::ByteSpan stream(data + 1, size - 1);
  const StreamFraming framing = (control & 1) != 0 ? StreamFraming::Kiss : StreamFraming::Hdlc;

  std::vector<cvn::Bytes> whole;
  if (framing == StreamFraming::Kiss) {
    RawKissDeframer d;
    for (auto& [command, payload] : d.feed(stream)) whole.push_back(std::move(payload));
  } else {
    HdlcDeframer d;
    whole = d.feed(stream);
  }

  FrameStream frames(framing);
  std::vector<cvn::Bytes> cut;
  std::uint32_t state = 0x9E3779B9u ^ control;
  for (std::size_t pos = 0; pos < stream.size();) {
    state = state * 1664525u + 1013904223u;
    // Mostly short reads, now and then a long one, sometimes an empty one.
    const std::size_t want = (state >> 28) == 0 ? (state >> 8) % 4096 : (state >> 8) % 19;
    const std::size_t n = std::min(stream.size() - pos, want);
    frames.push(stream.subspan(pos, n));
    while (auto f = frames.next()) {
      check(!f->empty() && f->size() <= kMaxEscapedFrame && f->capacity() == f->size());
      cut.push_back(std::move(*f));
    }
    pos += n;
  }
  check(cut == whole);
  return 0;
}
