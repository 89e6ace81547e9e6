// Compressed resource payloads from a link peer through the capped bzip2 decoder. Input: a cap
// selector byte, then the stream. Whatever the input, the output never passes the cap; a stream
// that decodes (to at most 64 KiB) is compressed again and decodes to the same bytes.
#include <array>
#include <cstddef>
#include <cstdint>

#include "../input.hpp"
#include "cvn/protocol/compression.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvn;
  using protocol::compression::DecompressError;
  if (size > 64 * 1024) return 0;
  // Small caps make the cap the usual exit; the large one lets bombs run into it.
  static constexpr std::array<std::size_t, 4> kCaps{0, 64, 4096, 1 << 20};
  fuzz::Input in(data, size);
  const std::size_t cap = kCaps[in.u8() % kCaps.size()];
  const auto stream = in.rest();
  auto out = protocol::compression::bz2_decompress(stream, cap);
  if (!out) {
    fuzz::check(out.error() == DecompressError::Invalid || out.error() == DecompressError::TooLarge);
    return 0;
  }
  fuzz::check(out->size() <= cap);
  if (out->size() > 64 * 1024) return 0;  // compressing again is slow; the small ones suffice
  auto again = protocol::compression::bz2_decompress(protocol::compression::bz2_compress(*out), cap);
  fuzz::check(again.has_value() && *again == *out);
  return 0;
}
