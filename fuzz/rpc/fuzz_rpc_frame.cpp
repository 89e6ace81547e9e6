// Hostile bytes as a stream of control RPC frames: the first byte picks the reader's limit (the
// handshake, request or response limit). Frames are read until the bytes run out or one fails;
// every payload read must frame again to the same bytes. No payload beyond the limit is allocated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cvn/rpc/frame.hpp"

using namespace cvn;
using namespace cvn::rpc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::uint64_t kLimits[] = {kHandshakeFrameLimit, kRequestFrameLimit, kResponseFrameLimit};
  const std::uint64_t limit = kLimits[data[0] % 3];
  const ByteSpan input(data + 1, size - 1);
  std::size_t cursor = 0;
  while (cursor < input.size()) {
    const std::size_t before = cursor;
    auto frame = read_mp_frame(input, cursor, limit);
    if (!frame) {
      if (frame.error().message().empty()) std::abort();
      break;
    }
    if (frame->size() > limit || cursor <= before || cursor > input.size()) std::abort();
    auto again = encode_frame(*frame);
    if (!again) std::abort();
    std::size_t c2 = 0;
    auto back = read_mp_frame(*again, c2, limit);
    if (!back || *back != *frame || c2 != again->size()) std::abort();
  }
  return 0;
}
