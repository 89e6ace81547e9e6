// Hostile byte streams into the KISS deframers: never a crash. Feeding whole or in pieces gives the
// same frames; the masked deframer differs from the raw one only in the command's high nibble;
// reframing what came out with its raw command and deframing it gives it back; escaping and
// unescaping the input gives the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cvn/interface/kiss.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvn::interface;
  const cvn::ByteSpan input(data, size);

  RawKissDeframer whole;
  const auto frames = whole.feed(input);
  for (const auto& [cmd, payload] : frames) check(!payload.empty() && payload.size() <= kMaxEscapedFrame);

  KissDeframer masked;
  const auto low = masked.feed(input);
  check(low.size() == frames.size());
  for (std::size_t i = 0; i < low.size(); ++i) {
    check(low[i].first == (frames[i].first & 0x0F));
    check(low[i].second == frames[i].second);
  }

  RawKissDeframer pieces;
  std::vector<KissFrame> again;
  for (std::size_t pos = 0, step = 0; pos < size; ++step) {
    const std::size_t n = std::min<std::size_t>(size - pos, 1 + data[step % size] % 17);
    for (auto& f : pieces.feed(input.subspan(pos, n))) again.push_back(std::move(f));
    pos += n;
  }
  check(again == frames);

  // Every FEND opens a frame, so no command byte is ever FEND and each one travels unescaped.
  cvn::Bytes reframed;
  for (const auto& [cmd, payload] : frames) {
    check(cmd != kiss::FEND);
    kiss::frame_with_command_into(cmd, payload, reframed);
  }
  RawKissDeframer round;
  check(round.feed(reframed) == frames);

  cvn::Bytes escaped;
  kiss::escape_into(input, escaped);
  cvn::Bytes back;
  kiss::unescape_into(escaped, back);
  check(back == cvn::Bytes(input.begin(), input.end()));
  return 0;
}
