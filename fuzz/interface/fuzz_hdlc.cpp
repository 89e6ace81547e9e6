// Hostile byte streams into the HDLC deframer: never a crash. Feeding the stream whole or in
// pieces (sizes drawn from the input) gives the same frames; every frame is non-empty and within
// the size bound; framing what came out and deframing it again gives it back; escaping the
// input and unescaping it gives the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cvn/interface/hdlc.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvn::interface;
  const cvn::ByteSpan input(data, size);

  HdlcDeframer whole;
  const auto frames = whole.feed(input);
  for (const auto& f : frames) check(!f.empty() && f.size() <= kMaxEscapedFrame);

  HdlcDeframer pieces;
  std::vector<cvn::Bytes> again;
  for (std::size_t pos = 0, step = 0; pos < size; ++step) {
    const std::size_t n = std::min<std::size_t>(size - pos, 1 + data[step % size] % 17);
    for (auto& f : pieces.feed(input.subspan(pos, n))) again.push_back(std::move(f));
    pos += n;
  }
  check(again == frames);

  cvn::Bytes reframed;
  for (const auto& f : frames) {
    const auto one = hdlc::frame(f);
    reframed.insert(reframed.end(), one.begin(), one.end());
  }
  HdlcDeframer round;
  check(round.feed(reframed) == frames);

  cvn::Bytes escaped;
  hdlc::escape_into(input, escaped);
  cvn::Bytes back;
  hdlc::unescape_into(escaped, back);
  check(back == cvn::Bytes(input.begin(), input.end()));
  return 0;
}
